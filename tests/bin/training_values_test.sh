#!/usr/bin/env bash
# Tests of the measured values a new model is built from, over every input
# that carries them: an SD file's data item, a Kow text file beside it, CSV
# and TSV tables (plain and gzip-compressed) and a standardised SD file read
# through the input library. A value beyond -100..100, or one that is no
# number, fails the build with status 1 and the entry named, and leaves no
# model; values at the limits build one.
# usage: bash tests/bin/training_values_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="${ORVANE_SHARED_DATA:-$root/../shared/data}"
if [ ! -e "$data/logkow-train.sdf" ]; then
  echo "skipped: the shared data ($data) is missing"
  exit 0
fi
export ORVANE_HOME="$work/home"

# The first 200 training records with the value of the third set to VALUE,
# written as FORMAT (sdf, csv, tsv, kow: the SD file and a Kow text file).
make_input() {  # make_input FORMAT VALUE OUT
  /usr/bin/python3 - "$data/logkow-train.sdf" "$@" <<'PY'
import gzip, re, sys
path, fmt, value, out = sys.argv[1:]
recs = [r + "$$$$\n" for r in re.split(r"(?m)^\$\$\$\$[^\n]*\n", open(path).read()) if r.strip()][:200]
def item(rec, key):
    m = re.search(r"(?m)^>.*<%s>[^\n]*\n([^\n]*)" % key, rec)
    return m.group(1).strip() if m else ""
values = [value if i == 2 else item(r, "LOGKOW") for i, r in enumerate(recs)]
names = [r.split("\n", 1)[0] for r in recs]
if fmt in ("sdf", "kow"):
    if fmt == "sdf":
        recs[2] = re.sub(r"(<LOGKOW>[^\n]*\n)[^\n]*", lambda m: m.group(1) + value, recs[2], count=1)
    open(out, "w").write("".join(recs))
    if fmt == "kow":
        open(out + ".txt", "w").write("".join(v + "\n" for v in values))
else:
    sep = "\t" if fmt.startswith("tsv") else ","
    text = sep.join(["SMILES", "Name", "LOGKOW"]) + "\n" + "".join(
        sep.join([item(r, "SMILES"), n, v]) + "\n" for r, n, v in zip(recs, names, values))
    if fmt.endswith(".gz"):
        gzip.open(out, "wt").write(text)
    else:
        open(out, "w").write(text)
PY
}
name3="$(awk '/^\$\$\$\$/ { k++; getline; if (k == 2) { print; exit } }' "$data/logkow-train.sdf")"
entry="Error: The measured value of entry 3 ($name3) is not a number between -100 and 100"
kowtext="Error: Value 3 of the Kow text file is not a number between -100 and 100"

# format | file | value | extra arguments | status | message
cases=(
  "sdf|t.sdf|1e5||1|$entry"
  "sdf|t.sdf|-100.01||1|$entry"
  "sdf|t.sdf|inf||1|$entry"
  "sdf standardised|t.sdf|1e5|--standardize|1|$entry"
  "csv|t.csv|1e5||1|$entry"
  "csv|t.csv|-101||1|$entry"
  "csv|t.csv|nan||1|$entry"
  "csv|t.csv|n/a||1|$entry"
  "csv|t.csv|0x10||1|$entry"
  "tsv|t.tsv|1e5||1|$entry"
  "tsv|t.tsv|1e999||1|$entry"
  "csv.gz|t.csv.gz|-1e30||1|$entry"
  "kow|t.sdf|1e5|--kow KOW --delimiter NewLine|1|$kowtext"
  "kow|t.sdf|nan|--kow KOW --delimiter NewLine|1|$kowtext"
  "csv|t.csv|100||0|"
  "tsv|t.tsv|-100||0|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r fmt file value extra want_rc want <<<"$c"
  rm -rf "$ORVANE_HOME/Data/V" "$work/$file" "$work/$file.txt"
  make_input "${fmt%% *}" "$value" "$work/$file"
  args=()
  for a in $extra; do args+=("${a/KOW/$work/$file.txt}"); done
  rc=0
  "$orvane" new V "$work/$file" "${args[@]}" >"$work/new.out" 2>"$work/new.err" || rc=$?
  ok=0
  [ "$rc" -eq "$want_rc" ] || { echo "     status $rc, not $want_rc"; ok=1; }
  if [ "$want_rc" -ne 0 ]; then
    grep -qxF "$want" "$work/new.out" "$work/new.err" || { echo "     output:"; cat "$work/new.out" "$work/new.err" | head -5; ok=1; }
    [ ! -e "$ORVANE_HOME/Data/V/t_pls_2s" ] || { echo "     model files were written"; ok=1; }
  else
    [ -e "$ORVANE_HOME/Data/V/t_pls_2s" ] || { echo "     no model"; ok=1; }
  fi
  check "new from $fmt with the value $value: status $want_rc" "$ok"
done

[ "$failures" -eq 0 ] || { echo "$failures training-value checks failed"; exit 1; }
echo "all training-value checks passed"
