#!/usr/bin/env bash
# Tests of the input formats through the commands: the validation file's
# SMILES as .smi, .csv and .csv.gz estimated exactly as its SD records; a
# model built from a CSV of the training file's SMILES and values the same
# as the one built from the SD file; a table of bad rows and bad files with
# the status and summary each gets; the inputs refused at once.
# usage: bash tests/bin/formats_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="${ORVANE_SHARED_DATA:-$root/../shared/data}"
if [ ! -e "$data/logkow-train.sdf" ] || [ ! -e "$data/logkow-valid.sdf" ]; then
  echo "skipped: the shared data ($data) is missing"
  exit 0
fi
export ORVANE_HOME="$work/home"
cd "$work" || exit 1  # where new lists the records it did not take

# The SMILES (and the LOGKOW value, with --values) of an SD file as a table
# of SMILES, name (and value) rows: SEP "," for CSV, " " for a .smi list.
sd_to_table() {  # sd_to_table SDF SEP [--values]
  /usr/bin/python3 - "$@" <<'PY'
import csv, sys
path, sep = sys.argv[1], sys.argv[2]
values = len(sys.argv) > 3
out = csv.writer(sys.stdout, lineterminator="\n")
if sep == ",":
    out.writerow(["SMILES", "Name"] + (["LOGKOW"] if values else []))
for rec in open(path).read().split("$$$$\n"):
    if not rec.strip():
        continue
    lines = rec.split("\n")
    items = {}
    for i, line in enumerate(lines):
        if line.startswith(">") and "<" in line:
            key = line[line.index("<") + 1:line.index(">", line.index("<"))]
            items[key] = lines[i + 1].strip() if i + 1 < len(lines) else ""
    row = [items.get("SMILES", ""), lines[0]] + ([items.get("LOGKOW", "")] if values else [])
    if sep == ",":
        out.writerow(row)
    else:
        sys.stdout.write(row[0] + " " + row[1] + "\n")
PY
}

# --- The same estimates from SMILES as from SD records ----------------------------
"$orvane" new Ref "$data/logkow-train.sdf" >"$work/new_sd.out" 2>/dev/null
check "model from the SD file" $?
sd_to_table "$data/logkow-valid.sdf" " " >"$work/valid.smi"
sd_to_table "$data/logkow-valid.sdf" , >"$work/valid.csv"
gzip -c "$work/valid.csv" >"$work/valid.csv.gz"
"$orvane" use Ref "$data/logkow-valid.sdf" "$work/sd.xls" >/dev/null 2>&1
check "validation file estimated from its SD records" $?
# Entry, Best, Global, Local and Model of every record.
columns() { cut -f1,4-7 "$1"; }
for f in valid.smi valid.csv valid.csv.gz; do
  "$orvane" use Ref "$work/$f" "$work/$f.xls" >/dev/null 2>&1
  check "$f: estimated" $?
  diff <(columns "$work/sd.xls") <(columns "$work/$f.xls") >"$work/$f.diff"
  same=$?
  check "$f: Best, Global, Local and Model as from the SD records ($(grep -c '^<' "$work/$f.diff") differ)" $same
done

