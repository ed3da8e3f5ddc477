// The explanation of an estimate: intercept and one share per descriptor
// column add up to the global and the local values of every molecule of
// the validation file, the terms come largest first, each has a label, the
// largest share of an aliphatic acid is what a chemist expects of it, and a
// group's term names the atoms it matched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/Model.h"
#include "molecule/ReadSDF.h"
#include "runs/RunFixture.h"

namespace {

class Explain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
    dir_.Enter("/tmp/orvane-explain-XXXXXX");
    WriteText("train.sdf", Join(Train(), 0, 600));
    ASSERT_EQ(RunNewModel("Expl", "train.sdf", "", "", ""), kOk) << gJNIRes;
    char modelDir[kFileNameLen];
    ASSERT_EQ(GetModelPath(modelDir, "Expl"), kOk);
    const Model *m = nullptr;
    ASSERT_EQ(OpenModel(modelDir, gPrefs.globalDir, ModelOptions(), &m), kOk);
    model_.reset(m);
  }
  void TearDown() override {
    model_.reset();
    if (HaveSharedData()) dir_.Leave();
  }

  // Every record of an SD file as the use run reads it.
  void ReadAll(const std::string &path, std::vector<MolRecPtr> *mols, std::vector<MoleculeIn> *in) {
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr) << path;
    for (;;) {
      MolRecPtr mol(InitMolRec());
      mol->nRecords = 1;
      uint8_t isotopes = 0;
      ErrCode rc = ReadSDF(f, mol.get(), &isotopes, true, true, true, true, true, true);
      if (rc == kErrEofEndOfMolecule || rc == kErrEofBeginOfMolecule) break;
      MoleculeIn one;
      one.mol = mol.get();
      one.status = rc;
      one.isotopes = isotopes;
      in->push_back(one);
      mols->push_back(std::move(mol));
    }
    fclose(f);
  }

  WorkDir dir_;
  ModelPtr model_;
};

TEST_F(Explain, TermsAddUpToEveryValueOfTheValidationFile) {
  std::vector<MolRecPtr> mols;
  std::vector<MoleculeIn> in;
  ReadAll(kShared + "logkow-valid.sdf", &mols, &in);
  ASSERT_GT(in.size(), 2000u);
  std::vector<Estimate> est(in.size());
  ASSERT_EQ(EstimateMolecules(model_.get(), in.data(), static_cast<uint32_t>(in.size()), est.data(), 0, nullptr),
            kOk);
  size_t explained = 0, local = 0;
  double worst = 0;
  for (size_t i = 0; i < est.size(); i++) {
    const Estimate &e = est[i];
    if (e.status != kOk) continue;
    Explanation x;
    ASSERT_EQ(ExplainEstimate(model_.get(), in[i].mol, e, &x), kOk) << "entry " << i + 1;
    double g = x.globalIntercept, l = x.localIntercept;
    for (size_t k = 0; k < x.terms.size(); k++) {
      g += x.terms[k].global;
      l += x.terms[k].local;
      if (k > 0) {
        const ExplainedTerm &a = x.terms[k - 1], &b = x.terms[k];
        EXPECT_GE(std::fabs(e.localModel ? a.local : a.global), std::fabs(e.localModel ? b.local : b.global));
      }
    }
    EXPECT_NEAR(g, e.global, 0.01) << "entry " << i + 1;
    if (std::fabs(g - e.global) > worst) worst = std::fabs(g - e.global);
    EXPECT_EQ(x.localModel, e.localModel) << "entry " << i + 1;
    if (e.localModel) {
      EXPECT_NEAR(l, e.local, 0.01) << "entry " << i + 1;
      local++;
    }
    explained++;
  }
  EXPECT_GT(explained, 2000u);
  EXPECT_GT(local, 100u);
  EXPECT_LT(worst, 1e-3);
}

