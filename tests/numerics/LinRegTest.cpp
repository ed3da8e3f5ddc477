// Forward stepwise regression on scores: the RMS, coefficient and partial F
// rules of the selection, the F table, the error measures, the stored global
// and local models and their evaluation for new molecules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "control/Settings.h"
#include "control/TextWindow.h"
#include "numerics/Matrix.h"
#include "numerics/Multivar.h"
#include "store/Files.h"
#include "store/ModelWrites.h"
#include "store/ModelReads.h"
#include "support/FakeHost.h"
#include "support/Lcg.h"
#include "support/ScratchDir.h"

namespace {

// Column j (1..7) of the 8 x 8 Hadamard matrix: +-1 values orthogonal to the
// constant column and to each other, so that fits are exact in binary.
double H(uint32_t j, uint32_t i) { return __builtin_popcount(i & j) % 2 ? -1.0 : 1.0; }

MatrixPtr Columns(std::initializer_list<uint32_t> hadamardCols) {
  MatrixPtr x(InitMatrix("x", 8, static_cast<uint32_t>(hadamardCols.size())));
  uint32_t c = 0;
  for (uint32_t j : hadamardCols) {
    for (uint32_t i = 0; i < 8; ++i) x->data[i * x->cols + c] = j ? H(j, i) : 0.0;
    ++c;
  }
  return x;
}

// y = intercept + sum of coefficient * Hadamard column.
MatrixPtr HResponse(double intercept, std::initializer_list<std::pair<uint32_t, double>> terms) {
  MatrixPtr y(InitMatrix("y", 8, 1));
  for (uint32_t i = 0; i < 8; ++i) {
    double v = intercept;
    for (auto &t : terms) v += t.second * H(t.first, i);
    y->data[i] = v;
  }
  return y;
}

MatrixPtr Random(const char *name, uint32_t rows, uint32_t cols, uint64_t seed) {
  MatrixPtr m(InitMatrix(name, rows, cols));
  Lcg g(seed);
  for (size_t i = 0; i < static_cast<size_t>(rows) * cols; ++i) m->data[i] = 10.0 * g.Next() - 5.0;
  return m;
}

double At(const Matrix *m, uint32_t r, uint32_t c) { return m->data[static_cast<size_t>(r) * m->cols + c]; }

TEST(FValue, RoundsDownToTheTabulatedDegreesOfFreedom) {
  const struct { int32_t nu; float f; } cases[] = {
      {1, 647.79f}, {4, 12.22f}, {20, 5.87f},  {21, 5.87f},  {23, 5.79f},  {29, 5.61f},
      {30, 5.57f},  {34, 5.57f}, {35, 5.48f},  {55, 5.31f},  {59, 5.31f},  {69, 5.29f},
      {99, 5.20f},  {100, 5.18f}, {150, 5.18f}, {199, 5.18f}, {200, 5.10f}, {499, 5.10f},
      {999, 5.05f}, {1000, 5.02f}, {123456, 5.02f}};
  for (auto &c : cases) {
    ErrCode err = kErrMemory;
    EXPECT_EQ(FValue(c.nu, &err), c.f) << "nu " << c.nu;
    EXPECT_EQ(err, kOk);
  }
  for (int32_t nu : {0, -1, INT32_MIN}) {
    ErrCode err;
    EXPECT_EQ(FValue(nu, &err), 0.0f);
    EXPECT_EQ(err, kErrNoFValues) << "nu " << nu;
  }
}

TEST(ErrorMeasures, SignedMaximumRmsAndSquares) {
  const struct { std::vector<double> residuals; double maxErr; } cases[] = {
      {{0.8, -0.8, 0.1}, 0.8},   // equal magnitudes: the positive one
      {{-0.8, 0.3, 0.8}, 0.8},   // whichever comes first
      {{0.5, -0.9, 0.2}, -0.9},  // the sign is kept
      {{0.0, 0.0}, 0.0},
      {{-2.0}, -2.0},
  };
  for (auto &c : cases) {
    const uint32_t n = static_cast<uint32_t>(c.residuals.size());
    MatrixPtr y(InitMatrix("y", n, 1)), f(InitMatrix("f", n, 1));
    double sq = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      f->data[i] = 0.0;  // residuals exactly as given
      y->data[i] = c.residuals[i];
      sq += (y->data[i] - f->data[i]) * (y->data[i] - f->data[i]);
    }
    ErrCode err;
    EXPECT_NEAR(GetMaxErr2(y.get(), f.get(), &err), c.maxErr, 1e-12);
    EXPECT_EQ(err, kOk);
    EXPECT_DOUBLE_EQ(GetSQUErr2(y.get(), f.get(), &err), sq);
    EXPECT_DOUBLE_EQ(GetRMSErr2(y.get(), f.get(), &err), std::sqrt(sq / n));
  }
  // Shapes that are not two columns of one length.
  MatrixPtr a(InitMatrix("a", 3, 1)), b(InitMatrix("b", 4, 1)), w(InitMatrix("w", 3, 2)),
      e(InitMatrix("e", 0, 1));
  const std::pair<const Matrix *, const Matrix *> bad[] = {
      {a.get(), b.get()}, {a.get(), w.get()}, {w.get(), w.get()}, {e.get(), e.get()}};
  for (auto &p : bad) {
    ErrCode err;
    EXPECT_EQ(GetRMSErr2(p.first, p.second, &err), -1.0);
    EXPECT_EQ(err, kErrDimensions);
    EXPECT_EQ(GetSQUErr2(p.first, p.second, &err), -1.0);
    EXPECT_EQ(err, kErrDimensions);
    EXPECT_EQ(GetMaxErr2(p.first, p.second, &err), 0.0);
    EXPECT_EQ(err, kErrDimensions);
  }
}

