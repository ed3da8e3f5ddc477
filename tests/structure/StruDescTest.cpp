// The topological structure descriptor: the worked path counts, the pair
// layout and halving, the walk molecule and its refusals, the distance-
// weighted counts of dimension '3', and the restoration of atom types from a
// model's zero-values file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "control/Globals.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "molecule/ReadSDF.h"
#include "store/Files.h"
#include "structure/MolStruDesc.h"
#include "support/MolBuild.h"
#include "support/SharedData.h"

namespace {

// Expected values of the pairs that are not all zero: pair -> lengths 0..5.
typedef std::map<int, std::vector<double>> PairValues;

class StruDesc : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobals(kModeConsole, "", "LOGKOW", '2', 'l');
    free(gStruElem);
    gStruElem = SetStaticAtomTypes();
    ASSERT_NE(gStruElem, nullptr);
  }
  void TearDown() override {
    free(gStruElem);
    gStruElem = nullptr;
  }
  MatrixPtr Describe(const MolRec *mol) {
    MolTPtr walk(StruDescOutput(mol, nullptr));
    EXPECT_NE(walk, nullptr);
    if (!walk) return nullptr;
    return MatrixPtr(CreateStruDesc(walk.get(), false));
  }
};

}  // namespace

TEST_F(StruDesc, StaticTypes) {
  EXPECT_EQ(gAtomtypes, 8);
  EXPECT_EQ(gVeclen, 5);
  EXPECT_EQ(gVecnum, 36);
  const int8_t expected[] = {95, 122, 123, 7, 8, 96, 15, 16};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(gStruElem[i], expected[i]) << "type " << i;
}

TEST_F(StruDesc, WorkedPathCounts) {
  struct Case {
    const char *what;
    MolRecPtr mol;
    PairValues pairs;
  };
  Case cases[] = {
      {"ethanol", MakeMol({6, 6, 8}, {{1, 2, 1}, {2, 3, 1}}),
       {{0, {3, 2, 1, 0, 0, 0}}, {10, {1, 1, 1, 0, 0, 0}}, {14, {1, 0, 0, 0, 0, 0}}}},
      {"acetonitrile", MakeMol({6, 6, 7}, {{1, 2, 1}, {2, 3, 3}}),
       {{0, {3, 2, 1, 0, 0, 0}},
        {3, {2, 3, 1, 0, 0, 0}},
        {5, {2, 1, 0, 0, 0, 0}},
        {6, {1, 1, 1, 0, 0, 0}},
        {8, {1, 1, 0, 0, 0, 0}},
        {9, {1, 0, 0, 0, 0, 0}}}},
      {"benzene, aromatic bonds",
       MakeMol({6, 6, 6, 6, 6, 6}, {{1, 2, 4}, {2, 3, 4}, {3, 4, 4}, {4, 5, 4}, {5, 6, 4}, {6, 1, 4}}),
       {{0, {6, 6, 6, 6, 6, 6}}, {1, {6, 12, 12, 12, 12, 12}}, {2, {6, 6, 6, 6, 6, 6}}}},
      {"cyclopropane", MakeMol({6, 6, 6}, {{1, 2, 1}, {2, 3, 1}, {3, 1, 1}}), {{0, {3, 3, 3, 0, 0, 0}}}},
      {"one atom", MakeMol({6}, {}), {{0, {1, 0, 0, 0, 0, 0}}}},
      // Cl-C-S-P: pairs of two types are counted from the end of higher type.
      {"Cl-C-S-P", MakeMol({17, 6, 16, 15}, {{1, 2, 1}, {2, 3, 1}, {3, 4, 1}}),
       {{0, {4, 3, 2, 1, 0, 0}},
        {15, {1, 1, 1, 1, 0, 0}},   // (halogen, any)
        {20, {1, 0, 0, 0, 0, 0}},   // (halogen, halogen)
        {21, {1, 1, 1, 1, 0, 0}},   // (P, any)
        {26, {0, 0, 0, 1, 0, 0}},   // (P, halogen)
        {27, {1, 0, 0, 0, 0, 0}},   // (P, P)
        {28, {1, 2, 1, 0, 0, 0}},   // (S, any)
        {33, {0, 0, 1, 0, 0, 0}},   // (S, halogen)
        {34, {0, 1, 0, 0, 0, 0}},   // (S, P)
        {35, {1, 0, 0, 0, 0, 0}}}},  // (S, S)
      // Paths longer than 5 bonds are not counted: heptane.
      {"heptane", MakeMol({6, 6, 6, 6, 6, 6, 6}, {{1, 2, 1}, {2, 3, 1}, {3, 4, 1}, {4, 5, 1}, {5, 6, 1}, {6, 7, 1}}),
       {{0, {7, 6, 5, 4, 3, 2}}}},
  };
  for (const Case &c : cases) {
    MatrixPtr row = Describe(c.mol.get());
    ASSERT_NE(row, nullptr) << c.what;
    EXPECT_STREQ(row->name, "struVector");
    ASSERT_EQ(row->rows, 1u);
    ASSERT_EQ(row->cols, 216u);
    for (int p = 0; p < 36; ++p) {
      auto it = c.pairs.find(p);
      for (int d = 0; d <= 5; ++d) {
        double want = it == c.pairs.end() ? 0.0 : it->second[d];
        EXPECT_DOUBLE_EQ(row->data[p * 6 + d], want) << c.what << ", pair " << p << ", length " << d;
      }
    }
  }
}

