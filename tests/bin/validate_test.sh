#!/usr/bin/env bash
# Tests of "orvane validate" and of the scoring it prints: the figures of a
# hand-made results table, a 3-fold run on 400 training records (report,
# joined table, plot, scratch area), a stopped run, and the usage errors.
# usage: bash tests/bin/validate_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
scores=("$orvane" score)

# The report line of a class: "n RMSE MAE R2".
figures() {
  awk -v c="$2" '$1 == c { print $4, $5, $6, $7 }' "$1"
}

# Circles in the plot's group of points; fails when the file is not XML.
dots() {
  /usr/bin/python3 -c '
import sys, xml.dom.minidom
doc = xml.dom.minidom.parse(sys.argv[1])
groups = [g for g in doc.getElementsByTagName("g") if g.getAttribute("id") == "points"]
print(len(groups[0].getElementsByTagName("circle")) if len(groups) == 1 else -1)' "$1"
}

# --- Scores on a hand-made table --------------------------------------------
# Six records: global 1.5 for 1.0, local 1.5 for 2.0, database 3.0 for 3.0
# (with a local model too: the Exp value decides), an error line for 4.0, a
# global 2.0 for a record without LOGKOW, and a global 1.0 for 0.0 under a
# name holding a tab. Over the four scored points the errors are .5 -.5 0 1:
# RMSE sqrt(1.5/4), MAE 0.5, R2 1 - 1.5/5 (mean 1.5); global: RMSE
# sqrt(1.25/2), MAE 0.75, R2 1 - 1.25/0.5.
sd_record() {  # sd_record NAME [VALUE]
  printf '%s\n  hand-made\n\n  0  0  0  0  0  0  0  0  0  0999 V2000\nM  END\n' "$1"
  [ $# -ge 2 ] && printf '>  <LOGKOW>\n%s\n\n' "$2"
  printf '$$$$\n'
}
{
  sd_record m1 1.00; sd_record m2 2.00; sd_record m3 3.00
  sd_record m4 4.00; sd_record m5; sd_record m6 0.00
} >"$work/hand.sdf"
T=$'\t'
{
  printf 'Entry\tName\tFormula\tBest\tGlobal\tLocal\tModel\tExp\tAcidic\tBasic\tIsotopes\tErrors\n\n'
  printf '1\tm1\tC6H6\t 1.50\t 1.50\t\t\t\t0\t0\t0\t\n'
  printf '2\tm2\tC6H6\t 1.50\t 2.70\t 1.50\t4\t\t0\t0\t0\t\n'
  printf '3\tm3\tC6H6\t 3.00\t 2.10\t 2.40\t1\t 3.00\t0\t0\t0\t\n'
  printf '4\tm4\t\t\t\t\t\t\t\t\t\tError: Too many atoms\n'
  printf '5\tm5\tC6H6\t 2.00\t 2.00\t\t\t\t0\t0\t0\t\n'
  printf "6\tm${T}6\tC6H6\t 1.00\t 1.00\t\t\t\t0\t0\t0\t\n"
} >"$work/hand.xls"
"${scores[@]}" "$work/hand.xls" "$work/hand.sdf" --svg "$work/hand.svg" --title 'a < b & c' >"$work/hand.out" 2>&1
check "scores: hand-made table scored" $?
[ "$(figures "$work/hand.out" all)" = "4 0.612 0.500 0.700" ]; check "scores: overall n, RMSE, MAE, R2" $?
[ "$(figures "$work/hand.out" global)" = "2 0.791 0.750 -1.500" ] &&
  [ "$(figures "$work/hand.out" local)" = "1 0.500 0.500 -" ] &&
  [ "$(figures "$work/hand.out" database)" = "1 0.000 0.000 -" ]
check "scores: per class, R2 undefined for one point" $?
grep -Eq '^Estimated: +5 +coverage 83\.3%' "$work/hand.out" &&
  grep -Eq '^Not estimated: +1$' "$work/hand.out" &&
  grep -Eq '^No measured value: +1 ' "$work/hand.out" &&
  awk '$1 == "global" && $2 == 3 && $3 == "50.0%" { f = 1 } END { exit !f }' "$work/hand.out"
check "scores: coverage and the records left out" $?
[ "$(dots "$work/hand.svg")" = 4 ] && grep -q 'a &lt; b &amp; c' "$work/hand.svg"
check "scores: plot is XML with one dot per scored record, title escaped" $?
# The same records as two tables with their own SD files give the same figures.
awk '/^\$\$\$\$/ { n++; print > (n <= 3 ? a : b); next } { print > (n < 3 ? a : b) }' \
  a="$work/part1.sdf" b="$work/part2.sdf" "$work/hand.sdf"
awk -F'\t' 'NR <= 2 || $1 <= 3' "$work/hand.xls" >"$work/part1.xls"
awk -F'\t' -v OFS='\t' 'NR <= 2 { print; next } $1 > 3 { $1 -= 3; print }' "$work/hand.xls" >"$work/part2.xls"
"${scores[@]}" "$work/part1.xls" "$work/part1.sdf" "$work/part2.xls" "$work/part2.sdf" >"$work/parts.out" 2>&1 &&
  cmp -s "$work/hand.out" "$work/parts.out"
check "scores: several tables pooled" $?
printf '7\tm7\tC6H6\t 1.00\t 1.00\t\t\t\t0\t0\t0\t\n' >>"$work/part2.xls"
"${scores[@]}" "$work/part2.xls" "$work/part2.sdf" >/dev/null 2>"$work/err"
[ $? -eq 1 ] && grep -q "entry 7 is not a record" "$work/err"
check "scores: an entry beyond the SD file fails" $?
"${scores[@]}" "$work/hand.xls" >/dev/null 2>"$work/err"
[ $? -eq 2 ] && grep -q '^orvane: usage' "$work/err"
check "scores: a results table without its SD file is a usage error" $?

# --- A 3-fold run on 400 records --------------------------------------------
awk '{ print } /^\$\$\$\$/ && ++n == 400 { exit }' "$root/../shared/data/logkow-train.sdf" >"$work/train400.sdf"
(cd "$work" && "$orvane" validate train400.sdf --folds 3 --out out >"$work/cv.out" 2>"$work/cv.err")
check "validate: 3 folds on 400 records" $?
read -r n rmse mae r2 <<<"$(figures "$work/cv.out" all)"
awk -v n="${n:-0}" -v r="${rmse:-x}" -v m="${mae:-x}" -v q="${r2:-x}" \
  'BEGIN { exit !(n > 350 && n <= 400 && r > 0.2 && r < 2 && m > 0.1 && m < r && q > 0.3 && q < 1) }'
check "validate: report has plausible figures (n=$n RMSE=$rmse MAE=$mae R2=$r2)" $?
grep -Eq '^Records: +400$' "$work/cv.out" && grep -q '^database ' "$work/cv.out" &&
  grep -q '^local ' "$work/cv.out" && grep -q '^global ' "$work/cv.out"
check "validate: report counts every record and has the three classes" $?
# The domain lines follow the classes: inside and outside split the
# estimated records and the scored ones (their squared errors add up to the
# whole, up to the rounding of the figures), and some are outside.
domain() {  # domain PART: "estimated n RMSE"
  awk -v p="$1" 'seen && $1 == p { print $2, $4, $5 } /^Domain / { seen = 1 }' "$work/cv.out"
}
read -r ei ni ri <<<"$(domain inside)"
read -r eo no ro <<<"$(domain outside)"
est="$(awk '$1 == "all" { print $2 }' "$work/cv.out")"
awk -v ei="${ei:-0}" -v eo="${eo:-0}" -v e="${est:-x}" -v ni="${ni:-0}" -v no="${no:-0}" -v n="${n:-x}" \
    -v ri="${ri:-x}" -v ro="${ro:-x}" -v r="${rmse:-x}" \
  'BEGIN { d = ni * ri * ri + no * ro * ro - n * r * r; if (d < 0) d = -d
           exit !(ei + eo == e && ni + no == n && no > 0 && ni > no && d < 0.002 * n) }'
