#!/usr/bin/env bash
# Wall time and peak resident set size of "orvane new" (the whole process:
# the Java host and the library it loads) on the first 2000 and 5000 records
# of the shared training file and on the whole file, each model built into a
# scratch working directory of its own.
# usage: bench/build.sh [ROUNDS]   (default 1: one build per size; with more,
#        the median time and the largest peak; not part of the tests)
# ORVANE_BUILD selects the build (default build/, brought up to date first).
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/bench_common.sh"
rounds="${1:-1}"
case "$rounds" in ''|*[!0-9]*|0) bench_fail "ROUNDS must be a whole number of at least 1" ;; esac

all=$(records "$train")
first_records 2000 "$train" >"$scratch/train2000.sdf"
first_records 5000 "$train" >"$scratch/train5000.sdf"
cp "$train" "$scratch/train$all.sdf"

echo "orvane new, commit $(bench_revision)"
printf '%10s %12s %14s %8s\n' records "wall s" "peak RSS MB" models
for size in 2000 5000 "$all"; do
  secs=() peak=0
  for ((r = 1; r <= rounds; r++)); do
    rm -rf "$ORVANE_HOME/Data/B$size"
    measure "$scratch/m" "$orvane" new "B$size" "$scratch/train$size.sdf" || bench_fail "new on $size records failed"
    read -r s m <"$scratch/m"
    secs+=("$s")
    peak=$(awk -v a="$peak" -v b="$m" 'BEGIN { print (b > a ? b : a) }')
  done
  local_models=$(awk '/local models:/ && /Number/ { print $NF }' "$scratch/m.log")
  printf '%10s %12s %14s %8s\n' "$size" "$(median "${secs[@]}")" "$peak" "${local_models:-?}"
done
