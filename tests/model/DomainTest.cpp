// The domain of an estimate: the leverages of a model's own database
// molecules are hat-matrix values (each in (0, 1], their mean p/n, a third
// of the model's limit), a molecule unlike any of them lies far outside,
// a molecule that fails carries no domain, the range is that of the value
// given (best, not the global value), and a model whose scores give no
// inverse says that it has no leverages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ModelConstants.h"
#include "model/Model.h"
#include "molecule/ReadSDF.h"
#include "runs/RunFixture.h"
#include "store/Files.h"
#include "store/Manifest.h"
#include "store/ModelFiles.h"

namespace {

// An SD record of the perfluoroalkane C(k)F(2k+2): the carbon chain first,
// then two fluorines on every carbon and one more on each end, no
// coordinates.
std::string Perfluoroalkane(int k) {
  std::string atoms, bonds;
  int nAtoms = 0, nBonds = 0;
  char line[96];
  auto atom = [&](const char *el) {
    snprintf(line, sizeof line, "    0.0000    0.0000    0.0000 %-3s 0  0  0  0  0  0  0  0  0  0  0  0\n", el);
    atoms += line;
    return ++nAtoms;
  };
  auto bond = [&](int a, int b) {
    snprintf(line, sizeof line, "%3d%3d  1  0  0  0  0\n", a, b);
    bonds += line;
    ++nBonds;
  };
  for (int c = 1; c <= k; c++) {
    atom("C");
    if (c > 1) bond(c - 1, c);
  }
  for (int c = 1; c <= k; c++) {
    const int extra = c == 1 || c == k ? 3 : 2;
    for (int f = 0; f < extra; f++) bond(c, atom("F"));
  }
  snprintf(line, sizeof line, "%3d%3d  0  0  0  0  0  0  0  0999 V2000\n", nAtoms, nBonds);
  return "perfluoro\n  hand-made\n\n" + std::string(line) + atoms + bonds + "M  END\n$$$$\n";
}

// The measured value of an SD record (its LOGKOW item), NaN without one.
double MeasuredOf(const std::string &record) {
  size_t at = record.find("<LOGKOW>");
  if (at == std::string::npos || (at = record.find('\n', at)) == std::string::npos) return NAN;
  return atof(record.c_str() + at + 1);
}

class Domain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
    dir_.Enter("/tmp/orvane-domain-XXXXXX");
    Build("Dom", Join(Train(), 0, 400), &model_);
  }

  // Builds the model `name` from an SD text and opens it into *out.
  void Build(const char *name, const std::string &training, ModelPtr *out) {
    WriteText("train.sdf", training);
    ASSERT_EQ(RunNewModel(name, "train.sdf", "", "", ""), kOk) << gJNIRes;
    Open(name, out);
  }
  void Open(const char *name, ModelPtr *out) {
    ASSERT_EQ(GetModelPath(modelDir_, name), kOk);
    const Model *m = nullptr;
    ASSERT_EQ(OpenModel(modelDir_, gPrefs.globalDir, ModelOptions(), &m), kOk);
    out->reset(m);
  }
  void TearDown() override {
    model_.reset();
    if (!HaveSharedData()) return;
    dir_.Leave();
  }

  // The estimates of every record of an SD text, read as the use run reads.
  std::vector<Estimate> EstimateText(const std::string &text) { return EstimateWith(model_.get(), text); }
  std::vector<Estimate> EstimateWith(const Model *model, const std::string &text) {
    WriteText("query.sdf", text);
    FILE *f = fopen("query.sdf", "r");
    EXPECT_NE(f, nullptr);
    std::vector<MolRecPtr> mols;
    std::vector<MoleculeIn> in;
    for (; f;) {
      MolRecPtr mol(InitMolRec());
      mol->nRecords = 1;
      uint8_t isotopes = 0;
      ErrCode rc = ReadSDF(f, mol.get(), &isotopes, true, true, true, true, true, true);
      if (rc == kErrEofEndOfMolecule || rc == kErrEofBeginOfMolecule) break;
      MoleculeIn one;
      one.mol = mol.get();
      one.status = rc;
      one.isotopes = isotopes;
      in.push_back(one);
      mols.push_back(std::move(mol));
    }
    if (f) fclose(f);
    std::vector<Estimate> out(in.size());
    EXPECT_EQ(EstimateMolecules(model, in.data(), static_cast<uint32_t>(in.size()), out.data(), 0, nullptr), kOk);
    return out;
  }

  WorkDir dir_;
  ModelPtr model_;
  char modelDir_[kFileNameLen] = "";  // of the model opened last
};

