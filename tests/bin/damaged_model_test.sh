#!/usr/bin/env bash
# Tests of "orvane use" on a damaged model: a model built from 300 training
# records carries the checksums of its files, and every change of one (a bit
# flipped in each binary file, a file cut, removed or grown) ends the run
# with status 1, the damaged-model message naming the file on standard error,
# and no results file. Without the checksums (a model built before them) the
# readers' own checks still hold: a NaN or an infinity written over a number
# of a matrix file, a regression or loadings file removed, the values file
# cut, a coefficient so large that the estimates come out infinite. "orvane
# verify" then checks such a model and writes its checksums, the same as a
# new model's. The whole model reads again after.
# A training value that no measurement has fails the build the same way,
# with the entry named. Then "orvane score" given what is no results table or SD file (a device, a
# FIFO, a directory, a line of megabytes) fails at once with status 1.
# usage: bash tests/bin/damaged_model_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="$root/../shared/data"
if [ ! -f "$data/logkow-train.sdf" ] || [ ! -f "$data/logkow-valid.sdf" ]; then
  echo "skipped: no shared data in $data"
  exit 0
fi
export ORVANE_HOME="$work/home"
damaged="Error: The model is damaged (a file is missing or unreadable); build it again"

first_records() {  # first_records N FILE: the first N records of FILE
  awk -v n="$1" '{ print } /^\$\$\$\$/ && ++k == n { exit }' "$2"
}

first_records 300 "$data/logkow-train.sdf" >"$work/train.sdf"
first_records 20 "$data/logkow-valid.sdf" >"$work/query.sdf"
"$orvane" new T "$work/train.sdf" >"$work/new.out" 2>&1
check "a model from 300 training records" $?
model="$ORVANE_HOME/Data/T"

# Eight bytes over the first number of a matrix file (after its 104-byte header).
overwrite() {  # overwrite FILE HEX-BYTES
  printf "$2" | dd of="$1" bs=1 seek=104 conv=notrunc status=none
}
nan='\x7f\xf8\x00\x00\x00\x00\x00\x00'
inf='\x7f\xf0\x00\x00\x00\x00\x00\x00'
# A number, yet far beyond any coefficient (a byte of the exponent flipped):
# the model opens, and its estimates come out infinite.
huge='\x7f\xe0\x00\x00\x00\x00\x00\x00'

# name | damage done to the copy D of the model, in its directory
cases=(
  "a NaN in the global regression|overwrite b_linreg '$nan'"
  "an infinity in a local regression|overwrite b_linreg.1 '$inf'"
  "a NaN in the global loadings|overwrite p_pls_2d '$nan'"
  "an infinity in the weights of a cluster|overwrite w_pls_2s.2 '$inf'"
  "a NaN in the global scores|overwrite t_pls_2s '$nan'"
  "a huge coefficient in the global regression|overwrite b_linreg '$huge'"
  "a huge coefficient in a local regression|overwrite b_linreg.1 '$huge'"
  "the global regression removed|rm b_linreg"
  "a local regression removed|rm b_linreg.3"
  "the global loadings removed|rm p_pls_2d"
  "the loadings of a cluster removed|rm p_pls_2s.1"
  "the values file cut|truncate -s 100 mol_data"
  "the values file empty|truncate -s 0 mol_data"
)
# use_refused NAME MESSAGE: `use` of the model D fails with status 1, the
# message as the last line of standard error, nothing on standard output,
# and no results file.
use_refused() {
  rm -f "$work/r.xls" "$work/r.xls.rnk"
  rc=0
  "$orvane" use D "$work/query.sdf" "$work/r.xls" >"$work/use.out" 2>"$work/use.err" || rc=$?
  ok=0
  [ "$rc" -eq 1 ] || { echo "     status $rc, not 1"; ok=1; }
  [ "$(tail -n 1 "$work/use.err")" = "$2" ] || { echo "     stderr:"; sed 's/^/       /' "$work/use.err" | tail -3; ok=1; }
  [ ! -s "$work/use.out" ] || { echo "     stdout:"; head -3 "$work/use.out"; ok=1; }
  [ ! -e "$work/r.xls" ] && [ ! -e "$work/r.xls.rnk" ] || { echo "     a results file was written"; ok=1; }
  check "$1: status 1, the damaged-model message, no results" "$ok"
}

# A copy D of the model, damaged by the command given (run in its directory).
damage_copy() {
  rm -rf "$ORVANE_HOME/Data/D"
  cp -a "$model" "$ORVANE_HOME/Data/D"
  (cd "$ORVANE_HOME/Data/D" && eval "$1")
}

"$orvane" use T "$work/query.sdf" "$work/whole.xls" >/dev/null 2>&1
check "the whole model estimates" $?
[ -s "$model/checksums" ] && [ "$(wc -l <"$model/checksums")" -eq "$(($(ls "$model" | wc -l)))" ]
check "a new model lists each of its files in its checksums" $?

# One bit flipped in the middle of each binary file (every file but the
# libraries and the checksums), each file cut to half and grown by a byte,
# a library removed.
flip() {  # flip FILE: the bit 4 of its middle byte
  /usr/bin/python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 0x10; open(p, "wb").write(b)' "$1"
}
damage_cases=()
for f in $(cd "$model" && ls | grep -v -e '\.sdf$' -e '^checksums$'); do
  damage_cases+=("a bit flipped in $f|flip $f|$f does not match its checksum")