// The selection on exactly orthogonal columns, where every fit is known in
// closed form. With y = 3 h1 + 2 h2 + a h3 + h5 (h5 never offered) the third
// step's partial F is 4 a^2 against the table value 12.22 for nu = 4.
TEST(BestLinReg, SelectionRules) {
  gPrefs.runMode = kModeSingle;  // no console ticks
  struct Case {
    const char *what;
    std::initializer_list<uint32_t> cols;
    double intercept;
    std::initializer_list<std::pair<uint32_t, double>> terms;
    int16_t k;
    std::vector<int16_t> selected;
    std::vector<double> coeff;
  };
  const Case cases[] = {
      {"third variable passes F (12.25)", {1, 2, 3}, 0.0, {{1, 3}, {2, 2}, {3, 1.75}, {5, 1}}, 4,
       {0, 1, 2}, {0, 3, 2, 1.75}},
      {"third variable fails F (11.56)", {1, 2, 3}, 0.0, {{1, 3}, {2, 2}, {3, 1.70}, {5, 1}}, 4,
       {0, 1}, {0, 3, 2}},
      {"F does not decide the first two", {1, 2, 3}, 0.5, {{1, 0.3}, {2, 0.2}, {3, 0.1}, {5, 1}}, 4,
       {0, 1}, {0.5, 0.3, 0.2}},
      {"k bounds the model", {1, 2, 3}, 0.0, {{1, 3}, {2, 2}, {3, 1.75}, {5, 1}}, 3, {0, 1},
       {0, 3, 2}},
      {"equal RMS: first column stays", {2, 1}, 1.0, {{1, 2}, {2, 2}, {5, 1}}, 3, {0, 1},
       {1, 2, 2}},
      {"coefficient of exactly 10000 allowed", {1, 2}, 0.0, {{1, 10000}, {2, 1}}, 3, {0, 1},
       {0, 10000, 1}},
      {"coefficient above 10000 never chosen", {1, 2}, 0.0, {{1, 10000.5}, {2, 1}}, 3, {1}, {0, 1}},
      {"perfect first column, then nothing better", {2, 1, 3}, 2.0, {{1, 3}}, 4, {1}, {2, 3}},
      {"constant y: intercept alone", {1, 2, 3}, 4.25, {}, 4, {}, {4.25}},
      {"k = 1: intercept alone", {1, 2}, 1.0, {{1, 3}}, 1, {}, {1}},
      {"k = 0: intercept alone", {1, 2}, 1.0, {{1, 3}}, 0, {}, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MatrixPtr x = Columns(c.cols);
    MatrixPtr y = HResponse(c.intercept, c.terms);
    int16_t sel[8] = {0};
    int16_t nsel = -1;
    ErrCode err;
    MatrixPtr b(BestLinReg(c.k, x.get(), y.get(), sel, &nsel, &err));
    ASSERT_EQ(err, kOk);
    ASSERT_TRUE(b);
    ASSERT_EQ(nsel, static_cast<int16_t>(c.selected.size() + 1));
    ASSERT_EQ(b->rows, static_cast<uint32_t>(nsel));
    ASSERT_EQ(b->cols, 1u);
    for (size_t j = 0; j < c.selected.size(); ++j) EXPECT_EQ(sel[j], c.selected[j]) << j;
    for (size_t j = 0; j < c.coeff.size(); ++j) EXPECT_NEAR(b->data[j], c.coeff[j], 1e-9) << j;
  }
}

TEST(BestLinReg, Failures) {
  gPrefs.runMode = kModeSingle;
  int16_t sel[4];
  int16_t nsel;
  ErrCode err;
  // A column of zeros makes the normal equations singular: that candidate is
  // passed over and the selection goes on with the others.
  MatrixPtr x = Columns({0, 1});
  MatrixPtr y = HResponse(0.0, {{1, 1}, {2, 1}});
  MatrixPtr b(BestLinReg(3, x.get(), y.get(), sel, &nsel, &err));
  ASSERT_EQ(err, kOk);
  ASSERT_TRUE(b);
  ASSERT_GE(nsel, 2);
  for (int16_t j = 0; j + 1 < nsel; ++j) EXPECT_NE(sel[j], 0) << "the column of zeros is never chosen";

  MatrixPtr two(InitMatrix("y", 8, 2)), seven(InitMatrix("y", 7, 1)), none(InitMatrix("y", 0, 1)),
      noX(InitMatrix("x", 0, 2));
  b.reset(BestLinReg(3, x.get(), two.get(), sel, &nsel, &err));
  EXPECT_EQ(err, kErrDimensions);
  b.reset(BestLinReg(3, x.get(), seven.get(), sel, &nsel, &err));
  EXPECT_EQ(err, kErrDimensions);
  b.reset(BestLinReg(3, noX.get(), none.get(), sel, &nsel, &err));
  EXPECT_EQ(err, kErrLinReg);
  EXPECT_FALSE(b);
  // Three molecules, two variables: the second step leaves no degree of
  // freedom and there is no F value for it.
  MatrixPtr x3(InitMatrix("x", 3, 2)), y3(InitMatrix("y", 3, 1));
  const double xv[] = {1, 0, 0, 1, 1, 1}, yv[] = {1, 2, 4};
  for (int i = 0; i < 6; ++i) x3->data[i] = xv[i];
  for (int i = 0; i < 3; ++i) y3->data[i] = yv[i];
  b.reset(BestLinReg(3, x3.get(), y3.get(), sel, &nsel, &err));
  EXPECT_EQ(err, kErrNoFValues);
  EXPECT_FALSE(b);
}

class LinRegTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    gPrefs.runMode = kModeSingle;
  }
  void Store(const Matrix *m, const std::string &name) {
    MatrixInfPtr rec(InitMatrixInf(DuplicMatrix(m->name, m), 1));
    ASSERT_EQ(WriteBinMatrix(rec.get(), (dir + name).c_str()), kOk);
  }
  std::vector<int16_t> Selection(const std::string &name, int16_t *count) {
    ErrCode err;
    int16_t *s = ReadSelection(count, (dir + name).c_str(), &err);
    EXPECT_EQ(err, kOk);
    std::vector<int16_t> out(s, s + (*count > 1 ? *count - 1 : 0));
    free(s);
    return out;
  }
  // Residuals of y against the stored model's estimates.
  std::vector<double> Residuals(const Matrix *x, const Matrix *y, uint16_t index) {
    std::vector<float> est(x->rows);
    EXPECT_EQ(CalculateResults(x, index, est.data(), dir.c_str()), kOk);
    std::vector<double> r(x->rows);
    for (uint32_t i = 0; i < x->rows; ++i) r[i] = y->data[i] - est[i];
    return r;
  }
};

