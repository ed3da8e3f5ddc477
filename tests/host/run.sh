#!/usr/bin/env bash
# Runs the JVM host tests against the built library: prepares a working
# directory with the libraries and small SD files cut from the shared data.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
data=$src/../shared/data
work=$(mktemp -d)
[ -n "${ORVANE_KEEP_WORK:-}" ] && echo "work: $work" || trap 'rm -rf "$work"' EXIT

mkdir -p "$work/Data/Global" "$work/Data/Small"
cp "$src"/data/Global/*.sdf "$work/Data/Global/"
# The first n records of an SD file.
take() { awk -v n="$2" '{print} /^\$\$\$\$/ { if (++k >= n) exit }' "$1"; }
take "$data/logkow-train.sdf" 200 > "$work/train.sdf"
take "$data/logkow-valid.sdf" 20 > "$work/query.sdf"
take "$data/logkow-valid.sdf" 1 > "$work/one.sdf"
# Long enough (123,240 records, over a second on 15 cores) to be still
# running when the checks below ask for a second job or an abort, once it
# reports its first records.
for i in $(seq 1 60); do cat "$data/logkow-valid.sdf"; done > "$work/long.sdf"

classes=$work/classes
mkdir -p "$classes" "$work/nospin"
javac -d "$classes" -cp "$build/orvane-host.jar" "$src/tests/host/HostTests.java"
javac -d "$work/nospin" "$src/tests/host/nospin/Brisold/ORVANE/UseModelThread.java"
javac -d "$work/nospin" -cp "$work/nospin" "$src/tests/host/NoSpinTest.java"

preload=()
if [ "${ORVANE_SANITIZE:-OFF}" = ON ]; then
  # The library is built with the sanitizers; their runtimes must come first.
  preload=(env LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
           ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1)
fi
cd "$work"
"${preload[@]}" java -Xss4m -Djava.library.path="$build" -cp "$build/orvane-host.jar:$classes" HostTests
"${preload[@]}" java -Djava.library.path="$build" -cp "$work/nospin" NoSpinTest

# The command-line front end, as bin/orvane runs it: argument errors are one
# line with status 2 and touch nothing, a failed or stopped run says so with
# its status, and nothing shows a Java stack trace.
cli_failures=0
cli() {  # cli STATUS STDOUT-PATTERN STDERR-PATTERN ARGS...: run one command, check it
  local want=$1 out=$2 err=$3 rc=0
  shift 3
  "${preload[@]}" java -Djava.library.path="$build" -Dorvane.callerDir="$work" \
    -cp "$build/orvane-host.jar" Brisold.ORVANE.Command "$@" >cli.out 2>cli.err || rc=$?
  local why=""
  [ "$rc" -eq "$want" ] || why="status $rc, not $want"
  [ -z "$out" ] || grep -q -- "$out" cli.out || why="$why; stdout lacks '$out'"
  [ -z "$err" ] || grep -q -- "$err" cli.err || why="$why; stderr lacks '$err'"
  ! grep -q 'Exception\|	at ' cli.out cli.err || why="$why; a stack trace"
  if [ "$want" -eq 2 ] && [ "$(wc -l < cli.err)" -ne 1 ]; then why="$why; usage error not one line"; fi
  if [ -n "$why" ]; then
    echo "FAIL cli $*: $why"; sed 's/^/     /' cli.out cli.err | head -20
    cli_failures=$((cli_failures + 1))
  else
    echo "ok   cli $*"
  fi
}
long_name=ABCDEFGHIJKLMNOPQRSTUVWXYZ012345
cli 2 '' 'model name is empty' new "" train.sdf
cli 2 '' 'longer than 31' new "$long_name" train.sdf
cli 2 '' 'unknown or incomplete option --bogus' new Odd train.sdf --bogus
# Names that are no model names: nothing is made or read outside Data/.
cli 2 '' "holds a '/'" new ../Escaped train.sdf
cli 2 '' "holds a '/'" use 'sub\Demo' query.sdf x.xls
cli 2 '' '"\.\." is no model name' new .. train.sdf
cli 2 '' 'shared libraries' new Global train.sdf
cli 2 '' 'control character' test "$(printf 'Sm\tall')" query.sdf
cli 2 '' "holds a '/'" new Odd train.sdf --database ../Small
[ ! -e ../Escaped ] && [ ! -e Escaped ] && [ ! -e Data/t_pls_2s ] ||
  { echo "FAIL cli: a refused model name made a directory or model files"; cli_failures=$((cli_failures + 1)); }
cli 2 '' 'results file name is empty' use Small query.sdf ""
cli 2 '' '--method must be' use Small query.sdf --method x
[ ! -e Data/Odd ] && [ ! -e "Data/$long_name" ] && [ ! -e Data/t_pls_2s ] ||
  { echo "FAIL cli: an argument error left a model directory or model files"; cli_failures=$((cli_failures + 1)); }
cli 1 'Less than 32 usable entries' '' new Few one.sdf
[ ! -e Data/Few ] || { echo "FAIL cli: a failed new left its empty directory"; cli_failures=$((cli_failures + 1)); }
cli 1 "Can't open matrix file" '' use NoSuchModel query.sdf x.xls
# A model built with --method a is usable with the same option.
cli 0 'Entries used for modeling' '' new Pca train.sdf --method a
cli 0 'Global modeled values:        20' '' use Pca query.sdf pca.xls --method a
# Test and ranking jobs do not report value counts they never make.
cli 0 'Entries in SD-file:           20' '' test Small query.sdf
! grep -q 'modeled values\|Results saved' cli.out || { echo "FAIL cli: test prints counts or a file"; cli_failures=$((cli_failures + 1)); }
cli 0 "$work/q.rnk" '' rank Small query.sdf q.rnk
! grep -q 'modeled values' cli.out || { echo "FAIL cli: rank prints counts"; cli_failures=$((cli_failures + 1)); }
# Ctrl-C during a long use: the run stops cleanly with status 130.
set -m
"${preload[@]}" java -Djava.library.path="$build" -Dorvane.callerDir="$work" -cp "$build/orvane-host.jar" \
  Brisold.ORVANE.Command use Small long.sdf stop.xls >stop.out 2>stop.err &
pid=$!
for _ in $(seq 1 600); do grep -q 'structures processed' stop.err && break; sleep 0.05; done
kill -INT "$pid"
rc=0; wait "$pid" || rc=$?
set +m
if [ "$rc" -eq 130 ] && grep -qx 'Calculation stopped by user' stop.out && ! grep -q Exception stop.err; then
  echo "ok   cli Ctrl-C stops a use with status 130"
else
  echo "FAIL cli Ctrl-C: status $rc"; cat stop.out stop.err | head; cli_failures=$((cli_failures + 1))
fi
# A training value that is no measurement stops the build and names its entry.
awk '/<LOGKOW>/ { print; getline; if (++k == 3) $0 = "nan" } { print }' train.sdf > nan.sdf
cli 1 'The measured value of entry 3 (.*) is not a number between -100 and 100' '' new Nan nan.sdf
# Input that is not a regular file is refused at once, before it is counted.
mkfifo fifo.sdf
mkdir dir.sdf
for input in /dev/zero fifo.sdf dir.sdf; do
  rc=0
  timeout 60 "${preload[@]}" java -Djava.library.path="$build" -Dorvane.callerDir="$work" \
    -cp "$build/orvane-host.jar" Brisold.ORVANE.Command use Small "$input" nr.xls >cli.out 2>cli.err || rc=$?
  if [ "$rc" -eq 1 ] && [ ! -e nr.xls ] && ! grep -q Exception cli.out cli.err; then
    echo "ok   cli use Small $input is refused"
  else
    echo "FAIL cli use Small $input: status $rc"; head -5 cli.out cli.err; cli_failures=$((cli_failures + 1))
  fi
done
# Argument errors that bin/orvane finds itself.
for args in "" "use Small" "single" "single a.sdf b.sdf" "describe" "console extra"; do
  rc=0; ORVANE_HOME="$work" bash "$src/bin/orvane" $args >/dev/null 2>cli.err || rc=$?
  if [ "$rc" -eq 2 ] && [ "$(wc -l < cli.err)" -eq 1 ]; then echo "ok   bin/orvane $args"; else
    echo "FAIL bin/orvane $args: status $rc"; cli_failures=$((cli_failures + 1)); fi
done
[ "$cli_failures" -eq 0 ] || { echo "$cli_failures command-line checks failed"; exit 1; }
echo "all command-line checks passed"