// Octanoic acid, by the global model: its chain of six methylenes is what
// makes it lipophilic, the largest share of all, and the acid group's
// entries (the carbonyl, the acid, the carbon next to it) pull it down.
TEST_F(Explain, AnAliphaticAcidIsItsChainAgainstItsAcidGroup) {
  std::string atoms;
  for (const char *el : {"C", "C", "C", "C", "C", "C", "C", "C", "O", "O"}) {
    char line[96];
    snprintf(line, sizeof line, "    0.0000    0.0000    0.0000 %-3s 0  0  0  0  0  0  0  0  0  0  0  0\n", el);
    atoms += line;
  }
  WriteText("acid.sdf", "octanoic acid\n  hand-made\n\n 10  9  0  0  0  0  0  0  0  0999 V2000\n" + atoms +
                            "  1  2  1  0\n  2  3  1  0\n  3  4  1  0\n  4  5  1  0\n  5  6  1  0\n  6  7  1  0\n"
                            "  7  8  1  0\n  8  9  2  0\n  8 10  1  0\nM  END\n$$$$\n");
  std::vector<MolRecPtr> mols;
  std::vector<MoleculeIn> in;
  ReadAll("acid.sdf", &mols, &in);
  ASSERT_EQ(in.size(), 1u);
  Estimate e;
  ASSERT_EQ(EstimateMolecules(model_.get(), in.data(), 1, &e, 1, nullptr), kOk);
  ASSERT_EQ(e.status, kOk);
  Explanation x;
  ASSERT_EQ(ExplainEstimate(model_.get(), in[0].mol, e, &x), kOk);
  ASSERT_FALSE(x.terms.empty());
  std::vector<ExplainedTerm> terms = x.terms;
  std::stable_sort(terms.begin(), terms.end(), [](const ExplainedTerm &a, const ExplainedTerm &b) {
    return std::fabs(a.global) > std::fabs(b.global);
  });
  char label[128];
  ASSERT_TRUE(ColumnLabel(model_.get(), terms[0].column, label, sizeof label));
  EXPECT_STREQ(label, "methylene between two non-aromatic carbons");
  EXPECT_EQ(terms[0].count, 6);
  EXPECT_GT(terms[0].global, 1.0);
  double acid = 0;
  int found = 0;
  for (const ExplainedTerm &t : terms) {
    ASSERT_TRUE(ColumnLabel(model_.get(), t.column, label, sizeof label));
    const std::string name = label;
    if (name == "carboxylic acid" || name == "carbonyl oxygen" || name == "methylene next to carbonyl") {
      acid += t.global;
      found++;
    }
  }
  EXPECT_EQ(found, 3);
  EXPECT_LT(acid, -0.5);
}

// A V2000 record of the atoms (symbols) and bonds (1-based atom pairs and
// types) given, with no coordinates.
std::string Record(const char *name, const std::vector<const char *> &atoms, const std::vector<std::vector<int>> &bonds) {
  char line[96];
  snprintf(line, sizeof line, "%3zu%3zu  0  0  0  0  0  0  0  0999 V2000\n", atoms.size(), bonds.size());
  std::string text = std::string(name) + "\n  hand-made\n\n" + line;
  for (const char *el : atoms) {
    snprintf(line, sizeof line, "    0.0000    0.0000    0.0000 %-3s 0  0  0  0  0  0  0  0  0  0  0  0\n", el);
    text += line;
  }
  for (const std::vector<int> &b : bonds) {
    snprintf(line, sizeof line, "%3d%3d%3d  0\n", b[0], b[1], b[2]);
    text += line;
  }
  return text + "M  END\n$$$$\n";
}

