// Substructure counts (AssignSubstructures, AssignAllLibraries and the public
// search calls) against a plain transcription of the search as it was before
// the per-element candidate lists, the skipping of entries a molecule cannot
// hold (through needs worked out for the call, and once per library), the
// screens of bonds and of each atom's neighbours, the candidates passed over
// for a missing bond to an atom placed before, the resumed occurrence
// search, the screens of each atom's ring bonds and of the paths of two
// bonds, and the test of whether an entry occurs at all in an order of its
// own: every entry of the shipped libraries on training molecules, entries
// that overlap themselves on chains and rings, and bond types the two ends
// of a bond list differently; counts, used-up atoms, and the atoms of every
// occurrence.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/Globals.h"
#include "control/Settings.h"
#include "molecule/ReadSDF.h"
#include "structure/StruAssign.h"
#include "support/MolBuild.h"
#include "support/SharedData.h"

namespace {

// ---- The search as it read before -----------------------------------------------------

bool OrigIsAromaticAtom(const SubAtom &a) {
  if (a.ringCount <= 0) return false;
  for (int16_t s = 1; s <= a.degree && s <= kMaxNeighbours; ++s)
    if (a.bondTypes[s] == 4) return true;
  return false;
}

bool OrigIsGeneric(int16_t element) { return element > kLastSpecificElement; }

int16_t OrigSlotOf(const SubAtom &a, int16_t atom) {
  for (int16_t s = 1; s <= a.degree && s <= kMaxNeighbours; ++s)
    if (a.neighbours[s] == atom) return s;
  return 0;
}

bool OrigAtomMatch(int16_t libElement, const SubRec *query, int16_t q) {
  const SubAtom &a = query->atoms[q];
  const int16_t f = a.element;
  switch (libElement) {
    case kQueryR:
    case kQueryA:
      return true;
    case kQueryX:
      return f == 9 || f == 17 || f == 35 || f == 53;
    case kQueryCc:
      return f == 6;
    case kQueryCp:
      return f == 6 && !OrigIsAromaticAtom(a);
    case kQueryAp:
      return !OrigIsAromaticAtom(a);
    case kQueryAo:
      return OrigIsAromaticAtom(a);
    default:
      return f == libElement;
  }
}

bool OrigTotCheck(const SubRec *query, const SubRec *entry, int16_t k, int16_t q, int16_t anchor, int16_t idx,
                  int16_t j) {
  const SubAtom &la = entry->atoms[k];
  if (!OrigAtomMatch(la.element, query, q)) return false;
  if (anchor > 0 && query->atoms[anchor].bondTypes[idx] != la.bondTypes[j]) return false;
  if (la.hGiven && query->atoms[q].nH != la.nH) return false;
  return true;
}

bool OrigNotYetAss(const int16_t *map, int16_t k, int16_t q) {
  for (int16_t i = 1; i < k; ++i)
    if (map[i] == q) return false;
  return true;
}

bool OrigAllBondsEq(const SubRec *query, const SubRec *entry, const int16_t *map) {
  for (int16_t b = 1; b <= entry->nBonds; ++b) {
    const SubBond &bond = entry->bonds[b];
    const int16_t q1 = map[bond.atom1], q2 = map[bond.atom2];
    if (q1 < 1 || q2 < 1) return false;
    const SubAtom &qa = query->atoms[q1];
    const int16_t slot = OrigSlotOf(qa, q2);
    if (slot == 0 || qa.bondTypes[slot] != bond.type) return false;
  }
  return true;
}

bool OrigIsConnEq(const SubRec *query, const SubRec *entry, const int16_t *map) {
  for (int16_t k = 1; k <= entry->nAtoms; ++k) {
    const SubAtom &la = entry->atoms[k];
    for (int16_t s = 1; s <= la.degree && s <= kMaxNeighbours; ++s) {
      const int16_t m = la.neighbours[s];
      if (map[k] < 1 || map[m] < 1 || OrigSlotOf(query->atoms[map[k]], map[m]) == 0) return false;
    }
  }
  return true;
}

bool OrigAssign(const SubRec *query, const SubRec *entry, int16_t *map, uint8_t *available) {
  const int16_t n = entry->nAtoms;
  const int16_t nq = query->nAtoms;
  if (n < 1 || nq < 1) return false;
  int16_t k = 1;
  for (;;) {
    if (k == 0) return false;
    if (k > n) {
      if (OrigAllBondsEq(query, entry, map) && OrigIsConnEq(query, entry, map)) {
        for (int16_t i = 1; i <= n; ++i)
          if (!OrigIsGeneric(entry->atoms[i].element)) available[map[i]] = 0;
        return true;
      }
      k = n;
      continue;
    }
    const SubAtom &la = entry->atoms[k];
    const bool generic = OrigIsGeneric(la.element);
    int16_t anchor = 0, j = 0;
    if (n > 1) {
      for (int16_t s = 1; s <= la.degree && s <= kMaxNeighbours; ++s) {
        if (map[la.neighbours[s]] != 0) {
          anchor = map[la.neighbours[s]];
          j = s;
          break;
        }
      }
    }
    bool placed = false;
    if (anchor == 0) {
      for (int16_t q = static_cast<int16_t>(map[k] + 1); q <= nq; ++q) {
        if ((available[q] || generic) && OrigNotYetAss(map, k, q) && OrigTotCheck(query, entry, k, q, 0, 0, 0)) {
          map[k] = q;
          placed = true;
          break;
        }
      }
    } else {
      const SubAtom &aa = query->atoms[anchor];
      int16_t start = 1;
      if (map[k] != 0) {
        const int16_t cur = OrigSlotOf(aa, map[k]);
        start = cur == 0 ? static_cast<int16_t>(aa.degree + 1) : static_cast<int16_t>(cur + 1);
      }
      for (int16_t idx = start; idx <= aa.degree && idx <= kMaxNeighbours; ++idx) {
        const int16_t q = aa.neighbours[idx];
        if ((available[q] || generic) && OrigNotYetAss(map, k, q) &&
            OrigTotCheck(query, entry, k, q, anchor, idx, j)) {
          map[k] = q;
          placed = true;
          break;
        }
      }
    }
    if (placed) {
      ++k;
    } else {
      map[k] = 0;
      --k;
    }
  }
}

// Every search starts from an empty map.
int16_t OrigAssignASubstructure(const SubRec *query, const SubRec *entry, uint8_t *available) {
  if (!query || !entry || entry->nAtoms < 1 || query->nAtoms < 1) return 0;
  const int16_t n = entry->nAtoms;
  std::vector<int16_t> map(static_cast<size_t>(n) + 1);
  bool allGeneric = true;
  for (int16_t k = 1; k <= n; ++k)
    if (!OrigIsGeneric(entry->atoms[k].element)) allGeneric = false;
  int16_t count = 0;
  for (;;) {
    std::fill(map.begin(), map.end(), 0);
    if (!OrigAssign(query, entry, map.data(), available)) break;
    ++count;
    if (allGeneric || count == INT16_MAX) break;
  }
  return count;
}

// The atoms each occurrence counted took, as MatchLibraryAtoms lists them
// (its specific atoms, or all of them for an entry of generic atoms only),
// and the counts of the entries as a substructure row holds them.
MatchedAtoms OrigMatched(const SubRec *query, const SubRec *library, std::vector<double> *counts) {
  MatchedAtoms out;
  counts->assign(static_cast<size_t>(library[0].nEntries), 0.0);
  for (int16_t s = 0; s < library[0].nEntries; s++) {
    const SubRec *entry = &library[s];
    if (entry->nAtoms < 1 || query->nAtoms < 1) continue;
    std::vector<uint8_t> available(static_cast<size_t>(query->nAtoms) + 1, 1);
    std::vector<int16_t> map(static_cast<size_t>(entry->nAtoms) + 1);
    bool allGeneric = true;
    for (int16_t k = 1; k <= entry->nAtoms; ++k)
      if (!OrigIsGeneric(entry->atoms[k].element)) allGeneric = false;
    int count = 0;
    for (; count < INT16_MAX; count++) {
      std::fill(map.begin(), map.end(), 0);
      if (!OrigAssign(query, entry, map.data(), available.data())) break;
      for (int16_t k = 1; k <= entry->nAtoms; ++k)
        if (allGeneric || !OrigIsGeneric(entry->atoms[k].element))
          out.push_back(MatchedAtom{static_cast<uint16_t>(s), static_cast<uint16_t>(map[k] - 1)});
      if (allGeneric) {
        count++;
        break;
      }
    }
    (*counts)[static_cast<size_t>(s)] = count > INT8_MAX ? INT8_MAX : count;
  }
  return out;
}

// MatchLibraryAtoms (with `needs`, or with needs worked out for the call
// when null) against the transcription: the same atoms in the same order,
// and the same counts.
void ExpectSameMatches(const std::string &what, const MolRec *mol, const SubRec *query, const SubRec *library,
                       const LibraryNeeds *needs) {
  MatchedAtoms got;
  Matrix *row = nullptr;
  ASSERT_EQ(MatchLibraryAtoms(mol, library, needs, &got, &row), kOk) << what;
  MatrixPtr held(row);
  std::vector<double> counts;
  const MatchedAtoms want = OrigMatched(query, library, &counts);
  ASSERT_EQ(got.size(), want.size()) << what << ": atoms matched";
  for (size_t k = 0; k < want.size(); k++) {
    EXPECT_EQ(got[k].entry, want[k].entry) << what << ", matched atom " << k;
    EXPECT_EQ(got[k].atom, want[k].atom) << what << ", matched atom " << k;
  }
  EXPECT_EQ(std::vector<double>(row->data, row->data + row->cols), counts) << what << ": counts with the atoms";
}

// ---- Molecules and libraries ----------------------------------------------------------

const char kShipped[] = ORVANE_SOURCE_DIR "/data/Global/";
const std::string kTrain = SharedDataDir() + "logkow-train.sdf";
const int kTrainRecords = 300;

// A query prepared as the counting calls prepare it; null when it cannot be.
SubRecPtr Prepared(const MolRec *mol) {
  SubRecPtr q(InitSubRec(1));
  if (!q || !TransferSDFInfo(0, q.get(), mol) || !FillUpBindingIndices(q.get())) return nullptr;
  ClassifyTheAtoms(q.get());
  if (!FindAllRings(q.get())) return nullptr;
  return q;
}

struct Named {
  std::string name;
  MolRecPtr mol;
};

// Reads up to `limit` records as the modelling runs do; records the reader
// refuses are left out.
std::vector<Named> ReadRecords(const char *path, int limit, bool modelFlags) {
  std::vector<Named> out;
  FILE *f = fopen(path, "r");
  EXPECT_NE(f, nullptr) << path;
  if (!f) return out;
  for (int r = 0; r < limit; r++) {
    MolRecPtr mol(InitMolRec());
    mol->nRecords = 1;
    uint8_t iso = 0;
    ErrCode rc = modelFlags ? ReadSDF(f, mol.get(), &iso, true, true, true, true, true, true)
                            : ReadSDF(f, mol.get(), &iso, true, true, true, true, true, false);
    if (rc == kErrEofEndOfMolecule || rc == kErrEofBeginOfMolecule) break;
    if (rc == kOk || (!modelFlags && (rc == kErrFormula || rc == kErrSortFormula)))
      out.push_back({mol->name, std::move(mol)});
  }
  fclose(f);
  return out;
}

void ReleaseLibraries() {
  FreeSubRec(gSubArray);
  FreeSubRec(gAcidArray);
  FreeSubRec(gBaseArray);
  gSubArray = gAcidArray = gBaseArray = nullptr;
}

// Compares, for every entry of `library` on the prepared `query`: the counts
// of AssignSubstructures, the count and used-up atoms of AssignASubstructure,
// and the first occurrence (map and used-up atoms) of Assign. Returns the
// counts of the transcription.
std::vector<int8_t> CompareLibrary(const std::string &what, const SubRec *query, const SubRec *library,
                    const std::vector<std::string> &names, long *occurrences) {
  const int16_t n = library[0].nEntries;
  std::vector<int8_t> got(n, 0x55), wanted(n, 0);
  EXPECT_EQ(AssignSubstructures(query, library, got.data(), n, 0), kOk) << what;
  const size_t flags = static_cast<size_t>(query->nAtoms) + 1;
  for (int16_t s = 0; s < n; s++) {
    const SubRec *entry = &library[s];
    const std::string where =
        what + ", entry " + std::to_string(s + 1) + " \"" + (s < static_cast<int16_t>(names.size()) ? names[s] : "") + "\"";
    std::vector<uint8_t> wantAvail(flags, 1), gotAvail(flags, 1);
    const int16_t want = OrigAssignASubstructure(query, entry, wantAvail.data());
    *occurrences += want;
    wanted[s] = static_cast<int8_t>(want > INT8_MAX ? INT8_MAX : want);  // counts stay at the maximum
    EXPECT_EQ(got[s], wanted[s]) << where;
    ErrCode err = kErrMemory;
    EXPECT_EQ(AssignASubstructure(query, entry, gotAvail.data(), &err), want) << where;
    EXPECT_EQ(err, kOk) << where;
    EXPECT_EQ(gotAvail, wantAvail) << where << ": atoms used up";
    if (entry->nAtoms < 1) continue;
    std::vector<int16_t> wantMap(static_cast<size_t>(entry->nAtoms) + 1, 0), gotMap = wantMap;
    std::vector<uint8_t> a1(flags, 1), a2(flags, 1);
    const bool wantFound = OrigAssign(query, entry, wantMap.data(), a1.data());
    EXPECT_EQ(Assign(query, entry, gotMap.data(), a2.data()), wantFound) << where;
    EXPECT_EQ(gotMap, wantMap) << where << ": first occurrence";
    EXPECT_EQ(a2, a1) << where << ": first occurrence's atoms";
  }
  return wanted;
}

class AssignEquiv : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
    gPrefs.runMode = kModeHost;
    gPrefs.globalDir[0] = 0;
  }
  void TearDown() override { ReleaseLibraries(); }
};