TEST_F(StruDesc, WalkMoleculeFromRecord) {
  MolRecPtr mol = MakeMol({6, 6, 8, 6, 7}, {{1, 2, 5}, {2, 3, 4}, {2, 4, 6}, {4, 5, 3}});
  snprintf(mol->name, sizeof mol->name, "%s", "probe");
  mol->atoms[4].x3 = 1.5f;
  MolTPtr walk(StruDescOutput(mol.get(), nullptr));
  ASSERT_NE(walk, nullptr);
  EXPECT_STREQ(walk->name, "probe");
  ASSERT_EQ(walk->nAtoms, 5);
  const MolTAtom &a2 = walk->atoms[1];
  EXPECT_EQ(a2.number, 2);
  EXPECT_EQ(a2.element, 6);
  // Neighbours of atom 2 in bond order: wedge -> 1, aromatic -> 2, hash -> 1.
  const int16_t nb[][2] = {{1, 1}, {3, 2}, {4, 1}, {0, 0}};
  for (int e = 0; e < 4; ++e) {
    EXPECT_EQ(a2.nb[e].atom, nb[e][0]) << "entry " << e;
    EXPECT_EQ(a2.nb[e].type, nb[e][1]) << "entry " << e;
  }
  EXPECT_EQ(walk->atoms[4].nb[0].atom, 4);
  EXPECT_EQ(walk->atoms[4].nb[0].type, 3);
  EXPECT_FLOAT_EQ(walk->atoms[4].x3, 1.5f);
  EXPECT_EQ(walk->atoms[0].onPath, 0);
}

TEST_F(StruDesc, WalkMoleculeRefusals) {
  auto star = [](int n, bool centreSecond) {
    std::vector<Bond> bonds;
    for (int16_t k = 2; k <= n + 1; ++k)
      bonds.push_back(centreSecond ? Bond{k, 1, 1} : Bond{1, k, 1});
    return MakeMol(std::vector<int16_t>(n + 1, 6), bonds);
  };
  struct Case {
    const char *what;
    MolRecPtr mol;
    bool built;
  } cases[] = {
      {"seven neighbours", star(7, false), true},
      {"eight neighbours, first atom of the bonds", star(8, false), false},
      {"eight neighbours, second atom of the bonds", star(8, true), false},
      {"query bond type 7", MakeMol({6, 6}, {{1, 2, 7}}), false},
      {"query bond type 8", MakeMol({6, 6}, {{1, 2, 8}}), false},
      {"bond past the last atom", MakeMol({6, 6}, {{1, 3, 1}}), false},
      {"bond to atom 0", MakeMol({6, 6}, {{0, 1, 1}}), false},
  };
  for (const Case &c : cases) {
    MolTPtr walk(StruDescOutput(c.mol.get(), nullptr));
    EXPECT_EQ(walk != nullptr, c.built) << c.what;
  }

  // With dialogs the reason goes to the console.
  FILE *out = tmpfile();
  ASSERT_NE(out, nullptr);
  SetConsoleStreams(nullptr, out);
  EXPECT_EQ(StruDescOutput(MakeMol({6, 6}, {{1, 2, 7}}).get(), ShowDialog), nullptr);
  EXPECT_EQ(StruDescOutput(star(8, true).get(), ShowDialog), nullptr);
  SetConsoleStreams(nullptr, nullptr);
  char text[256] = {};
  rewind(out);
  size_t n = fread(text, 1, sizeof text - 1, out);
  fclose(out);
  text[n] = '\0';
  EXPECT_NE(strstr(text, "Found unknown bondtype! "), nullptr) << text;
  EXPECT_NE(strstr(text, "2. Too many bonds at atom!"), nullptr) << text;
}

