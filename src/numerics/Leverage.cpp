// The hat-matrix diagonal of a regression model for new rows: the inverse of
// the normal equations built once from the fitted rows, then one quadratic
// form per row. The inverse comes from the same Gauss-Jordan elimination the
// regression itself uses.
#include "Leverage.h"

#include <new>
#include <vector>

#include "Multivar.h"
#include "NRgaussj.h"

Matrix *LeverageInverse(const Matrix *x, const int16_t *selection, int16_t nsel, ErrCode *err) {
  *err = kOk;
  if (!x || nsel < 1 || (nsel > 1 && !selection) || x->rows == 0) {
    *err = kErrDimensions;
    return nullptr;
  }
  for (int16_t j = 0; j + 1 < nsel; ++j)
    if (selection[j] < 0 || static_cast<uint32_t>(selection[j]) >= x->cols) {
      *err = kErrDimensions;
      return nullptr;
    }
  const uint32_t p = static_cast<uint32_t>(nsel);
  MatrixPtr xtx(InitMatrix("leverageInverse", p, p));
  std::vector<double> d;
  try {
    d.resize(p);
  } catch (const std::bad_alloc &) {
    xtx.reset();
  }
  if (!xtx) {
    *err = kErrMemory;
    return nullptr;
  }
  // D'D of the design rows (1, then the selected columns: SetUpLinMatrix's
  // rows) gathered one at a time, with MatrixMultXtX's products and sums in
  // its order, so the same doubles, without the design matrix (as large as
  // the scores).
  double *c = xtx->data;
  for (uint32_t k = 0; k < x->rows; ++k) {
    const double *xr = x->data + static_cast<size_t>(k) * x->cols;
    d[0] = 1.0;
    for (uint32_t j = 1; j < p; ++j) d[j] = xr[selection[j - 1]];
    for (uint32_t i = 0; i < p; ++i) {
      const double di = d[i];
      double *ci = c + static_cast<size_t>(i) * p;
      for (uint32_t j = i; j < p; ++j) ci[j] += di * d[j];
    }
  }
  for (uint32_t i = 0; i < p; ++i)
    for (uint32_t j = i + 1; j < p; ++j) c[static_cast<size_t>(j) * p + i] = c[static_cast<size_t>(i) * p + j];
  MatrixPtr rhs(InitMatrix("rhs", 1, p));  // no right-hand side is wanted
  if (!rhs) {
    *err = kErrMemory;
    return nullptr;
  }
  *err = NRdGaussJordan(xtx.get(), rhs.get());
  if (*err != kOk) return nullptr;
  return xtx.release();
}

double LeverageOfRow(const Matrix *x, uint32_t row, const int16_t *selection, int16_t nsel,
                     const Matrix *inverse) {
  const double *xr = x->data + static_cast<size_t>(row) * x->cols;
  const uint32_t p = static_cast<uint32_t>(nsel);
  auto term = [&](uint32_t j) { return j == 0 ? 1.0 : xr[selection[j - 1]]; };
  enum { kTerms = 64 };
  if (p <= kTerms) {
    // The design vector gathered once, and four rows of the inverse at a
    // time: four independent sums, each over ascending k from 0.0 as below,
    // then h in term order.
    double d[kTerms], s[kTerms];
    for (uint32_t j = 0; j < p; ++j) d[j] = term(j);
    uint32_t j = 0;
    for (; j + 4 <= p; j += 4) FourDots(inverse->data + static_cast<size_t>(j) * p, p, d, p, s + j);
    for (; j < p; ++j) {
      const double *a = inverse->data + static_cast<size_t>(j) * p;
      double sum = 0.0;
      for (uint32_t k = 0; k < p; ++k) sum += a[k] * d[k];
      s[j] = sum;
    }
    double h = 0.0;
    for (j = 0; j < p; ++j) h += d[j] * s[j];
    return h;
  }
  double h = 0.0;
  for (uint32_t j = 0; j < p; ++j) {
    const double *a = inverse->data + static_cast<size_t>(j) * p;
    double s = 0.0;
    for (uint32_t k = 0; k < p; ++k) s += a[k] * term(k);
    h += term(j) * s;
  }
  return h;
}

double LeverageLimit(int16_t p, uint32_t n) {
  return n == 0 ? 0.0 : 3.0 * static_cast<double>(p) / static_cast<double>(n);
}
