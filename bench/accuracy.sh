#!/usr/bin/env bash
# Accuracy against peers: builds a model from the shared training file,
# estimates the shared validation file, and scores it against LOGKOW beside
# RDKit's Crippen log P and CDK's JPlogP and XLogP on the same records, all
# through "orvane score". Not part of the tests (about half a minute).
# usage: bench/accuracy.sh [PLOT.svg]   (default /tmp/orvane-accuracy.svg)
# ORVANE_BUILD selects a build as for bin/orvane; /usr/bin/python3 runs RDKit.
set -u
root="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)"
train="$root/../shared/data/logkow-train.sdf"
valid="$root/../shared/data/logkow-valid.sdf"
plot="${1:-/tmp/orvane-accuracy.svg}"
java_dir=/usr/share/java

fail() {
  echo "accuracy: $1" >&2
  exit 1
}
[ -r "$train" ] && [ -r "$valid" ] || fail "the shared data files are missing"
/usr/bin/python3 -c 'import rdkit' 2>/dev/null || fail "RDKit is missing (apt-get install python3-rdkit)"
[ -e "$java_dir/cdk-qsarmolecular.jar" ] || fail "CDK is missing (apt-get install libcdk-java)"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/orvane-accuracy.XXXXXX")" || fail "can't make a temporary directory"
trap 'kill $(jobs -p) 2>/dev/null; wait; rm -rf -- "$scratch"' EXIT
trap 'exit 130' INT TERM

# CDK: the jars of the Debian package (not its SLF4J logging bridge, whose
# library is not installed) and what they need; the peer is compiled here.
cdk_cp="$(ls "$java_dir"/cdk-*.jar | grep -v -e '-[0-9][0-9.]*\.jar$' -e slf4j | tr '\n' ':')"
for j in vecmath guava beam-core beam-func jama commons-math xom log4j-api log4j-core; do
  cdk_cp="$cdk_cp$java_dir/$j.jar:"
done
mkdir -p "$scratch/cdk"
javac -nowarn -cp "$cdk_cp" -d "$scratch/cdk" "$root/bench/peers/CdkLogP.java" || fail "can't compile the CDK peer"

# The peers run while the model is built. CDK's JPlogP prints the atom types
# it has no value for on standard output: kept in the log.
start=$(date +%s)
/usr/bin/python3 "$root/bench/peers/rdkit_crippen.py" "$valid" "$scratch/crippen.xls" \
  >"$scratch/rdkit.log" 2>&1 &
rdkit_pid=$!
java -cp "$cdk_cp$scratch/cdk" CdkLogP "$valid" "$scratch/jplogp.xls" "$scratch/xlogp.xls" \
  >"$scratch/cdk.log" 2>&1 &
cdk_pid=$!

export ORVANE_HOME="$scratch/home"
(cd "$scratch" && "$root/bin/orvane" new Bench "$train" >"$scratch/new.log" 2>&1) || { tail -5 "$scratch/new.log" >&2; fail "building the model failed"; }
[ -n "${ORVANE_BUILD:-}" ] || export ORVANE_BUILD="$root/build"
"$root/bin/orvane" use Bench "$valid" "$scratch/orvane.xls" >"$scratch/use.log" 2>&1 ||
  { tail -5 "$scratch/use.log" >&2; fail "estimating the validation file failed"; }
wait "$rdkit_pid" || { cat "$scratch/rdkit.log" >&2; fail "RDKit failed"; }
wait "$cdk_pid" || { tail -5 "$scratch/cdk.log" >&2; fail "CDK failed"; }
scores=("$ORVANE_BUILD/orvane" score)

commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
[ -n "$(git -C "$root" status --porcelain -- src data/Global 2>/dev/null)" ] && commit="$commit (with uncommitted changes)"
echo "Accuracy on $(basename "$valid") (model from $(basename "$train")), commit $commit"
echo
echo "== Orvane"
"${scores[@]}" "$scratch/orvane.xls" "$valid" --svg "$scratch/plot.svg" \
  --title "Orvane on $(basename "$valid") ($commit)" >"$scratch/orvane.out" || fail "scoring failed"
cat "$scratch/orvane.out"
mv -f -- "$scratch/plot.svg" "$plot" || fail "can't write $plot"
for p in crippen jplogp xlogp; do
  "${scores[@]}" "$scratch/$p.xls" "$valid" >"$scratch/$p.out" || fail "scoring $p failed"
done

# The same figures on the records that all four estimated.
awk -F'\t' 'FNR > 2 && $1 ~ /^[0-9]+$/ && $4 ~ /[0-9]/ { n[$1]++ }
            END { for (e in n) if (n[e] == 4) print e }' \
  "$scratch/orvane.xls" "$scratch/crippen.xls" "$scratch/jplogp.xls" "$scratch/xlogp.xls" >"$scratch/common"
for p in orvane crippen jplogp xlogp; do
  awk -F'\t' -v OFS='\t' 'FNR == NR { keep[$1] = 1; next }
                          FNR > 2 && $1 ~ /^[0-9]+$/ && !($1 in keep) { for (i = 4; i <= 8; i++) $i = "" }
                          { print }' "$scratch/common" "$scratch/$p.xls" >"$scratch/$p.common.xls"
  "${scores[@]}" "$scratch/$p.common.xls" "$valid" >"$scratch/$p.common.out" || fail "scoring $p failed"
done

row() {  # row LABEL REPORT CLASS
  awk -v l="$1" -v c="$3" '$1 == c { printf "%-26s %9s %6s %7s %7s %7s\n", l, $3, $4, $5, $6, $7 }' "$2"
}
rdkit_version="$(/usr/bin/python3 -c 'import rdkit; print(rdkit.__version__)')"
cdk_version="$(ls "$java_dir"/cdk-core-*.jar 2>/dev/null | sed -n 's/.*cdk-core-\(.*\)\.jar/\1/p' | head -1)"
echo
echo "== All $(awk '/^Records/ { print $2 }' "$scratch/orvane.out") records of $(basename "$valid")"
printf "%-26s %9s %6s %7s %7s %7s\n" Method Coverage n RMSE MAE R2
row "Orvane" "$scratch/orvane.out" all
row "  database value" "$scratch/orvane.out" database
row "  local model" "$scratch/orvane.out" local
row "  global model" "$scratch/orvane.out" global
row "RDKit $rdkit_version Crippen" "$scratch/crippen.out" all
row "CDK ${cdk_version:-?} JPlogP" "$scratch/jplogp.out" all
row "CDK ${cdk_version:-?} XLogP" "$scratch/xlogp.out" all
echo
echo "== The $(wc -l <"$scratch/common") records that all four estimated"
printf "%-26s %9s %6s %7s %7s %7s\n" Method Coverage n RMSE MAE R2
row "Orvane" "$scratch/orvane.common.out" all
row "RDKit Crippen" "$scratch/crippen.common.out" all
row "CDK JPlogP" "$scratch/jplogp.common.out" all
row "CDK XLogP" "$scratch/xlogp.common.out" all
echo
echo "Scatter plot (Orvane, by class): $plot"
echo "Time: $(( $(date +%s) - start )) s"