MatrixPtr LinearResponse(const Matrix *s, uint64_t seed) {
  MatrixPtr y(InitMatrix("y", s->rows, 1));
  Lcg g(seed);
  for (uint32_t i = 0; i < s->rows; ++i)
    y->data[i] = 1.0 + 2.0 * At(s, i, 0) - 0.5 * At(s, i, 3) + 0.3 * (g.Next() - 0.5);
  return y;
}

TEST_F(LinRegTest, GlobalModelIsStoredAndReproducedByItsEvaluation) {
  MatrixPtr s = Random("scores", 40, 6, 11);
  MatrixPtr y = LinearResponse(s.get(), 12);
  MatrixInfPtr sRec(InitMatrixInf(DuplicMatrix("scores", s.get()), 1));
  MatrixInfPtr yRec(InitMatrixInf(DuplicMatrix("y", y.get()), 1));
  double rms = -1, maxErr = -1;
  ASSERT_EQ(LinReg(sRec.get(), yRec.get(), nullptr, &rms, &maxErr, dir.c_str()), kOk);
  ASSERT_TRUE(Exists("b_linreg"));
  int16_t count;
  std::vector<int16_t> sel = Selection("z_linreg", &count);
  ASSERT_GE(count, 3);
  EXPECT_EQ(sel[0], 0);  // the strongest term first
  EXPECT_EQ(sel[1], 3);

  std::vector<double> r = Residuals(s.get(), y.get(), 0);
  double sq = 0.0, worst = 0.0;
  for (double v : r) {
    sq += v * v;
    if (std::fabs(v) > std::fabs(worst)) worst = v;
  }
  EXPECT_NEAR(rms, std::sqrt(sq / r.size()), 1e-5);
  EXPECT_NEAR(maxErr, worst, 1e-5);
  EXPECT_LT(rms, 0.3);
}

