#!/usr/bin/env bash
# Peak resident set size (and wall time) of "orvane use" (the whole process:
# the Java host and the library) on 20,000 and on 200,000 records, the shared
# validation file repeated, with the model built once from the training file.
# A use run reads its input in chunks of 100 records, so its peak should not
# grow with the file.
# usage: bench/memory.sh   (not part of the tests; the files go to a scratch
#        directory, about 330 MB for the larger)
# ORVANE_BUILD selects the build (default build/, brought up to date first).
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/bench_common.sh"

per=$(records "$valid")
bench_model
echo "orvane use, commit $(bench_revision)"
printf '%10s %12s %14s %14s\n' records "wall s" "peak RSS MB" "molecules/s"
for want in 20000 200000; do
  times=$(( (want + per - 1) / per ))
  repeat_file "$times" "$valid" >"$scratch/in.sdf"
  n=$(records "$scratch/in.sdf")
  measure "$scratch/m" "$orvane" use Bench "$scratch/in.sdf" "$scratch/out.xls" || bench_fail "use on $n records failed"
  read -r s m <"$scratch/m"
  printf '%10s %12s %14s %14s\n' "$n" "$s" "$m" "$(awk -v n="$n" -v s="$s" 'BEGIN { printf "%.0f", n / s }')"
  rm -f "$scratch/in.sdf" "$scratch/out.xls"
done
