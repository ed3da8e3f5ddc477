// Gauss-Jordan elimination with full pivoting, on 1-based matrices kept as
// row pointers into one contiguous block, and the conversions between that
// form and the Matrix record. The regression inverts its normal equations here.
#ifndef ORVANE_NRGAUSSJ_H
#define ORVANE_NRGAUSSJ_H

#include "Matrix.h"

// Replaces the n x n matrix a by its inverse and b (n rows 1..n, m columns)
// by the m solution columns, in place. Returns 0, kErrMemory, or kErrSingular
// (a pivot column met twice, an exact 0.0 pivot, or no usable pivot at all);
// on failure a and b hold partial results. When pivotRows/pivotCols are given
// (n entries each) step i records its pivot, 1-based, at index i - 1.
ErrCode NRdGaussJ(double **a, long n, double **b, long m,
                  long *pivotRows = nullptr, long *pivotCols = nullptr);

// Inverts the square matrix A in place and solves A x = B for the row vector
// B (1 x n; x replaces B as a row). Works on copies: A and B change only on
// success. Returns 0, kErrMemory, kErrSingular, or kErrDimensions when A is
// not square or B does not have A's row count as its column count.
ErrCode NRdGaussJordan(Matrix *a, Matrix *b);

// New 1-based matrix (rows 1..cols, columns 1..rows of m) whose block holds
// m's values in storage order: a square matrix stays itself, a row vector
// becomes a column. Null on memory.
double **MBINtoNRdmatrix(const Matrix *m);
// Copies a's block back into m in storage order (the inverse of the above).
void NRdtoMBINMatrix(double **a, Matrix *m);

// 1-based integer vector nl..nh with one spare element in front; values are
// not initialised. Null on memory or when nh < nl - 1.
int *NRinitVector(long nl, long nh);
// 1-based double matrix nrl..nrh x ncl..nch (row pointers plus one block,
// one spare in front of each); values are not initialised. Null on memory.
double **NRinitdMatrix(long nrl, long nrh, long ncl, long nch);
void NRfreeVector(int *v, long nl, long nh);
void NRfreedMatrix(double **m, long nrl, long nrh, long ncl, long nch);

#endif
