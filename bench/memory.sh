#!/usr/bin/env bash
# Peak resident set size (and wall time) of "orvane use" (the whole process:
# the Java host and the library) on 20,000 and on 200,000 records, the shared
# validation file repeated, with the model built once from the training file.
# A use run reads its input in chunks of 100 records, so the library's memory
# does not grow with the file; bin/orvane runs the Java host with a 64 MB heap
# and the serial collector so that the host's garbage does not grow with it
# either. The last columns give the same run with the cap set once more
# through JAVA_TOOL_OPTIONS, as a check that the host keeps to it.
# usage: bench/memory.sh   (not part of the tests; the files go to a scratch
#        directory, about 330 MB for the larger)
# ORVANE_BUILD selects the build (default build/, brought up to date first).
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/bench_common.sh"

per=$(records "$valid")
bench_model
echo "orvane use, commit $(bench_revision)"
printf '%10s %12s %14s %14s %16s %14s\n' records "wall s" "peak RSS MB" "molecules/s" "-Xmx64m wall s" "peak RSS MB"
for want in 20000 200000; do
  times=$(( (want + per - 1) / per ))
  repeat_file "$times" "$valid" >"$scratch/in.sdf"
  n=$(records "$scratch/in.sdf")
  measure "$scratch/m" "$orvane" use Bench "$scratch/in.sdf" "$scratch/out.xls" || bench_fail "use on $n records failed"
  read -r s m <"$scratch/m"
  JAVA_TOOL_OPTIONS=-Xmx64m measure "$scratch/c" "$orvane" use Bench "$scratch/in.sdf" "$scratch/out.xls" ||
    bench_fail "use on $n records with -Xmx64m failed"
  read -r cs cm <"$scratch/c"
  printf '%10s %12s %14s %14s %16s %14s\n' "$n" "$s" "$m" "$(awk -v n="$n" -v s="$s" 'BEGIN { printf "%.0f", n / s }')" \
    "$cs" "$cm"
  rm -f "$scratch/in.sdf" "$scratch/out.xls"
done
