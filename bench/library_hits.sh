#!/usr/bin/env bash
# Measures the query libraries of data/Global against an SD file (default: the
# shared training set): the time of the substructure vectors, the entries that
# match no molecule, and the acid and base counts.
# Usage: bench/library_hits.sh [sdf] [build-dir]   (build-dir must hold the
# layer libraries, e.g. from `cmake --build <dir>`); writes a per-entry table
# and, with LIST=1, one line per molecule with its acid and base counts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sdf="${1:-$root/../shared/data/logkow-train.sdf}"
build="${2:-$root/build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/hits.cpp" <<'CPP'
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>
#include "control/Globals.h"
#include "control/Settings.h"
#include "molecule/ReadSDF.h"
#include "structure/StruAssign.h"
int main(int argc, char **argv) {
  if (argc < 4) return 2;
  const bool list = argv[3][0] == '1';
  snprintf(gPrefs.keyword, sizeof gPrefs.keyword, "LOGKOW");
  gPrefs.globalDir[0] = 0;
  ErrCode rc = SetSubArrays(argv[1], false, true);
  if (rc != kOk) { fprintf(stderr, "SetSubArrays: %d\n", ErrValue(rc)); return 1; }
  const int n = gSubArray[0].nEntries;
  FILE *f = fopen(argv[2], "r");
  if (!f) return 1;
  MolRecPtr mol(InitMolRec());
  std::vector<long> hits(n, 0), total(n, 0), codes(256, 0);
  std::vector<long> groupHits[2] = {std::vector<long>(gAcidArray[0].nEntries, 0),
                                    std::vector<long>(gBaseArray[0].nEntries, 0)};
  long read = 0, ok = 0, failed = 0, withAcid = 0, withBase = 0;
  double secs = 0;
  for (;;) {
    uint8_t iso = 0;
    ErrCode r = ReadSDF(f, mol.get(), &iso, true, true, true, true, true, true);
    if (r == kErrEofBeginOfMolecule || r == kErrEofEndOfMolecule) break;
    ++read;
    if (r != kOk) { ++codes[ErrValue(r) & 0xFF]; continue; }
    ErrCode e = kOk;
    auto t0 = std::chrono::steady_clock::now();
    MatrixPtr row(AssignSubMatrix(mol.get(), false, &e));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!row) { ++failed; continue; }
    ++ok;
    for (int s = 0; s < n; ++s) {
      if (row->data[s] != 0) ++hits[s];
      total[s] += static_cast<long>(row->data[s]);
    }
    for (int l = 0; l < 2; ++l) {
      const SubRec *lib = l ? gBaseArray : gAcidArray;
      SubCountsPtr c = AssignSubChrMatrix(mol.get(), lib, 1, false, &e);
      if (!c) continue;
      for (int s = 0; s < lib[0].nEntries; ++s) groupHits[l][s] += c[s] != 0;
    }
    int acids = CountAcids(mol.get(), &e);
    int bases = e != kOk ? -1 : CountBases(mol.get(), &e);
    if (acids > 0) ++withAcid;
    if (bases > 0) ++withBase;
    if (list) printf("MOL\t%s\t%d\t%d\n", mol->name, acids, bases);
  }
  fclose(f);
  for (int s = 0; s < n; ++s) printf("ENTRY\t%d\t%ld\t%ld\t%s\n", s + 1, hits[s], total[s], "");
  int dead = 0;
  for (int s = 0; s < n; ++s) dead += hits[s] == 0;
  printf("entries %d (acids %d, bases %d); molecules read %ld, described %ld, failed %ld\n", n,
         gAcidArray[0].nEntries, gBaseArray[0].nEntries, read, ok, failed);
  printf("substructure vectors: %.3f s in all, %.1f us per molecule\n", secs, 1e6 * secs / (ok ? ok : 1));
  printf("entries matching no molecule: %d\n", dead);
  for (int c = 1; c < 256; ++c)
    if (codes[c]) printf("reader code %d: %ld molecules\n", c, codes[c]);
  for (int l = 0; l < 2; ++l)
    for (size_t s = 0; s < groupHits[l].size(); ++s)
      if (groupHits[l][s] == 0) printf("%s entry %zu matches no molecule\n", l ? "base" : "acid", s + 1);
  printf("molecules with an acid group: %ld, with a basic group: %ld\n", withAcid, withBase);
  return 0;
}
CPP
libs=()
for l in control model store structure numerics molecule base; do
  a="$(find "$build" -maxdepth 2 -name "liborvane_$l.a" | head -1)"
  [ -n "$a" ] && libs+=("$a")
done
g++ -std=c++17 -O2 -I"$root/src" "$work/hits.cpp" -Wl,--start-group "${libs[@]}" -Wl,--end-group \
  -o "$work/hits"
"$work/hits" "$root/data/Global/" "$sdf" "${LIST:-0}" > "$work/out.txt"
# Name the entries from the library file (record name lines).
awk 'NR==1 || prev=="$$$$" {print} {prev=$0}' "$root/data/Global/substru.sdf" > "$work/names.txt"
awk -F'\t' 'NR==FNR {name[FNR]=$0; next} $1=="ENTRY" {printf "%4d %6d %7d  %s\n", $2, $3, $4, name[$2]; next} {print}' \
  "$work/names.txt" "$work/out.txt"