# --- A model from a CSV of SMILES and values ----------------------------------
sd_to_table "$data/logkow-train.sdf" , --values >"$work/train.csv"
"$orvane" new RefCsv "$work/train.csv" >"$work/new_csv.out" 2>/dev/null
check "model from the CSV table" $?
# The same summary and records not taken; only the names of their lists differ.
unlisted() { sed 's/  (listed in .*_skipped\.tsv)$//' "$1"; }
cmp -s <(unlisted "$work/new_sd.out") <(unlisted "$work/new_csv.out"); check "modelling summary as from the SD file" $?
same=0
for f in "$ORVANE_HOME"/Data/Ref/*; do
  name="$(basename "$f")"
  # The connection tables keep each input's own atom order (and the
  # checksums differ in theirs alone).
  [ "$name" = mol_ct ] && continue
  if [ "$name" = checksums ]; then
    cmp -s <(grep -v ' mol_ct$' "$f") <(grep -v ' mol_ct$' "$ORVANE_HOME/Data/RefCsv/$name") || { echo "  differs: $name"; same=1; }
    continue
  fi
  cmp -s "$f" "$ORVANE_HOME/Data/RefCsv/$name" || { echo "  differs: $name"; same=1; }
done
check "model files identical (but the atom order of mol_ct)" $same
"$orvane" use RefCsv "$data/logkow-valid.sdf" "$work/csvmodel.xls" >/dev/null 2>&1
cmp -s "$work/sd.xls" "$work/csvmodel.xls"; check "validation table of the CSV model identical" $?

# --- A model at a directory path ------------------------------------------------
# new into a missing directory and into an empty one, and again into the
# latter (the new model replaces the old one beside it); use by the path.
mkdir "$work/empty"
(cd / && "$orvane" new "$work/models/Abs" "$data/logkow-train.sdf" >"$work/new_abs.out" 2>/dev/null &&
  "$orvane" new "$work/empty" "$data/logkow-train.sdf" >/dev/null 2>&1 &&
  "$orvane" new "$work/empty/" "$data/logkow-train.sdf" >/dev/null 2>&1)
check "new into directory paths" $?
same=0
for d in "$work/models/Abs" "$work/empty"; do
  diff -r "$ORVANE_HOME/Data/Ref" "$d" >/dev/null || { echo "  differs: $d"; same=1; }
  "$orvane" use "$d" "$data/logkow-valid.sdf" "$work/abs.xls" >/dev/null 2>&1 && cmp -s "$work/sd.xls" "$work/abs.xls" ||
    { echo "  use $d: another table"; same=1; }
done
[ -z "$(ls -A "$work/models" | grep -v '^Abs$')" ] && [ -z "$(ls -A "$ORVANE_HOME" | grep -v '^Data$')" ] &&
  [ -z "$(ls -A "$ORVANE_HOME/Data" | grep -v '^Global$\|^Ref$\|^RefCsv$')" ] || { echo "  a build directory left"; same=1; }
check "a model at a path: the files and the estimates of the one by name, nothing left beside" $same

# --- Bad rows and bad files ---------------------------------------------------
# A table with a byte-order mark and CRLF line ends: a SMILES the toolkit
# cannot read, a row without its SMILES, one without a name, quoting, and a
# quote left open, which takes the rest of the file into one bad row.
printf '\xef\xbb\xbfSMILES,Name\r\nCCO,ethanol\r\nC1CC,ring left open\r\n,no smiles\r\nCCCC\r\n"CC(C)O","iso ""propanol"""\r\nc1ccccc1,benzene\r\n"CCN,quote left open\r\nCCC,propane\r\n' \
  >"$work/bad.csv"
: >"$work/empty.csv"
cp "$work/bad.csv" "$work/bad.txt"
printf 'SMILES,Name\n' >"$work/header.csv"
printf '$$$$\n$$$$\n' >"$work/dollars.sdf"
/usr/bin/python3 -c '
import gzip, sys
rows = ["SMILES,Name"] + ["C" * (i % 8 + 1) + ",alkane%d" % i for i in range(500)]
data = gzip.compress(("\n".join(rows) + "\n").encode())
open(sys.argv[1], "wb").write(data[:len(data) // 2])' "$work/cut.csv.gz"
status() {  # status TABLE ENTRY: the Errors cell, "ok" when empty
  awk -F'\t' -v e="$2" '$1 == e { print ($12 == "" ? "ok" : $12) }' "$1"
}
rows=(
  "1|ok|ethanol"
  "2|Error: Can't read SMILES|ring left open"
  "3|Error: Can't read SMILES|no smiles"
  "4|ok|"
  "5|ok|iso \"propanol\""
  "6|ok|benzene"
  "7|Error: Can't read SMILES|"
)
"$orvane" use Ref "$work/bad.csv" "$work/bad.xls" >"$work/bad.out" 2>/dev/null
check "bad rows: the run goes on" $?
for r in "${rows[@]}"; do
  IFS='|' read -r entry want name <<<"$r"
  [ "$(status "$work/bad.xls" "$entry")" = "$want" ] &&
    [ "$(awk -F'\t' -v e="$entry" '$1 == e { print $2 }' "$work/bad.xls")" = "$name" ]
  check "bad rows: entry $entry ($want, name '$name')" $?
done
grep -Eq '^Entries in SD-file: +7$' "$work/bad.out" && grep -Eq '^Global modeled values: +4$' "$work/bad.out"
check "bad rows: counted in the summary (7 entries, 4 estimated)" $?
# --standardize: the two forms of 2-pyridone get one row of values, a salt and
# a hydrate are read as the acid. Without it the table keeps the reader's
# messages and standard error ends with one line saying so, counting only
# the records standardising reads: not a quaternary ammonium or a betaine,
# which stay charged.
printf 'SMILES,Name\nOc1ccccn1,hydroxypyridine\nO=c1cccc[nH]1,pyridone\nCC(=O)[O-].[Na+],salt\nCC(=O)O.O,hydrate\n%s\n%s\n' \
  'C[N+](C)(C)C,tetramethylammonium' 'C[N+](C)(C)CC(=O)[O-],betaine' >"$work/forms.csv"
"$orvane" use Ref "$work/forms.csv" "$work/forms.xls" >/dev/null 2>"$work/forms.err" &&
  "$orvane" use Ref "$work/forms.csv" "$work/forms_std.xls" --standardize >/dev/null 2>"$work/forms_std.err"
check "forms: both runs succeed" $?
values() {  # values TABLE ENTRY: formula to the errors cell
  awk -F'\t' -v e="$2" '$1 == e { $1 = $2 = ""; print }' "$1"
}
[ "$(values "$work/forms_std.xls" 1)" = "$(values "$work/forms_std.xls" 2)" ] &&
  [ "$(values "$work/forms_std.xls" 2)" = "$(values "$work/forms.xls" 2)" ] &&
  [ "$(values "$work/forms.xls" 1)" != "$(values "$work/forms.xls" 2)" ]
check "forms: the two pyridone forms equal with --standardize only" $?
[ "$(status "$work/forms.xls" 3)" = "Error: Can't handle charged molecules" ] &&
  [ "$(status "$work/forms.xls" 4)" = "Error: Multiple fragments" ] &&
  [ "$(status "$work/forms_std.xls" 3)" = ok ] && [ "$(status "$work/forms_std.xls" 4)" = ok ] &&
  [ "$(awk -F'\t' '$1 == 3 { print $3 }' "$work/forms_std.xls")" = C2H4O2 ]
check "forms: a salt and a hydrate read with --standardize, the messages kept without" $?
for e in 5 6; do
  [ "$(status "$work/forms.xls" $e)" = "Error: Can't handle charged molecules" ] &&
    [ "$(status "$work/forms_std.xls" $e)" = "Error: Can't handle charged molecules" ]
  check "forms: entry $e stays charged, its message the same with --standardize and without" $?
done
tail -n 1 "$work/forms.err" | grep -q '^orvane: 2 records were refused .*--standardize' &&
  ! grep -q -- '--standardize' "$work/forms_std.err"
check "forms: the last line of standard error names --standardize, only without it" $?
# The new formats: the same line, and the hint only on the records it reads.
"$orvane" use Ref "$work/forms.csv" "$work/forms.jsonl" >/dev/null 2>"$work/forms_json.err" &&
  tail -n 1 "$work/forms_json.err" | grep -q '^orvane: 2 records were refused .*--standardize' &&
  [ "$(/usr/bin/python3 -c 'import json, sys
print(" ".join(str(bool(json.loads(l)["hint"])) for l in open(sys.argv[1])))' "$work/forms.jsonl")" = \
    "False False True True False False" ]
check "forms: a JSON-lines run counts the same, its hints on the salt and the hydrate only" $?
head -n 1 "$work/forms.csv" >"$work/quats.csv" && tail -n 2 "$work/forms.csv" >>"$work/quats.csv"
"$orvane" use Ref "$work/quats.csv" "$work/quats.xls" >/dev/null 2>"$work/quats.err" &&
  ! grep -q -- '--standardize' "$work/quats.err"
check "forms: charged records standardising cannot read: no line naming --standardize" $?
# A deuterium label on the O-H: the tautomer would leave the D on an oxygen
# with a double bond (no molecule), so standardising keeps the drawn form.
printf 'SMILES,Name\n[2H]Oc1ccccn1,hydroxypyridine-OD\n[2H]OC(=O)CCCC,pentanoic-OD\n' >"$work/labelled.csv"
"$orvane" use Ref "$work/labelled.csv" "$work/labelled.xls" >/dev/null 2>&1 &&
  "$orvane" use Ref "$work/labelled.csv" "$work/labelled_std.xls" --standardize >/dev/null 2>&1 &&
  [ "$(status "$work/labelled_std.xls" 1)" = ok ] && [ "$(status "$work/labelled_std.xls" 2)" = ok ] &&
  [ "$(values "$work/labelled_std.xls" 2)" = "$(values "$work/labelled.xls" 2)" ]
check "forms: labelled O-D molecules read with --standardize as without" $?
# A compressed file cut short is not the file: the run fails and writes no
# table (the rows before the cut were once given as if they were all).
"$orvane" use Ref "$work/cut.csv.gz" "$work/cut.xls" >"$work/cut.out" 2>"$work/cut.err"
[ $? -eq 1 ] && [ ! -e "$work/cut.xls" ] && grep -q "ends inside its compressed data" "$work/cut.err"
check "a .gz cut short: status 1, a message, no table" $?

# A SMILES list with bytes outside printable ASCII inside a SMILES (UTF-8
# letters, a NUL, a byte of no encoding): each of those rows is an error, not
# the molecule before the byte; the rows around them are estimated.
printf 'CCO ethanol\nCC\xc3\x96 umlaut\nCC\000O nul\nc1ccccc1\xc3\x96 ring umlaut\nCCN\xc2\xa3 pound\nCC\xffO ff\nc1ccccc1 benzene\n' \
  >"$work/bytes.smi"
"$orvane" use Ref "$work/bytes.smi" "$work/bytes.xls" >/dev/null 2>&1
[ $? -eq 0 ] && [ "$(for e in 1 2 3 4 5 6 7; do status "$work/bytes.xls" "$e"; done | tr '\n' '|')" = \
  "ok|Error: Can't read SMILES|Error: Can't read SMILES|Error: Can't read SMILES|Error: Can't read SMILES|Error: Can't read SMILES|ok|" ]
check "SMILES list: a byte outside printable ASCII makes its row an error" $?

# Inputs that no run can use: status, and the one message.
cases=(
  "empty table|use Ref $work/empty.csv $work/x.xls|1|Error: No molecule records in the input file"
  "header only|use Ref $work/header.csv $work/x.xls|1|Error: No molecule records in the input file"
  "only \$\$\$\$ lines|test Ref $work/dollars.sdf|1|Error: No molecule records in the input file"
  "new from a header only|new Empty $work/header.csv|1|Error: No molecule records in the input file"
  "new from only \$\$\$\$ lines|new Empty $work/dollars.sdf|1|Error: No molecule records in the input file"
  "no such column|use Ref $work/bad.csv $work/x.xls --smiles-column Smi|2|no column \"Smi\""
  "SMILES for a 3D model|rank Ref $work/bad.csv $work/x.rnk --dimension 3|2|no 3D coordinates"
  "unknown format|use Ref $work/bad.csv $work/x.xls --format xyz|2|--format must be"
  "format from no name|test Ref $work/bad.txt|2|unknown input format"
  "a .gz name without gzip|use Ref $work/plain.smi.gz $work/x.xls|1|plain.smi.gz: not a gzip file"
)
printf 'CCO ethanol\n' >"$work/plain.smi.gz"
for c in "${cases[@]}"; do
  IFS='|' read -r name cmd want text <<<"$c"
  # shellcheck disable=SC2086
  "$orvane" $cmd >"$work/case.out" 2>"$work/case.err"
  got=$?
  # The message on standard error, nothing on standard output.
  [ "$got" -eq "$want" ] && grep -qF -- "$text" "$work/case.err" && [ ! -s "$work/case.out" ]
  check "$name: status $want ($got) and its message on standard error" $?
done
[ ! -e "$work/x.xls" ] && [ ! -e "$ORVANE_HOME/Data/Empty" ]; check "refused inputs leave no file" $?

# --- describe ----------------------------------------------------------------------
"$orvane" describe "$work/bad.csv" >"$work/describe.out" 2>/dev/null
[ "$(cut -f1,3 "$work/describe.out" | tail -n +2 | tr '\t\n' ':,')" = "1:0,2:13,3:13,4:0,5:0,6:0,7:13," ]
check "describe: every row of a table with its status" $?
printf 'SMILES,Name\nCC(=O)[O-].[Na+],acetate\n=CC,=formula\n' >"$work/salt.csv"
"$orvane" describe "$work/salt.csv" --standardize >"$work/salt.out" 2>/dev/null
awk -F'\t' 'NR == 2 { exit !($3 == 0 && $5 ~ /fragment/ && $6 == "C2H4O2") }' "$work/salt.out" &&
  awk -F'\t' -v q="'" 'NR == 3 { exit !($2 == q "=formula") }' "$work/salt.out"
check "describe: what standardisation changed, names as the results table writes them" $?
# A record cut short at the end of an SD file is a row of its own.
{ head -n "$(grep -n '^\$\$\$\$' "$data/logkow-valid.sdf" | head -n 1 | cut -d: -f1)" "$data/logkow-valid.sdf"
  head -n 6 "$data/logkow-valid.sdf"; } >"$work/cut.sdf"
"$orvane" describe "$work/cut.sdf" >"$work/cut.out" 2>/dev/null
[ "$(tail -n +2 "$work/cut.out" | wc -l)" -eq 2 ] && [ "$(awk -F'\t' 'NR == 3 { print $3 }' "$work/cut.out")" -ne 0 ]
check "describe: a record cut short is a row" $?

# --- describe with a model ----------------------------------------------------------
# Validation molecules, training ones (database values), a long perfluoro
# chain far outside the domain and a SMILES that cannot be read: describe
# keeps its own columns and appends what the model says of each, which is what
# the server answers for it.
/usr/bin/python3 - "$work" <<'PY'
import csv, sys
w = sys.argv[1]
valid = list(csv.reader(open(w + "/valid.csv")))[1:9]
train = list(csv.reader(open(w + "/train.csv")))[1:4]
out = csv.writer(open(w + "/few.csv", "w"), lineterminator="\n")
out.writerow(["SMILES", "Name"])
for r in valid + train:
    out.writerow(r[:2])
out.writerow(["FC(F)(F)" + "C(F)(F)" * 18 + "C(F)(F)F", "chain"])
out.writerow(["C1CC", "ring left open"])
PY
"$orvane" describe "$work/few.csv" --model Ref >"$work/few.out" 2>"$work/few.err"
check "describe --model: status 0" $?
"$orvane" describe "$work/few.csv" >"$work/few.plain" 2>/dev/null
plain_columns="$(head -n 1 "$work/few.plain" | awk -F'\t' '{ print NF }')"
cut -f "1-$plain_columns" "$work/few.out" | cmp -s - "$work/few.plain" &&
  [ "$(head -n 1 "$work/few.out" | cut -f "$((plain_columns + 1))-" | tr '\t' ' ')" = \
    "Best Source Leverage HighLeverage OutsideRange Term1 Share1 Term2 Share2 Term3 Share3 Nearest NearestName NearestMeasured NearestDistance" ]
check "describe --model: describe's own columns, then Best, Source, Leverage, HighLeverage, OutsideRange, the terms and the nearest" $?
"$orvane" describe "$work/few.csv" --model "$ORVANE_HOME/Data/Ref" 2>/dev/null | cmp -s - "$work/few.out"
check "describe --model: a model's directory path as its name" $?
"$build/orvane-serve" --port 0 --model Ref --web "$build/web" 2>"$work/serve.err" &
serve=$!
port=""
for _ in $(seq 600); do  # up to a minute: a loaded machine under the sanitizers
  port="$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/serve.err")"
  [ -n "$port" ] && break
  sleep 0.1
done
/usr/bin/python3 - "$work" "$port" <<'PY'
import json, sys, urllib.request
w, port = sys.argv[1], sys.argv[2]
body = json.dumps({"model": "Ref", "csv": open(w + "/few.csv").read(), "explain": True, "neighbours": 1}).encode()
request = urllib.request.Request("http://127.0.0.1:%s/api/estimate" % port, data=body, method="POST")
answers = json.load(urllib.request.urlopen(request, timeout=60))["results"]
lines = [line.rstrip("\n").split("\t") for line in open(w + "/few.out")]
at = lines[0].index("Best")
rows = lines[1:]
bad = len(rows) != len(answers)
def flag(b):
    return "" if b is None else str(int(b))
for row, r in zip(rows, answers):
    # The terms and the nearest database molecule, as the server explains.
    why = row[at + 5:]
    if r["status"] != 0:
        want = [""] * 10
    else:
        want = []
        for t in r["explanation"]["terms"][:3]:
            want += [t["label"], "%.4f" % (t["local"] if r["localModel"] else t["global"])]
        want += [""] * (6 - len(want))
        n = r["neighbours"][0]
        want += [n["smiles"], n["name"], "%.2f" % n["measured"], "%.4f" % n["distance"]]
    if why != want:
        print("  entry %s: describe %s, the server %s" % (row[0], why, want))
        bad = True
    got = row[at:at + 5]
    if r["status"] != 0:
        want = [""] * 5
    else:
        want = ["%.2f" % r["best"], r["source"], "" if r["leverage"] is None else got[2],
                flag(r["highLeverage"]), flag(r["outsideRange"])]
        if r["leverage"] is not None and (got[2] == "" or float(got[2]) != r["leverage"]):
            want[2] = str(r["leverage"])
    if got != want:
        print("  entry %s: describe %s, the server %s" % (row[0], got, want))
        bad = True
kinds = [any(r["source"] == "database" for r in answers),
         any(r["highLeverage"] and r["outsideRange"] for r in answers),
         any(r["status"] != 0 for r in answers)]
if not all(kinds):
    print("  the molecules lack a case (database, outside the domain both ways, failed): %s" % kinds)
    bad = True
sys.exit(1 if bad else 0)
PY
check "describe --model: every value as the server gives it" $?
kill "$serve" 2>/dev/null
wait "$serve" 2>/dev/null
"$orvane" describe "$work/few.csv" --model Missing >"$work/missing.out" 2>"$work/missing.err"
[ $? -eq 1 ] && grep -q "no model Missing" "$work/missing.err" && [ ! -s "$work/missing.out" ]
check "describe --model: an unknown model is refused with status 1" $?

# --- batch and validate on tables -----------------------------------------------
# The validation table with the bad rows after it: parts of 500 rows, the
# header in each, the bad rows kept as errors.
{ cat "$work/valid.csv"; tail -n +2 "$work/bad.csv"; } | gzip -c >"$work/mixed.csv.gz"
"$orvane" use Ref "$work/mixed.csv.gz" "$work/mixed.use.xls" >/dev/null 2>&1
"$orvane" batch Ref "$work/mixed.csv.gz" "$work/mixed.batch.xls" --part 500 --jobs 2 >/dev/null 2>"$work/batch.err"
[ $? -eq 0 ] && grep -q 'in 5 parts' "$work/batch.err" && cmp -s "$work/mixed.use.xls" "$work/mixed.batch.xls"
check "batch of a compressed table: in parts of rows, the table one use run writes" $?
# Cross-validation of the first 600 training records, as SD and as CSV.
awk 'BEGIN { n = 0 } { print } /^\$\$\$\$/ { if (++n == 600) exit }' "$data/logkow-train.sdf" >"$work/t600.sdf"
head -n 601 "$work/train.csv" >"$work/t600.csv"
mkdir -p "$work/cv"
(cd "$work/cv" && "$orvane" validate ../t600.sdf --folds 3 --out sd >sd.out 2>/dev/null &&
  "$orvane" validate ../t600.csv --folds 3 --out csv >csv.out 2>/dev/null)
check "validate: an SD file and a table" $?
cmp -s "$work/cv/sd/t600_cv.xls" "$work/cv/csv/t600_cv.xls" && [ -s "$work/cv/sd/t600_cv.xls" ] &&
  diff <(tail -n +2 "$work/cv/sd.out" | grep -v '^Held-out\|^Scatter\|^Time') \
       <(tail -n +2 "$work/cv/csv.out" | grep -v '^Held-out\|^Scatter\|^Time') >/dev/null
check "validate: the table's folds give the SD file's figures" $?

# --- Result files whole ---------------------------------------------------------
echo "the table before" >"$work/kept.xls"
"$orvane" use Missing "$work/valid.csv" "$work/kept.xls" >/dev/null 2>&1
[ $? -eq 1 ] && [ "$(cat "$work/kept.xls")" = "the table before" ] && [ -z "$(find "$work" -name '.kept.xls.*')" ]
check "a failed run leaves the table before and no temporary" $?

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
