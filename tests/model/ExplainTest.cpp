// The explanation of an estimate: intercept and one share per descriptor
// column add up to the global and the local values of every molecule of
// the validation file, the terms come largest first, each has a label, and
// the largest share of an aliphatic acid is what a chemist expects of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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
