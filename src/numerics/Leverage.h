// The leverage of a molecule in the score space of a regression model: how
// far its row of the selected terms lies from the rows the model was fitted
// on, h = d (D'D)^-1 d' with d the row's design vector (1, then the selected
// columns) and D the design matrix of the fitted rows. Pure computation; the
// model keeps the inverse and the warning limit.
#ifndef ORVANE_LEVERAGE_H
#define ORVANE_LEVERAGE_H

#include <cstdint>

#include "Matrix.h"

// (D'D)^-1 for the design matrix D of x's rows: column 0 all 1.0, columns
// 1 .. nsel-1 x's columns selection[0 .. nsel-2] (the layout of the stored
// regression models). Returns the new nsel x nsel matrix, owned by the
// caller; null with *err: kErrDimensions (nsel < 1, a selection outside x,
// no rows), kErrSingular (D'D has no inverse), kErrMemory.
Matrix *LeverageInverse(const Matrix *x, const int16_t *selection, int16_t nsel, ErrCode *err);

// The leverage of row `row` (0-based) of x for the inverse of
// LeverageInverse made with the same selection: d A d', summed in term order.
// In [0, 1] for a row of the fitted rows; any size for others.
double LeverageOfRow(const Matrix *x, uint32_t row, const int16_t *selection, int16_t nsel,
                     const Matrix *inverse);

// The usual warning limit 3p/n for p terms (with the intercept) fitted on n
// rows: a leverage above it marks a row far from the fitted ones. 0 when n is 0.
double LeverageLimit(int16_t p, uint32_t n);

#endif
