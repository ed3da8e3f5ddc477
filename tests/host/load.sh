#!/usr/bin/env bash
# Load and misuse through the real JVM host (LoadTest.java): not part of the
# test suite, it takes a few minutes.
# usage: tests/host/load.sh BUILD_DIR [JOBS [STOPS]]   (default 1000 jobs, 50 stops)
#        tests/host/load.sh BUILD_DIR --quick          (20 jobs, 5 stops)
set -euo pipefail
build=$(cd "$1" && pwd)
jobs=${2:-1000}
stops=${3:-50}
if [ "$jobs" = --quick ]; then jobs=20; stops=5; fi
src=$(cd "$(dirname "$0")/../.." && pwd)
data=$src/../shared/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/Data/Global" "$work/Data/Load"
cp "$src"/data/Global/*.sdf "$work/Data/Global/"
take() { awk -v n="$2" '{print} /^\$\$\$\$/ { if (++k >= n) exit }' "$1"; }
take "$data/logkow-train.sdf" 300 > "$work/train.sdf"
take "$data/logkow-valid.sdf" 20 > "$work/query.sdf"
take "$data/logkow-valid.sdf" 1 > "$work/one.sdf"
take "$data/logkow-valid.sdf" 600 > "$work/long.sdf"

javac -d "$work/classes" -cp "$build/orvane-host.jar" "$src/tests/host/LoadTest.java"
preload=()
if grep -q '^ORVANE_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  preload=(env LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
           ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1)
fi
cd "$work"
"${preload[@]}" java -Xss8m -Djava.library.path="$build" -cp "$build/orvane-host.jar:$work/classes" \
  LoadTest "$jobs" "$stops"
