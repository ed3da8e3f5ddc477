#!/usr/bin/env bash
# Tests of what the commands say when something is wrong, and of the records
# a new model was not built from: a table of failures with the status and
# the line naming the model, file or column and what to do; MODEL_skipped.tsv
# and the summary's counts by reason held against the summary's own counts.
# usage: bash tests/bin/messages_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="${ORVANE_SHARED_DATA:-$root/../shared/data}"
if [ ! -e "$data/logkow-train.sdf" ] || [ ! -e "$data/logkow-valid.sdf" ]; then
  echo "skipped: the shared data ($data) is missing"
  exit 0
fi
export ORVANE_HOME="$work/home"
cd "$work" || exit 1

# --- The records not taken ---------------------------------------------------------
"$orvane" new Msg "$data/logkow-train.sdf" >new.out 2>/dev/null
check "model built" $?
entries=$(awk '/^Entries in SD-file:/ { print $NF }' new.out)
used=$(awk '/^Entries used for modeling:/ { print $NF }' new.out)
listed=$(($(wc -l <Msg_skipped.tsv) - 1))
[ "$listed" -gt 0 ] && [ "$listed" -eq $((entries - used)) ] && [ "$(head -1 Msg_skipped.tsv)" = "$(printf 'Entry\tName\tReason')" ]
check "Msg_skipped.tsv lists the $((entries - used)) records not used ($listed listed)" $?
grep -q "^Entries not used: *$listed  (listed in $work/Msg_skipped.tsv)$" new.out
check "the summary says how many and where" $?
# The counts by reason are those of the list.
diff <(awk -F'\t' 'NR > 1 { n[$3]++ } END { for (r in n) print n[r], r }' Msg_skipped.tsv | sort) \
  <(sed -n '/^Entries not used:/,$p' new.out | awk 'NR > 1 { $1 = $1; print }' | sort) >/dev/null
check "the summary counts them by reason" $?
# Each listed entry is a record the SD reader refuses: its name is the record's.
awk -F'\t' 'NR == 2 { print $1, $2 }' Msg_skipped.tsv | {
  read -r entry name
  [ "$(awk -v e="$entry" 'n == e - 1 { print; exit } /^\$\$\$\$/ { n++ }' "$data/logkow-train.sdf")" = "$name" ]
}
check "a listed entry names its record" $?

# A gzip-compressed SD file, also from standard input, builds the model the
# plain file does (the SD reader alone took the compressed bytes for text).
gzip -c "$data/logkow-train.sdf" >train.sdf.gz
"$orvane" new MsgGz train.sdf.gz >gz.out 2>/dev/null
check "model from the .sdf.gz" $?
gzip -c "$data/logkow-train.sdf" | "$orvane" new MsgPipe - >pipe.out 2>/dev/null
check "model from standard input" $?
unlisted() { sed 's/  (listed in .*_skipped\.tsv)$//' "$1"; }
for m in MsgGz MsgPipe; do
  out=$([ $m = MsgGz ] && echo gz.out || echo pipe.out)
  cmp -s <(unlisted new.out) <(unlisted $out) && cmp -s Msg_skipped.tsv ${m}_skipped.tsv &&
    (for f in t_pls_2s mol_ct mol_data c_coord b_linreg; do cmp -s "$ORVANE_HOME/Data/Msg/$f" "$ORVANE_HOME/Data/$m/$f" || exit 1; done)
  check "$m: the summary, the records not taken and the model files of the plain file" $?
done

# --- Failures ---------------------------------------------------------------------
printf 'SMILES,Name,logP\nCCO,ethanol,-0.31\n' >nolog.csv
# Compressed inputs cut in the middle: the records before the cut were read
# as if they were the whole file.
gzip -c "$data/logkow-valid.sdf" | head -c 100000 >cut.sdf.gz
awk '/^>  <SMILES>/ { getline s; print s }' "$data/logkow-valid.sdf" | gzip -c | head -c 8000 >cut.smi.gz
# ... and one of fewer records than the run reads at first (all in one set).
awk '{ print } /^\$\$\$\$/ && ++n == 60 { exit }' "$data/logkow-valid.sdf" | gzip -c | head -c 9000 >small.sdf.gz
/usr/bin/python3 - "$data/logkow-train.sdf" train.csv <<'PY'
import sys
recs = open(sys.argv[1]).read().split("$$$$\n")[:400]
out = open(sys.argv[2], "w")
out.write("SMILES,Name,LOGKOW\n")
for r in recs:
    lines = r.split("\n")
    item = lambda k: lines[lines.index(next(l for l in lines if "<%s>" % k in l)) + 1].strip()
    out.write("%s,%s,%s\n" % (item("SMILES"), lines[0], item("LOGKOW")))
