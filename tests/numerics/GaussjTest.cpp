// Gauss-Jordan elimination: worked inversions, the pivot order and its
// tie-break, singular and malformed arguments left untouched, and the 1-based
// storage form with its conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "numerics/Matrix.h"
#include "numerics/NRgaussj.h"
#include "support/MatrixValues.h"

namespace {

// The pivots NRdGaussJ takes on a copy of the square matrix v (n x n).
std::vector<std::pair<long, long>> Pivots(long n, const std::vector<double> &v, ErrCode *err) {
  double **a = NRinitdMatrix(1, n, 1, n);
  double **b = NRinitdMatrix(1, n, 1, 1);
  for (long i = 1; i <= n; i++) {
    b[i][1] = 1.0;
    for (long j = 1; j <= n; j++) a[i][j] = v[(i - 1) * n + (j - 1)];
  }
  std::vector<long> rows(n, 0), cols(n, 0);
  *err = NRdGaussJ(a, n, b, 1, rows.data(), cols.data());
  NRfreedMatrix(a, 1, n, 1, n);
  NRfreedMatrix(b, 1, n, 1, 1);
  std::vector<std::pair<long, long>> p;
  for (long i = 0; i < n; i++) p.emplace_back(rows[i], cols[i]);
  return p;
}

}  // namespace

TEST(GaussJordan, WorkedInversions) {
  struct Case {
    uint32_t n;
    std::vector<double> a, b, inverse, x;
    double tol;  // 0: exact
  } cases[] = {
      {2, {4, 7, 2, 6}, {1, 0}, {0.6, -0.7, -0.2, 0.4}, {0.6, -0.2}, 1e-15},
      {1, {0.5}, {1.0}, {2.0}, {2.0}, 0},
      {2, {0, 1, 1, 0}, {3, 5}, {0, 1, 1, 0}, {5, 3}, 0},
      {3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 2, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 2, 3}, 0},
      {3, {2, 0, 0, 0, 0, 4, 0, -8, 0}, {2, 4, 8}, {0.5, 0, 0, 0, 0, -0.125, 0, 0.25, 0}, {1, -1, 1}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " a[0] " << c.a[0]);
    MatrixPtr a = Make(c.n, c.n, c.a), b = Make(1, c.n, c.b);
    ASSERT_EQ(NRdGaussJordan(a.get(), b.get()), kOk);
    for (size_t i = 0; i < c.inverse.size(); i++) EXPECT_NEAR(a->data[i], c.inverse[i], c.tol) << i;
    for (size_t i = 0; i < c.x.size(); i++) EXPECT_NEAR(b->data[i], c.x[i], c.tol) << i;
    EXPECT_EQ(b->rows, 1u);  // the solution stays a row
  }
}

TEST(GaussJordan, PivotsFollowScanOrderWithTheLastOfEqualMagnitudes) {
  struct Case {
    long n;
    std::vector<double> a;
    std::vector<std::pair<long, long>> pivots;
  } cases[] = {
      {3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {{3, 3}, {2, 2}, {1, 1}}},
      // All magnitudes equal: the last element scanned wins the first step.
      {2, {2, 2, 2, -2}, {{2, 2}, {1, 1}}},
      // Row exchange: the pivot of column 1 sits in row 2.
      {2, {0, 1, 1, 0}, {{2, 1}, {2, 2}}},
      // The largest magnitude wins regardless of sign and position.
      {3, {1, 2, 3, -9, 4, 5, 6, 7, 8}, {{2, 1}, {3, 3}, {2, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " a[1] " << c.a[1]);
    ErrCode err;
    EXPECT_EQ(Pivots(c.n, c.a, &err), c.pivots);
    EXPECT_EQ(err, kOk);
  }
}

TEST(GaussJordan, SolvesAndInvertsIndependentlyOfTheRightHandSide) {
  const std::vector<double> a = {4, -2, 1, 3, 6, -4, 2, 1, 8, -1, 0.5, 2, 7, 3, -2, 5};
  const std::vector<double> x = {1, -2, 0.5, 3};
  std::vector<double> rhs(4, 0.0);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) rhs[i] += a[i * 4 + j] * x[j];

  MatrixPtr a1 = Make(4, 4, a), b1 = Make(1, 4, rhs);
  MatrixPtr a2 = Make(4, 4, a), b2 = Make(1, 4, {9, 9, 9, 9});
  ASSERT_EQ(NRdGaussJordan(a1.get(), b1.get()), kOk);
  ASSERT_EQ(NRdGaussJordan(a2.get(), b2.get()), kOk);
  for (int i = 0; i < 4; i++) EXPECT_NEAR(b1->data[i], x[i], 1e-12) << i;
  EXPECT_EQ(Values(a1.get()), Values(a2.get()));  // bit for bit

  MatrixPtr orig = Make(4, 4, a);
  ErrCode err;
  MatrixPtr prod(MatrixMult("p", orig.get(), a1.get(), &err));
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) EXPECT_NEAR(prod->data[i * 4 + j], i == j ? 1.0 : 0.0, 1e-12);
}