std::vector<std::string> EntryNames(const char *file) {
  std::vector<std::string> names;
  for (const Named &e : ReadRecords((std::string(kShipped) + file).c_str(), INT16_MAX, false)) names.push_back(e.name);
  return names;
}

TEST_F(AssignEquiv, ShippedLibrariesOnTrainingMolecules) {
  if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
  ASSERT_EQ(SetSubArrays(kShipped, false, true), kOk);
  const struct {
    const char *file;
    const SubRec *array;
  } libs[] = {{kSubstruFileName, gSubArray}, {kAcidsFileName, gAcidArray}, {kBasesFileName, gBaseArray}};
  std::vector<std::vector<std::string>> names;
  for (const auto &lib : libs) {
    names.push_back(EntryNames(lib.file));
    ASSERT_EQ(static_cast<int16_t>(names.back().size()), lib.array[0].nEntries) << lib.file;
  }
  // The libraries with their needs worked out once, as an opened model holds them.
  LibraryNeedsPtr needs[3] = {LibraryNeedsPtr(ComputeLibraryNeeds(gSubArray)),
                              LibraryNeedsPtr(ComputeLibraryNeeds(gAcidArray)),
                              LibraryNeedsPtr(ComputeLibraryNeeds(gBaseArray))};
  Libraries withNeeds;
  withNeeds.sub = gSubArray;
  withNeeds.acids = gAcidArray;
  withNeeds.bases = gBaseArray;
  withNeeds.subNeeds = needs[0].get();
  withNeeds.acidNeeds = needs[1].get();
  withNeeds.baseNeeds = needs[2].get();
  ASSERT_TRUE(needs[0] && needs[1] && needs[2]);
  std::vector<Named> mols = ReadRecords(kTrain.c_str(), kTrainRecords, true);
  ASSERT_GT(mols.size(), 250u);
  long occurrences = 0;
  size_t searched = 0;
  for (const Named &m : mols) {
    // The public path first: AssignSubChrVec prepares the query itself.
    SubRecPtr q(InitSubRec(1));
    ASSERT_TRUE(TransferSDFInfo(0, q.get(), m.mol.get())) << m.name;
    std::vector<int8_t> viaVec(gSubArray[0].nEntries, 0);
    const ErrCode rc = AssignSubChrVec(q.get(), gSubArray, viaVec.data(), gSubArray[0].nEntries, 0);
    if (rc != kOk) continue;  // a molecule the preparation refuses
    searched++;
    std::vector<int8_t> want[3];
    for (size_t l = 0; l < 3; l++)
      want[l] = CompareLibrary(m.name + " in " + libs[l].file, q.get(), libs[l].array, names[l], &occurrences);
    EXPECT_EQ(viaVec, want[0]) << m.name << ": AssignSubChrVec";
    // The three libraries in one call, as the use runs count them.
    Matrix *row = nullptr;
    int8_t acids = 0x55, bases = 0x55;
    ASSERT_EQ(AssignAllLibraries(m.mol.get(), &row, &acids, &bases), kOk) << m.name;
    MatrixPtr rowHeld(row);
    ASSERT_EQ(row->cols, want[0].size());
    EXPECT_EQ(std::vector<double>(row->data, row->data + row->cols), std::vector<double>(want[0].begin(), want[0].end()))
        << m.name << ": AssignAllLibraries";
    int8_t sums[2];
    for (int g = 0; g < 2; g++) {
      unsigned sum = 0;
      for (int8_t c : want[g + 1]) sum += static_cast<uint8_t>(c);
      sums[g] = static_cast<int8_t>(sum > INT8_MAX ? INT8_MAX : sum);
    }
    EXPECT_EQ(acids, sums[0]) << m.name << ": acid count";
    EXPECT_EQ(bases, sums[1]) << m.name << ": base count";
    // The same through the needs.
    Matrix *fast = nullptr;
    int8_t fastAcids = 0x55, fastBases = 0x55;
    ASSERT_EQ(AssignLibraries(m.mol.get(), withNeeds, &fast, &fastAcids, &fastBases), kOk) << m.name;
    MatrixPtr fastHeld(fast);
    EXPECT_EQ(std::vector<double>(fast->data, fast->data + fast->cols), std::vector<double>(want[0].begin(), want[0].end()))
        << m.name << ": with the libraries' needs";
    EXPECT_EQ(fastAcids, sums[0]) << m.name << ": acid count with the needs";
    EXPECT_EQ(fastBases, sums[1]) << m.name << ": base count with the needs";
    // Needs of the wrong libraries (other lengths) are not trusted: the
    // same counts, and nothing read past their end.
    Libraries mismatched = withNeeds;
    mismatched.subNeeds = needs[1].get();
    mismatched.acidNeeds = needs[0].get();
    mismatched.baseNeeds = needs[0].get();
    Matrix *checked = nullptr;
    int8_t checkedAcids = 0x55, checkedBases = 0x55;
    ASSERT_EQ(AssignLibraries(m.mol.get(), mismatched, &checked, &checkedAcids, &checkedBases), kOk) << m.name;
    MatrixPtr checkedHeld(checked);
    EXPECT_EQ(std::vector<double>(checked->data, checked->data + checked->cols),
              std::vector<double>(want[0].begin(), want[0].end()))
        << m.name << ": with mismatched needs";
    EXPECT_EQ(checkedAcids, sums[0]) << m.name << ": acid count with mismatched needs";
    EXPECT_EQ(checkedBases, sums[1]) << m.name << ": base count with mismatched needs";
    // The atoms of each occurrence, which an entry of generic atoms only
    // needs its search for.
    ExpectSameMatches(m.name, m.mol.get(), q.get(), gSubArray, needs[0].get());
  }
  EXPECT_GT(searched, 250u);
  EXPECT_GT(occurrences, 5000);
}

