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
  local last="" t0 t line
  t0=$(now)
  while IFS= read -r line; do
    case "$line" in "" | Entries* | RMS* | Max* | Number* | Refinement*) continue ;; esac
    t=$(now)
    [ -n "$last" ] && printf '  %6s s  %s\n' "$(elapsed "$t0" "$t")" "$last"
    last="$line"
    t0="$t"
  done
  [ -n "$last" ] && printf '  %6s s  %s\n' "$(elapsed "$t0" "$(now)")" "$last"
}

echo "Threads: $ORVANE_THREADS; revision $(bench_revision)"
mkdir -p "$ORVANE_HOME/Data/Global" && cp "$root"/data/Global/*.sdf "$ORVANE_HOME/Data/Global/"
for model in Plain Refined; do
  opt=()
  [ "$model" = Refined ] && opt=(--refine)
  echo "orvane new $model ${opt[*]:-} on $(records "$train") records:"
  start=$(now)
  "$orvane" new "$model" "$train" "${opt[@]}" 2>&1 | stages
  printf '  %6s s  in all\n' "$(elapsed "$start" "$(now)")"
done
dir="$ORVANE_HOME/Data"
[ -f "$dir/Refined/refine_trees" ] || bench_fail "the refined model was not built"
printf 'Tree file: %s bytes\n' "$(stat -c %s "$dir/Refined/refine_trees")"

repeat_file 10 "$valid" >"$scratch/big.sdf"
echo "orvane use of $(records "$scratch/big.sdf") records: A refined model, B plain model"
farm-bench -n 5 --timeout 600 --vs "$orvane use Plain $scratch/big.sdf $scratch/plain.xls" -- \
  "$orvane" use Refined "$scratch/big.sdf" "$scratch/refined.xls"
cmp -s "$scratch/plain.xls" "$scratch/refined.xls" && echo "The two tables are identical." ||
  bench_fail "the tables differ"
