#!/usr/bin/env bash
# Load bench of orvane serve: starts the server on a free port (the real one
# with the model Demo of $ORVANE_HOME/Data, built from the shared training
# file when missing; without the core, the test backend), runs serve_load
# with 32 clients (or CLIENTS) over the shared validation file, SLOW slow
# connections open meanwhile (default none), and stops the server.
# Usage: bench/serve_load.sh [BUILD] [REQUESTS] [CLIENTS] [SLOW]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
requests="${2:-2000}"
clients="${3:-32}"
slow="${4:-0}"
# Each slow connection is a descriptor here and one in the server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
valid="$root/../shared/data/logkow-valid.sdf"
[ -e "$valid" ] || { echo "serve_load: no shared data at $valid" >&2; exit 1; }
log="$(mktemp)"
# A model home of its own unless ORVANE_HOME names one (Demo is built there).
scratch=""
if [ -z "${ORVANE_HOME:-}" ]; then
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/orvane-serve-load.XXXXXX")"
  export ORVANE_HOME="$scratch/home"
fi
trap 'rm -rf -- "$log" $scratch' EXIT

if [ -x "$build/orvane-serve" ]; then
  [ -d "$ORVANE_HOME/Data/Demo" ] || ORVANE_BUILD="$build" "$root/bin/orvane" new Demo "$root/../shared/data/logkow-train.sdf"
  model=Demo
  "$build/orvane-serve" --port 0 --model Demo --max-per-address 64 --web "$build/web" 2>"$log" &
else
  model=Fake
  "$build/orvane-serve-fake" "$build/web" >"$log" &
fi
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf -- "$log" $scratch' EXIT
port=""
for _ in $(seq 100); do
  port="$(grep -o -E '(port |:)[0-9]+' "$log" | grep -o -E '[0-9]+$' | head -1 || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$log" >&2; exit 1; }
echo "server $(basename "$(readlink /proc/$pid/exe)") (model $model) on port $port"
status=0
"$build/serve_load" --port "$port" --model "$model" --sdf "$valid" --clients "$clients" --requests "$requests" \
  --slow "$slow" --pid "$pid" || status=$?
# CPU time the server used (user + system), which other load on the machine
# does not change as it changes the rates above.
read -r -a stat <"/proc/$pid/stat"
echo "server CPU time $(( (stat[13] + stat[14]) * 1000 / $(getconf CLK_TCK) )) ms"
exit $status
