#!/usr/bin/env bash
# Tests of "orvane use" on a damaged model: a model built from 300 training
# records is damaged one way at a time (a NaN or an infinity written over a
# number of a matrix file, a regression or loadings file removed, the values
# file cut, a coefficient so large that the estimates come out infinite) and
# every run must end with status 1, the one message that the model is
# damaged, and no results file. The whole model reads again after.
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
for c in "${cases[@]}"; do
  name="${c%%|*}"
  damage="${c#*|}"
  rm -rf "$ORVANE_HOME/Data/D" "$work/r.xls" "$work/r.xls.rnk"
  cp -a "$model" "$ORVANE_HOME/Data/D"
  (cd "$ORVANE_HOME/Data/D" && eval "$damage")
  rc=0
  "$orvane" use D "$work/query.sdf" "$work/r.xls" >"$work/use.out" 2>"$work/use.err" || rc=$?
  ok=0
  [ "$rc" -eq 1 ] || { echo "     status $rc, not 1"; ok=1; }
  [ "$(cat "$work/use.out")" = "$damaged" ] || { echo "     stdout:"; sed 's/^/       /' "$work/use.out" | head -5; ok=1; }
  [ ! -e "$work/r.xls" ] && [ ! -e "$work/r.xls.rnk" ] || { echo "     a results file was written"; ok=1; }
  check "$name: status 1, the damaged-model message, no results" "$ok"
done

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
  [ "$(cat "$work/new.out")" = "$want" ] || { echo "     stdout:"; head -5 "$work/new.out"; ok=1; }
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
