#!/usr/bin/env bash
# Times every hard-case record (bench/hardcases.py) through the describe
# program and through a use-model job of the Java host, as bin/orvane runs
# them, and prints one line per case: atoms, rings, wall time of describe and
# of use, and the status each gives the record.
# usage: bench/hardcases.sh [BUILD_DIR] [TRAINING.sdf]
# The use job needs a model: one is built from the first 1000 records of the
# training file in a scratch working directory. Each case is estimated
# together with one ordinary molecule, so that the run completes and the
# results table carries the case's own status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
train=${2:-$root/../shared/data/logkow-train.sdf}
hard=$root/tests/data/hard
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$root/bench/hardcases.py" "$hard" > "$work/cases.tsv"
mkdir -p "$work/Data/Global" "$work/Data/Hard"
cp "$root"/data/Global/*.sdf "$work/Data/Global/"
take() { awk -v n="$2" '{print} /^\$\$\$\$/ { if (++k >= n) exit }' "$1"; }
take "$train" 1000 > "$work/train.sdf"
take "$root/../shared/data/logkow-valid.sdf" 1 > "$work/plain.sdf"

host() {
  (cd "$work" && java -Xss8m -Djava.library.path="$build" -Dorvane.callerDir="$work" \
     -cp "$build/orvane-host.jar" Brisold.ORVANE.Command "$@")
}
host new Hard train.sdf > "$work/new.txt" 2>&1 || { cat "$work/new.txt"; exit 1; }

now() { date +%s%N; }
printf "%-14s %6s %6s %10s %10s %8s %8s\n" case atoms rings describe_s use_s st_desc st_use
{
  read -r _header
  while IFS=$'\t' read -r key atoms bonds rings; do
    f=$hard/$key.sdf
    t0=$(now)
    "$build/orvane-describe" "$f" --libraries "$root/data/Global" > "$work/d.tsv" 2>&1 || true
    t1=$(now)
    sd=$(awk -F'\t' 'NR == 2 { print $3 }' "$work/d.tsv")
    cat "$f" "$work/plain.sdf" > "$work/q.sdf"
    rm -f "$work/q.xls"
    t2=$(now)
    host use Hard q.sdf q.xls > "$work/u.txt" 2>&1 || true
    t3=$(now)
    # Status of the case's line: 0 when it has a value, else the message.
    su=$(awk -F'\t' '$1 == "1" { print ($12 == "" ? 0 : $12) }' "$work/q.xls" 2>/dev/null | cut -c1-40)
    [ -n "$su" ] || su="run: $(head -c 60 "$work/u.txt" | tr '\n' ' ')"
    printf "%-14s %6s %6s %10.3f %10.3f %8s %s\n" "$key" "$atoms" "$rings" \
      "$(echo "($t1 - $t0) / 1000000000" | bc -l)" "$(echo "($t3 - $t2) / 1000000000" | bc -l)" "$sd" "$su"
  done
} < "$work/cases.tsv"
# The library entries (generic atoms, query symbols) as input: whole files.
for lib in substru acids bases; do
  f=$root/data/Global/$lib.sdf
  n=$(grep -c '^\$\$\$\$' "$f")
  t0=$(now)
  "$build/orvane-describe" "$f" --libraries "$root/data/Global" > "$work/d.tsv" 2>&1 || true
  t1=$(now)
  host use Hard "$f" lib.xls > /dev/null 2>&1 || true
  t2=$(now)
  bad=$(awk -F'\t' 'NR > 1 && $3 != 0' "$work/d.tsv" | wc -l)
  printf "%-14s %6s %6s %10.3f %10.3f %8s %s\n" "$lib.sdf" "$n rec" - \
    "$(echo "($t1 - $t0) / 1000000000" | bc -l)" "$(echo "($t2 - $t1) / 1000000000" | bc -l)" "$bad" "whole file"
done
# The cost of the host itself: the ordinary molecule alone.
t2=$(now)
host use Hard plain.sdf p.xls > /dev/null 2>&1 || true
t3=$(now)
printf "%-14s %6s %6s %10s %10.3f\n" "(plain only)" - - - "$(echo "($t3 - $t2) / 1000000000" | bc -l)"