// The atoms of a group's term, numbered as the input draws them: hydrogens
// drawn first (and between) are counted there though the reader removes
// them, so the record's atoms are mapped back through the input numbering.
TEST_F(Explain, AGroupsTermCarriesTheAtomsItMatched) {
  struct Case {
    const char *name, *entry;
    std::vector<const char *> atoms;
    std::vector<std::vector<int>> bonds;
    std::vector<uint16_t> matched;  // 0-based, in the input's numbering
  };
  const std::vector<Case> cases = {
      // H0-H5, then CH3 (6), CH2 (7), C (8), =O (9), OH (10).
      {"propanoic acid", "carboxylic acid", {"H", "H", "H", "H", "H", "H", "C", "C", "C", "O", "O"},
       {{7, 1, 1}, {7, 2, 1}, {7, 3, 1}, {8, 4, 1}, {8, 5, 1}, {11, 6, 1}, {7, 8, 1}, {8, 9, 1}, {9, 10, 2}, {9, 11, 1}},
       {8, 9, 10}},
      // H0-H4, the ring C5-C10, then N (11) and its oxygens (12, 13); a
      // hydrogen drawn among the ring atoms shifts nothing either.
      {"nitrobenzene", "aromatic nitro",
       {"H", "H", "H", "H", "C", "C", "C", "H", "C", "C", "C", "N", "O", "O"},
       {{5, 6, 2}, {6, 7, 1}, {7, 9, 2}, {9, 10, 1}, {10, 11, 2}, {11, 5, 1}, {5, 12, 1}, {12, 13, 2}, {12, 14, 2},
        {6, 1, 1}, {7, 2, 1}, {9, 8, 1}, {10, 3, 1}, {11, 4, 1}},
       {11, 12, 13}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Record(c.name, c.atoms, c.bonds);
    WriteText("group.sdf", text);
    std::vector<MolRecPtr> mols;
    std::vector<MoleculeIn> in;
    ReadAll("group.sdf", &mols, &in);
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(in[0].status, kOk);
    Estimate e;
    ASSERT_EQ(EstimateMolecules(model_.get(), in.data(), 1, &e, 1, nullptr), kOk);
    ASSERT_EQ(e.status, kOk);
    Explanation x;
    ASSERT_EQ(ExplainEstimate(model_.get(), in[0].mol, e, &x), kOk);
    // The input numbering of the record's atoms: its non-hydrogens in order.
    std::vector<uint16_t> numbers;
    for (size_t k = 0; k < c.atoms.size(); k++)
      if (std::string(c.atoms[k]) != "H") numbers.push_back(static_cast<uint16_t>(k));
    ASSERT_EQ(numbers.size(), static_cast<size_t>(in[0].mol->nAtoms));
    ASSERT_EQ(MatchTermAtoms(model_.get(), in[0].mol, numbers.data(), numbers.size(), &x), kOk);
    char label[128];
    bool found = false;
    for (const ExplainedTerm &t : x.terms) {
      ASSERT_TRUE(ColumnLabel(model_.get(), t.column, label, sizeof label));
      const bool paths = strncmp(label, "atoms ", 6) == 0 || strncmp(label, "paths ", 6) == 0;
      if (paths) EXPECT_TRUE(t.atoms.empty()) << label;
      else EXPECT_FALSE(t.atoms.empty()) << label;
      for (uint16_t a : t.atoms) {
        EXPECT_LT(a, c.atoms.size()) << label;
        if (a < c.atoms.size()) {
          EXPECT_STRNE(c.atoms[a], "H") << label;
        }
      }
      if (std::string(label) != c.entry) continue;
      found = true;
      EXPECT_EQ(t.atoms, c.matched);
    }
    EXPECT_TRUE(found) << c.entry;
    // A numbering that does not fit the record gives no atoms, not wrong ones.
    numbers.pop_back();
    ASSERT_EQ(MatchTermAtoms(model_.get(), in[0].mol, numbers.data(), numbers.size(), &x), kOk);
    for (const ExplainedTerm &t : x.terms) EXPECT_TRUE(t.atoms.empty());
  }
}

TEST_F(Explain, EveryColumnHasALabel) {
  char label[128];
  Description d;
  std::vector<MolRecPtr> mols;
  std::vector<MoleculeIn> in;
  WriteText("one.sdf", Join(Valid(), 0, 1));
  ReadAll("one.sdf", &mols, &in);
  ASSERT_EQ(DescribeForModel(model_.get(), in[0].mol, &d), kOk);
  const uint32_t cols = d.stru->cols + d.sub->cols;
  for (uint32_t c = 0; c < cols; c++) {
    EXPECT_TRUE(ColumnLabel(model_.get(), c, label, sizeof label)) << c;
    EXPECT_NE(label[0], '\0') << c;
  }
  EXPECT_FALSE(ColumnLabel(model_.get(), cols, label, sizeof label));
  ASSERT_TRUE(ColumnLabel(model_.get(), 0, label, sizeof label));
  EXPECT_STREQ(label, "atoms any");
  ASSERT_TRUE(ColumnLabel(model_.get(), 2, label, sizeof label));
  EXPECT_STREQ(label, "paths any-any, 2 bonds");
}

}  // namespace
