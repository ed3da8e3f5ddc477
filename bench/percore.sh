#!/usr/bin/env bash
# Molecules per core: "orvane use" with one thread (ORVANE_THREADS=1, pinned
# to one processor with taskset when PIN names one) on the same molecules as
# an SD file and as a SMILES list (the SMILES data items), for this build and
# for a previous one built from COMMIT in a scratch directory, beside RDKit's
# Crippen log P on the SD file (one process, as bench/throughput.sh runs it)
# and "orvane use" of this build with all threads. The file is the shared
# validation file repeated (at least 20,000 records); one model, built once
# from the shared training file by this build, serves both builds. The runs
# alternate for ROUNDS rounds; the table gives median wall times and the
# ratios the per-core goals are stated in. Both builds' tables are compared
# byte for byte (a difference fails the run).
# With PROFILE=1, perf profiles of one single-threaded SD run of each build
# (the top symbols) follow the table.
# usage: bench/percore.sh COMMIT [ROUNDS]   (default 3; not part of the tests)
# ORVANE_BUILD selects this build (default build/, brought up to date first);
# JOBS the jobs of the previous build's compilation (default 3).
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/bench_common.sh"
commit="${1:-}"
rounds="${2:-3}"
[ -n "$commit" ] || bench_fail "usage: bench/percore.sh COMMIT [ROUNDS]"
case "$rounds" in ''|*[!0-9]*|0) bench_fail "ROUNDS must be a whole number of at least 1" ;; esac
git -C "$root" rev-parse --verify -q "$commit^{commit}" >/dev/null || bench_fail "no such commit: $commit"
/usr/bin/python3 -c 'import rdkit' 2>/dev/null || bench_fail "RDKit is missing (apt-get install python3-rdkit)"
pin=()
if [ -n "${PIN:-}" ]; then
  command -v taskset >/dev/null || bench_fail "taskset is missing (apt-get install util-linux)"
  pin=(taskset -c "$PIN")
fi

# The previous build, from the commit's tree alone.
echo "building $commit in the scratch directory ..." >&2
mkdir -p "$scratch/prev"
git -C "$root" archive "$commit" | tar -x -C "$scratch/prev" || bench_fail "can't unpack $commit"
(cmake -S "$scratch/prev" -B "$scratch/prev/build" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build "$scratch/prev/build" -j "${JOBS:-3}" --target orvane >/dev/null) ||
  bench_fail "building $commit failed"
prev="$scratch/prev/build/orvane"
ours="$ORVANE_BUILD/orvane"

times=$(( (20000 + $(records "$valid") - 1) / $(records "$valid") ))
repeat_file "$times" "$valid" >"$scratch/big.sdf"
n=$(records "$scratch/big.sdf")
/usr/bin/python3 - "$scratch/big.sdf" >"$scratch/big.smi" <<'PY'
import sys
for rec in open(sys.argv[1]).read().split("$$$$\n"):
    if not rec.strip():
        continue
    lines = rec.split("\n")
    smiles = next((lines[i + 1].strip() for i, l in enumerate(lines[:-1])
                   if l.startswith(">") and "<SMILES>" in l), "")
    print(smiles, lines[0])
PY
bench_model

