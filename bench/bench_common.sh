# Helpers shared by bench/throughput.sh, bench/build.sh, bench/memory.sh and
# bench/batch.sh (sourced, not run): the build to measure, a scratch working
# directory removed on exit, test files cut from or repeated from the shared
# data, wall clock, median and peak resident set size.
set -u
root="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)"
orvane="$root/bin/orvane"
train="$root/../shared/data/logkow-train.sdf"
valid="$root/../shared/data/logkow-valid.sdf"

bench_fail() {
  echo "bench: $1" >&2
  exit 1
}
[ -r "$train" ] && [ -r "$valid" ] || bench_fail "the shared data files are missing"
[ -x /usr/bin/time ] || bench_fail "/usr/bin/time is missing (apt-get install time)"

# The build measured: ORVANE_BUILD, or build/ made up to date once here, so
# that no run rebuilds in the middle of a measurement.
if [ -z "${ORVANE_BUILD:-}" ]; then
  (cd "$root" && make -s build >/dev/null) || bench_fail "building failed"
  export ORVANE_BUILD="$root/build"
fi
export ORVANE_BUILD="$(cd "$ORVANE_BUILD" && pwd)"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench.XXXXXX")" || bench_fail "can't make a scratch directory"
trap 'rm -rf -- "$scratch"' EXIT
trap 'exit 130' INT TERM
export ORVANE_HOME="$scratch/home"

# The commit measured, marked when the sources differ from it; BENCH_REVISION
# names it for a build made elsewhere (e.g. from git archive of a commit).
bench_revision() {
  local rev
  [ -n "${BENCH_REVISION:-}" ] && { echo "$BENCH_REVISION"; return; }
  rev="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  [ -n "$(git -C "$root" status --porcelain -- src 2>/dev/null)" ] && rev="$rev (sources changed since)"
  echo "$rev"
}

first_records() {  # first_records N FILE: the first N records of FILE
  awk -v n="$1" '{ print } /^\$\$\$\$/ && ++k == n { exit }' "$2"
}

repeat_file() {  # repeat_file TIMES FILE: FILE TIMES over
  local i
  for ((i = 0; i < $1; i++)); do cat "$2"; done
}

records() { grep -c '^\$\$\$\$' "$1"; }

now() { date +%s.%N; }

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

median() {  # median NUMBER...
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# measure OUT COMMAND...: runs COMMAND (output to OUT.log), leaves "seconds
# peak-RSS-in-MB" in OUT; fails when COMMAND fails.
measure() {
  local out="$1"
  shift
  /usr/bin/time -f '%e %M' -o "$out.time" "$@" >"$out.log" 2>&1 || { tail -n 5 "$out.log" >&2; return 1; }
  awk '{ printf "%.2f %.1f\n", $1, $2 / 1024 }' "$out.time" >"$out"
}

# The model every benchmark but build.sh uses: built once from the training file.
bench_model() {
  # In the scratch directory, where new leaves its list of records not used.
  (cd "$scratch" && "$orvane" new Bench "$train" >"$scratch/new.log" 2>&1) ||
    { tail -n 5 "$scratch/new.log" >&2; bench_fail "building the model failed"; }
}