TEST_F(Domain, DatabaseMoleculesAreHatValues) {
  ModelInfo info;
  GetModelInfo(model_.get(), &info);
  ASSERT_GT(info.leverageLimit, 0.0f);
  const std::vector<Estimate> est = EstimateText(Join(Train(), 0, 400));
  double sum = 0;
  uint32_t n = 0;
  for (size_t i = 0; i < est.size(); i++) {
    const Estimate &e = est[i];
    if (e.status != kOk) {
      EXPECT_EQ(e.leverage, 0.0f) << "entry " << i + 1;
      EXPECT_FALSE(e.highLeverage || e.outsideRange) << "entry " << i + 1;
      continue;
    }
    EXPECT_TRUE(e.hasLeverage) << "entry " << i + 1;
    EXPECT_GT(e.leverage, 0.0f) << "entry " << i + 1;
    EXPECT_LE(e.leverage, 1.0f + 1e-5f) << "entry " << i + 1;
    EXPECT_EQ(e.highLeverage, e.leverage > info.leverageLimit) << "entry " << i + 1;
    // A database molecule's value is one of the measured values.
    if (e.found) {
      EXPECT_FALSE(e.outsideRange) << "entry " << i + 1;
    }
    sum += e.leverage;
    ++n;
  }
  // Every record read is a database molecule: the leverages are the hat
  // matrix's diagonal, whose trace is p, the terms of the regression.
  ASSERT_EQ(n, info.molecules);
  const double p = info.leverageLimit * static_cast<double>(n) / 3.0;
  EXPECT_NEAR(p, static_cast<double>(static_cast<long>(p + 0.5)), 1e-3);
  EXPECT_NEAR(sum / n, p / n, 1e-4);
}

TEST_F(Domain, FarMoleculeAndFailedOne) {
  ModelInfo info;
  GetModelInfo(model_.get(), &info);
  // A long perfluoro chain, then a record the reader refuses (an atom
  // without an element).
  const std::string broken =
      "broken\n  hand-made\n\n  1  0  0  0  0  0  0  0  0  0999 V2000\n"
      "    0.0000    0.0000    0.0000 Xx  0  0  0  0  0  0  0  0  0  0  0  0\nM  END\n$$$$\n";
  const std::vector<Estimate> est = EstimateText(Perfluoroalkane(20) + broken);
  ASSERT_EQ(est.size(), 2u);
  ASSERT_EQ(est[0].status, kOk);
  EXPECT_EQ(est[0].found, 0u);
  EXPECT_GT(est[0].leverage, info.leverageLimit);
  EXPECT_TRUE(est[0].highLeverage);
  EXPECT_EQ(est[0].outsideRange, est[0].best < info.minValue || est[0].best > info.maxValue);
  ASSERT_NE(est[1].status, kOk);
  EXPECT_EQ(est[1].leverage, 0.0f);
  EXPECT_FALSE(est[1].hasLeverage);
  EXPECT_FALSE(est[1].highLeverage);
  EXPECT_FALSE(est[1].outsideRange);
}