TEST_F(StruDesc, DistanceWeightedCounts) {
  // Bent C-C-C with bonds of 1.54: the ends are 1.54 * sqrt(2) apart.
  MolRecPtr mol = MakeMol({6, 6, 6}, {{1, 2, 1}, {2, 3, 1}});
  const float xyz[3][3] = {{0, 0, 0}, {1.54f, 0, 0}, {1.54f, 1.54f, 0}};
  for (int k = 0; k < 3; ++k) {
    mol->atoms[k].x3 = xyz[k][0];
    mol->atoms[k].y3 = xyz[k][1];
    mol->atoms[k].z3 = xyz[k][2];
  }
  gPrefs.dimension = '3';
  MatrixPtr row = Describe(mol.get());
  ASSERT_NE(row, nullptr);
  EXPECT_DOUBLE_EQ(row->data[0], 3.0);  // length 0 counts 1 per atom
  EXPECT_NEAR(row->data[1], 2.0, 1e-6);
  EXPECT_NEAR(row->data[2], std::sqrt(2.0) / 2, 1e-6);
  EXPECT_EQ(row->data[3], 0.0);
  // Each contribution is rounded to single precision before it is added.
  float bond = static_cast<float>(static_cast<double>(1.54f) * 0.6493506493506493);
  EXPECT_DOUBLE_EQ(row->data[1], 2.0 * bond);

  // Without 3D coordinates there is no '3' descriptor ...
  MolRecPtr flat = MakeMol({6, 6, 6}, {{1, 2, 1}, {2, 3, 1}});
  MolTPtr walk(StruDescOutput(flat.get(), nullptr));
  ASSERT_NE(walk, nullptr);
  EXPECT_EQ(CreateStruDesc(walk.get(), false), nullptr);
  // ... while any other letter counts paths.
  gPrefs.dimension = '2';
  MatrixPtr counted(CreateStruDesc(walk.get(), false));
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(counted->data[2], 1.0);
}

TEST_F(StruDesc, NeedsSettings) {
  MolRecPtr mol = MakeMol({6}, {});
  MolTPtr walk(StruDescOutput(mol.get(), nullptr));
  ASSERT_NE(walk, nullptr);
  free(gStruElem);
  gStruElem = nullptr;
  EXPECT_EQ(CreateStruDesc(walk.get(), false), nullptr);
}

namespace {

// Writes a zero-values record of kind 'd' with the given flag positions.
void WriteModel(const std::string &dir, const std::vector<int> &positions, int16_t atomTypes,
                int16_t vecLen) {
  InfoHeadPtr head(InitInfoHead('d'));
  ASSERT_NE(head, nullptr);
  for (int p : positions) head->elemFlags[p - 1] = '1';
  head->atomTypes = atomTypes;
  head->vecLen = vecLen;
  std::string path = dir + gPrefs.zeroPrefix + gPrefs.methodPrefix + gPrefs.strucTag;
  ASSERT_TRUE(WriteZeroValues(head.get(), path.c_str()));
}

}  // namespace

