# What the shell tests share, sourced by each tests/bin/*_test.sh after its
# own header: the build under test (the script's first argument), the
# repository's bin/orvane, a scratch directory removed on exit (TMPDIR inside
# it), and check, which counts the failures.
set -u
build="$(cd "${1:?usage: $(basename "$0") BUILD_DIR}" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export ORVANE_BUILD="$build"
export ORVANE_SANITIZE="${ORVANE_SANITIZE:-OFF}"
orvane="$root/bin/orvane"
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
failures=0

check() {  # check NAME CONDITION-STATUS
  if [ "$2" -eq 0 ]; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

# The build tree's model and table that an installed copy must equal byte
# for byte: builds MODEL from TRAIN in $work/tree and estimates VALID into
# $work/tree.xls; then checks that TABLE and the model directory MODEL_DIR
# are the same (LABEL names the copy in the messages).
same_as_tree() {  # same_as_tree LABEL TRAIN VALID TABLE MODEL_DIR
  local model
  model="$(basename "$5")"
  ORVANE_HOME="$work/tree" "$orvane" new "$model" "$2" >/dev/null 2>&1 &&
    ORVANE_HOME="$work/tree" "$orvane" use "$model" "$3" "$work/tree.xls" >/dev/null 2>&1
  check "the build tree's command" $?
  cmp -s "$4" "$work/tree.xls" && [ "$(grep -c . "$work/tree.xls")" -gt 2 ]
  check "$1: the build tree's table" $?
  diff -r "$5" "$work/tree/Data/$model" >/dev/null
  check "$1: the build tree's model files" $?
}

# The build tree's held-out table of `validate SMALL --folds 2` that the
# Python package at PYTHONPATH (LABEL names it) must give byte for byte, run
# from another directory with nothing of the build: no program on PATH, no
# ORVANE_BUILD (its folds run in its own process).
same_validation() {  # same_validation LABEL PYTHONPATH SMALL
  local stem
  stem="$(basename "$3" .sdf)"
  ORVANE_HOME="$work/tree" "$orvane" validate "$3" --folds 2 --out "$work/cv-tree" >/dev/null 2>&1
  check "the build tree's validate" $?
  mkdir -p "$work/elsewhere"
  (cd "$work/elsewhere" && env -i PATH=/usr/bin:/bin HOME="$work/cv-user" TMPDIR="$TMPDIR" PYTHONDONTWRITEBYTECODE=1 \
     PYTHONPATH="$2" /usr/bin/python3 -c 'import sys, orvane; orvane.validate(sys.argv[1], folds=2, out=sys.argv[2])' \
     "$3" "$work/cv-$1") >"$work/cv-$1.err" 2>&1
  check "$1: validate in the package's own process ($(tail -1 "$work/cv-$1.err"))" $?
  cmp -s "$work/cv-tree/${stem}_cv.xls" "$work/cv-$1/${stem}_cv.xls" && [ "$(grep -c . "$work/cv-$1/${stem}_cv.xls")" -gt 2 ]
  check "$1: the build tree's held-out table" $?
}