run_sd() { ORVANE_THREADS=1 "${pin[@]}" "$ours" use Bench "$scratch/big.sdf" "$scratch/sd.xls"; }
run_smi() { ORVANE_THREADS=1 "${pin[@]}" "$ours" use Bench "$scratch/big.smi" "$scratch/smi.xls"; }
run_prevsd() { ORVANE_THREADS=1 "${pin[@]}" "$prev" use Bench "$scratch/big.sdf" "$scratch/prevsd.xls"; }
run_prevsmi() { ORVANE_THREADS=1 "${pin[@]}" "$prev" use Bench "$scratch/big.smi" "$scratch/prevsmi.xls"; }
run_all() { "$ours" use Bench "$scratch/big.sdf" "$scratch/all.xls"; }
run_allsmi() { "$ours" use Bench "$scratch/big.smi" "$scratch/allsmi.xls"; }
run_crippen() { "${pin[@]}" /usr/bin/python3 "$root/bench/peers/rdkit_crippen.py" "$scratch/big.sdf" "$scratch/crippen.xls"; }
tools=(sd smi prevsd prevsmi all allsmi crippen)
declare -A t
for ((r = 1; r <= rounds; r++)); do
  for ((k = 0; k < ${#tools[@]}; k++)); do
    tool="${tools[(r + k) % ${#tools[@]}]}"  # each round starts with another run
    start=$(now)
    "run_$tool" >"$scratch/$tool.log" 2>&1 || { tail -n 5 "$scratch/$tool.log" >&2; bench_fail "$tool failed"; }
    t[$tool]="${t[$tool]:-} $(elapsed "$start" "$(now)")"
  done
  echo "round $r of $rounds done" >&2
done
cmp -s "$scratch/sd.xls" "$scratch/prevsd.xls" || bench_fail "the SD tables of the two builds differ"
cmp -s "$scratch/smi.xls" "$scratch/prevsmi.xls" || bench_fail "the SMILES tables of the two builds differ"
cmp -s "$scratch/sd.xls" "$scratch/all.xls" || bench_fail "the SD tables of one and of all threads differ"

med() { median ${t[$1]}; }  # shellcheck disable=SC2086
ratio() { awk -v a="$(med "$1")" -v b="$(med "$2")" 'BEGIN { printf "%.2f", b / a }'; }
echo "Per core on $n records ($times x logkow-valid.sdf), median of $rounds rounds, this build $(bench_revision)" \
  "against $commit${PIN:+, pinned to processor $PIN}"
printf '%-44s %10s %12s\n' run "median s" "molecules/s"
for tool in "${tools[@]}"; do
  case "$tool" in
    sd) label="this build, SD, 1 thread" ;;
    smi) label="this build, SMILES, 1 thread" ;;
    prevsd) label="previous build, SD, 1 thread" ;;
    prevsmi) label="previous build, SMILES, 1 thread" ;;
    all) label="this build, SD, all threads (unpinned)" ;;
    allsmi) label="this build, SMILES, all threads (unpinned)" ;;
    crippen) label="RDKit Crippen.MolLogP, SD, 1 process" ;;
  esac
  printf '%-44s %10.2f %12.1f\n' "$label" "$(med "$tool")" "$(awk -v n="$n" -v s="$(med "$tool")" 'BEGIN { print n / s }')"
done
echo "speed ratios (higher is faster):"
echo "  SMILES per core / SD per core, this build:      $(ratio smi sd)"
echo "  SMILES per core / SD per core, previous build:  $(ratio prevsmi prevsd)"
echo "  SD per core, this build / previous build:        $(ratio sd prevsd)"
echo "  SMILES per core, this build / previous build:    $(ratio smi prevsmi)"
echo "  all threads SD / RDKit Crippen:                  $(ratio all crippen)"
echo "  all threads SMILES / all threads SD:             $(ratio allsmi all)"
echo "(all times:"
for tool in "${tools[@]}"; do echo "  $tool: ${t[$tool]# } s"; done
echo ")"

if [ "${PROFILE:-0}" = 1 ]; then
  command -v perf >/dev/null || bench_fail "perf is missing (apt-get install linux-perf)"
  for which in prev ours; do
    bin="$prev"
    [ "$which" = ours ] && bin="$ours"
    ORVANE_THREADS=1 perf record -q -o "$scratch/$which.perf" "$bin" use Bench "$scratch/big.sdf" "$scratch/p.xls" \
      >/dev/null 2>&1 || bench_fail "perf record failed"
    echo "profile of the $which build (SD, 1 thread), top symbols:"
    perf report -q -i "$scratch/$which.perf" --no-children --sort symbol 2>/dev/null | head -15 | cut -c1-110
  done
fi