PY
gzip -c train.csv >train.csv.gz && head -c $(($(stat -c %s train.csv.gz) / 2)) train.csv.gz >cut.csv.gz
awk '{ print } /^\$\$\$\$/ && ++n == 60 { exit }' "$data/logkow-valid.sdf" >plain.sdf.gz
"$orvane" use Msg train.csv train.xls >/dev/null 2>&1
check "results of the training table" $?
cases=(
  "unknown model|use Nope $data/logkow-valid.sdf x.xls|1|no model named Nope in $ORVANE_HOME/Data; \`orvane new Nope FILE\` builds one"
  "unknown model, new formats|use Nope $data/logkow-valid.sdf x.csv|1|no model named Nope in $ORVANE_HOME/Data; \`orvane new Nope FILE\` builds one"
  "unknown model, to standard output|use Nope $data/logkow-valid.sdf -|1|no model named Nope in $ORVANE_HOME/Data; \`orvane new Nope FILE\` builds one"
  "missing input|use Msg $work/none.sdf x.xls|1|can't read the input file $work/none.sdf: no such file"
  "training table without LOGKOW|new Other $work/nolog.csv|2|$work/nolog.csv has no column LOGKOW of measured values (its columns: SMILES, Name, logP); --keyword names the column"
  "compressed SD file cut short|use Msg $work/cut.sdf.gz x.xls|1|$work/cut.sdf.gz ends inside its compressed data"
  "compressed SMILES cut short, new formats|use Msg $work/cut.smi.gz x.csv|1|$work/cut.smi.gz ends inside its compressed data"
  "compressed SD file cut short, a slice of it|use Msg $work/cut.sdf.gz x.xls --slice 1/2|1|$work/cut.sdf.gz ends inside its compressed data"
  "compressed SD file of 60 records cut short|use Msg $work/small.sdf.gz x.xls|1|$work/small.sdf.gz ends inside its compressed data"
  "compressed training table cut short, validate|validate $work/cut.csv.gz|1|$work/cut.csv.gz ends inside its compressed data"
  "compressed training file cut short|new Other $work/cut.sdf.gz|1|$work/cut.sdf.gz ends inside its compressed data"
  "compressed SD training file cut short, validate|validate $work/cut.sdf.gz|1|$work/cut.sdf.gz ends inside its compressed data"
  "score against its compressed table cut short|score $work/train.xls $work/cut.csv.gz|1|$work/cut.csv.gz ends inside its compressed data"
  "a .sdf.gz that is not gzip, validate|validate $work/plain.sdf.gz|1|$work/plain.sdf.gz: not a gzip file"
  "unknown results format|use Msg $data/logkow-valid.sdf x.csv --output xlsx|2|--output must be tsv, csv, sdf, json or jsonl"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name args status message <<<"$c"
  # shellcheck disable=SC2086
  timeout 120 "$orvane" $args >out 2>err
  got=$?
  [ "$got" -eq "$status" ] && grep -qF -- "orvane: $message" err
  ok=$?  # taken before the name's own command substitution sets $?
  check "$name: status $got, $(grep '^orvane:' err | head -1)" $ok
done
[ ! -e Data/Other ] && [ ! -e "$ORVANE_HOME/Data/Other" ] && [ ! -e x.xls ] && [ ! -e x.csv ]
check "the failures leave no model or results file" $?

# describe of a compressed file cut short, named or through a pipe, writes
# no table; the intact file gives the plain file's table.
"$orvane" describe "$work/cut.sdf.gz" >describe.out 2>describe.err
[ $? -eq 1 ] && [ ! -s describe.out ] &&
  grep -qxF "orvane: $work/cut.sdf.gz ends inside its compressed data (cut short or damaged): nothing was written; \`gzip -t $work/cut.sdf.gz\` tells" describe.err
check "describe of a compressed SD file cut short: status 1, the message, no table" $?
cat cut.smi.gz | "$orvane" describe /dev/stdin --format smi >describe.out 2>describe.err
[ $? -eq 1 ] && [ ! -s describe.out ] && grep -qF "orvane: /dev/stdin ends inside its compressed data" describe.err
check "describe of compressed SMILES cut short, through a pipe: status 1, no table" $?
gzip -c plain.sdf.gz >whole.sdf.gz
"$orvane" describe "$work/whole.sdf.gz" >describe.gz 2>/dev/null && cp plain.sdf.gz plain.sdf &&
  "$orvane" describe "$work/plain.sdf" >describe.sdf 2>/dev/null && cmp -s describe.gz describe.sdf &&
  [ "$(grep -c . describe.gz)" -eq 61 ] && [ -z "$(ls -A "$TMPDIR")" ]
check "describe of an intact .sdf.gz: the plain file's table, nothing left in TMPDIR" $?
# A TMPDIR that names no directory leaves the table aside in /tmp; a table
# that cannot be written aside whole (a file size limit) fails with a message.
TMPDIR="$work/no-such-dir" "$orvane" describe "$work/whole.sdf.gz" >describe.notmp 2>/dev/null &&
  cmp -s describe.notmp describe.sdf
check "describe of a .sdf.gz with TMPDIR missing: the table, made aside in /tmp" $?
(trap '' XFSZ; ulimit -f 8; "$orvane" describe "$work/whole.sdf.gz" >/dev/null 2>describe.err)
[ $? -eq 1 ] && grep -qF "orvane: can't write the table aside in $TMPDIR" describe.err
check "describe of a .sdf.gz whose table can't be written aside: status 1 and why" $?

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