// The range is that of the value the estimate gives. A model of molecules
// measured between 1 and 3 only: a long perfluoro chain lies far above it,
// and among other molecules with a local model some have a local value
// (their best) outside the range and a global one inside, some the reverse,
// so that a range taken from the global value would fail here.
TEST_F(Domain, RangeOfTheBestValue) {
  const std::vector<std::string> records = ReadRecords(kShared + "logkow-train.sdf", 2000);
  std::string narrow, others;
  size_t n = 0;
  for (const std::string &r : records) {
    const double v = MeasuredOf(r);
    if (n < 300 && v >= 1.0 && v <= 3.0) {
      narrow += r;
      ++n;
    } else {
      others += r;
    }
  }
  ModelPtr model;
  Build("Narrow", narrow, &model);
  ModelInfo info;
  GetModelInfo(model.get(), &info);
  ASSERT_GE(info.minValue, 1.0f);
  ASSERT_LE(info.maxValue, 3.0f);

  const std::vector<Estimate> est = EstimateWith(model.get(), Perfluoroalkane(12) + others);
  ASSERT_EQ(est[0].status, kOk);
  EXPECT_GT(est[0].best, info.maxValue);
  EXPECT_TRUE(est[0].outsideRange);
  int bestOnlyOutside = 0, globalOnlyOutside = 0;
  for (size_t i = 0; i < est.size(); i++) {
    const Estimate &e = est[i];
    if (e.status != kOk) continue;
    const bool best = e.best < info.minValue || e.best > info.maxValue;
    const bool global = e.global < info.minValue || e.global > info.maxValue;
    ASSERT_EQ(e.outsideRange, best) << "entry " << i + 1 << ": best " << e.best << ", global " << e.global;
    bestOnlyOutside += best && !global;
    globalOnlyOutside += global && !best;
  }
  EXPECT_GT(bestOnlyOutside, 0);
  EXPECT_GT(globalOnlyOutside, 0);
}

// A model whose stored scores give the regression's normal equations no
// inverse (here one selected column made all zero) opens and estimates as
// before, but says it has no leverages: none in any estimate, no limit, so
// that nothing passes for "inside" unseen; the range is still known.
TEST_F(Domain, NoInverseNoLeverage) {
  const std::string dir = modelDir_;
  char path[kFileNameLen];
  ASSERT_TRUE(LinRegPath(path, sizeof path, dir.c_str(), kSelectionPrefix, 0));
  ErrCode err = kOk;
  int16_t nsel = 0;
  MallocPtr<int16_t> selection(ReadSelection(&nsel, path, &err));
  ASSERT_EQ(err, kOk);
  ASSERT_GT(nsel, 1);
  ASSERT_TRUE(ModelMatrixPath(path, sizeof path, dir.c_str(), kScoresPrefix, StandardNames(), 's', 0));
  MatrixInfPtr scores(ReadBinMatrix(path, true, &err));
  ASSERT_TRUE(scores) << ErrValue(err);
  Matrix *x = scores->matrix;
  for (uint32_t r = 0; r < x->rows; r++) x->data[static_cast<size_t>(r) * x->cols + selection.get()[0]] = 0.0;
  ASSERT_EQ(WriteBinMatrix(scores.get(), path), kOk);
  // The scores changed by hand: checksums written again, as verify would.
  ASSERT_TRUE(ModelFilePath(path, sizeof path, dir.c_str(), kManifestFile));
  ASSERT_EQ(RemoveFile(path), 0);
  ASSERT_EQ(WriteManifest(dir.c_str()), kOk);

  ModelPtr model;
  Open("Dom", &model);
  ModelInfo info;
  GetModelInfo(model.get(), &info);
  EXPECT_EQ(info.leverageLimit, 0.0f);
  const std::vector<Estimate> est = EstimateWith(model.get(), Join(Train(), 0, 50) + Perfluoroalkane(20));
  ASSERT_EQ(est.size(), 51u);
  for (size_t i = 0; i < est.size(); i++) {
    const Estimate &e = est[i];
    ASSERT_EQ(e.status, kOk) << "entry " << i + 1;
    EXPECT_FALSE(e.hasLeverage) << "entry " << i + 1;
    EXPECT_EQ(e.leverage, 0.0f) << "entry " << i + 1;
    EXPECT_FALSE(e.highLeverage) << "entry " << i + 1;
    EXPECT_EQ(e.outsideRange, e.best < info.minValue || e.best > info.maxValue) << "entry " << i + 1;
  }
  EXPECT_TRUE(est[50].outsideRange);
}

}  // namespace