// ---- Entries that overlap themselves ----------------------------------------------------

// A small graph: element numbers, hydrogen counts (-1: none given), bonds.
struct Graph {
  std::vector<int16_t> el;
  std::vector<int> h;
  std::vector<Bond> bonds;
};

int16_t Add(Graph *g, int16_t element, int h = -1) {
  g->el.push_back(element);
  g->h.push_back(h);
  return static_cast<int16_t>(g->el.size());
}

void Link(Graph *g, int16_t a, int16_t b, int16_t type = 1) { g->bonds.push_back({a, b, type}); }

// n atoms of `element` in a row, the first bonded to `from` when it is not 0;
// returns the last.
int16_t Chain(Graph *g, int n, int16_t element = 6, int16_t from = 0, int h = -1, int16_t type = 1) {
  int16_t prev = from;
  for (int k = 0; k < n; k++) {
    int16_t a = Add(g, element, h);
    if (prev) Link(g, prev, a, type);
    prev = a;
  }
  return prev;
}

// A ring of n atoms; with `kekule` alternating double bonds (n even).
int16_t Ring(Graph *g, int n, int16_t element = 6, bool kekule = false, int16_t type = 1) {
  const int16_t first = Add(g, element);
  int16_t prev = first;
  for (int k = 1; k < n; k++) {
    int16_t a = Add(g, element);
    Link(g, prev, a, kekule ? (k % 2 ? 2 : 1) : type);
    prev = a;
  }
  Link(g, prev, first, kekule ? 1 : type);
  return first;
}