TEST_F(StruDesc, RestoresAtomTypesFromModel) {
  std::string dir = std::string(ORVANE_BINARY_DIR) + "/desc_model";
  mkdir(dir.c_str(), 0755);
  dir += "\\";
  struct Case {
    const char *what;
    std::vector<int> positions;
    int16_t atomTypes, vecLen;
    ErrCode err;
    std::vector<int8_t> codes;  // in list order
  } cases[] = {
      {"the static types", {1, 4, 5, 2, 3, 15, 7, 8}, 8, 5, kOk, {95, 122, 123, 7, 8, 96, 15, 16}},
      {"list order, not position order", {16, 14, 12, 11, 6, 1}, 6, 3, kOk, {95, 125, 9, 17, 53, 14}},
      {"a never-used position is ignored", {1, 9}, 1, 0, kOk, {95}},
      {"fewer flags than types", {1, 2, 3}, 4, 5, kErrAtomTypes, {}},
      {"more flags than types", {1, 2, 3}, 2, 5, kErrAtomTypes, {}},
      {"no types", {}, 0, 5, kErrAtomTypes, {}},
      {"path length too long", {1}, 1, kMaxVecLen + 1, kErrAtomTypes, {}},
  };
  for (const Case &c : cases) {
    WriteModel(dir, c.positions, c.atomTypes, c.vecLen);
    gAtomtypes = gVeclen = gVecnum = -7;
    ErrCode err = ToErrCode(99);
    int8_t *codes = SetAtomTypes(&err, dir.c_str());
    EXPECT_EQ(err, c.err) << c.what;
    if (c.err != kOk) {
      EXPECT_EQ(codes, nullptr) << c.what;
      EXPECT_EQ(gAtomtypes, -7) << c.what;
      continue;
    }
    ASSERT_NE(codes, nullptr) << c.what;
    EXPECT_EQ(gAtomtypes, c.atomTypes) << c.what;
    EXPECT_EQ(gVeclen, c.vecLen) << c.what;
    EXPECT_EQ(gVecnum, c.atomTypes * (c.atomTypes + 1) / 2) << c.what;
    for (size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(codes[i], c.codes[i]) << c.what << ", " << i;
    free(codes);
  }

  ErrCode err = kOk;
  std::string missing = std::string(ORVANE_BINARY_DIR) + "/desc_no_model\\";
  EXPECT_EQ(SetAtomTypes(&err, missing.c_str()), nullptr);
  EXPECT_EQ(err, kErrAtomTypes);

  // A cut file: the reader's code is passed on.
  std::string path = dir + gPrefs.zeroPrefix + gPrefs.methodPrefix + gPrefs.strucTag;
  FILE *f = OpenFile(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("d0101", f);
  fclose(f);
  EXPECT_EQ(SetAtomTypes(&err, dir.c_str()), nullptr);
  EXPECT_EQ(err, kErrReadData);
}

TEST_F(StruDesc, RestoredTypesDescribe) {
  // Types 95, 9 (F) and 17 (Cl) with paths of up to 2 bonds: F-C-Cl.
  std::string dir = std::string(ORVANE_BINARY_DIR) + "/desc_model";
  mkdir(dir.c_str(), 0755);
  dir += "\\";
  WriteModel(dir, {1, 11, 12}, 3, 2);
  ErrCode err = kOk;
  free(gStruElem);
  gStruElem = SetAtomTypes(&err, dir.c_str());
  ASSERT_NE(gStruElem, nullptr);
  MatrixPtr row = Describe(MakeMol({9, 6, 17}, {{1, 2, 1}, {2, 3, 1}}).get());
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->cols, 18u);  // 6 pairs, lengths 0..2
  const double want[18] = {3, 2, 1,  1, 1, 1,  1, 0, 0,   // (any,any) (F,any) (F,F)
                           1, 1, 1,  0, 0, 1,  1, 0, 0};  // (Cl,any) (Cl,F) (Cl,Cl)
  for (int e = 0; e < 18; ++e) EXPECT_DOUBLE_EQ(row->data[e], want[e]) << "element " << e;
}

TEST_F(StruDesc, DistancesFromThe3DRecordOfAnSDFile) {
  FILE *f = fopen(ORVANE_SOURCE_DIR "/tests/data/structure/desc_propane.sdf", "rb");
  ASSERT_NE(f, nullptr);
  gPrefs.dimension = '3';
  MolRecPtr mol(InitMolRec());
  uint8_t isotopes = 0;
  // The 3D record: bent C-C-C with bonds of 1.54.
  ASSERT_EQ(ReadSDF(f, mol.get(), &isotopes, true, true, true, true, true, true), kOk);
  MatrixPtr row = Describe(mol.get());
  ASSERT_NE(row, nullptr);
  EXPECT_NEAR(row->data[1], 2.0, 1e-6);
  EXPECT_NEAR(row->data[2], std::sqrt(2.0) / 2, 1e-6);
  // The same molecule drawn in 2D has no distances.
  ASSERT_EQ(ReadSDF(f, mol.get(), &isotopes, true, true, true, true, true, true), kOk);
  MolTPtr walk(StruDescOutput(mol.get(), nullptr));
  ASSERT_NE(walk, nullptr);
  EXPECT_EQ(CreateStruDesc(walk.get(), false), nullptr);
  fclose(f);
}

namespace {

// The 2D counts by the per-path walk (Walk and Count, one start at a time),
// same-type pairs halved: what Mol2Vec must give however it counts.
std::vector<double> PerPathCounts(MolT *mol, const DescriptorLayout &l) {
  const size_t len = static_cast<size_t>(l.vecNum) * (l.vecLen + 1);
  std::vector<double> sum(len, 0.0), work(len);
  for (int16_t s = 0; s < mol->nAtoms; ++s) {
    std::fill(work.begin(), work.end(), 0.0);
    Walk(mol, s, s, 0, work.data(), l.atomTypes, l.vecLen, l.codes, '2', nullptr);
    for (size_t e = 0; e < len; ++e) sum[e] += work[e];
  }
  for (int i = 0; i < l.atomTypes; ++i)
    for (int d = 1; d <= l.vecLen; ++d) sum[(i * (i + 1) / 2 + i) * (l.vecLen + 1) + d] /= 2.0;
  return sum;
}

// Every atom type there is, in the order of a model's zero-values record.
DescriptorLayout AllTypes(int16_t L) {
  const int8_t codes[] = {95, 122, 123, 125, 7, 8, 9, 17, 35, 53, 96, 14, 15, 16};
  DescriptorLayout l;
  l.atomTypes = 14;
  l.vecLen = L;
  l.vecNum = 14 * 15 / 2;
  memcpy(l.codes, codes, sizeof codes);
  return l;
}

// Mol2Vec against the per-path walk for one molecule; the number of distinct
// type masks it found.
int ExpectCountsOfThePerPathWalk(MolT *mol, const DescriptorLayout &l, const char *what) {
  const size_t len = static_cast<size_t>(l.vecNum) * (l.vecLen + 1);
  std::vector<double> work(len), result(len, -1.0);
  Mol2Vec(mol, l.codes, work.data(), result.data(), l.atomTypes, l.vecLen, l.vecNum, '2', nullptr);
  const std::vector<double> want = PerPathCounts(mol, l);
  for (size_t e = 0; e < len; ++e)
    if (result[e] != want[e]) {
      ADD_FAILURE() << what << ": entry " << e << " is " << result[e] << ", the per-path walk gives " << want[e];
      break;
    }
  std::vector<uint16_t> masks;
  for (int16_t k = 0; k < mol->nAtoms; ++k)
    if (std::find(masks.begin(), masks.end(), mol->atoms[k].typeMask) == masks.end())
      masks.push_back(mol->atoms[k].typeMask);
  return static_cast<int>(masks.size());
}

}  // namespace

// The path counts equal those of the walk that counts each path as it ends,
// for the new-model layout and for every atom type with other path lengths:
// on chains with rings of so many type masks, or atoms, that no grouping
// serves, and on every molecule of the validation file.
TEST_F(StruDesc, PathCountsEqualThePerPathWalk) {
  DescriptorLayout layouts[5];
  StaticLayout('2', &layouts[0]);
  layouts[1] = AllTypes(5);
  layouts[2] = AllTypes(0);
  layouts[3] = AllTypes(1);
  layouts[4] = AllTypes(8);

  // Chains of mixed elements and bond orders with rings: one of 48 atoms,
  // and one of 300, more atoms than any grouping takes.
  const int8_t elements[] = {6, 7, 8, 9, 17, 35, 53, 14, 15, 16, 6, 6};
  for (int16_t atoms : {48, 300}) {
    MolTPtr chain(InitMol(atoms));
    ASSERT_NE(chain, nullptr);
    auto link = [&](int a, int b, int16_t type) {
      for (MolTAtom *x : {&chain->atoms[a], &chain->atoms[b]}) {
        int k = 0;
        while (x->nb[k].atom != 0) ++k;
        x->nb[k].atom = static_cast<int16_t>((x == &chain->atoms[a] ? b : a) + 1);
        x->nb[k].type = type;
      }
    };
    for (int k = 0; k < atoms; ++k) chain->atoms[k].element = elements[k % 12];
    for (int k = 0; k + 1 < atoms; ++k) link(k, k + 1, static_cast<int16_t>(1 + (k * 7 / 3) % 3));
    for (int k = 0; k + 40 < atoms; k += 48) {
      link(k, k + 5, 1);
      link(k + 10, k + 20, 2);
      link(k + 30, k + 33, 1);
      link(k + 30, k + 40, 3);
    }
    for (const DescriptorLayout &l : layouts) ExpectCountsOfThePerPathWalk(chain.get(), l, "chain");
    EXPECT_GT(ExpectCountsOfThePerPathWalk(chain.get(), layouts[1], "chain"), 16);
  }

  FILE *raw = fopen((SharedDataDir() + "logkow-valid.sdf").c_str(), "r");
  if (!raw) GTEST_SKIP() << SharedDataMissing();
  MolRecPtr mol(InitMolRec());
  int described = 0;
  for (int records = 0; records < 3000; ++records) {
    uint8_t iso = 0;
    SdfReadOptions options;
    const ErrCode rc = ReadSDF(raw, mol.get(), &iso, true, true, true, true, true, true, options);
    if (rc == kErrEofBeginOfMolecule) break;
    if (rc != kOk) continue;
    MolTPtr walk(StruDescOutput(mol.get(), nullptr));
    if (!walk) continue;
    for (const DescriptorLayout &l : layouts) ExpectCountsOfThePerPathWalk(walk.get(), l, mol->name);
    ++described;
  }
  fclose(raw);
  EXPECT_GT(described, 1500);
}
