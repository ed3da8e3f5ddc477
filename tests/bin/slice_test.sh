#!/usr/bin/env bash
# Tests of "orvane use --slice K/N" and "orvane join": the validation file in
# 1, 2, 3 and 7 slices, joined from the parts in any order, is byte for byte
# the table (and ranking file) of one "use" run, with its summary; a SMILES
# list with unreadable rows likewise; parts that do not fit together fail
# the join and leave no results.
# usage: bash tests/bin/slice_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="$root/../shared/data"
if [ ! -r "$data/logkow-valid.sdf" ]; then
  echo "SKIP: shared data missing at $data"
  exit 0
fi
export ORVANE_HOME="$work/home"

awk '{ print } /^\$\$\$\$/ && ++k == 300 { exit }' "$data/logkow-train.sdf" >"$work/train.sdf"
"$orvane" new T "$work/train.sdf" >"$work/new.out" 2>&1
check "a model from 300 training records" $?

cp "$data/logkow-valid.sdf" "$work/valid.sdf"
# A SMILES list of 450 rows with unreadable and empty-named ones among them.
awk '/^>  <SMILES>/ { getline s; n++; print s, (n % 7 ? "v" n : "") } n == 440 { exit }' "$work/valid.sdf" |
  awk 'NR == 150 { print "C1CC(" } NR == 301 { print "not-a-smiles x" } { print }' >"$work/list.smi"


for input in valid.sdf list.smi; do
  (cd "$work" && "$orvane" use T "$input" "$input.use.xls" --ranking >"$input.use.out" 2>/dev/null)
  check "$input: one use run" $?
  for n in 1 2 3 7; do
    parts=()
    ok=0
    for k in $(seq "$n"); do
      (cd "$work" && "$orvane" use T "$input" "$input.$n.$k.xls" --slice "$k/$n" >/dev/null 2>"$input.$n.$k.err") || ok=1
      parts+=("$input.$n.$k.xls")
    done
    check "$input in $n slices: every slice succeeds" $ok
    # The parts in another order than the slices'.
    mapfile -t order < <(printf '%s\n' "${parts[@]}" | sort -r)
    (cd "$work" && "$orvane" join "$input.$n.xls" "${order[@]}" --ranking >"$input.$n.out" 2>"$input.$n.err")
    check "$input in $n slices: join succeeds" $?
    cmp -s "$work/$input.use.xls" "$work/$input.$n.xls" && cmp -s "$work/$input.use.xls.rnk" "$work/$input.$n.xls.rnk"
    check "$input in $n slices: table and ranking as one use run writes them" $?
    sed "s|/$input\.use\.xls\$|/$input.$n.xls|" "$work/$input.use.out" | cmp -s - "$work/$input.$n.out"
    check "$input in $n slices: summary as one use run prints it" $?
  done
done
# The 7 slices of the SD file hold entries numbered through it: slice 2
# starts where slice 1 ends.
last1=$(tail -n 1 "$work/valid.sdf.7.1.xls" | cut -f1)
first2=$(sed -n 3p "$work/valid.sdf.7.2.xls" | cut -f1)
[ "$last1" -ge 100 ] && [ "$first2" -eq $((last1 + 1)) ]
check "slices are numbered through the whole file" $?
[ -z "$(ls -A "$TMPDIR")" ]; check "slices leave no scratch files" $?

# A slice past the records of a small input is empty, and the join passes it over.
awk '{ print } /^\$\$\$\$/ && ++k == 150 { exit }' "$work/valid.sdf" >"$work/small.sdf"
(cd "$work" && "$orvane" use T small.sdf small.use.xls >/dev/null 2>&1 &&
  "$orvane" use T small.sdf small.1.xls --slice 1/3 >/dev/null 2>&1 &&
  "$orvane" use T small.sdf small.3.xls --slice 3/3 >/dev/null 2>&1)
check "slices of a small file" $?
[ ! -s "$work/small.3.xls" ] && (cd "$work" && "$orvane" join small.xls small.3.xls small.1.xls >/dev/null 2>&1) &&
  cmp -s "$work/small.use.xls" "$work/small.xls"
check "an empty slice adds nothing to the join" $?

# --- Failures ---------------------------------------------------------------------
echo old >"$work/old.xls"
p="valid.sdf.3"
fail_cases=(
  "a slice missing|$p.1.xls $p.3.xls|are in no part"
  "the last slice missing|$p.1.xls $p.2.xls|are in no part (a slice is missing)"
  "a slice given twice|$p.1.xls $p.2.xls $p.2.xls $p.3.xls|another part holds"
  "slices of two cuts|valid.sdf.2.1.xls $p.2.xls $p.3.xls|is not entry\|another part holds"
  "a part that is not there|$p.1.xls missing.xls|can't read"
)
for c in "${fail_cases[@]}"; do
  IFS='|' read -r name files message <<<"$c"
  # shellcheck disable=SC2086
  (cd "$work" && "$orvane" join old.xls $files >"$work/fail.out" 2>"$work/fail.err")
  [ $? -eq 1 ] && grep -q "$message" "$work/fail.err" && [ "$(cat "$work/old.xls")" = old ] &&
    [ -z "$(find "$work" -name 'old.xls.*')" ]
  check "join fails for $name, RESULTS untouched" $?
done
usage_cases=(
  "use T valid.sdf out.xls --slice 0/3"
  "use T valid.sdf out.xls --slice 4/3"
  "use T valid.sdf out.xls --slice 2"
  "join out.xls"
  "join out.xls a.xls --bogus"
)
for args in "${usage_cases[@]}"; do
  # shellcheck disable=SC2086
  (cd "$work" && "$orvane" $args >"$work/usage.out" 2>"$work/usage.err")
  [ $? -eq 2 ] && grep -q '^orvane: ' "$work/usage.err" && [ ! -e "$work/out.xls" ]
  check "usage error: $args" $?
done

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
