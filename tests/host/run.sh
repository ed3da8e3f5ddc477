#!/usr/bin/env bash
# Runs the JVM host tests against the built library: prepares a working
# directory with the libraries and small SD files cut from the shared data.
set -euo pipefail
build=$1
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
for i in 1 2 3 4 5; do cat "$data/logkow-valid.sdf"; done > "$work/long.sdf"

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
