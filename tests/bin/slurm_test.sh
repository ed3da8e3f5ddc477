#!/usr/bin/env bash
# Tests of "orvane batch --slurm" on a one-node Slurm cluster of its own: a
# controller and a node daemon on 127.0.0.1 with munge, configured in the
# scratch directory on free ports, torn down at the end. An array of 4 parts
# and its join give the table and summary of one "use" run byte for byte; a
# failing part fails the batch with its message and leaves RESULTS alone.
# Skips, saying why, where such a cluster cannot be started.
# usage: bash tests/bin/slurm_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="$root/../shared/data"
skip() { echo "SKIP: $1"; exit 0; }
[ -r "$data/logkow-valid.sdf" ] || skip "shared data missing at $data"
for p in slurmctld slurmd munged sbatch squeue scancel python3; do
  command -v "$p" >/dev/null || skip "$p is missing (apt-get install slurm-wlm munge)"
done
[ "$(id -u)" -eq 0 ] || skip "a private slurmd must run as root here"

# --- The cluster --------------------------------------------------------------------
c="$work/slurm"
mkdir -p "$c/state" "$c/spool" "$c/log"
stop_cluster() {
  for f in slurmd slurmctld munged; do
    [ -s "$c/$f.pid" ] && kill "$(cat "$c/$f.pid")" 2>/dev/null
  done
  for _ in $(seq 50); do
    alive=0
    for f in slurmd slurmctld munged; do [ -s "$c/$f.pid" ] && kill -0 "$(cat "$c/$f.pid")" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  rm -rf -- "$work"
}
trap stop_cluster EXIT
dd if=/dev/urandom of="$c/munge.key" bs=1024 count=1 2>/dev/null && chmod 400 "$c/munge.key"
munged --force --socket="$c/munge.sock" --key-file="$c/munge.key" --pid-file="$c/munged.pid" \
  --log-file="$c/log/munged.log" --seed-file="$c/munge.seed" >/dev/null 2>&1 || skip "munged does not start"
# Two free ports of the loopback, probed.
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
NodeName=$node NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$c/slurm.conf"
slurmctld -f "$SLURM_CONF" >/dev/null 2>&1 || skip "slurmctld does not start"
slurmd -f "$SLURM_CONF" -N "$node" >/dev/null 2>&1 || skip "slurmd does not start"
up=1
for _ in $(seq 100); do
  sinfo --noheader --format=%t 2>/dev/null | grep -q '^idle' && { up=0; break; }
  sleep 0.1
done
[ $up -eq 0 ] || skip "the node did not come up: $(tail -n 3 "$c/log/slurmd.log" 2>/dev/null)"
echo "cluster up: controller on port $ctl_port, node $node on port $node_port"

# --- Batch on the cluster -----------------------------------------------------------
export ORVANE_HOME="$work/home"
awk '{ print } /^\$\$\$\$/ && ++k == 300 { exit }' "$data/logkow-train.sdf" >"$work/train.sdf"
"$orvane" new T "$work/train.sdf" >/dev/null 2>&1
check "a model from 300 training records" $?
cp "$data/logkow-valid.sdf" "$work/valid.sdf"
(cd "$work" && "$orvane" use T valid.sdf use.xls >use.out 2>/dev/null)
check "one use run" $?

(cd "$work" && timeout 120 "$orvane" batch T valid.sdf slurm.xls --jobs 4 --slurm --cpus-per-task=1 \
  >slurm.out 2>slurm.err)
check "batch --slurm succeeds" $?
grep -q "in 4 parts .*job array" "$work/slurm.err"; check "4 array tasks" $?
cmp -s "$work/use.xls" "$work/slurm.xls"; check "table as one use run writes it" $?
sed 's|/use\.xls$|/slurm.xls|' "$work/use.out" | cmp -s - "$work/slurm.out"
check "summary as one use run prints it" $?
[ -z "$(find "$work" -maxdepth 1 -name '.orvane-batch.*')" ] && [ -z "$(ls -A "$TMPDIR")" ]
check "parts' files removed" $?

echo old >"$work/old.xls"
(cd "$work" && timeout 120 "$orvane" batch Missing valid.sdf old.xls --jobs 2 --slurm >fail.out 2>fail.err)
[ $? -eq 1 ] && grep -q '^orvane: part [12] of 2 .*failed' "$work/fail.err" && [ "$(cat "$work/old.xls")" = old ] &&
  [ -z "$(squeue --noheader 2>/dev/null)" ]
check "a failing part fails the batch, RESULTS untouched, nothing left queued" $?
(cd "$work" && "$orvane" batch T valid.sdf x.xls --slurm --no-such-sbatch-option >bad.out 2>bad.err)
[ $? -eq 1 ] && grep -q 'sbatch refused' "$work/bad.err" && [ ! -e "$work/x.xls" ]
check "an option sbatch refuses fails the batch with sbatch's message" $?

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
