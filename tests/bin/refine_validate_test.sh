#!/usr/bin/env bash
# "orvane validate --refine" against a hand-run of its folds: 250 training
# records in 5 folds; each fold's model built by "orvane new --refine" from
# the other folds alone and its refined values read with "orvane describe
# --model" give the counts per class and the RMSE and MAE (up to the two
# decimals describe prints) of the report's refined section, which leaves
# the report of Best as it was without --refine.
# usage: bash tests/bin/refine_validate_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

shared="${ORVANE_SHARED_DATA:-$root/../shared/data}"
if [ ! -e "$shared/logkow-train.sdf" ]; then
  echo "skipped: the shared data are not in $shared (set ORVANE_SHARED_DATA)"
  exit 0
fi
awk '{ print } /^\$\$\$\$/ && ++n == 250 { exit }' "$shared/logkow-train.sdf" >"$work/train.sdf"

(cd "$work" && "$orvane" validate train.sdf --folds 5 --out plain >"$work/plain.out" 2>/dev/null)
check "validate: 5 folds without --refine" $?
(cd "$work" && "$orvane" validate train.sdf --folds 5 --refine --out refined >"$work/cv.out" 2>"$work/cv.err")
check "validate --refine: 5 folds on 250 records" $?
# The first report, from its counts to the note on database values.
first_report() { awk '/^Records:/ { on = 1 } on { print } /counts as inside\.$/ { exit }' "$1"; }
[ -n "$(first_report "$work/plain.out")" ] &&
  [ "$(first_report "$work/cv.out")" = "$(first_report "$work/plain.out")" ] &&
  cmp -s "$work/refined/train_cv.xls" "$work/plain/train_cv.xls"
check "validate --refine: Best's report and the held-out table are those without it" $?

# The hand-run: record i in fold i mod 5, as validate splits them.
for f in 0 1 2 3 4; do
  awk -v f="$f" -v test="$work/test_$f.sdf" -v train="$work/train_$f.sdf" '
    { rec = rec $0 "\n" }
    /^\$\$\$\$/ { printf "%s", rec > ((n % 5 == f) ? test : train); n++; rec = "" }' "$work/train.sdf"
  home="$work/home_$f"
  mkdir -p "$home/Data/Global" && cp "$root"/data/Global/*.sdf "$home/Data/Global/"
  ORVANE_HOME="$home" "$orvane" new cv "$work/train_$f.sdf" --refine >/dev/null 2>&1 &&
    ORVANE_HOME="$home" "$orvane" describe "$work/test_$f.sdf" --model cv >"$work/describe_$f.tsv" 2>/dev/null
  check "hand-run: fold $((f + 1)) built with --refine and described" $?
done

/usr/bin/python3 - "$work" <<'PY'
import math, re, sys
work = sys.argv[1]
def measured(path):
    out = []
    for rec in re.split(r"(?m)^\$\$\$\$[^\n]*\n", open(path).read()):
        if not rec.strip():
            continue
        m = re.search(r"(?m)^>\s*<LOGKOW>[^\n]*\n\s*(\S+)", rec)
        out.append(float(m.group(1)) if m else None)
    return out
errors, classes = [], {"database": 0, "local": 0, "global": 0}
for f in range(5):
    lines = open("%s/describe_%d.tsv" % (work, f)).read().split("\n")
    head = lines[0].split("\t")
    source, refined = head.index("Source"), head.index("Refined")
    rows = [l.split("\t") for l in lines[1:] if l]
    for row, m in zip(rows, measured("%s/test_%d.sdf" % (work, f))):
        if row[refined] == "" or m is None:
            continue
        classes[row[source]] += 1
        errors.append(float(row[refined]) - m)
n = len(errors)
rmse = math.sqrt(sum(e * e for e in errors) / n)
mae = sum(abs(e) for e in errors) / n
report = open(work + "/cv.out").read().split("Refined values", 1)[1]
def line(cls):
    m = re.search(r"(?m)^%s\s+(\d+)\s+\S+\s+(\d+)\s+(\S+)\s+(\S+)" % cls, report)
    return int(m.group(2)), float(m.group(3)), float(m.group(4))
ok = True
rn, rr, rm = line("all")
if rn != n or abs(rr - rmse) > 0.003 or abs(rm - mae) > 0.003:
    print("all: report n %d RMSE %.3f MAE %.3f, hand-run n %d RMSE %.3f MAE %.3f" % (rn, rr, rm, n, rmse, mae))
    ok = False
for cls, count in classes.items():
    if count and line(cls)[0] != count:
        print("%s: report n %d, hand-run %d" % (cls, line(cls)[0], count))
        ok = False
sys.exit(0 if ok else 1)
PY
check "validate --refine: the refined figures are those of the hand-run folds" $?
[ -z "$(ls -A "$TMPDIR")" ]; check "validate --refine: scratch area removed" $?

echo "$failures failed"
[ "$failures" -eq 0 ]
