// The leverage of rows in a regression's score space, against values worked
// out by hand from h = 1/n + (x - mean)^2 / Sxx for one selected column, and
// the refusals of the inverse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "numerics/Leverage.h"
#include "numerics/Matrix.h"
#include "support/Lcg.h"

namespace {

MatrixPtr Rows(uint32_t cols, const std::vector<double> &values) {
  MatrixPtr m(InitMatrix("x", static_cast<uint32_t>(values.size() / cols), cols));
  for (size_t i = 0; i < values.size(); ++i) m->data[i] = values[i];
  return m;
}

// Fitted rows x = 0, 1, 2, 5 (mean 2, Sxx 14) in column 1 of two, the
// other column a distractor that the selection leaves out: the hat values
// are 30, 18, 14 and 50 / 56, which sum to p = 2.
TEST(Leverage, OneSelectedColumnByHand) {
  MatrixPtr x = Rows(2, {7, 0, -3, 1, 4, 2, 100, 5});
  const int16_t selection[] = {1};
  ErrCode err = kErrMemory;
  MatrixPtr inverse(LeverageInverse(x.get(), selection, 2, &err));
  ASSERT_EQ(err, kOk);
  ASSERT_TRUE(inverse);
  ASSERT_EQ(inverse->rows, 2u);
  ASSERT_EQ(inverse->cols, 2u);
  const double want[] = {30.0 / 56, 18.0 / 56, 14.0 / 56, 50.0 / 56};
  double trace = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const double h = LeverageOfRow(x.get(), i, selection, 2, inverse.get());
    EXPECT_NEAR(h, want[i], 1e-12) << "row " << i;
    trace += h;
  }
  EXPECT_NEAR(trace, 2.0, 1e-12);
  // New rows: x = 2 sits at the mean (1/n), x = 16 is far out, above 1 and
  // above the warning limit 3p/n = 1.5.
  MatrixPtr fresh = Rows(2, {-50, 2, 0, 16});
  EXPECT_NEAR(LeverageOfRow(fresh.get(), 0, selection, 2, inverse.get()), 0.25, 1e-12);
  EXPECT_NEAR(LeverageOfRow(fresh.get(), 1, selection, 2, inverse.get()), 0.25 + 196.0 / 14, 1e-12);
  EXPECT_DOUBLE_EQ(LeverageLimit(2, 4), 1.5);
  EXPECT_EQ(LeverageLimit(2, 0), 0.0);
}

// The intercept alone: every row, fitted or new, has leverage 1/n.
TEST(Leverage, InterceptOnly) {
  MatrixPtr x = Rows(1, {3, -8, 1, 0, 12});
  ErrCode err = kErrMemory;
  MatrixPtr inverse(LeverageInverse(x.get(), nullptr, 1, &err));
  ASSERT_EQ(err, kOk);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_NEAR(LeverageOfRow(x.get(), i, nullptr, 1, inverse.get()), 0.2, 1e-15);
}

// The quadratic form against its plain transcription (each inner sum over
// ascending k, then h in term order) to the bit, for term counts on both
// sides of the ones taken four at a time and beyond the stack's room, with
// values of mixed sign and size and a selection that repeats and skips
// columns.
TEST(Leverage, SumsInTermOrderToTheBit) {
  Lcg g(7);
  for (uint32_t p : {1u, 2u, 3u, 4u, 5u, 8u, 11u, 17u, 64u, 65u, 70u}) {
    const uint32_t cols = p + 3, rows = 6;
    MatrixPtr x(InitMatrix("x", rows, cols));
    MatrixPtr a(InitMatrix("inverse", p, p));
    for (size_t i = 0; i < static_cast<size_t>(rows) * cols; ++i) x->data[i] = (g.Next() - 0.5) * (i % 5 ? 3.0 : 1e4);
    for (size_t i = 0; i < static_cast<size_t>(p) * p; ++i) a->data[i] = (g.Next() - 0.4) * (i % 3 ? 1e-3 : 10.0);
    std::vector<int16_t> selection(p);
    for (uint32_t j = 0; j + 1 < p; ++j) selection[j] = static_cast<int16_t>((j * 7 + 2) % cols);
    if (p > 2) selection[1] = selection[0];
    for (uint32_t r = 0; r < rows; ++r) {
      const double *xr = x->data + static_cast<size_t>(r) * cols;
      double want = 0.0;
      for (uint32_t j = 0; j < p; ++j) {
        double s = 0.0;
        for (uint32_t k = 0; k < p; ++k) s += a->data[static_cast<size_t>(j) * p + k] * (k ? xr[selection[k - 1]] : 1.0);
        want += (j ? xr[selection[j - 1]] : 1.0) * s;
      }
      const double got = LeverageOfRow(x.get(), r, selection.data(), static_cast<int16_t>(p), a.get());
      EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << p << " terms, row " << r << ": " << got << " " << want;
    }
  }
}

// What has no inverse or does not fit x is refused with its code.
TEST(Leverage, Refusals) {
  MatrixPtr x = Rows(2, {3, 1, 3, 2, 3, 4});
  MatrixPtr empty(InitMatrix("x", 0, 2));
  struct Case {
    const char *what;
    const Matrix *x;
    int16_t selection, nsel;
    ErrCode code;
  } cases[] = {
      {"a constant column beside the intercept", x.get(), 0, 2, kErrSingular},
      {"a selection beyond x's columns", x.get(), 2, 2, kErrDimensions},
      {"a negative selection", x.get(), -1, 2, kErrDimensions},
      {"no terms", x.get(), 0, 0, kErrDimensions},
      {"no rows", empty.get(), 0, 2, kErrDimensions},
  };
  for (const Case &c : cases) {
    ErrCode err = kOk;
    MatrixPtr inverse(LeverageInverse(c.x, &c.selection, c.nsel, &err));
    EXPECT_FALSE(inverse) << c.what;
    EXPECT_EQ(err, c.code) << c.what;
  }
}

}  // namespace
