#!/usr/bin/env bash
# Tests of "orvane batch": for inputs cut into several parts (plain records,
# damaged records near a cut, CRLF lines with a last record lacking "$$$$",
# one record) the joined table is byte for byte the table of one "use" run
# and the summary carries the same counts; a failing part, a stopped batch
# and the usage errors leave no results and no scratch files behind.
# usage: bash tests/bin/batch_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
data="$root/../shared/data"
export ORVANE_HOME="$work/home"

first_records() {  # first_records N FILE: the first N records of FILE
  awk -v n="$1" '{ print } /^\$\$\$\$/ && ++k == n { exit }' "$2"
}

first_records 300 "$data/logkow-train.sdf" >"$work/train.sdf"
"$orvane" new T "$work/train.sdf" >"$work/new.out" 2>&1
check "a model from 300 training records" $?

# --- Inputs: batch table and summary against one use run ------------------------
first_records 250 "$data/logkow-valid.sdf" >"$work/valid250.sdf"
# Damaged records after record 99: a record without a counts line and a next
# record with its counts line third, each an error line of its own with its
# name, whichever part reads it. Then a charged
# molecule and one whose atom block ends early, both error lines.
first_records 230 "$data/logkow-valid.sdf" | awk '{ print } /^\$\$\$\$/ && ++n == 99 {
  printf "garbage\n$$$$\n"
  printf "shorthead\n  hand-made\n  2  1  0  0  0  0  0  0  0  0999 V2000\n"
  printf "    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
  printf "    1.5000    0.0000    0.0000 O   0  0  0  0  0  0  0  0  0  0  0  0\n"
  printf "  1  2  1  0\nM  END\n$$$$\n" }
  /^\$\$\$\$/ && n == 150 {
  printf "charged\n  hand-made\n\n  1  0  0  0  0  0  0  0  0  0999 V2000\n"
  printf "    0.0000    0.0000    0.0000 N   0  0  0  0  0  0  0  0  0  0  0  0\nM  CHG  1   1   1\nM  END\n$$$$\n"
  printf "cut short\n  hand-made\n\n  5  4  0  0  0  0  0  0  0  0999 V2000\n"
  printf "    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\nM  END\n$$$$\n" }' \
  >"$work/damaged.sdf"
# CRLF lines, and the last record's "$$$$" missing (a run of 100 records or
# more still reads that record).
first_records 220 "$data/logkow-valid.sdf" | sed '$d' | sed 's/$/\r/' >"$work/crlf.sdf"
first_records 1 "$data/logkow-valid.sdf" >"$work/one.sdf"
# A hydrochloride in each part: refused as two fragments, read with
# --standardize; the batch counts both in its closing line, as use does.
salt() {  # salt NAME: methylamine hydrochloride as an SD record
  printf '%s\n  hand-made\n\n  3  1  0  0  0  0  0  0  0  0999 V2000\n' "$1"
  printf '    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n'
  printf '    1.5000    0.0000    0.0000 N   0  0  0  0  0  0  0  0  0  0  0  0\n'
  printf '    4.0000    0.0000    0.0000 Cl  0  0  0  0  0  0  0  0  0  0  0  0\n'
  printf '  1  2  1  0\nM  END\n$$$$\n'
}
{ first_records 240 "$data/logkow-valid.sdf" | awk '{ print } /^\$\$\$\$/ && ++n == 40 { exit }'; salt salt-1
  first_records 240 "$data/logkow-valid.sdf" | awk 'k >= 40 { print } /^\$\$\$\$/ { ++k }'; salt salt-2; } >"$work/salts.sdf"

