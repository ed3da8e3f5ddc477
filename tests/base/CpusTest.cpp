// The default thread count: the CPU quota read from a control-group tree
// (v2 and v1, nested groups, no limit), the environment's overrides in their
// order, and a caller's own count for the work of its thread.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/Cpus.h"
#include "base/Parallel.h"

namespace fs = std::filesystem;

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void Put(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(root + path).parent_path());
    std::ofstream(root + path) << text;
  }
  std::string root;
};

TEST_F(CgroupTree, V2QuotaIsTheTightestOfTheGroupAndItsParentsRoundedUp) {
  Put("/jobs/cpu.max", "400000 100000\n");
  Put("/jobs/task_3/cpu.max", "150000 100000\n");
  EXPECT_EQ(CgroupCpuQuota(root.c_str(), "0::/jobs/task_3\n"), 2u);
  Put("/jobs/task_3/cpu.max", "max 100000\n");
  EXPECT_EQ(CgroupCpuQuota(root.c_str(), "0::/jobs/task_3\n"), 4u);
  Put("/jobs/cpu.max", "max 100000\n");
  EXPECT_EQ(CgroupCpuQuota(root.c_str(), "0::/jobs/task_3\n"), 0u);
  // A group that is not there (another namespace's path) and the root group.
  EXPECT_EQ(CgroupCpuQuota(root.c_str(), "0::/elsewhere\n"), 0u);
  EXPECT_EQ(CgroupCpuQuota(root.c_str(), "0::/\n"), 0u);
}

TEST_F(CgroupTree, V1QuotaOfTheCpuHierarchyAndItsMountedRoot) {
  Put("/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  Put("/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  Put("/cpu,cpuacct/slurm/job_7/cpu.cfs_period_us", "100000\n");
  Put("/cpu,cpuacct/slurm/job_7/cpu.cfs_quota_us", "300000\n");
  const char proc[] = "12:memory:/slurm/job_7\n11:cpu,cpuacct:/slurm/job_7\n3:pids:/\n";
  EXPECT_EQ(CgroupCpuQuota(root.c_str(), proc), 3u);
  // Inside a container the group's own path is not mounted: the root's
  // files are the container's.
  Put("/cpu,cpuacct/cpu.cfs_quota_us", "50000\n");
  EXPECT_EQ(CgroupCpuQuota(root.c_str(), "11:cpu,cpuacct:/docker/abc\n"), 1u);
  // A memory-only line says nothing about processors.
  EXPECT_EQ(CgroupCpuQuota(root.c_str(), "12:memory:/slurm/job_7\n"), 0u);
}

// Sets or clears the environment variables of the thread count for one test.
class ThreadEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"ORVANE_THREADS", "SLURM_CPUS_PER_TASK"})
      if (const char *v = getenv(name)) saved[name] = v;
  }
  void TearDown() override {
    for (const char *name : {"ORVANE_THREADS", "SLURM_CPUS_PER_TASK"}) {
      auto it = saved.find(name);
      if (it != saved.end())
        setenv(name, it->second.c_str(), 1);
      else
        unsetenv(name);
    }
  }
  std::map<std::string, std::string> saved;
};

TEST_F(ThreadEnv, OverridesComeInTheirOrder) {
  unsetenv("ORVANE_THREADS");
  unsetenv("SLURM_CPUS_PER_TASK");
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned affinity = static_cast<unsigned>(CPU_COUNT(&set));
  EXPECT_LE(UsableCpus(), affinity);
  EXPECT_EQ(DefaultThreads(), std::min(UsableCpus(), 16u));

  struct Case {
    const char *orvane, *slurm;
    unsigned want;
  } cases[] = {
      {nullptr, "3", 3}, {"5", "3", 5}, {"0", nullptr, 1}, {"999", nullptr, 64}, {nullptr, "many", 0},
  };
  for (const Case &c : cases) {
    c.orvane ? setenv("ORVANE_THREADS", c.orvane, 1) : unsetenv("ORVANE_THREADS");
    c.slurm ? setenv("SLURM_CPUS_PER_TASK", c.slurm, 1) : unsetenv("SLURM_CPUS_PER_TASK");
    const unsigned want = c.want ? c.want : std::min(UsableCpus(), 16u);
    EXPECT_EQ(DefaultThreads(), want) << (c.orvane ? c.orvane : "-") << " " << (c.slurm ? c.slurm : "-");
  }
}

TEST_F(ThreadEnv, ACallersCountHoldsForItsThreadOnlyAndIsObeyed) {
  setenv("ORVANE_THREADS", "4", 1);
  EXPECT_EQ(WorkerThreads(), 4u);
  {
    ThreadsForCalls one(1);
    EXPECT_EQ(WorkerThreads(), 1u);
    unsigned other = 0;
    std::thread([&] { other = WorkerThreads(); }).join();
    EXPECT_EQ(other, 4u);
    // With one thread asked for, the work stays on the caller's thread.
    std::atomic<int> elsewhere{0};
    const std::thread::id self = std::this_thread::get_id();
    ParallelFor(5000, WorkerThreads(), [&](uint32_t, unsigned) {
      if (std::this_thread::get_id() != self) elsewhere++;
    });
    EXPECT_EQ(elsewhere.load(), 0);
    {
      ThreadsForCalls three(3);
      EXPECT_EQ(WorkerThreads(), 3u);
    }
    EXPECT_EQ(WorkerThreads(), 1u);
  }
  EXPECT_EQ(WorkerThreads(), 4u);
}