TEST_F(LinRegTest, FewMoleculesManyScoresLeaveOneDegreeOfFreedom) {
  // y is a sum of nine columns with weights falling tenfold a term: the
  // selection would go on to an exact fit with no degree of freedom left,
  // and only the bound on the model size stops it at eight variables.
  MatrixPtr s = Random("scores", 10, 48, 1);
  MatrixPtr y(InitMatrix("y", 10, 1));
  for (uint32_t i = 0; i < 10; ++i)
    for (uint32_t j = 0; j < 9; ++j) y->data[i] += At(s.get(), i, j) * std::pow(10.0, -double(j));
  MatrixInfPtr sRec(InitMatrixInf(DuplicMatrix("scores", s.get()), 1));
  MatrixInfPtr yRec(InitMatrixInf(DuplicMatrix("y", y.get()), 1));
  double rms, maxErr;
  ASSERT_EQ(LinReg(sRec.get(), yRec.get(), nullptr, &rms, &maxErr, dir.c_str()), kOk);
  int16_t count;
  Selection("z_linreg", &count);
  EXPECT_EQ(count, 9);
}

// Clusters 1 and 2 with their own score files, cluster 3 empty (no files, no
// model), unclustered molecules in between. The RMS is pooled over the
// clustered molecules; the maximum error is the larger of the clusters'.
TEST_F(LinRegTest, LocalModelsPoolTheirErrors) {
  const uint32_t n = 30;
  MatrixInfPtr c(InitMatrixInf(InitMatrix("scores", n, 2), 1));
  c->nClusters = 3;
  c->clusterSizes = static_cast<uint32_t *>(calloc(3, sizeof(uint32_t)));
  c->clusterOf = static_cast<uint16_t *>(calloc(n, sizeof(uint16_t)));
  MatrixPtr y(InitMatrix("y", n, 1));
  Lcg g(31);
  for (uint32_t i = 0; i < n; ++i) {
    c->clusterOf[i] = i < 12 ? 1 : (i < 22 ? 2 : 0);
    if (c->clusterOf[i]) c->clusterSizes[c->clusterOf[i] - 1]++;
    y->data[i] = 3.0 * g.Next();
  }
  MatrixPtr xs[2];
  std::vector<double> ys[2];
  for (uint16_t k = 1; k <= 2; ++k) {
    const uint32_t rows = c->clusterSizes[k - 1];
    xs[k - 1] = Random("local", rows, k == 1 ? 2 : 5, 40 + k);
    for (uint32_t i = 0, r = 0; i < n; ++i)
      if (c->clusterOf[i] == k) {
        // Partly explained by the first local score.
        y->data[i] += 0.8 * At(xs[k - 1].get(), r++, 0);
        ys[k - 1].push_back(y->data[i]);
      }
    Store(xs[k - 1].get(), "t_pls_2s." + std::to_string(k));
  }
  // An outlier in the first cluster: the worst residual is not the last one.
  y->data[3] -= 20.0;
  ys[0][3] -= 20.0;
  MatrixInfPtr yRec(InitMatrixInf(DuplicMatrix("y", y.get()), 1));
  double rms = -1, maxErr = -1;
  ASSERT_EQ(LinReg(nullptr, yRec.get(), c.get(), &rms, &maxErr, dir.c_str()), kOk);
  for (const char *f : {"b_linreg.1", "z_linreg.1", "b_linreg.2", "z_linreg.2"})
    EXPECT_TRUE(Exists(f)) << f;
  for (const char *f : {"b_linreg.3", "z_linreg.3", "b_linreg", "z_linreg"})
    EXPECT_FALSE(Exists(f)) << f;

  double sq = 0.0, worst = 0.0;
  for (uint16_t k = 1; k <= 2; ++k) {
    MatrixPtr yk(InitMatrix("yk", static_cast<uint32_t>(ys[k - 1].size()), 1));
    for (size_t i = 0; i < ys[k - 1].size(); ++i) yk->data[i] = ys[k - 1][i];
    for (double v : Residuals(xs[k - 1].get(), yk.get(), k)) {
      sq += v * v;
      if (std::fabs(v) > std::fabs(worst)) worst = v;
    }
  }
  EXPECT_NEAR(rms, std::sqrt(sq / 22.0), 1e-5);
  EXPECT_NEAR(maxErr, worst, 1e-5);
  EXPECT_LT(maxErr, -3.0);
}

