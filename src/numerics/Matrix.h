// Named dense matrices of doubles (row-major), the record that travels with a
// matrix when it is stored or clustered (MatrixInf), the zero-variance record
// (InfoHead), and the elementary operations on them. Zero-variance removal and
// the projection of new molecules also live in Matrix.cpp.
#ifndef ORVANE_MATRIX_H
#define ORVANE_MATRIX_H

#include <cstdint>
#include <memory>

#include "../control/ErrorCodes.h"

enum { kMatrixNameLen = 64, kElemFlagsLen = 20 };

struct Matrix {
  char name[kMatrixNameLen];
  uint32_t rows;
  uint32_t cols;
  double *data;  // rows*cols values, row-major; null when rows*cols is 0
};

struct InfoHead {
  char kind;                     // 'd', 'u', 'c'; '?' before a read
  char elemFlags[kElemFlagsLen]; // 19 of '0'/'1', then NUL
  int16_t vecLen;
  int16_t atomTypes;
  uint32_t zeroCount;
  uint32_t *zeroCols;            // zeroCount ascending 0-based indices
};

struct MatrixInf {
  Matrix *matrix;  // owned
  uint8_t objectsAreRows;
  uint8_t hasRowIds;
  uint8_t fileFlag;
  char visitOrder;  // 'm': spread order in direct-link clustering
  char dataCode;    // 'o'
  uint32_t nObjects;
  uint32_t nVars;
  uint32_t *clusterSizes;  // nClusters entries
  uint32_t *rowIds;        // matrix->rows entries, when hasRowIds
  uint16_t nClusters;
  uint16_t *clusterOf;     // nObjects entries, 1-based cluster numbers
};

// Creation and release.
Matrix *InitMatrix(const char *name, uint32_t rows, uint32_t cols);
void FreeMatrix(Matrix *m);
InfoHead *InitInfoHead(char kind);
void FreeInfoHead(InfoHead *h);
MatrixInf *InitMatrixInf(Matrix *m, uint8_t objectsAreRows);
void FreeMatrixInf(MatrixInf *mi);

// Copies, shapes and element-wise work.
Matrix *DuplicMatrix(const char *name, const Matrix *m);
bool CopyMatrixData(Matrix *dst, const Matrix *src);
Matrix *TransposeMatrix(const char *name, const Matrix *m);
void ScalMult(double factor, Matrix *m);
bool ScMatrix(Matrix *m, double factor);
Matrix *AppendRight(const char *name, const Matrix *a, const Matrix *b, ErrCode *err);
Matrix *AppendDown(const char *name, const Matrix *a, const Matrix *b, ErrCode *err);
ErrCode ConcatRight(Matrix *a, const Matrix *b);
ErrCode ConcatDown(Matrix *a, const Matrix *b);
Matrix *PickRow(const Matrix *m, uint32_t row, ErrCode *err);
bool CopyRow(const Matrix *v, Matrix *m, uint32_t row);
Matrix *CtoDmatrix(const int8_t *values, uint32_t rows, uint32_t cols);

// Products; each element sums over ascending k from 0.0.
Matrix *MatrixMult(const char *name, const Matrix *a, const Matrix *b, ErrCode *err);
Matrix *MatrixMultT(const char *name, const Matrix *a, const Matrix *b, ErrCode *err);
Matrix *MatrixTMult(const char *name, const Matrix *a, const Matrix *b, ErrCode *err);
Matrix *MatrixMultXtX(const char *name, const Matrix *x, ErrCode *err);

// Statistics and vector lengths.
Matrix *GetColMeans(const Matrix *m);
Matrix *GetColVariances(const Matrix *m, ErrCode *err);
Matrix *CenterMatrix(const Matrix *m);
double VectorSquLength(const Matrix *v);
double VectorLength(const Matrix *v);
bool EmptyFloat(float x);

// Holders: every way out of a function releases what it holds.
struct MatrixDeleter { void operator()(Matrix *m) const { FreeMatrix(m); } };
struct MatrixInfDeleter { void operator()(MatrixInf *m) const { FreeMatrixInf(m); } };
struct InfoHeadDeleter { void operator()(InfoHead *h) const { if (h) FreeInfoHead(h); } };
typedef std::unique_ptr<Matrix, MatrixDeleter> MatrixPtr;
typedef std::unique_ptr<MatrixInf, MatrixInfDeleter> MatrixInfPtr;
typedef std::unique_ptr<InfoHead, InfoHeadDeleter> InfoHeadPtr;

#endif
