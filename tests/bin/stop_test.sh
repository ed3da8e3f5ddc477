#!/usr/bin/env bash
# Tests of stopping "orvane use" whatever it is reading: /dev/zero (an
# endless line), a FIFO without a writer, a pipe whose writer stalls. SIGTERM
# ends the run with status 143 and SIGINT with 130, within 0.5 s of the
# signal, and the results file that was there before is left as it was. A
# FIFO with a writer is read as a stream: every line the writer gives.
# usage: bash tests/bin/stop_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="${ORVANE_SHARED_DATA:-$root/../shared/data}"
if [ ! -e "$data/logkow-train.sdf" ] || [ ! -e "$data/logkow-valid.sdf" ]; then
  echo "skipped: the shared data ($data) is missing"
  exit 0
fi
export ORVANE_HOME="$work/home"
# The sanitizers' checks at exit take time of their own.
limit_ms=500
[ "$ORVANE_SANITIZE" = ON ] && limit_ms=3000

awk '{ print } /^\$\$\$\$/ && ++k == 300 { exit }' "$data/logkow-train.sdf" >"$work/train.sdf"
"$orvane" new S "$work/train.sdf" >/dev/null 2>&1
check "a model from 300 training records" $?
/usr/bin/python3 - "$data/logkow-valid.sdf" >"$work/q.smi" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
for i, s in enumerate(re.findall(r"(?m)^>\s*<SMILES>[^\n]*\n([^\n]*)", text)[:300]):
    print(s, "q%d" % (i + 1))
PY
mkfifo "$work/nowriter.smi"

# Whether process $1 has a handler for signal number $2 (SigCgt of its
# status). A background job of a script starts with SIGINT ignored until the
# program installs its handler: a signal sent before would be lost.
catches() {
  local mask
  mask=$(awk '/^SigCgt:/ { print $2 }' "/proc/$1/status" 2>/dev/null)
  [ -n "$mask" ] && (((16#$mask >> ($2 - 1)) & 1))
}

# stop_case NAME SIGNAL STATUS COMMAND...: COMMAND (a use run writing r.xls)
# is left to read for a second (and until it handles the signal, at most
# 60 s), then signalled.
stop_case() {
  local name="$1" sig="$2" want="$3"
  shift 3
  echo "the table before" >"$work/r.xls"
  "$@" >"$work/stop.out" 2>"$work/stop.err" &
  local pid=$!
  sleep 1
  local signum waited_ready=0
  signum=$(kill -l "$sig")
  while kill -0 "$pid" 2>/dev/null && ! catches "$pid" "$signum" && [ "$waited_ready" -lt 600 ]; do
    sleep 0.1
    waited_ready=$((waited_ready + 1))
  done
  local ok=0 alive=0
  kill -0 "$pid" 2>/dev/null && alive=1
  [ "$alive" -eq 1 ] || { echo "     ended before the signal"; ok=1; }
  local t0 t1
  t0=$(date +%s%N)
  kill -"$sig" "$pid" 2>/dev/null
  # Wait at most ten times the limit; measure when it ended.
  local waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt $((limit_ms / 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  t1=$(date +%s%N)
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    echo "     still running after the signal"
    ok=1
  fi
  local rc=0
  wait "$pid" || rc=$?
  local ms=$(((t1 - t0) / 1000000))
  [ "$rc" -eq "$want" ] || { echo "     status $rc, not $want"; ok=1; }
  [ "$ms" -le "$limit_ms" ] || { echo "     ended $ms ms after the signal"; ok=1; }
  [ "$(cat "$work/r.xls")" = "the table before" ] || { echo "     the table before was changed"; ok=1; }
  check "$name: SIG$sig stops it with status $want" "$ok"
}

bin="$build/orvane"
stop_case "/dev/zero as SMILES" TERM 143 "$bin" use S /dev/zero "$work/r.xls" --format smi
stop_case "/dev/zero as SD" INT 130 "$bin" use S /dev/zero "$work/r.xls" --format sdf
stop_case "/dev/zero as a table" TERM 143 "$bin" use S /dev/zero "$work/r.xls" --format csv
stop_case "a FIFO without a writer" TERM 143 "$bin" use S "$work/nowriter.smi" "$work/r.xls"
stop_case "a FIFO without a writer" INT 130 "$bin" use S "$work/nowriter.smi" "$work/r.xls"
# A pipe whose writer gives 100 lines and then stalls with it open.
for sig in TERM INT; do
  exec {pipe}< <(head -n 100 "$work/q.smi"; exec sleep 30)
  writer=$!
  want=143
  [ "$sig" = INT ] && want=130
  stop_case "a stalled pipe" "$sig" "$want" "$bin" use S "/dev/fd/$pipe" "$work/r.xls" --format smi
  exec {pipe}<&-
  kill "$writer" 2>/dev/null
done

# A FIFO with a writer: every line, as from the file itself.
"$orvane" use S "$work/q.smi" "$work/file.xls" >/dev/null 2>&1
mkfifo "$work/writer.smi"
cat "$work/q.smi" >"$work/writer.smi" &
rc=0
timeout 60 "$orvane" use S "$work/writer.smi" "$work/fifo.xls" >"$work/fifo.out" 2>"$work/fifo.err" || rc=$?
wait
[ "$rc" -eq 0 ] && cmp -s <(tail -n +2 "$work/file.xls") <(tail -n +2 "$work/fifo.xls")
check "a FIFO with a writer: all its 300 lines, the table of the file" $?
# A gzip-compressed stream is inflated as it comes.
gzip -c "$work/q.smi" >"$work/q.smi.gz"
rc=0
timeout 60 sh -c "cat '$work/q.smi.gz' | '$orvane' use S /dev/stdin '$work/gz.xls' --format smi" >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 0 ] && cmp -s <(tail -n +2 "$work/file.xls") <(tail -n +2 "$work/gz.xls")
check "a gzip-compressed pipe: the table of the file" $?

[ "$failures" -eq 0 ] || { echo "$failures stop checks failed"; exit 1; }
echo "all stop checks passed"
