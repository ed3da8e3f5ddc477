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
# --- The cluster --------------------------------------------------------------------
c="$work/slurm"
source "$root/tests/bin/slurm_cluster.sh"
trap 'stop_cluster; rm -rf -- "$work"' EXIT
start_cluster || skip "$cluster_error"
echo "cluster up: $(grep -E '^Slurm(ctld|d)Port' "$SLURM_CONF" | tr '\n' ' ')"

# --- Batch on the cluster -----------------------------------------------------------
export ORVANE_HOME="$work/home"
awk '{ print } /^\$\$\$\$/ && ++k == 300 { exit }' "$data/logkow-train.sdf" >"$work/train.sdf"
"$orvane" new T "$work/train.sdf" >/dev/null 2>&1
check "a model from 300 training records" $?
cp "$data/logkow-valid.sdf" "$work/valid.sdf"
(cd "$work" && "$orvane" use T valid.sdf use.xls >use.out 2>use.err)
check "one use run" $?

(cd "$work" && timeout 120 "$orvane" batch T valid.sdf slurm.xls --jobs 4 --slurm --cpus-per-task=1 \
  >slurm.out 2>slurm.err)
check "batch --slurm succeeds" $?
grep -q "in 4 parts .*job array" "$work/slurm.err"; check "4 array tasks" $?
cmp -s "$work/use.xls" "$work/slurm.xls"; check "table as one use run writes it" $?
sed 's|/use\.xls$|/slurm.xls|' "$work/use.out" | cmp -s - "$work/slurm.out"
check "summary as one use run prints it" $?
# The validation file holds salts that --standardize reads: the parts'
# counts of them make one closing line, as one use run prints it.
line="$(grep 'refused as several' "$work/use.err")"
[ -n "$line" ] && [ "$line" = "$(grep 'refused as several' "$work/slurm.err")" ]
check "closing line on records --standardize reads as one use run prints it" $?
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