MolRecPtr ToMol(const Graph &g) {
  MolRecPtr mol = MakeMol(g.el, g.bonds);
  for (size_t k = 0; k < g.h.size(); k++)
    if (g.h[k] >= 0) mol->atoms[k].hField = static_cast<int8_t>(g.h[k] + 1);
  snprintf(mol->name, sizeof mol->name, "graph");
  return mol;
}

// The entries: short chains and rings whose occurrences share atoms, with
// specific, generic, R and X atoms first, last or inside, and hydrogen counts.
std::vector<std::pair<std::string, Graph>> Entries() {
  std::vector<std::pair<std::string, Graph>> out;
  auto chain = [](const char *name, std::vector<int16_t> els, std::vector<int> hs = {}, int16_t type = 1) {
    Graph g;
    int16_t prev = 0;
    for (size_t k = 0; k < els.size(); k++) {
      int16_t a = Add(&g, els[k], k < hs.size() ? hs[k] : -1);
      if (prev) Link(&g, prev, a, type);
      prev = a;
    }
    return std::make_pair(std::string(name), g);
  };
  out.push_back(chain("C", {6}));
  out.push_back(chain("C-C", {6, 6}));
  out.push_back(chain("C-C-C", {6, 6, 6}));
  out.push_back(chain("C-C-C-C", {6, 6, 6, 6}));
  out.push_back(chain("CH2-CH2", {6, 6}, {2, 2}));
  out.push_back(chain("CH3-C", {6, 6}, {3, -1}));
  out.push_back(chain("C-CH", {6, 6}, {-1, 1}));
  out.push_back(chain("A-C", {kQueryA, 6}));
  out.push_back(chain("C-A", {6, kQueryA}));
  out.push_back(chain("C-A-C", {6, kQueryA, 6}));
  out.push_back(chain("A-C-A", {kQueryA, 6, kQueryA}));
  out.push_back(chain("R-C", {kQueryR, 6}));
  out.push_back(chain("C-R-C", {6, kQueryR, 6}));
  out.push_back(chain("X-C", {kQueryX, 6}));
  out.push_back(chain("Cl-C-Cl", {17, 6, 17}));
  out.push_back(chain("Cc-C", {kQueryCc, 6}));
  out.push_back(chain("Cp-Cp", {kQueryCp, kQueryCp}));
  out.push_back(chain("Ao-Ao", {kQueryAo, kQueryAo}, {}, 4));
  out.push_back(chain("Ap-C-Ap", {kQueryAp, 6, kQueryAp}));
  out.push_back(chain("C:C", {6, 6}, {}, 4));
  out.push_back(chain("C:C:C", {6, 6, 6}, {}, 4));
  out.push_back(chain("O-C", {8, 6}));
  out.push_back(chain("C-O-C", {6, 8, 6}));
  out.push_back(chain("N-C-C", {7, 6, 6}));
  out.push_back(chain("C=C", {6, 6}, {}, 2));
  out.push_back(chain("CH4", {6}, {4}));
  out.push_back(chain("Cl without H", {17}, {0}));
  out.push_back(chain("X without H - C", {kQueryX, 6}, {0, -1}));
  out.push_back(chain("R with one H - C", {kQueryR, 6}, {1, -1}));
  out.push_back(chain("OH - C - C - OH", {8, 6, 6, 8}, {1, -1, -1, 1}));
  out.push_back(chain("Si-C", {14, 6}));

  {
    Graph g;
    int16_t c = Add(&g, 6);
    Link(&g, c, Add(&g, 8), 2);
    Link(&g, c, Add(&g, 8), 1);
    out.push_back({"C(=O)O", g});
  }
  {
    Graph g;
    int16_t c = Add(&g, 6);
    for (int k = 0; k < 3; k++) Link(&g, c, Add(&g, 6));
    out.push_back({"C(C)(C)C", g});
  }
  {
    Graph g;
    int16_t c = Add(&g, kQueryA);
    for (int k = 0; k < 2; k++) Link(&g, c, Add(&g, 6));
    out.push_back({"A(C)C", g});
  }
  // Centres whose neighbours a molecule holds exactly or one short of:
  // specific halogens, halogens of any kind beside them, carbons of either
  // kind, a fourth neighbour of any element; and a triple bond.
  auto star = [](const char *name, int16_t centre, std::vector<int16_t> around) {
    Graph g;
    int16_t c = Add(&g, centre);
    for (int16_t e : around) Link(&g, c, Add(&g, e));
    return std::make_pair(std::string(name), g);
  };
  out.push_back(star("C(Cl)(Cl)Cl", 6, {17, 17, 17}));
  out.push_back(star("C(Cl)(X)X", 6, {17, kQueryX, kQueryX}));
  out.push_back(star("C(Br)(Cl)X", 6, {35, 17, kQueryX}));
  out.push_back(star("C(Cc)(Cp)(C)A", 6, {kQueryCc, kQueryCp, 6, kQueryA}));
  out.push_back(star("A(R)(R)(R)R", kQueryA, {kQueryR, kQueryR, kQueryR, kQueryR}));
  out.push_back(star("N(C)(C)C", 7, {6, 6, 6}));
  out.push_back(chain("C#C", {6, 6}, {}, 3));
  out.push_back(chain("C-C#N", {6, 6, 7}, {}, 3));
  for (int n : {3, 4, 5, 6}) {
    Graph g;
    Ring(&g, n);
    out.push_back({"ring of " + std::to_string(n), g});
  }
  {
    Graph g;
    Ring(&g, 6, 6, false, 4);
    out.push_back({"aromatic ring", g});
  }
  {
    Graph g;
    Ring(&g, 6, kQueryAo, false, 4);
    out.push_back({"aromatic ring of Ao", g});
  }
  // Ring bonds beside chain bonds: an arm on a ring, two fused rings, a
  // spiro centre, a ring of any atoms, and a chain between two rings.
  {
    Graph g;
    const int16_t a = Ring(&g, 6);
    Chain(&g, 2, 6, a);
    out.push_back({"ring of 6 with an arm", g});
  }
  {
    Graph g;
    const int16_t a = Ring(&g, 5);
    const int16_t last = Chain(&g, 3, 6, a + 1);
    Link(&g, last, a);
    out.push_back({"fused rings of 5 and 5", g});
  }
  {
    Graph g;
    const int16_t a = Ring(&g, 4);
    const int16_t last = Chain(&g, 3, 6, a);
    Link(&g, last, a);
    out.push_back({"spiro rings of 4", g});
  }
  {
    Graph g;
    Ring(&g, 5, kQueryA);
    out.push_back({"ring of 5 of A", g});
  }
  {
    Graph g;
    const int16_t a = Ring(&g, 3);
    const int16_t b = Ring(&g, 3);
    Link(&g, a, Chain(&g, 1, 6, b));
    out.push_back({"two rings of 3 and a link", g});
  }
  // Entries whose rarest atom comes last or sits in a ring (the test of
  // whether an entry occurs starts there, the counting search at atom 1),
  // entries in two pieces, generic atoms before a specific one, a hydrogen
  // count beyond the ones the molecule's sets hold, a bond of type 0, and
  // an entry too long for the test (searched as before).
  out.push_back(chain("C-C-C-N", {6, 6, 6, 7}));
  out.push_back(chain("A-A-A-Cl", {kQueryA, kQueryA, kQueryA, 17}));
  out.push_back(chain("A-R", {kQueryA, kQueryR}));
  out.push_back(chain("C with 9 H", {6}, {9}));
  out.push_back(chain("C~C of type 0", {6, 6}, {}, 0));
  {
    Graph g;
    const int16_t last = Chain(&g, 5);
    const int16_t n = Add(&g, 7);
    Link(&g, last, n);
    Link(&g, n, 1);
    out.push_back({"ring of 6 with one N", g});
  }
  {
    Graph g;
    Add(&g, 6);
    Add(&g, 8);
    out.push_back({"C and O apart", g});
  }
  {
    Graph g;
    Chain(&g, 2);
    Add(&g, 7);
    Chain(&g, 2, kQueryA);
    out.push_back({"C-C, N and A-A apart", g});
  }
  {
    Graph g;
    Chain(&g, 70);
    out.push_back({"chain of 70", g});
  }
  return out;
}

