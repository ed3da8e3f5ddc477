#!/usr/bin/env bash
# Throughput of "orvane use" on the same molecules as an SD file, as a
# SMILES list (the SMILES data items, one line each), and both gzip-compressed,
# beside two other log P estimators on the SD file: RDKit's Crippen log P (/usr/bin/python3, ForwardSDMolSupplier
# and Crippen.MolLogP, one value per molecule written to a file) and Open
# Babel's logP (obabel -otxt --append logP, one line per molecule). The file
# is the shared validation file repeated (at least 20,000 records), in a
# scratch directory; the model is built once from the shared training file.
# The three run in alternating order for ROUNDS rounds; the table gives the
# median wall time, molecules per second and our speed over theirs.
# usage: bench/throughput.sh [ROUNDS]   (default 5; not part of the tests)
# ORVANE_BUILD selects the build (default build/, brought up to date first).
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/bench_common.sh"
rounds="${1:-5}"
case "$rounds" in ''|*[!0-9]*|0) bench_fail "ROUNDS must be a whole number of at least 1" ;; esac
/usr/bin/python3 -c 'import rdkit' 2>/dev/null || bench_fail "RDKit is missing (apt-get install python3-rdkit)"
command -v obabel >/dev/null || bench_fail "Open Babel is missing (apt-get install openbabel)"

times=$(( (20000 + $(records "$valid") - 1) / $(records "$valid") ))
repeat_file "$times" "$valid" >"$scratch/big.sdf"
n=$(records "$scratch/big.sdf")
# The same records as SMILES, the SMILES data item and the name line.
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
gzip -c "$scratch/big.sdf" >"$scratch/big.sdf.gz"
gzip -c "$scratch/big.smi" >"$scratch/big.smi.gz"
bench_model

cat >"$scratch/crippen.py" <<'PY'
import sys
from rdkit import Chem, RDLogger
from rdkit.Chem import Crippen
RDLogger.DisableLog("rdApp.*")
with open(sys.argv[1], "rb") as f, open(sys.argv[2], "w") as out:
    for mol in Chem.ForwardSDMolSupplier(f):
        out.write("%.2f\n" % Crippen.MolLogP(mol) if mol is not None else "\n")
PY

run_ours() { "$orvane" use Bench "$scratch/big.sdf" "$scratch/ours.xls"; }
run_smi() { "$orvane" use Bench "$scratch/big.smi" "$scratch/smi.xls"; }
run_sdfgz() { "$orvane" use Bench "$scratch/big.sdf.gz" "$scratch/sdfgz.xls"; }
run_smigz() { "$orvane" use Bench "$scratch/big.smi.gz" "$scratch/smigz.xls"; }
run_rdkit() { /usr/bin/python3 "$scratch/crippen.py" "$scratch/big.sdf" "$scratch/rdkit.txt"; }
run_obabel() { obabel "$scratch/big.sdf" -otxt --append logP -O "$scratch/obabel.txt"; }
tools=(ours smi sdfgz smigz rdkit obabel)
declare -A t
for ((r = 1; r <= rounds; r++)); do
  for ((k = 0; k < ${#tools[@]}; k++)); do
    tool="${tools[(r + k) % ${#tools[@]}]}"  # each round starts with another tool
    start=$(now)
    "run_$tool" >"$scratch/$tool.log" 2>&1 || { tail -n 5 "$scratch/$tool.log" >&2; bench_fail "$tool failed"; }
    t[$tool]="${t[$tool]:-} $(elapsed "$start" "$(now)")"
  done
  echo "round $r of $rounds done" >&2
done

values() {  # lines of output per molecule: the table's entries, the others' lines
  case "$1" in
    ours | smi | sdfgz | smigz) awk 'NR > 2' "$scratch/$1.xls" | wc -l ;;
    *) wc -l <"$scratch/$1.txt" ;;
  esac
}
echo "Throughput on $n records ($times x logkow-valid.sdf), median of $rounds rounds, commit $(bench_revision)"
printf '%-28s %10s %12s %10s %16s\n' tool "median s" "molecules/s" lines "ours/theirs"
# shellcheck disable=SC2086
ours_rate=$(awk -v n="$n" -v s="$(median ${t[ours]})" 'BEGIN { printf "%.1f", n / s }')
for tool in "${tools[@]}"; do
  # shellcheck disable=SC2086
  m=$(median ${t[$tool]})
  rate=$(awk -v n="$n" -v s="$m" 'BEGIN { printf "%.1f", n / s }')
  case "$tool" in
    ours) label="orvane use (.sdf)"; ratio="-" ;;
    smi) label="orvane use (.smi)" ;;
    sdfgz) label="orvane use (.sdf.gz)" ;;
    smigz) label="orvane use (.smi.gz)" ;;
    rdkit) label="RDKit Crippen.MolLogP" ;;
    obabel) label="Open Babel obabel logP" ;;
  esac
  [ "$tool" = ours ] || ratio=$(awk -v a="$ours_rate" -v b="$rate" 'BEGIN { printf "%.2f", a / b }')
  printf '%-28s %10.2f %12s %10s %16s\n' "$label" "$m" "$rate" "$(values "$tool")" "$ratio"
done
echo "(ours/theirs: the .sdf rate over the tool's; all times:"
for tool in "${tools[@]}"; do echo "  $tool: ${t[$tool]# } s"; done
echo ")"
