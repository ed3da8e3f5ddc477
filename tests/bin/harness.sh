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
