// Named dense matrices of doubles (row-major), the record that travels with a
// matrix when it is stored or clustered (MatrixInf), the zero-variance record
// (InfoHead), and the elementary operations on them. Zero-variance removal and
// the projection of new molecules also live in Matrix.cpp.
#ifndef ORVANE_MATRIX_H
#define ORVANE_MATRIX_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/ErrorCodes.h"

enum { kMatrixNameLen = 64, kElemFlagsLen = 20 };

// Every array held by these records (data, zeroCols, clusterSizes, rowIds,
// clusterOf) is obtained with malloc/calloc and released with free, whoever
// fills it; the Free... operations below release them that way.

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

// Every operation that returns a new record hands it to the caller, who
// releases it with the matching Free... (or a holder below). Names longer
// than 63 characters, given or derived, are cut to 63. Sizes whose element
// count or byte count does not fit the address space count as memory
// exhaustion.

// Creation and release.
// New rows x cols matrix, zero-filled, no storage when rows*cols is 0; null
// when memory is exhausted.
Matrix *InitMatrix(const char *name, uint32_t rows, uint32_t cols);
void FreeMatrix(Matrix *m);  // m may be null
// New record: kind as given, elemFlags nineteen '0', no columns; null on memory.
InfoHead *InitInfoHead(char kind);
void FreeInfoHead(InfoHead *h);
// New record owning m (nObjects/nVars fixed from m's shape and the flag, no
// clusters, no row ids); null on memory, m then stays the caller's.
MatrixInf *InitMatrixInf(Matrix *m, uint8_t objectsAreRows);
void FreeMatrixInf(MatrixInf *mi);  // mi may be null; releases the matrix too

// Copies, shapes and element-wise work. Operations with an err out-parameter
// set it to 0 first, then kErrDimensions (33) or kErrMemory (1) with null.
Matrix *DuplicMatrix(const char *name, const Matrix *m);  // null on memory
// False, nothing copied, unless dst and src have the same shape.
bool CopyMatrixData(Matrix *dst, const Matrix *src);
Matrix *TransposeMatrix(const char *name, const Matrix *m);  // null on memory
void ScalMult(double factor, Matrix *m);
bool ScMatrix(Matrix *m, double factor);  // always true
// [A B]; 33 unless same rows.
Matrix *AppendRight(const char *name, const Matrix *a, const Matrix *b, ErrCode *err);
// A over B; 33 unless same cols.
Matrix *AppendDown(const char *name, const Matrix *a, const Matrix *b, ErrCode *err);
// a becomes [a b] / a over b in place, keeping its name; the code of
// AppendRight / AppendDown, a unchanged on failure.
ErrCode ConcatRight(Matrix *a, const Matrix *b);
ErrCode ConcatDown(Matrix *a, const Matrix *b);
// New 1 x cols copy of row `row` (1-based) named "<name>.<row>"; 33 when row
// is 0 or beyond the matrix.
Matrix *PickRow(const Matrix *m, uint32_t row, ErrCode *err);
// Copies the values of the vector v (1 x cols, or cols x 1) into row `row`
// (1-based) of m; false, nothing copied, unless v is a vector of m's cols
// values and 1 <= row <= m's rows.
bool CopyRow(const Matrix *v, Matrix *m, uint32_t row);
// New "doubleMatrix" from rows*cols row-major signed bytes; null on memory.
Matrix *CtoDmatrix(const int8_t *values, uint32_t rows, uint32_t cols);

// Products; each element is the sum over ascending k of the products,
// accumulated from 0.0, so results are the same bit for bit as that plain
// loop. 33 on mismatched shapes, 1 on memory.
Matrix *MatrixMult(const char *name, const Matrix *a, const Matrix *b, ErrCode *err);   // A B
Matrix *MatrixMultT(const char *name, const Matrix *a, const Matrix *b, ErrCode *err);  // A B'
Matrix *MatrixTMult(const char *name, const Matrix *a, const Matrix *b, ErrCode *err);  // A' B
Matrix *MatrixMultXtX(const char *name, const Matrix *x, ErrCode *err);                 // X' X

// The four sums out[r] = a_r . v (r = 0 .. 3, the rows a_r `stride` values
// apart from a0), each over ascending k from 0.0 as a single product would
// be summed: four independent sums keep the processor busy where one
// would wait for every addition.
inline void FourDots(const double *a0, size_t stride, const double *v, uint32_t len, double *out) {
  const double *a1 = a0 + stride, *a2 = a1 + stride, *a3 = a2 + stride;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (uint32_t k = 0; k < len; ++k) {
    s0 += a0[k] * v[k];
    s1 += a1[k] * v[k];
    s2 += a2[k] * v[k];
    s3 += a3[k] * v[k];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// Statistics and vector lengths.
// 1 x cols column means, named "<name>.mean"; null on memory.
Matrix *GetColMeans(const Matrix *m);
// 1 x cols sample variances (divided by rows - 1), named "<name>.vars"; null
// and *err 1 on memory (err is not touched on success).
Matrix *GetColVariances(const Matrix *m, ErrCode *err);
// New "centered" copy of m with its column means subtracted; null on memory.
Matrix *CenterMatrix(const Matrix *m);
// Sum of squares of a row or column vector (0.0 when empty); -1.0 when v has
// more than one row and more than one column.
double VectorSquLength(const Matrix *v);
double VectorLength(const Matrix *v);  // -1.0 for a non-vector
// True when x is the empty-value marker -999.999.
bool EmptyFloat(float x);

// Zero-variance columns. A column whose sample variance is below 1e-06 carries
// no information; the model records the columns it removed in a zero-values
// file (z_ + method prefix + tag [+ "." + cluster]) so that new data can be
// given the same column layout.

// Removes the zero-variance columns of m in place (cols shrinks, storage keeps
// its size). Returns the ascending 0-based indices of the removed columns
// (malloc'd, caller frees) with their number in *count; null with *count 0
// when nothing is removed (also for a one-row matrix); null with *count 1 on
// memory exhaustion.
uint32_t *ElimZeroVarCol(Matrix *m, uint32_t *count);

// Removes the listed columns (count strictly ascending 0-based indices) from
// m in place and shrinks its storage. kErrDimensions, m unchanged, when an
// index is not a column of m or the list is not strictly ascending.
ErrCode ElimGivenZeroVarCol(uint32_t count, const uint32_t *cols, Matrix *m);


// Holders: every way out of a function releases what it holds. MallocPtr
// holds an array obtained with malloc.
struct MallocDeleter { void operator()(void *p) const { std::free(p); } };
template <typename T> using MallocPtr = std::unique_ptr<T, MallocDeleter>;
struct MatrixDeleter { void operator()(Matrix *m) const { FreeMatrix(m); } };
struct MatrixInfDeleter { void operator()(MatrixInf *m) const { FreeMatrixInf(m); } };
struct InfoHeadDeleter { void operator()(InfoHead *h) const { if (h) FreeInfoHead(h); } };
typedef std::unique_ptr<Matrix, MatrixDeleter> MatrixPtr;
typedef std::unique_ptr<MatrixInf, MatrixInfDeleter> MatrixInfPtr;
typedef std::unique_ptr<InfoHead, InfoHeadDeleter> InfoHeadPtr;

#endif