// The molecules: chains, branched chains, rings alone, fused, bridged and
// linked, aromatic systems, and halogen and oxygen substituents.
std::vector<std::pair<std::string, Graph>> Molecules() {
  std::vector<std::pair<std::string, Graph>> out;
  for (int n : {1, 2, 3, 4, 5, 7, 10}) {
    Graph g;
    Chain(&g, n);
    out.push_back({"chain of " + std::to_string(n), g});
  }
  for (int n : {3, 4, 5, 6, 8}) {
    Graph g;
    Ring(&g, n);
    out.push_back({"ring of " + std::to_string(n), g});
  }
  {
    Graph g;  // neopentane with a longer arm
    int16_t c = Add(&g, 6);
    for (int k = 0; k < 3; k++) Link(&g, c, Add(&g, 6));
    Chain(&g, 3, 6, c);
    out.push_back({"branched", g});
  }
  {
    Graph g;  // decalin
    int16_t a = Ring(&g, 6);
    int16_t b = a + 1;
    int16_t last = Chain(&g, 4, 6, b);
    Link(&g, last, a);
    out.push_back({"fused rings", g});
  }
  {
    Graph g;  // a ladder of three four-membered rings
    std::vector<int16_t> top, bottom;
    for (int k = 0; k < 4; k++) {
      top.push_back(Add(&g, 6));
      bottom.push_back(Add(&g, 6));
      Link(&g, top.back(), bottom.back());
      if (k) {
        Link(&g, top[k - 1], top[k]);
        Link(&g, bottom[k - 1], bottom[k]);
      }
    }
    out.push_back({"ladder", g});
  }
  {
    Graph g;  // norbornane
    std::vector<int16_t> a;
    for (int k = 0; k < 7; k++) a.push_back(Add(&g, 6));
    const int bonds[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {0, 5}, {5, 6}, {6, 3}};
    for (auto &b : bonds) Link(&g, a[b[0]], a[b[1]]);
    out.push_back({"bridged", g});
  }
  {
    Graph g;  // biphenyl, Kekule form
    int16_t a = Ring(&g, 6, 6, true);
    int16_t b = Ring(&g, 6, 6, true);
    Link(&g, a, b);
    out.push_back({"biphenyl", g});
  }
  {
    Graph g;  // naphthalene, Kekule form
    int16_t a = Ring(&g, 6, 6, true);
    int16_t p = Add(&g, 6), q = Add(&g, 6), r = Add(&g, 6), s = Add(&g, 6);
    Link(&g, a + 1, p, 1);
    Link(&g, p, q, 2);
    Link(&g, q, r, 1);
    Link(&g, r, s, 2);
    Link(&g, s, a, 1);
    out.push_back({"naphthalene", g});
  }
  {
    Graph g;  // toluene with a methoxy and two chlorines
    int16_t a = Ring(&g, 6, 6, true);
    Chain(&g, 1, 6, a);
    int16_t o = Chain(&g, 1, 8, a + 2);
    Chain(&g, 1, 6, o);
    Chain(&g, 1, 17, a + 3);
    Chain(&g, 1, 17, a + 4);
    out.push_back({"substituted benzene", g});
  }
  {
    Graph g;  // a diester chain: C(=O)O-C-C-O-C(=O)C
    int16_t c1 = Add(&g, 6);
    Link(&g, c1, Add(&g, 8), 2);
    int16_t o1 = Chain(&g, 1, 8, c1);
    int16_t c = Chain(&g, 2, 6, o1);
    int16_t o2 = Chain(&g, 1, 8, c);
    int16_t c2 = Chain(&g, 1, 6, o2);
    Link(&g, c2, Add(&g, 8), 2);
    Chain(&g, 1, 6, c2);
    out.push_back({"diester", g});
  }
  {
    Graph g;  // CCl2 groups in a chain, and an amine
    int16_t c = Chain(&g, 3);
    Chain(&g, 1, 17, c);
    Chain(&g, 1, 17, c);
    Chain(&g, 1, 17, c - 1);
    Chain(&g, 2, 7, c - 2);
    out.push_back({"chloro amine", g});
  }
  {
    Graph g;  // CCl3, CBrCl2 and CCl2F ends, a tertiary amine and a nitrile
    int16_t c = Chain(&g, 4);
    for (int16_t e : {17, 17, 17}) Chain(&g, 1, e, c);
    int16_t b = Chain(&g, 1, 6, c - 3);
    for (int16_t e : {35, 17, 17}) Chain(&g, 1, e, b);
    int16_t f = Chain(&g, 1, 6, c - 2);
    for (int16_t e : {17, 17, 9}) Chain(&g, 1, e, f);
    int16_t n = Chain(&g, 1, 7, c - 1);
    Chain(&g, 1, 6, n);
    Chain(&g, 1, 6, n);
    int16_t t = Chain(&g, 1, 6, c - 3);
    Link(&g, t, Add(&g, 7), 3);
    out.push_back({"halogenated amine nitrile", g});
  }
  {
    Graph g;  // the same chain with hydrogen counts given, some unusual
    Chain(&g, 2, 6, 0, 3);
    Chain(&g, 2, 6, 2, 2);
    out.push_back({"chain with given hydrogens", g});
  }
  {
    Graph g;  // a ring of 12 with arms, and one of 4 on a spiro centre
    const int16_t a = Ring(&g, 12);
    Chain(&g, 3, 6, a);
    Chain(&g, 2, 6, a + 5);
    const int16_t last = Chain(&g, 3, 6, a + 8);
    Link(&g, last, a + 8);
    out.push_back({"macrocycle with arms and a spiro ring", g});
  }
  {
    Graph g;  // rings of 5, 6 and 3 linked by chains, the 5 and 6 fused to another 5
    const int16_t a = Ring(&g, 5), b = Ring(&g, 6), c = Ring(&g, 3);
    Link(&g, a, Chain(&g, 2, 6, b));
    Link(&g, b + 3, Chain(&g, 1, 6, c));
    Link(&g, Chain(&g, 3, 6, a + 2), a + 3);
    out.push_back({"linked and fused rings", g});
  }
  {
    Graph g;  // a ring of five carbons and an N, with an arm
    const int16_t a = Ring(&g, 5);
    const int16_t n = Add(&g, 7);
    Link(&g, a, n);
    Link(&g, a + 4, n);
    Chain(&g, 3, 6, a + 2);
    out.push_back({"ring with an N", g});
  }
  {
    Graph g;  // given hydrogen counts of 9 and 0 on a chain, and a bond of type 0
    const int16_t a = Chain(&g, 3);
    Link(&g, a, Add(&g, 6, 9));
    Link(&g, a - 1, Add(&g, 6, 0), 0);
    out.push_back({"hydrogen counts of 9 and 0, a bond of type 0", g});
  }
  // Molecules of more than 63, 127 and 255 atoms (the sets of one, two and
  // four words, and none): a backbone with branches, benzene rings and
  // heteroatoms every few atoms.
  for (int n : {80, 150, 300}) {
    Graph g;
    int16_t prev = Add(&g, 6);
    for (int k = 1; static_cast<int>(g.el.size()) < n; k++) {
      const int16_t a = Add(&g, k % 7 == 3 ? 7 : k % 11 == 5 ? 8 : 6);
      Link(&g, prev, a);
      if (k % 5 == 0) Chain(&g, 2, k % 10 == 0 ? 17 : 6, a);
      if (k % 37 == 0) Link(&g, a, Ring(&g, 6, 6, true));
      prev = a;
    }
    out.push_back({std::to_string(g.el.size()) + " atoms", g});
  }
  return out;
}