check "validate: inside and outside the domain split the figures (in $ni RMSE $ri, out $no RMSE $ro)" $?
awk '/^global / { g = NR } /^Domain / { d = NR } $1 == "leverage" { l = NR } $1 == "range" { r = NR }
     END { exit !(g && d > g && l > d && r > l) }' "$work/cv.out"
check "validate: the domain lines come after the classes, with their leverage and range parts" $?
# A database value is the measured value: it counts as inside, whatever
# its leverage. With every record twice in a row, the two copies fall into
# different folds and each is found in the other's database: all inside.
awk '/^\$\$\$\$/ { rec = rec $0 "\n"; printf "%s%s", rec, rec; rec = ""; if (++n == 200) exit; next }
     { rec = rec $0 "\n" }' "$work/train400.sdf" >"$work/twice.sdf"
(cd "$work" && "$orvane" validate twice.sdf --folds 3 --out twice >"$work/twice.out" 2>/dev/null)
read -r et _ <<<"$(awk '$1 == "all" { print $2 }' "$work/twice.out")"
read -r dt _ <<<"$(awk '$1 == "database" { print $2 }' "$work/twice.out")"
read -r it _ <<<"$(awk '/^Domain / { seen = 1 } seen && $1 == "inside" { print $2 }' "$work/twice.out")"
grep -qx 'A database value is the measured value itself and counts as inside.' "$work/twice.out" &&
  [ "${et:-0}" -gt 300 ] && [ "${dt:-x}" = "$et" ] && [ "${it:-x}" = "$et" ] && ! grep -q '^unknown ' "$work/twice.out"
