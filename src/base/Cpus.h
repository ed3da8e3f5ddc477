// The processors this process may use: those of its CPU affinity mask, fewer
// when its control group's CPU quota allows fewer (cgroup v2 cpu.max or v1
// cpu.cfs_quota_us over cpu.cfs_period_us, the tightest of the group and its
// parents, rounded up). Many workers started side by side on one node, each
// in its own cgroup or with its own affinity, then do not oversubscribe it.
#ifndef ORVANE_CPUS_H
#define ORVANE_CPUS_H

// The CPU quota of the control group that `procCgroup` (the text of
// /proc/self/cgroup) names, read under `cgroupRoot` (normally
// "/sys/fs/cgroup"), in whole processors rounded up; 0 when there is none.
unsigned CgroupCpuQuota(const char *cgroupRoot, const char *procCgroup);

// The processors of the affinity mask, limited by the control group's quota
// (at least 1). Worked out once per process.
unsigned UsableCpus();

// The default number of threads for the work of one process: ORVANE_THREADS
// when set (1 to 64), otherwise SLURM_CPUS_PER_TASK when set (the processors
// a job step's task was given), otherwise UsableCpus(), at most 16.
unsigned DefaultThreads();

#endif