done
for f in mol_ct mol_cti t_pls_2s b_linreg; do
  size=$(stat -c %s "$model/$f")
  damage_cases+=("$f cut to half|truncate -s $((size / 2)) $f|$f has $((size / 2)) bytes, not $size")
  damage_cases+=("a byte appended to $f|printf x >>$f|$f has $((size + 1)) bytes, not $size")
done
damage_cases+=("bases.sdf removed|rm bases.sdf|bases.sdf is missing")
damage_cases+=("a line of the checksums changed|sed -i '2s/^./x/' checksums|checksums is not a list of checksums")
for c in "${damage_cases[@]}"; do
  IFS='|' read -r name damage what <<<"$c"
  damage_copy "$damage"
  use_refused "$name" "Error: The model is damaged ($what); build it again"
done

# A model without its checksums (one built before them) is checked by its
# readers as before.
for c in "${cases[@]}"; do
  damage_copy "rm checksums; ${c#*|}"
  use_refused "without checksums, ${c%%|*}" "$damaged"
done

# --- verify ---------------------------------------------------------------------
damage_copy "rm checksums"
"$orvane" use D "$work/query.sdf" "$work/r.xls" >/dev/null 2>&1 && cmp -s "$work/whole.xls" "$work/r.xls"
check "a model without checksums estimates as with them" $?
rc=0
"$orvane" verify D >"$work/verify.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] && cmp -s "$model/checksums" "$ORVANE_HOME/Data/D/checksums"
check "verify writes the checksums of a model without them, the same as the build's" $?
"$orvane" verify D >"$work/verify.out" 2>&1 && grep -q "match their checksums" "$work/verify.out"
check "verify of a whole model: status 0" $?
damage_copy "flip mol_data"
rc=0
"$orvane" verify D >"$work/verify.out" 2>"$work/verify.err" || rc=$?
[ "$rc" -eq 1 ] && grep -qxF "Error: The model is damaged (mol_data does not match its checksum); build it again" "$work/verify.err" &&
  cmp -s "$model/checksums" "$ORVANE_HOME/Data/D/checksums"
check "verify of a damaged model: status 1, the file named, the checksums kept" $?
damage_copy "rm checksums; overwrite p_pls_2d '$nan'"
rc=0
"$orvane" verify D >"$work/verify.out" 2>"$work/verify.err" || rc=$?
[ "$rc" -eq 1 ] && [ ! -e "$ORVANE_HOME/Data/D/checksums" ] && grep -qxF "$damaged" "$work/verify.err"
check "verify of a damaged model without checksums: status 1, none written" $?
rc=0
"$orvane" verify NoSuchModel >"$work/verify.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ]
check "verify of a missing model: status 1" $?

# The model itself was never touched: it still estimates the same input.
rm -f "$work/r.xls"
"$orvane" use T "$work/query.sdf" "$work/r.xls" >"$work/use.out" 2>&1
check "the undamaged model still estimates" $?

# --- new: a training value that is no measurement -------------------------------
name3="$(awk '/^\$\$\$\$/ { k++; getline; if (k == 2) { print; exit } }' "$work/train.sdf")"
for value in nan 1e30; do
  awk -v v="$value" '/<LOGKOW>/ { print; getline; if (++k == 3) $0 = v } { print }' "$work/train.sdf" >"$work/bad.sdf"
  rc=0
  "$orvane" new Bad "$work/bad.sdf" >"$work/new.out" 2>"$work/new.err" || rc=$?
  want="Error: The measured value of entry 3 ($name3) is not a number between -100 and 100"
  ok=0
  [ "$rc" -eq 1 ] || { echo "     status $rc, not 1"; ok=1; }
  [ "$(tail -n 1 "$work/new.err")" = "$want" ] || { echo "     stderr:"; tail -5 "$work/new.err"; ok=1; }
  [ ! -e "$ORVANE_HOME/Data/Bad/t_pls_2s" ] || { echo "     model files were written"; ok=1; }
  check "new with a training value of $value: status 1, the entry named" "$ok"
done

# --- score: inputs that are not regular files -----------------------------------
mkfifo "$work/fifo"
mkdir "$work/dir"
head -c 3000000 /dev/zero | tr '\0' 'x' >"$work/longline.xls"
# results | SD file
inputs=(
  "r.xls|/dev/zero" "/dev/zero|query.sdf" "r.xls|fifo" "fifo|query.sdf" "r.xls|dir" "dir|query.sdf"
  "longline.xls|query.sdf"
)
for c in "${inputs[@]}"; do
  res="${c%%|*}" sdf="${c#*|}"
  case "$res" in /*) ;; *) res="$work/$res" ;; esac
  case "$sdf" in /*) ;; *) sdf="$work/$sdf" ;; esac
  rc=0
  timeout 60 "$orvane" score "$res" "$sdf" >"$work/score.out" 2>"$work/score.err" || rc=$?
  ok=0
  [ "$rc" -eq 1 ] || { echo "     status $rc, not 1"; ok=1; }
  [ "$(wc -l <"$work/score.err")" -eq 1 ] && grep -q '^orvane: ' "$work/score.err" || { echo "     stderr:"; head -c 300 "$work/score.err"; ok=1; }
  check "score ${c%%|*} ${c#*|}: refused at once with one message" "$ok"
done
"$orvane" score "$work/r.xls" "$work/query.sdf" >"$work/score.out" 2>&1
check "score of the real table still works" $?

[ "$failures" -eq 0 ] || { echo "$failures damaged-model checks failed"; exit 1; }
echo "all damaged-model checks passed"
