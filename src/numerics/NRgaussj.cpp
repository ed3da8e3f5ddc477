// Gauss-Jordan elimination with full pivoting (the classic textbook form,
// kept recognisable), with the 1-based vectors and matrices it works on and
// the conversions from and to the Matrix record. Only an exact 0.0 pivot is
// singular; callers guard against huge coefficients themselves.
#include "NRgaussj.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Number of indices lo..hi (0 when hi = lo - 1); false for a reversed range
// and for counts near the limit, so that the callers' sizes cannot overflow.
bool Extent(long lo, long hi, size_t *count) {
  if (hi < lo) {
    *count = 0;
    return lo != LONG_MIN && hi == lo - 1;
  }
  const unsigned long n = static_cast<unsigned long>(hi) - static_cast<unsigned long>(lo) + 1;
  if (n == 0 || n > SIZE_MAX / 16) return false;  // wrapped, or absurdly large
  *count = n;
  return true;
}

}  // namespace

int *NRinitVector(long nl, long nh) {
  size_t len;
  if (!Extent(nl, nh, &len)) return nullptr;
  // len + 1 elements; the one in front stays unused.
  int *v = static_cast<int *>(malloc((len + 1) * sizeof(int)));
  if (!v) return nullptr;
  return v + 1 - nl;
}

void NRfreeVector(int *v, long nl, long /*nh*/) {
  if (v) free(v + nl - 1);
}

double **NRinitdMatrix(long nrl, long nrh, long ncl, long nch) {
  size_t nrow, ncol;
  if (!Extent(nrl, nrh, &nrow) || !Extent(ncl, nch, &ncol)) return nullptr;
  // Row pointers nrow + 1 (bounded by Extent) and block nrow * ncol + 1,
  // guarded against overflow of the count and of the byte size.
  if (ncol != 0 && nrow > (SIZE_MAX / sizeof(double) - 1) / ncol) return nullptr;
  double **m = static_cast<double **>(malloc((nrow + 1) * sizeof(double *)));
  if (!m) return nullptr;
  m += 1 - nrl;
  if (nrow == 0) return m;  // no rows: no block to point into
  double *block = static_cast<double *>(malloc((nrow * ncol + 1) * sizeof(double)));
  if (!block) {
    free(m + nrl - 1);
    return nullptr;
  }
  m[nrl] = block + 1 - ncl;
  for (long i = nrl + 1; i <= nrh; i++) m[i] = m[i - 1] + ncol;
  return m;
}

void NRfreedMatrix(double **m, long nrl, long nrh, long ncl, long /*nch*/) {
  if (!m) return;
  if (nrh >= nrl) free(m[nrl] + ncl - 1);
  free(m + nrl - 1);
}

double **MBINtoNRdmatrix(const Matrix *m) {
  double **a = NRinitdMatrix(1, m->cols, 1, m->rows);
  if (!a) return nullptr;
  const size_t n = static_cast<size_t>(m->rows) * m->cols;
  if (n) memcpy(&a[1][1], m->data, n * sizeof(double));
  return a;
}

void NRdtoMBINMatrix(double **a, Matrix *m) {
  const size_t n = static_cast<size_t>(m->rows) * m->cols;
  if (n) memcpy(m->data, &a[1][1], n * sizeof(double));
}

namespace {

struct VectorFree {
  long nl, nh;
  void operator()(int *v) const { NRfreeVector(v, nl, nh); }
};
typedef std::unique_ptr<int, VectorFree> VectorPtr;

struct DMatrixFree {
  long nrl, nrh, ncl, nch;
  void operator()(double **m) const { NRfreedMatrix(m, nrl, nrh, ncl, nch); }
};
typedef std::unique_ptr<double *, DMatrixFree> DMatrixPtr;

inline void Swap(double &x, double &y) {
  const double t = x;
  x = y;
  y = t;
}

}  // namespace

ErrCode NRdGaussJ(double **a, long n, double **b, long m, long *pivotRows,
                  long *pivotCols) {
  VectorPtr indxcP(NRinitVector(1, n), VectorFree{1, n});
  VectorPtr indxrP(NRinitVector(1, n), VectorFree{1, n});
  VectorPtr ipivP(NRinitVector(1, n), VectorFree{1, n});
  if (!indxcP || !indxrP || !ipivP) return kErrMemory;
  int *indxc = indxcP.get(), *indxr = indxrP.get(), *ipiv = ipivP.get();
  long i, icol, irow, j, k, l, ll;
  double big, dum, pivinv;

  for (j = 1; j <= n; j++) ipiv[j] = 0;
  for (i = 1; i <= n; i++) {
    big = 0.0;
    irow = icol = 0;
    for (j = 1; j <= n; j++)
      if (ipiv[j] != 1)
        for (k = 1; k <= n; k++) {
          if (ipiv[k] == 0) {
            // >= : among equal magnitudes the last one scanned wins.
            if (std::fabs(a[j][k]) >= big) {
              big = std::fabs(a[j][k]);
              irow = j;
              icol = k;
            }
          } else if (ipiv[k] > 1) {
            return kErrSingular;
          }
        }
    // Every candidate was NaN: there is no pivot to take.
    if (icol == 0) return kErrSingular;
    ++(ipiv[icol]);
    if (irow != icol) {
      for (l = 1; l <= n; l++) Swap(a[irow][l], a[icol][l]);
      for (l = 1; l <= m; l++) Swap(b[irow][l], b[icol][l]);
    }
    indxr[i] = static_cast<int>(irow);
    indxc[i] = static_cast<int>(icol);
    if (pivotRows) pivotRows[i - 1] = irow;
    if (pivotCols) pivotCols[i - 1] = icol;
    if (a[icol][icol] == 0.0) return kErrSingular;
    pivinv = 1.0 / a[icol][icol];
    a[icol][icol] = 1.0;
    for (l = 1; l <= n; l++) a[icol][l] *= pivinv;
    for (l = 1; l <= m; l++) b[icol][l] *= pivinv;
    for (ll = 1; ll <= n; ll++)
      if (ll != icol) {
        dum = a[ll][icol];
        a[ll][icol] = 0.0;
        for (l = 1; l <= n; l++) a[ll][l] -= a[icol][l] * dum;
        for (l = 1; l <= m; l++) b[ll][l] -= b[icol][l] * dum;
      }
  }
  for (l = n; l >= 1; l--) {
    if (indxr[l] != indxc[l])
      for (k = 1; k <= n; k++) Swap(a[k][indxr[l]], a[k][indxc[l]]);
  }
  return kOk;
}

ErrCode NRdGaussJordan(Matrix *a, Matrix *b) {
  const long n = a->rows;
  const long m = b->rows;
  // The elimination indexes a as n x n and b as n x m: anything else would
  // read past the values.
  if (a->cols != a->rows || b->cols != a->rows) return kErrDimensions;
  if (n > INT32_MAX) return kErrMemory;  // pivot records are int
  DMatrixPtr na(MBINtoNRdmatrix(a), DMatrixFree{1, a->cols, 1, a->rows});
  DMatrixPtr nb(MBINtoNRdmatrix(b), DMatrixFree{1, b->cols, 1, b->rows});
  if (!na || !nb) return kErrMemory;
  const ErrCode err = NRdGaussJ(na.get(), n, nb.get(), m);
  if (err != kOk) return err;
  NRdtoMBINMatrix(na.get(), a);
  NRdtoMBINMatrix(nb.get(), b);
  return kOk;
}