TEST_F(AssignEquiv, OverlappingOccurrencesOnChainsAndRings) {
  if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
  // The hand-made entries as a library of their own, on the hand-made
  // molecules and on the training molecules.
  std::vector<std::pair<std::string, Graph>> entries = Entries();
  SubRecPtr library(InitSubRec(static_cast<int16_t>(entries.size())));
  ASSERT_TRUE(library);
  std::vector<std::string> names;
  for (size_t k = 0; k < entries.size(); k++) {
    MolRecPtr mol = ToMol(entries[k].second);
    SubRec *rec = &library.get()[k];
    ASSERT_TRUE(TransferSDFInfo(static_cast<int16_t>(k), library.get(), mol.get())) << entries[k].first;
    ASSERT_TRUE(FillUpBindingIndices(rec)) << entries[k].first;
    ClassifyTheAtoms(rec);
    ASSERT_TRUE(FindAllRings(rec)) << entries[k].first;
    names.push_back(entries[k].first);
  }
  long occurrences = 0;
  for (const auto &m : Molecules()) {
    MolRecPtr mol = ToMol(m.second);
    SubRecPtr q = Prepared(mol.get());
    ASSERT_TRUE(q) << m.first;
    CompareLibrary(m.first, q.get(), library.get(), names, &occurrences);
    ExpectSameMatches(m.first, mol.get(), q.get(), library.get(), nullptr);
  }
  for (const Named &m : ReadRecords(kTrain.c_str(), 120, true)) {
    SubRecPtr q = Prepared(m.mol.get());
    if (!q) continue;
    CompareLibrary(m.name, q.get(), library.get(), names, &occurrences);
    ExpectSameMatches(m.name, m.mol.get(), q.get(), library.get(), nullptr);
  }
  EXPECT_GT(occurrences, 2000);
}

