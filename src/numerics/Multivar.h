// PLS1 compression of descriptor matrices against log Kow, the projection of
// new molecules onto stored PLS components, and the forward-selection linear
// regression on PLS scores with its stored coefficient and selection files.
// Matrix storage and elementary operations live in Matrix.h; file formats in
// store/Files.h.
#ifndef ORVANE_MULTIVAR_H
#define ORVANE_MULTIVAR_H

#include <cstddef>
#include <cstdint>

#include "Matrix.h"
#include "base/Stop.h"

enum {
  kPlsMaxComponentsSub = 16,   // substructure descriptor ('u')
  kPlsMaxComponents = 32       // every other kind
};

// Largest magnitude a selected regression coefficient may have.
constexpr double kLinRegMaxCoeff = 10000.0;

// The long computations below poll `stop` (null: never stop) and give
// kErrStopped when it asks.

// ---- PLS and projection -------------------------------------------------

// Working matrices of one PLS run. The holders release on every way out;
// FreePLS releases the ones that exist at once.
struct PLSWork {
  MatrixPtr t;  // scores, n x A
  MatrixPtr w;  // weights, A x m, unit-length rows
  MatrixPtr p;  // loadings, A x m
};
void FreePLS(PLSWork *work);

// PLS1 (uncentred, one pass per component) of x against the single column y:
// min(rows, cols) components, at most 16 for kind 'u' and 32 for any other
// kind, into out->t (scores, n x A), out->w (weights, A x m, unit-length
// rows) and out->p (loadings, A x m); fewer when the residuals run out
// first (a quotient would divide by zero: rows repeated, y fitted exactly).
// x and y are overwritten with their residuals. True, or false with *err
// kErrDimensions (row counts differ, y not one column, x empty),
// kErrPlsQuotient (also: not even a first component), kErrMemory or
// kErrStopped and *out empty.
bool PLSComponents(ErrCode *err, MatrixInf *x, MatrixInf *y, char kind, const StopCheck *stop, PLSWork *out);

// Repeats the training deflation on x with stored weights w and loadings p:
// returns a new rows(x) x rows(w) matrix "tAdapt", owned by the caller; null
// with *err = kErrDimensions (column counts differ, fewer loading rows than
// weight rows) or kErrMemory. x is not changed; no allocation per row.
Matrix *AdaptPLSt(const Matrix *x, const Matrix *w, const Matrix *p, ErrCode *err);
// The scores AdaptPLSt gives row row1 of x1 on w1 and p1 (into out1,
// rows(w1) values) and, unless x2 is null, row row2 of x2 on w2 and p2
// (into out2), bit for bit: the same operations in the same order for each
// row, the two rows' independent sums taken side by side so that neither
// waits for the other. work: room for cols(x1) + cols(x2) values (the
// residuals). kErrDimensions (AdaptPLSt's checks, or a row out of range)
// and nothing written; no allocation.
ErrCode AdaptPLStRows(const Matrix *x1, uint32_t row1, const Matrix *w1, const Matrix *p1, double *out1,
                      const Matrix *x2, uint32_t row2, const Matrix *w2, const Matrix *p2, double *out2,
                      double *work);
// AdaptPLSt's scores as a matrix record (objects as rows), owned by the
// caller; null with AdaptPLSt's codes.
MatrixInf *AdaptPLSScores(const Matrix *x, const Matrix *w, const Matrix *p, ErrCode *err);

// New matrix a - b; null with *err = kErrDimensions (shapes differ) or
// kErrMemory.
Matrix *SubstMatrix(const char *name, const Matrix *a, const Matrix *b, ErrCode *err);
// a <- a - b in place; false (a unchanged) unless the shapes agree.
bool MakeSubst(Matrix *a, const Matrix *b);

// ---- Linear regression --------------------------------------------------

// Forward stepwise selection of at most k - 1 columns of x (k terms with the
// intercept) against y. selection needs room for k entries (at least one);
// on return its first *nsel - 1 entries are the chosen 0-based columns in
// order. Returns the *nsel x 1 coefficient vector (intercept first), owned by
// the caller; null with *err set: kErrDimensions, kErrLinReg (no rows),
// kErrMemory, kErrSingular, kErrNoFValues, kErrStopped.
Matrix *BestLinReg(int16_t k, const Matrix *x, const Matrix *y, int16_t *selection, int16_t *nsel,
                   ErrCode *err, const StopCheck *stop = nullptr);

// The value of the linear model b (intercept first, then the nsel - 1
// selected columns) for row `row` of x, summed in term order.
double FitLinRow(const Matrix *x, uint32_t row, const int16_t *selection, int16_t nsel, const double *b);

// Column 0 of d becomes 1.0, columns 1 .. t-1 become x's columns
// selection[0 .. t-2]. d needs x's rows and at least t columns.
void SetUpLinMatrix(Matrix *d, const Matrix *x, int16_t t, const int16_t *selection);
// Copies x's column c into d's last column.
void FillUpLinMatrix(Matrix *d, const Matrix *x, uint32_t c);

// Error measures of fitted f against reference y (both n x 1, n >= 1; else
// kErrDimensions with -1.0, -1.0 and 0.0 as results).
double GetRMSErr2(const Matrix *y, const Matrix *f, ErrCode *err);
double GetSQUErr2(const Matrix *y, const Matrix *f, ErrCode *err);
// The residual y - f of largest magnitude with its sign; of equal magnitudes
// the positive one; 0.0 when all are 0.
double GetMaxErr2(const Matrix *y, const Matrix *f, ErrCode *err);

// Upper 2.5 % point of F(1, nu), nu rounded down to the nearest tabulated
// value; 0.0 with *err = kErrNoFValues when nu < 1.
float FValue(int32_t nu, ErrCode *err);


// The same with the model given: coefficients b (nsel values, intercept
// first) and the nsel - 1 selected 0-based score columns. kErrDimensions when
// they do not fit together or with x.
ErrCode EvaluateLinModel(const Matrix *x, const Matrix *b, const int16_t *selection, int16_t nsel,
                         float *estimates);

#endif