TEST(GaussJordan, SingularOrMalformedArgumentsStayUnchanged) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint32_t ar, ac, br, bc;
    std::vector<double> a;
    ErrCode err;
  } cases[] = {
      {2, 2, 1, 2, {1, 2, 1, 2}, kErrSingular},                 // two equal rows
      {3, 3, 1, 3, {1, 2, 3, 4, 5, 6, 1, 2, 3}, kErrSingular},
      {2, 2, 1, 2, {0, 0, 0, 0}, kErrSingular},
      {2, 2, 1, 2, {nan, nan, nan, nan}, kErrSingular},        // no pivot can be chosen
      {2, 3, 1, 2, {1, 0, 0, 0, 1, 0}, kErrDimensions},         // not square
      {2, 2, 1, 3, {1, 0, 0, 1}, kErrDimensions},               // right-hand side too long
      {2, 2, 1, 1, {1, 0, 0, 1}, kErrDimensions},               // and too short
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ar << "x" << c.ac << " b " << c.br << "x" << c.bc);
    MatrixPtr a = Make(c.ar, c.ac, c.a);
    MatrixPtr b(InitMatrix("b", c.br, c.bc));
    for (uint32_t i = 0; i < c.bc; i++) b->data[i] = 1.0 + i;
    MatrixPtr a0(DuplicMatrix("a0", a.get())), b0(DuplicMatrix("b0", b.get()));
    EXPECT_EQ(NRdGaussJordan(a.get(), b.get()), c.err);
    size_t na = static_cast<size_t>(c.ar) * c.ac;
    EXPECT_EQ(memcmp(a->data, a0->data, na * sizeof(double)), 0);
    EXPECT_EQ(Values(b.get()), Values(b0.get()));
  }
}

TEST(GaussJordan, NearlySingularIsStillInverted) {
  // Only an exact 0.0 pivot counts as singular.
  MatrixPtr a = Make(2, 2, {1, 1, 1, 1 + 1e-15}), b = Make(1, 2, {1, 1});
  EXPECT_EQ(NRdGaussJordan(a.get(), b.get()), kOk);
  EXPECT_GT(std::fabs(a->data[0]), 1e14);
}

TEST(OneBasedStorage, ConversionsKeepStorageOrder) {
  MatrixPtr row = Make(1, 3, {1, 2, 3});
  double **v = MBINtoNRdmatrix(row.get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[1][1], 1);
  EXPECT_EQ(v[2][1], 2);
  EXPECT_EQ(v[3][1], 3);
  NRfreedMatrix(v, 1, 3, 1, 1);

  MatrixPtr sq = Make(2, 2, {1, 2, 3, 4});
  double **s = MBINtoNRdmatrix(sq.get());
  EXPECT_EQ(s[1][2], 2);
  EXPECT_EQ(s[2][1], 3);
  s[2][2] = 40;
  MatrixPtr back(InitMatrix("back", 2, 2));
  NRdtoMBINMatrix(s, back.get());
  EXPECT_EQ(Values(back.get()), (std::vector<double>{1, 2, 3, 40}));
  NRfreedMatrix(s, 1, 2, 1, 2);

  // A 2 x 3 record becomes 3 x 2 with the same block, not its transpose.
  MatrixPtr wide = Make(2, 3, {1, 2, 3, 4, 5, 6});
  double **w = MBINtoNRdmatrix(wide.get());
  EXPECT_EQ(w[2][1], 3);
  EXPECT_EQ(w[3][2], 6);
  NRfreedMatrix(w, 1, 3, 1, 2);

  MatrixPtr empty(InitMatrix("e", 0, 0));
  double **e = MBINtoNRdmatrix(empty.get());
  ASSERT_NE(e, nullptr);
  NRfreedMatrix(e, 1, 0, 1, 0);
}

TEST(OneBasedStorage, EveryIndexOfTheRangeIsUsable) {
  // Under the address checker, a write to each element proves the offsets.
  struct Case { long nrl, nrh, ncl, nch; } cases[] = {{1, 4, 1, 3}, {0, 2, 0, 5}, {1, 1, 1, 1}, {-2, 2, 1, 2}};
  for (const Case &c : cases) {
    double **m = NRinitdMatrix(c.nrl, c.nrh, c.ncl, c.nch);
    ASSERT_NE(m, nullptr);
    double k = 0;
    for (long i = c.nrl; i <= c.nrh; i++)
      for (long j = c.ncl; j <= c.nch; j++) m[i][j] = k++;
    // Rows follow each other in one block.
    EXPECT_EQ(&m[c.nrl][c.ncl] + (c.nrh - c.nrl + 1) * (c.nch - c.ncl + 1) - 1, &m[c.nrh][c.nch]);
    NRfreedMatrix(m, c.nrl, c.nrh, c.ncl, c.nch);
  }
  for (auto r : {std::make_pair(1L, 5L), std::make_pair(0L, 3L), std::make_pair(1L, 0L)}) {
    int *v = NRinitVector(r.first, r.second);
    ASSERT_NE(v, nullptr);
    for (long i = r.first; i <= r.second; i++) v[i] = static_cast<int>(i);
    NRfreeVector(v, r.first, r.second);
  }
  EXPECT_EQ(NRinitVector(3, 1), nullptr);
  EXPECT_EQ(NRinitdMatrix(3, 1, 1, 1), nullptr);
  // Ranges whose length does not fit are refused, not wrapped.
  EXPECT_EQ(NRinitVector(LONG_MIN, LONG_MAX), nullptr);
  EXPECT_EQ(NRinitdMatrix(1, LONG_MAX, 1, LONG_MAX), nullptr);
}