TEST_F(LinRegTest, LocalAndGlobalFailures) {
  MatrixInfPtr y(InitMatrixInf(Random("y", 10, 1, 1).release(), 1));
  MatrixInfPtr s(InitMatrixInf(Random("s", 10, 3, 2).release(), 1));
  MatrixInfPtr c(InitMatrixInf(Random("c", 10, 3, 3).release(), 1));
  double rms, maxErr;
  // No clusters, both records, neither record.
  EXPECT_EQ(LinReg(nullptr, y.get(), c.get(), &rms, &maxErr, dir.c_str()), kErrLinReg);
  EXPECT_EQ(LinReg(s.get(), y.get(), c.get(), &rms, &maxErr, dir.c_str()), kErrLinReg);
  EXPECT_EQ(LinReg(nullptr, y.get(), nullptr, &rms, &maxErr, dir.c_str()), kErrLinReg);
  // A cluster whose scores were never stored.
  c->nClusters = 1;
  c->clusterSizes = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
  c->clusterOf = static_cast<uint16_t *>(calloc(10, sizeof(uint16_t)));
  for (int i = 0; i < 10; ++i) c->clusterOf[i] = 1;
  c->clusterSizes[0] = 10;
  EXPECT_EQ(LinReg(nullptr, y.get(), c.get(), &rms, &maxErr, dir.c_str()), kErrOpenMatrix);
  // Nowhere to store the model.
  std::string missing = root + "\\nodir\\";
  EXPECT_EQ(LinReg(s.get(), y.get(), nullptr, &rms, &maxErr, missing.c_str()), kErrLinReg);
}