check "validate: database values count as inside ($dt of $et database, $it inside)" $?
[ "$(dots "$work/out/train400_cv.svg" 2>/dev/null)" = "$n" ]
check "validate: plot is XML with one dot per estimated record" $?
# One line per record in file order, with the record's own name.
awk -F'\t' 'NR > 2 { print $1 "\t" $2 }' "$work/out/train400_cv.xls" >"$work/joined.names"
awk 'NR == 1 || prev ~ /^\$\$\$\$/ { print ++n "\t" $0 } { prev = $0 }' "$work/train400.sdf" >"$work/sdf.names"
[ "$(sed -n 2p "$work/out/train400_cv.xls")" = "" ] && cmp -s "$work/joined.names" "$work/sdf.names"
check "validate: joined table has one line per record, in file order" $?
# Scored as one table against the whole file, it gives the report's figures.
"${scores[@]}" "$work/out/train400_cv.xls" "$work/train400.sdf" >"$work/joined.out" 2>&1 &&
  [ "$(sed -n '/^Records/,/^global/p' "$work/cv.out")" = "$(cat "$work/joined.out")" ]
check "validate: joined table scores as the report" $?
[ -z "$(ls -A "$TMPDIR")" ]; check "validate: scratch area removed" $?
# The same file gzip-compressed is split as the plain one: the same folds,
# so the same report, table and plot byte for byte.
gzip -c "$work/train400.sdf" >"$work/train400.sdf.gz"
(cd "$work" && "$orvane" validate train400.sdf.gz --folds 3 --out gz >"$work/cvgz.out" 2>/dev/null)
check "validate: 3 folds on the compressed file" $?
cmp -s "$work/out/train400_cv.xls" "$work/gz/train400_cv.xls" && cmp -s "$work/out/train400_cv.svg" "$work/gz/train400_cv.svg" &&
  cmp -s <(sed '/^Held-out results:/,$d' "$work/cv.out") <(sed '/^Held-out results:/,$d' "$work/cvgz.out")
check "validate: a .sdf.gz gives the plain file's report, table and plot" $?

