#!/usr/bin/env bash
# The cost of a refinement: "orvane new --refine" on the shared training file
# stage by stage (the seconds from each progress line to the next), beside
# the plain "orvane new"; the size of the tree file; and "orvane use" of the
# validation file repeated ten times (20,540 records) with the refined model
# against the plain one, side by side with farm-bench --vs (quote the median
# ratios), whose tables must be identical byte for byte.
# usage: bench/refine_build.sh   (not part of the tests)
# ORVANE_THREADS (default 3: the machine is shared) for every run.
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/bench_common.sh"
export ORVANE_THREADS="${ORVANE_THREADS:-3}"
command -v farm-bench >/dev/null || bench_fail "farm-bench is missing"

# Seconds from each progress line to the next (the last to the end).
stages() {
  local last="" t0 now line
  t0=$(date +%s.%N)
  while IFS= read -r line; do
    now=$(date +%s.%N)
    [ -n "$last" ] && printf '  %6.2f s  %s\n' "$(echo "$now - $t0" | bc)" "$last"
    last="$line"
    t0="$now"
  done
  now=$(date +%s.%N)
  [ -n "$last" ] && printf '  %6.2f s  %s\n' "$(echo "$now - $t0" | bc)" "$last"
}

echo "Threads: $ORVANE_THREADS"
for kind in plain refined; do
  dir="$scratch/$kind"
  mkdir -p "$dir"
  opt=()
  [ "$kind" = refined ] && opt=(--refine)
  start=$(date +%s.%N)
  echo "orvane new ${opt[*]:-} on $(records "$train") records:"
  "$orvane" new "$dir" "$train" "${opt[@]}" | stdbuf -oL grep -v '^\(Entries\|RMS\|Max\|Number\|Refinement\|$\)' | stages
  printf '  %6.2f s  in all\n' "$(echo "$(date +%s.%N) - $start" | bc)"
done
printf 'Tree file: %s bytes\n' "$(stat -c %s "$scratch/refined/refine_trees")"

repeat_file 10 "$valid" >"$scratch/big.sdf"
echo "orvane use of $(records "$scratch/big.sdf") records: A refined model, B plain model"
farm-bench -n 5 --timeout 600 --vs "$orvane use $scratch/plain $scratch/big.sdf $scratch/plain.xls" -- \
  "$orvane" use "$scratch/refined" "$scratch/big.sdf" "$scratch/refined.xls"
cmp -s "$scratch/plain.xls" "$scratch/refined.xls" && echo "The two tables are identical." ||
  bench_fail "the tables differ"
