// The hat-matrix diagonal of a regression model for new rows: the inverse of
// the normal equations built once from the fitted rows, then one quadratic
// form per row. The inverse comes from the same Gauss-Jordan elimination the
// regression itself uses.
#include "Leverage.h"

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
  MatrixPtr d(InitMatrix("design", x->rows, p));
  if (!d) {
    *err = kErrMemory;
    return nullptr;
  }
  SetUpLinMatrix(d.get(), x, nsel, selection);
  MatrixPtr xtx(MatrixMultXtX("leverageInverse", d.get(), err));
  if (!xtx) return nullptr;
  d.reset();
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
