#!/usr/bin/env bash
# Tests of where `use` writes its results: a table of results paths that are
# not plain files (links, a FIFO, a device, sockets, a directory, unwritable places,
# the input itself), each for the table and for CSV, with the status, the
# message and what is left behind; standard input and output in a pipeline
# cut short by head, and its first rows given before the input ends.
# usage: bash tests/bin/outputs_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="${ORVANE_SHARED_DATA:-$root/../shared/data}"
if [ ! -e "$data/logkow-train.sdf" ] || [ ! -e "$data/logkow-valid.sdf" ]; then
  echo "skipped: the shared data ($data) is missing"
  exit 0
fi
export ORVANE_HOME="$work/home"
valid="$data/logkow-valid.sdf"
cd "$work" || exit 1

"$orvane" new Out "$data/logkow-train.sdf" >/dev/null 2>&1
check "model built" $?
"$orvane" use Out "$valid" "$work/ref.tsv" --ranking >/dev/null 2>&1
check "reference table and ranking written" $?
"$orvane" use Out "$valid" "$work/ref.csv" >/dev/null 2>&1
check "reference csv written" $?

# Files a run left beside what it wrote: temporaries of the atomic rename.
leftovers() { find "$work" "$TMPDIR" -name '.*.[0-9]*.??????' -o -name 'orvane-table-*' | grep -c .; }

# --- Results paths -----------------------------------------------------------------
# Whether FILE becomes a copy of REF within 20 s (a stream's reader ends
# after the writer).
same_soon() {  # same_soon FILE REF
  for _ in $(seq 200); do cmp -s "$1" "$2" && return 0; sleep 0.1; done
  return 1
}

# A Unix socket at PATH that writes what one connection sends into OUT, or
# (with 0) is bound but never listened on; in the background, ended by the
# connection or after 120 s.
listen() {  # listen PATH OUT [0]
  /usr/bin/python3 - "$@" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
if len(sys.argv) > 3:
    sys.exit(0)
s.listen(1)
s.settimeout(120)
conn, _ = s.accept()
with open(sys.argv[2], "wb") as out:
    while True:
        data = conn.recv(1 << 16)
        if not data:
            break
        out.write(data)
PY
  for _ in $(seq 100); do [ -S "$1" ] && break; sleep 0.05; done
}

# case: NAME SETUP RESULTS STATUS MESSAGE CHECK (SETUP and CHECK are shell
# text run with $fmt set; MESSAGE a part of standard error, "" for none).
cases=(
  "link to a plain file|echo before >\$d/target; ln -s target \$d/link|\$d/link|0||[ -L \$d/link ] && cmp -s \$d/target \$work/ref.\$fmt"
  "link to a missing file|ln -s made \$d/link|\$d/link|0||[ -L \$d/link ] && cmp -s \$d/made \$work/ref.\$fmt"
  "chain of links|echo before >\$d/t; ln -s t \$d/l1; ln -s l1 \$d/l2|\$d/l2|0||[ -L \$d/l1 ] && cmp -s \$d/t \$work/ref.\$fmt"
  "FIFO|mkfifo \$d/fifo; (cat \$d/fifo >\$d/got &)|\$d/fifo|0||same_soon \$d/got \$work/ref.\$fmt"
  "character device|:|/dev/null|0||:"
  "directory|mkdir \$d/dir|\$d/dir|1|is a directory|[ -d \$d/dir ] && [ -z \"\$(ls -A \$d/dir)\" ]"
  "listening socket|listen \$d/sock \$d/got|\$d/sock|0||same_soon \$d/got \$work/ref.\$fmt"
  "socket nobody listens on|listen \$d/sock \$d/got 0|\$d/sock|1|socket \$d/sock: Connection refused|[ ! -s \$d/got ]"
  "missing directory|:|\$d/none/out|1|\$d/none/out|[ ! -e \$d/none ]"
  "read-only place|:|/proc/orvane-results|1|/proc/orvane-results|:"
  "full disk|:|/dev/full|1|No space left on device|:"
  "the input itself|cp \$valid \$d/in.sdf|\$d/in.sdf|1|is the input file|cmp -s \$d/in.sdf \$valid"
  "a link to the input|cp \$valid \$d/in.sdf; ln -s in.sdf \$d/link|\$d/link|1|is the input file|cmp -s \$d/in.sdf \$valid"
)
n=0
for fmt in tsv csv; do
  for c in "${cases[@]}"; do
    IFS='|' read -r name setup results status message verify <<<"$c"
    n=$((n + 1))
    d="$work/case$n"
    mkdir -p "$d"
    eval "$setup"
    input="$valid"
    case "$name" in *input*) input="$d/in.sdf" ;; esac
    out="$(eval echo "$results")"
    timeout 120 "$orvane" use Out "$input" "$out" --output "$fmt" >"$d/stdout" 2>"$d/stderr"
    got=$?
    ok=0
    [ "$got" -eq "$status" ] || ok=1
    [ -z "$message" ] || grep -qF -- "$(eval echo "$message")" "$d/stderr" || ok=1
    [ "$status" -ne 0 ] || grep -qF -- "Results saved in file:" "$d/stdout" || ok=1
    eval "$verify" || ok=1
    [ "$(leftovers)" -eq 0 ] || ok=1
    check "$fmt to $name: status $got, $(tail -1 "$d/stderr")" $ok
  done
