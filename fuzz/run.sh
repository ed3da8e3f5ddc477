#!/usr/bin/env bash
# Builds (when needed) and runs one fuzz target for a given time with its
# corpus in fuzz/corpus/TARGET, seeded on the first run by MakeSeeds.
# Usage: fuzz/run.sh TARGET SECONDS [more libFuzzer options]
#   TARGET: BinMatrix, ModelFiles, KowTxt, SdfPipeline, SubLibrary, MolGraph
#   or UseModel.
# Findings (crash-*, timeout-*, oom-*) go to fuzz/findings/TARGET/, the log to
# fuzz/logs/TARGET.log. UseModel builds its model once into fuzz/build/model
# (remove that directory after a change of the model formats). Needs clang++
# with libFuzzer; not part of CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 2 ]; then
  sed -n '2,7p' "$0" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if [ ! -f "$here/${target}Fuzz.cpp" ]; then
  echo "no such target: $target" >&2
  exit 2
fi

make -s -C "$here" -j"$(nproc)" "$here/build/$target" "$here/build/MakeSeeds"

corpus=$here/corpus/$target
if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
  if [ "$target" = UseModel ]; then
    (cd /tmp && ORVANE_FUZZ_WRITE_SEEDS="$corpus" "$here/build/UseModel" -runs=0 >/dev/null 2>&1)
  else
    "$here/build/MakeSeeds" "$here/corpus"
  fi
  mkdir -p "$corpus"  # a target without seeds starts from nothing
fi
findings=$here/findings/$target
mkdir -p "$findings" "$here/logs"

extra=()
case $target in
  SdfPipeline|SubLibrary) extra=(-dict="$here/sdf.dict") ;;
  UseModel) extra=(-max_len=65536) ;;
esac

cd "$findings"
"$here/build/$target" "$corpus" "${extra[@]}" \
  -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 \
  -artifact_prefix="$findings/" -print_final_stats=1 "$@" 2>&1 | tee "$here/logs/$target.log"
