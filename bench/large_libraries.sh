#!/usr/bin/env bash
# Scaling over many processes: molecules/s of a SMILES library (the shared
# validation file's SMILES repeated) in 20 shards on 1, 2, 4 and 8 Dask
# workers (orvane.dask.estimate_files, one thread each) and Slurm array tasks
# (batch --slurm, one CPU each, on a one-node cluster brought up here),
# against one process ("use", ORVANE_THREADS=N) with the same total threads.
# usage: bench/large_libraries.sh [MOLECULES]   (default 200000; not part of
#        the tests; the Slurm rows need root, slurm-wlm and munge, the Dask
#        rows python3-distributed, each left out with a note otherwise)
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/bench_common.sh"
want="${1:-200000}"
case "$want" in ''|*[!0-9]*|0) bench_fail "MOLECULES must be a whole number of at least 1" ;; esac
counts=(1 2 4 8)

bench_model
awk '/^>  <SMILES>/ { getline s; print s, "v" ++n }' "$valid" >"$scratch/valid.smi"
per=$(wc -l <"$scratch/valid.smi")
repeat_file $(( (want + per - 1) / per )) "$scratch/valid.smi" | head -n "$want" >"$scratch/all.smi"
n=$(wc -l <"$scratch/all.smi")
mkdir -p "$scratch/shards"
split -n l/20 -d -a 2 --additional-suffix=.smi "$scratch/all.smi" "$scratch/shards/shard"
rate() { awk -v n="$n" -v s="$1" 'BEGIN { printf "%.0f", n / s }'; }

echo "$n SMILES in 20 shards, $(nproc) processors (shared with other work), commit $(bench_revision)"
printf '%-8s %16s %16s %16s\n' N "one process/s" "Dask workers/s" "Slurm tasks/s"
declare -A one dask slurm
for w in "${counts[@]}"; do
  start=$(now)
  ORVANE_THREADS=$w "$orvane" use Bench "$scratch/all.smi" "$scratch/one.xls" >/dev/null 2>&1 || bench_fail "use failed"
  one[$w]=$(rate "$(elapsed "$start" "$(now)")")
done
if /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
  while read -r w s; do dask[$w]=$(rate "$s"); done < <(
    PYTHONPATH="$ORVANE_BUILD/python" /usr/bin/python3 "$root/bench/dask_scaling.py" \
      "$ORVANE_HOME/Data/Bench" "$scratch/dask" "${counts[@]}" -- "$scratch"/shards/*.smi)
else
  echo "(Dask rows left out: python3-distributed is missing)"
fi
c="$scratch/slurm"
cluster_cpus=$(nproc)
source "$root/tests/bin/slurm_cluster.sh"
trap 'stop_cluster; rm -rf -- "$scratch"' EXIT
if start_cluster; then
  for w in "${counts[@]}"; do
    start=$(now)
    (cd "$scratch" && "$orvane" batch Bench all.smi slurm.xls --jobs "$w" --slurm --cpus-per-task=1 \
      >/dev/null 2>slurm.err) || { tail -n 3 "$scratch/slurm.err" >&2; bench_fail "batch --slurm failed"; }
    slurm[$w]=$(rate "$(elapsed "$start" "$(now)")")
    cmp -s "$scratch/one.xls" "$scratch/slurm.xls" || bench_fail "the Slurm table differs from the use table"
  done
else
  echo "(Slurm rows left out: $cluster_error)"
fi
for w in "${counts[@]}"; do
  printf '%-8s %16s %16s %16s\n' "$w" "${one[$w]}" "${dask[$w]:--}" "${slurm[$w]:--}"
done