# name | input | batch options | parts expected in the progress line
cases=(
  "250 records, 3 jobs|valid250.sdf|--jobs 3|2 parts"
  "damaged records near a cut|damaged.sdf|--part 100 --jobs 2|2 parts"
  "CRLF, last record without \$\$\$\$|crlf.sdf|--part 100|2 parts"
  "one record|one.sdf|--jobs 4|one part"
  "a salt in each part|salts.sdf|--part 100|2 parts"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name input opts parts <<<"$c"
  base="${input%.sdf}"
  (cd "$work" && "$orvane" use T "$input" "$base.use.xls" >"$base.use.out" 2>"$base.use.err")
  # shellcheck disable=SC2086
  (cd "$work" && "$orvane" batch T "$input" "$base.batch.xls" $opts >"$base.batch.out" 2>"$base.batch.err")
  check "$name: batch succeeds" $?
  grep -q "in $parts" "$work/$base.batch.err"; check "$name: estimated in $parts" $?
  cmp -s "$work/$base.use.xls" "$work/$base.batch.xls"; check "$name: table as one use run writes it" $?
  # The same text but for the results file, shown as use shows it.
  sed "s|/$base\.use\.xls\$|/$base.batch.xls|" "$work/$base.use.out" | cmp -s - "$work/$base.batch.out"
  check "$name: summary as one use run prints it" $?
  [ "$(grep 'refused as several' "$work/$base.use.err")" = "$(grep 'refused as several' "$work/$base.batch.err")" ]
  check "$name: the closing line on records --standardize reads as use prints it" $?
done
# (the parts' lines summed: each part holds one of the salts)
grep -Eq '^orvane: [0-9]+ records were refused as several fragments' "$work/salts.batch.err"
check "a salt in each part: the closing line is there" $?
grep -q $'^100\tgarbage\t.*Error: ' "$work/damaged.batch.xls" && grep -q $'^101\tshorthead\t.*Error: ' "$work/damaged.batch.xls" &&
  grep -q $'\tcharged\t.*Error: ' "$work/damaged.batch.xls" &&
  grep -q $'\tcut short\t.*Error: ' "$work/damaged.batch.xls"
check "damaged records near a cut: the fixture reaches the reader's odd cases" $?
grep -Eq '^Entries in SD-file: +250$' "$work/valid250.batch.out" &&
  [ "$(tail -n 1 "$work/valid250.batch.out")" = "$work/valid250.batch.xls" ]
check "summary: entries of the whole file and the results path" $?
[ -z "$(ls -A "$TMPDIR")" ] && [ -z "$(find "$work" -name '.orvane-batch.*')" ]
check "scratch parts removed" $?

# --- Failures ---------------------------------------------------------------------
echo old >"$work/old.xls"
(cd "$work" && "$orvane" batch Missing valid250.sdf old.xls --jobs 2 >"$work/fail.out" 2>"$work/fail.err")
[ $? -eq 1 ] && grep -q '^orvane: part [12] of 2 .*failed' "$work/fail.err" && grep -q 'Error: ' "$work/fail.err" &&
  [ "$(cat "$work/old.xls")" = old ]
check "a failing part fails the batch with its message, RESULTS untouched" $?
[ -z "$(ls -A "$TMPDIR")" ] && [ -z "$(find "$work" -name '.orvane-batch.*')" ]; check "failed batch: scratch removed" $?

cp "$work/valid250.sdf" "$work/self.sdf"
"$orvane" batch T "$work/self.sdf" "$work/self.sdf" >/dev/null 2>"$work/self.err"
[ $? -eq 1 ] && cmp -s "$work/valid250.sdf" "$work/self.sdf" && grep -q 'is the input' "$work/self.err"
check "results file that is the input refused, input kept" $?

# Forty parts one after the other: stopped once the first has started.
for _ in $(seq 16); do cat "$work/valid250.sdf"; done >"$work/valid4000.sdf"
"$orvane" batch T "$work/valid4000.sdf" "$work/stopped.xls" --part 100 --jobs 1 >/dev/null 2>"$work/stop.err" &
pid=$!
for _ in $(seq 300); do [ -n "$(find "$TMPDIR" -name 'part*_0001.out')" ] && break; sleep 0.1; done
kill -TERM "$pid"
wait "$pid"
[ $? -eq 130 ] && [ ! -e "$work/stopped.xls" ] && grep -q 'batch stopped' "$work/stop.err"
check "stopped batch: status 130, no results" $?
[ -z "$(ls -A "$TMPDIR")" ] && [ -z "$(find "$work" -name '.orvane-batch.*')" ]; check "stopped batch: scratch removed" $?

# A job that parallel was starting as it stopped, or as a part failed, can
# escape it (its process group did not exist yet) and go on writing into the
# scratch directory. A stand-in for parallel lets one job escape so: in its
# own session, writing a file into the scratch directory now and then; then
# it waits (the batch is stopped) or fails at once. Either way the batch
# leaves neither the job nor its files, and a child it did not start (one
# its caller had before it exec'd the batch) goes on running.
mkdir -p "$work/fakebin"
cat >"$work/fakebin/parallel" <<'FAKE'
#!/usr/bin/env bash
setsid bash -c 'echo $$ >"$ESCAPED_PID"; while :; do : >"escaped.$RANDOM"; sleep 0.05; done' </dev/null >/dev/null 2>&1 &
while [ ! -s "$ESCAPED_PID" ]; do sleep 0.02; done
[ "$FAKE_MODE" = fail ] && exit 1
trap 'exit 143' TERM
while :; do sleep 0.05; done
FAKE
chmod +x "$work/fakebin/parallel"
for mode in stop fail; do
  rm -f "$work/escaped.pid" "$work/inherited.pid"
  PATH="$work/fakebin:$PATH" ESCAPED_PID="$work/escaped.pid" FAKE_MODE=$mode \
    sh -c 'sleep 100 & echo $! >"$1/inherited.pid"; exec "$2" batch T "$1/valid250.sdf" "$1/escaped.xls" --jobs 2' \
    sh "$work" "$orvane" >/dev/null 2>"$work/escaped.err" &
  pid=$!
  for _ in $(seq 300); do [ -s "$work/escaped.pid" ] && break; sleep 0.05; done
  [ $mode = stop ] && sleep 0.3 && kill -TERM "$pid"
  wait "$pid"
  rc=$?
  escaped=$(cat "$work/escaped.pid" 2>/dev/null)
  inherited=$(cat "$work/inherited.pid" 2>/dev/null)
  sleep 0.2
  [ $rc -eq $([ $mode = stop ] && echo 130 || echo 1) ] && [ -n "$escaped" ] && ! kill -0 "$escaped" 2>/dev/null &&
    [ -z "$(ls -A "$TMPDIR")" ] && [ ! -e "$work/escaped.xls" ]
  check "a job that escaped parallel ($mode): stopped, scratch removed" $?
  [ -n "$inherited" ] && kill -0 "$inherited" 2>/dev/null
  check "a job that escaped parallel ($mode): the caller's own child left running" $?
  [ -n "$escaped" ] && kill -KILL "$escaped" 2>/dev/null
  [ -n "$inherited" ] && kill -KILL "$inherited" 2>/dev/null
done

# What a killed batch leaves (its scratch directory, the staged table beside
# RESULTS: names with its process id) goes with the next batch; a live
# batch's stays.
sh -c 'exit 0' & deadpid=$!; wait "$deadpid"
mkdir -p "$TMPDIR/orvane-batch.$deadpid.aaaaaa" "$TMPDIR/orvane-batch.$$.bbbbbb"
touch "$TMPDIR/orvane-batch.$deadpid.aaaaaa/part_0001.sdf" "$work/.orvane-batch.$deadpid.cccccc"
"$orvane" batch T "$work/valid250.sdf" "$work/after-kill.xls" --jobs 2 >/dev/null 2>&1
[ $? -eq 0 ] && [ ! -e "$TMPDIR/orvane-batch.$deadpid.aaaaaa" ] && [ ! -e "$work/.orvane-batch.$deadpid.cccccc" ] &&
  [ -d "$TMPDIR/orvane-batch.$$.bbbbbb" ]
check "a killed batch's leftovers removed by the next batch, a live one's kept" $?
rmdir "$TMPDIR/orvane-batch.$$.bbbbbb"

# --- Usage --------------------------------------------------------------------------
"$orvane" batch --help >"$work/help.out" 2>&1 && grep -q '^usage: orvane batch MODEL INPUT.sdf RESULTS' "$work/help.out"
check "--help" $?
usage_cases=(
  ""
  "T valid250.sdf"
  "T valid250.sdf out.xls extra"
  "T valid250.sdf out.xls --jobs"
  "T valid250.sdf out.xls --jobs 0"
  "T valid250.sdf out.xls --jobs two"
  "T valid250.sdf out.xls --part 50"
  "T valid250.sdf out.xls --hosts no-such-file"
  "T valid250.sdf out.xls --bogus"
  "T valid250.sdf out.xls --dimension 4"
  "Model-name-of-forty-characters-is-too-long valid250.sdf out.xls"
)
for args in "${usage_cases[@]}"; do
  # shellcheck disable=SC2086
  (cd "$work" && "$orvane" batch $args >"$work/usage.out" 2>"$work/usage.err")
  rc=$?
  [ $rc -eq 2 ] && [ "$(wc -l <"$work/usage.err")" -eq 1 ] && grep -q '^orvane: ' "$work/usage.err" &&
    [ ! -s "$work/usage.out" ] && [ ! -e "$work/out.xls" ]
  check "usage error: batch $args" $?
done

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