done

# A table named .gz (or --output tsv.gz) is the table, compressed.
"$orvane" use Out "$valid" "$work/t.tsv.gz" >/dev/null 2>&1 && zcat "$work/t.tsv.gz" | cmp -s - "$work/ref.tsv" &&
  "$orvane" use Out "$valid" - --output tsv.gz 2>/dev/null | zcat | cmp -s - "$work/ref.tsv"
check "the table compressed, to a file and to standard output" $?

# The ranking file goes beside the table a link leads to.
mkdir -p "$work/ranked" && ln -s t.xls "$work/ranked/link.xls"
"$orvane" use Out "$valid" "$work/ranked/link.xls" --ranking >/dev/null 2>&1 &&
  cmp -s "$work/ranked/t.xls" "$work/ref.tsv" && cmp -s "$work/ranked/t.xls.rnk" "$work/ref.tsv.rnk"
check "a link with --ranking: the table and its ranking file beside the target" $?

# --- Pipelines ---------------------------------------------------------------------
/usr/bin/python3 - "$valid" >"$work/valid.smi" <<'PY'
import sys
for rec in open(sys.argv[1]).read().split("$$$$\n"):
    lines = rec.split("\n")
    if rec.strip() and "<SMILES>" in rec:
        print(lines[lines.index(next(l for l in lines if "<SMILES>" in l)) + 1].strip(), lines[0])
PY
for i in 1 2 3 4 5 6 7 8; do cat "$work/valid.smi"; done | gzip >"$work/big.smi.gz"
(
  cd "$work/case1" || exit 1
  set -o pipefail
  zcat "$work/big.smi.gz" | timeout 120 "$orvane" use Out - - --format smi --output csv 2>"$work/pipe.err" | head -3 >"$work/head.out"
  echo "${PIPESTATUS[1]}" >"$work/pipe.status"
)
status=$(cat "$work/pipe.status")
[ "$status" -eq 0 ] || [ "$status" -eq 141 ]
check "a pipeline cut short by head ends with status 0 or 141 (got $status)" $?
[ "$(head -1 "$work/head.out")" = "$(head -1 "$work/ref.csv")" ] && [ "$(wc -l <"$work/head.out")" -eq 3 ]
check "head gets the header and the first rows" $?
! grep -qiE "broken pipe|error|can't" "$work/pipe.err" && [ "$(leftovers)" -eq 0 ] && [ ! -e "$work/case1/-" ]
check "no noise on standard error and nothing left behind" $?

# The first rows come while the input is still open: the input is a FIFO
# this shell holds open until it has seen them (or 60 s passed).
mkfifo "$work/feed"
timeout 120 "$orvane" use Out - - --output jsonl <"$work/feed" 2>/dev/null >"$work/early.out" &
reader=$!
exec 3>"$work/feed"
for i in 1 2 3 4; do cat "$work/valid.smi" >&3; done
early=1
for i in $(seq 600); do
  [ -s "$work/early.out" ] && { early=0; break; }
  sleep 0.1
done
kill -0 "$reader" 2>/dev/null
running=$?
exec 3>&-
wait "$reader"
final=$?
[ "$early" -eq 0 ] && [ "$running" -eq 0 ]
check "first rows written while the input is still open" $?
[ "$final" -eq 0 ] && [ "$(wc -l <"$work/early.out")" -eq $((4 * $(wc -l <"$work/valid.smi"))) ]
check "and every row once it ends" $?

# --- score of every results format and input format -----------------------------
"$orvane" score "$work/ref.tsv" "$valid" >"$work/score.ref" 2>&1
check "score of the table" $?
for f in csv sdf.gz jsonl xls.gz; do
  "$orvane" use Out "$valid" "$work/score.$f" >/dev/null 2>&1
  "$orvane" score "$work/score.$f" "$valid" 2>&1 | cmp -s - "$work/score.ref"
  check "score of .$f: the figures of the table" $?