// Bond types that the two atoms of a bond list differently, in molecules,
// and in entries also against their bond table (the counting search checks
// the type an atom lists towards the one placed before it, and the bond
// table's type as its first atom lists it): the test of whether an entry
// occurs must read each type where the search reads it.
TEST_F(AssignEquiv, BondTypesListedDifferentlyAtTheTwoEnds) {
  const std::vector<std::pair<std::string, Graph>> entries = Entries();
  // The entries as they are, then copies of those with bonds of types 1,
  // 2 and 4: with the bond table's first type changed, with a type outside
  // the usual ones there, and with the type changed in the list of the
  // bond's first atom only.
  std::vector<std::string> names;
  std::vector<std::pair<size_t, int>> made;  // entry, change (0: none)
  for (size_t k = 0; k < entries.size(); k++) {
    made.push_back({k, 0});
    names.push_back(entries[k].first);
  }
  for (const char *name : {"C-C", "C=C", "C:C", "C-O-C", "aromatic ring", "ring of 6 with an arm"})
    for (int change : {1, 2, 3})
      for (size_t k = 0; k < entries.size(); k++)
        if (entries[k].first == name) {
          made.push_back({k, change});
          names.push_back(std::string(name) + (change == 1 ? ", table type changed" : change == 2 ? ", table type 6" : ", one list's type changed"));
        }
  SubRecPtr library(InitSubRec(static_cast<int16_t>(made.size())));
  ASSERT_TRUE(library);
  for (size_t k = 0; k < made.size(); k++) {
    MolRecPtr mol = ToMol(entries[made[k].first].second);
    SubRec *rec = &library.get()[k];
    ASSERT_TRUE(TransferSDFInfo(static_cast<int16_t>(k), library.get(), mol.get())) << names[k];
    ASSERT_TRUE(FillUpBindingIndices(rec)) << names[k];
    ClassifyTheAtoms(rec);
    ASSERT_TRUE(FindAllRings(rec)) << names[k];
    if (made[k].second == 0) continue;
    ASSERT_GE(rec->nBonds, 1) << names[k];
    SubBond &bond = rec->bonds[1];
    const int16_t other = bond.type == 2 ? 1 : 2;
    if (made[k].second == 1) bond.type = other;
    if (made[k].second == 2) bond.type = 6;
    if (made[k].second == 3) {
      SubAtom &a = rec->atoms[bond.atom1];
      for (int16_t s = 1; s <= a.degree; s++)
        if (a.neighbours[s] == bond.atom2) a.bondTypes[s] = other;
    }
  }
  // Each molecule as it is, and once per bond with the type changed at
  // one end, now the first atom's, now the second's.
  long occurrences = 0, variants = 0;
  for (const auto &m : Molecules()) {
    MolRecPtr mol = ToMol(m.second);
    if (mol->nAtoms > 40) continue;
    for (int16_t b = 0; b <= mol->nBonds; b++)
      for (int end = 0; end < (b == 0 ? 1 : 2); end++) {
        SubRecPtr q = Prepared(mol.get());
        ASSERT_TRUE(q) << m.first;
        std::string what = m.first;
        if (b > 0) {
          const SubBond &bond = q->bonds[b];
          SubAtom &a = q->atoms[end ? bond.atom2 : bond.atom1];
          const int16_t to = end ? bond.atom1 : bond.atom2;
          for (int16_t s = 1; s <= a.degree; s++)
            if (a.neighbours[s] == to) a.bondTypes[s] = a.bondTypes[s] == 2 ? 1 : 2;
          what += ", bond " + std::to_string(b) + " changed at atom " + std::to_string(end ? bond.atom2 : bond.atom1);
        }
        CompareLibrary(what, q.get(), library.get(), names, &occurrences);
        variants++;
      }
  }
  EXPECT_GT(variants, 300);
  EXPECT_GT(occurrences, 5000);
}

}  // namespace
