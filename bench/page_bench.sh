#!/usr/bin/env bash
# The page's time for the shared validation file (and the same ten times
# over), from choosing the file to the last row, beside curl posting the
# same file in one request: bench/page_bench.mjs against orvane serve with the
# model Demo (built from the shared training file when missing).
# Usage: bench/page_bench.sh [RUNS]
source "$(dirname "$0")/bench_common.sh"
runs="${1:-5}"
command -v curl >/dev/null || bench_fail "curl is missing"
[ -d "$ORVANE_HOME/Data/Demo" ] || "$orvane" new Demo "$train" >/dev/null || bench_fail "building Demo failed"
for _ in $(seq 10); do cat "$valid"; done >"$scratch/valid10.sdf"
for f in "$valid" "$scratch/valid10.sdf"; do
  node "$root/bench/page_bench.mjs" "$f" Demo "$runs" "$ORVANE_BUILD/orvane-serve" --port 0 --model Demo \
    --max-body $((64 << 20)) --max-molecules 30000 --web "$ORVANE_BUILD/web"
done