done
# A CSV input with values missing from every third row and a keyword
# column of another name: the rows left out are named, and the figures are
# those of the SD file with the same values.
/usr/bin/python3 - "$valid" "$work/meas.csv" "$work/meas.sdf" <<'PY'
import csv, sys
recs = [r for r in open(sys.argv[1]).read().split("$$$$\n") if r.strip()]
out = csv.writer(open(sys.argv[2], "w", newline=""))
out.writerow(["SMILES", "Name", "logP"])
sd = open(sys.argv[3], "w")
for i, rec in enumerate(recs):
    lines = rec.split("\n")
    item = lambda k: lines[lines.index(next(l for l in lines if "<%s>" % k in l)) + 1].strip()
    value = item("LOGKOW") if i % 3 else ""
    out.writerow([item("SMILES"), lines[0], value])
    kept = "\n".join(l for l in lines if "<LOGKOW>" not in l and l.strip() != item("LOGKOW")) if not value else rec
    sd.write(kept.rstrip("\n") + "\n\n$$$$\n")
PY
"$orvane" use Out "$work/meas.csv" "$work/meas.jsonl" >/dev/null 2>&1
"$orvane" score "$work/meas.jsonl" "$work/meas.csv" --keyword logP >"$work/meas.out" 2>"$work/meas.err"
check "score of a CSV input" $?
grep -q "have no measured value logP in $work/meas.csv and are left out: entries 1, 4, 7, " "$work/meas.err"
ok=$?  # before the name's command substitution sets $?
check "the rows left out named: $(cat "$work/meas.err")" $ok
"$orvane" score "$work/ref.tsv" "$work/meas.sdf" >"$work/meas-sd.out" 2>/dev/null && cmp -s "$work/meas.out" "$work/meas-sd.out"
check "the figures of the SD file with the same values" $?
# The same table with its SMILES in Structure and its names in label, beside
# a Name column of other names: score reads it as use was told to, and gives
# the figures above; read by its defaults it is refused (the names differ).
/usr/bin/python3 - "$work/meas.csv" "$work/label.csv" <<'PY'
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline="")))
out = csv.writer(open(sys.argv[2], "w", newline=""))
out.writerow(["Name", "Structure", "logP", "label"])
for smiles, name, value in rows[1:]:
    out.writerow(["other " + name, smiles, value, name])
PY
columns=(--smiles-column Structure --name-column label)
for f in jsonl xls; do
  "$orvane" use Out "$work/label.csv" "$work/label.$f" "${columns[@]}" >/dev/null 2>&1 &&
    "$orvane" score "$work/label.$f" "$work/label.csv" --keyword logP "${columns[@]}" 2>/dev/null |
    cmp -s - "$work/meas.out"
  check "score of .$f with use's --smiles-column and --name-column: the figures of the table" $?
  "$orvane" score "$work/label.$f" "$work/label.csv" --keyword logP --smiles-column Structure >/dev/null 2>"$work/label.err"
  [ $? -eq 1 ] && grep -q "entry 1 is .*, record 1 of $work/label.csv is other " "$work/label.err"
  check "score of .$f against its table read by the default name column: refused" $?
done
"$orvane" score "$work/label.xls" "$work/label.csv" --format xml >/dev/null 2>&1
[ $? -eq 2 ]
check "score --format of no input format: a wrong argument" $?
"$orvane" score "$work/meas.jsonl" "$work/meas.csv" >/dev/null 2>"$work/meas.err"
[ $? -eq 1 ] && grep -q "no record of $work/meas.csv has a measured value LOGKOW (--keyword names the column)" "$work/meas.err"
check "a keyword no record has: refused naming it" $?
# The results of the whole file against the file less its first record: the
# rows pair by entry with other molecules, and their names say so.
/usr/bin/python3 - "$valid" "$work/less.sdf" <<'PY'
import sys
recs = open(sys.argv[1]).read().split("$$$$\n")
open(sys.argv[2], "w").write("$$$$\n".join(recs[1:]))
PY
for f in ref.tsv score.jsonl; do
  "$orvane" score "$work/$f" "$work/less.sdf" >"$work/less.out" 2>"$work/less.err"
  [ $? -eq 1 ] && [ ! -s "$work/less.out" ] && grep -q "entry 1 is .*: the results are not those of this" "$work/less.err"
  check "score of $f against a filtered file: refused ($(cat "$work/less.err"))" $?
done

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
