# A one-node Slurm cluster of its own, sourced by tests/bin/slurm_test.sh and
# bench/large_libraries.sh: munge, a controller and a node daemon on
# 127.0.0.1 (free ports, probed), configured in the directory $c (made by
# the caller), with $cluster_cpus processors (default 4). stop_cluster ends
# the three daemons. On success SLURM_CONF is exported and cluster_error is
# empty; otherwise cluster_error says what did not start.
cluster_error=""
stop_cluster() {
  local f alive
  for f in slurmd slurmctld munged; do
    [ -s "$c/$f.pid" ] && kill "$(cat "$c/$f.pid" 2>/dev/null)" 2>/dev/null
  done
  for _ in $(seq 50); do
    alive=0
    for f in slurmd slurmctld munged; do [ -s "$c/$f.pid" ] && kill -0 "$(cat "$c/$f.pid" 2>/dev/null)" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
}
start_cluster() {
  local p node ctl_port node_port
  for p in slurmctld slurmd munged sbatch squeue scancel python3; do
    command -v "$p" >/dev/null || { cluster_error="$p is missing (apt-get install slurm-wlm munge)"; return 1; }
  done
  [ "$(id -u)" -eq 0 ] || { cluster_error="a private slurmd must run as root here"; return 1; }
  mkdir -p "$c/state" "$c/spool" "$c/log"
  dd if=/dev/urandom of="$c/munge.key" bs=1024 count=1 2>/dev/null && chmod 400 "$c/munge.key"
  munged --force --socket="$c/munge.sock" --key-file="$c/munge.key" --pid-file="$c/munged.pid" \
    --log-file="$c/log/munged.log" --seed-file="$c/munge.seed" >/dev/null 2>&1 ||
    { cluster_error="munged does not start"; return 1; }
  read -r ctl_port node_port < <(python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
  node="$(hostname -s)"
  cat >"$c/slurm.conf" <<CONF
ClusterName=orvanetest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctl_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$c/munge.sock
CredType=cred/munge
StateSaveLocation=$c/state
SlurmdSpoolDir=$c/spool
SlurmctldPidFile=$c/slurmctld.pid
SlurmdPidFile=$c/slurmd.pid
SlurmctldLogFile=$c/log/slurmctld.log
SlurmdLogFile=$c/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
ReturnToService=2
NodeName=$node NodeAddr=127.0.0.1 CPUs=${cluster_cpus:-4} State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF="$c/slurm.conf"
  slurmctld -f "$SLURM_CONF" >/dev/null 2>&1 || { cluster_error="slurmctld does not start"; return 1; }
  slurmd -f "$SLURM_CONF" -N "$node" >/dev/null 2>&1 || { cluster_error="slurmd does not start"; return 1; }
  for _ in $(seq 100); do
    sinfo --noheader --format=%t 2>/dev/null | grep -q '^idle' && return 0
    sleep 0.1
  done
  cluster_error="the node did not come up: $(tail -n 3 "$c/log/slurmd.log" 2>/dev/null)"
  return 1
}
