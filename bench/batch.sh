#!/usr/bin/env bash
# Speed-up of "orvane batch" over one "orvane use" run on 200,000 records (the
# shared validation file repeated), with --jobs 1, 2, 4 and the number of
# cores; each batch table is checked against the use table with cmp.
# usage: bench/batch.sh [RECORDS]   (default 200000; not part of the tests;
#        the file and the tables go to a scratch directory)
# ORVANE_BUILD selects the build (default build/, brought up to date first).
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/bench_common.sh"
want="${1:-200000}"
case "$want" in ''|*[!0-9]*|0) bench_fail "RECORDS must be a whole number of at least 1" ;; esac
command -v parallel >/dev/null || bench_fail "GNU parallel is missing (apt-get install parallel)"

per=$(records "$valid")
repeat_file $(( (want + per - 1) / per )) "$valid" >"$scratch/in.sdf"
n=$(records "$scratch/in.sdf")
bench_model
cores=$(nproc)

start=$(now)
"$orvane" use Bench "$scratch/in.sdf" "$scratch/use.xls" >"$scratch/use.log" 2>&1 || bench_fail "use failed"
base=$(elapsed "$start" "$(now)")

echo "orvane batch on $n records, $cores cores, commit $(bench_revision)"
printf '%-22s %10s %14s %10s %8s\n' run "wall s" "molecules/s" speed-up table
printf '%-22s %10s %14s %10s %8s\n' "use" "$base" "$(awk -v n="$n" -v s="$base" 'BEGIN { printf "%.0f", n / s }')" 1.00 -
for j in 1 2 4 "$cores"; do
  start=$(now)
  "$orvane" batch Bench "$scratch/in.sdf" "$scratch/batch.xls" --jobs "$j" >"$scratch/batch.log" 2>&1 ||
    { tail -n 5 "$scratch/batch.log" >&2; bench_fail "batch --jobs $j failed"; }
  s=$(elapsed "$start" "$(now)")
  cmp -s "$scratch/use.xls" "$scratch/batch.xls" && same=same || same=DIFFERS
  printf '%-22s %10s %14s %10s %8s\n' "batch --jobs $j" "$s" \
    "$(awk -v n="$n" -v s="$s" 'BEGIN { printf "%.0f", n / s }')" \
    "$(awk -v a="$base" -v b="$s" 'BEGIN { printf "%.2f", a / b }')" "$same"
  rm -f "$scratch/batch.xls"
done