TEST_F(LinRegTest, EvaluationOfStoredModels) {
  MatrixPtr x = Random("x", 4, 3, 7);
  std::vector<float> est(4, -1.0f);
  // Nothing stored yet.
  EXPECT_EQ(CalculateResults(x.get(), 0, est.data(), dir.c_str()), kErrOpenMatrix);

  // An intercept-only model gives every molecule the intercept.
  MatrixPtr b(InitMatrix("b", 1, 1));
  b->data[0] = 2.5;
  Store(b.get(), "b_linreg.4");
  EXPECT_EQ(CalculateResults(x.get(), 4, est.data(), dir.c_str()), kErrOpenData);
  ASSERT_TRUE(WriteSelection(1, nullptr, (dir + "z_linreg.4").c_str()));
  ASSERT_EQ(CalculateResults(x.get(), 4, est.data(), dir.c_str()), kOk);
  for (float v : est) EXPECT_EQ(v, 2.5f);

  // Two terms: intercept + coefficient * column 2.
  MatrixPtr b2(InitMatrix("b", 2, 1));
  b2->data[0] = 1.0;
  b2->data[1] = -0.5;
  Store(b2.get(), "b_linreg");
  const int16_t col2[] = {2};
  ASSERT_TRUE(WriteSelection(2, col2, (dir + "z_linreg").c_str()));
  ASSERT_EQ(CalculateResults(x.get(), 0, est.data(), dir.c_str()), kOk);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(est[i], static_cast<float>(1.0 + At(x.get(), i, 2) * -0.5));

  // Stored models that do not fit: a column beyond the scores, a term
  // count that disagrees with the coefficients.
  const int16_t col3[] = {3};
  ASSERT_TRUE(WriteSelection(2, col3, (dir + "z_linreg").c_str()));
  EXPECT_EQ(CalculateResults(x.get(), 0, est.data(), dir.c_str()), kErrDimensions);
  const int16_t cols01[] = {0, 1};
  ASSERT_TRUE(WriteSelection(3, cols01, (dir + "z_linreg").c_str()));
  EXPECT_EQ(CalculateResults(x.get(), 0, est.data(), dir.c_str()), kErrDimensions);
}

class LinRegStopTest : public LinRegTest {
 protected:
  void SetUp() override {
    LinRegTest::SetUp();
#ifndef ORVANE_HAVE_JNI
    GTEST_SKIP() << "built without the host interface";
#endif
  }
};

TEST_F(LinRegStopTest, StopReturns104AndStoresNothing) {
  FakeHost host;
  MatrixPtr x = Columns({1, 2, 3});
  MatrixPtr y = HResponse(0.0, {{1, 3}, {2, 2}});
  // Polls are per candidate: 3 in the first step, 2 in the second.
  for (int tick : {1, 3, 4, 5}) {
    SCOPED_TRACE(tick);
    host.StopAtTick(tick);
    int16_t sel[4], nsel;
    ErrCode err;
    MatrixPtr b(BestLinReg(4, x.get(), y.get(), sel, &nsel, &err, HostStop()));
    EXPECT_EQ(err, kErrStopped);
    EXPECT_FALSE(b);
    EXPECT_EQ(host.Ticks(), tick);
  }

  MatrixInfPtr sRec(InitMatrixInf(DuplicMatrix("s", x.get()), 1));
  MatrixInfPtr yRec(InitMatrixInf(DuplicMatrix("y", y.get()), 1));
  double rms, maxErr;
  host.StopAtTick(4);
  EXPECT_EQ(LinReg(sRec.get(), yRec.get(), nullptr, &rms, &maxErr, dir.c_str(), HostStop()), kErrStopped);
  EXPECT_FALSE(Exists("b_linreg"));
  EXPECT_FALSE(Exists("z_linreg"));
}

}  // namespace