# The keyword reaches the model builds and the scoring alike.
sed 's/<LOGKOW>/<KOW>/' "$work/train400.sdf" >"$work/kow400.sdf"
"$orvane" validate "$work/kow400.sdf" --folds 2 --keyword KOW --out "$work/kow" >"$work/kow.out" 2>&1 &&
  grep -Eq '^Records: +400$' "$work/kow.out" && grep -Eq '^No measured value: +0 ' "$work/kow.out" &&
  awk '$1 == "all" && $4 > 350 { f = 1 } END { exit !f }' "$work/kow.out"
check "validate: --keyword names the data item of the measured values" $?
"$orvane" validate "$work/kow400.sdf" --folds 2 --out "$work/kow" >/dev/null 2>"$work/err"
[ $? -eq 1 ] && grep -q '0 with a LOGKOW value' "$work/err"
check "validate: a file without the keyword's values is refused" $?

# A stopped run leaves no scratch area and no results.
# (the whole training file: 3,000 records' folds can be done before the
# signal comes, so fast are the builds now)
cp "$root/../shared/data/logkow-train.sdf" "$work/trainfull.sdf"
"$orvane" validate "$work/trainfull.sdf" --out "$work/stopped" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  compgen -G "$TMPDIR/orvane-validate.*/home_*" >/dev/null && break
  sleep 0.05
done
kill -TERM "$pid"
wait "$pid"
rc=$?
[ $rc -eq 130 ] && [ -z "$(ls -A "$TMPDIR")" ] && [ ! -e "$work/stopped/trainfull_cv.xls" ]
check "validate: stopped run exits 130 and removes its scratch area (status $rc)" $?

# --- Usage errors and failures -----------------------------------------------
"$orvane" validate --help >"$work/help" 2>&1
[ $? -eq 0 ] && grep -q '^usage: orvane validate TRAINING ' "$work/help" && grep -q 'fold i mod K' "$work/help"
check "validate: --help" $?
awk '{ print } /^\$\$\$\$/ && ++n == 40 { exit }' "$work/train400.sdf" >"$work/train40.sdf"
# status|arguments (one field per line is not needed: no argument has blanks)
while IFS='|' read -r want args; do
  # shellcheck disable=SC2086
  (cd "$work" && "$orvane" validate $args >/dev/null 2>"$work/err")
  rc=$?
  [ $rc -eq "$want" ] && [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q '^orvane: ' "$work/err"
  ok=$?  # before the name's command substitution sets $?
  check "validate $args: status $want, one message line (got $rc: $(head -c 90 "$work/err"))" $ok
done <<'CASES'
2|
2|train400.sdf --folds 1
2|train400.sdf --folds 21
2|train400.sdf --folds 3x
2|train400.sdf --folds
2|train400.sdf --keyword
2|train400.sdf --bogus
2|train400.sdf train40.sdf
1|missing.sdf
1|train40.sdf --folds 2
CASES
grep -q 'at least 32' "$work/err" && [ ! -e "$work/train40_cv.xls" ]
check "validate: too few records named, nothing written" $?

# Enough values but no usable molecule: the fold's model build fails, and the
# run says which fold and why.
for i in $(seq 1 70); do sd_record "empty$i" 1.0; done >"$work/empty70.sdf"
"$orvane" validate "$work/empty70.sdf" --folds 2 --out "$work/empty" >/dev/null 2>"$work/err"
[ $? -eq 1 ] && grep -q '^orvane: fold 1 of 2: building the model failed' "$work/err" &&
  grep -q 'Less than 32 usable' "$work/err" && [ -z "$(ls -A "$TMPDIR")" ] &&
  [ ! -e "$work/empty/empty70_cv.xls" ]
check "validate: a failed model build names its fold and reason, leaves nothing" $?

[ $failures -eq 0 ] && echo "all validate tests passed" || echo "$failures validate test(s) failed"
[ $failures -eq 0 ]
