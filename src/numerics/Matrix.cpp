// The matrix records and their elementary operations: creation and release,
// copies, shapes, products, column statistics, and the removal of
// zero-variance columns with its zero-values file. Every sum runs in
// ascending index order from 0.0; the models are reproducible only if it does.
#include "Matrix.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

// Number of doubles of a rows x cols matrix; false when it or its byte size
// does not fit size_t (guards every allocation below).
bool ElemCount(uint64_t rows, uint64_t cols, size_t *n) {
  if (rows != 0 && cols > SIZE_MAX / sizeof(double) / rows) return false;
  *n = static_cast<size_t>(rows * cols);
  return true;
}

size_t Count(const Matrix *m) {
  return static_cast<size_t>(m->rows) * m->cols;  // fits: the record was allocated
}

void SetName(Matrix *m, const char *name) {
  snprintf(m->name, sizeof m->name, "%s", name ? name : "");
}

// memcpy without the null-pointer pitfall of empty matrices.
void CopyDoubles(double *dst, const double *src, size_t n) {
  if (n) memcpy(dst, src, n * sizeof(double));
}

}  // namespace

Matrix *InitMatrix(const char *name, uint32_t rows, uint32_t cols) {
  size_t n;
  if (!ElemCount(rows, cols, &n)) return nullptr;
  Matrix *m = static_cast<Matrix *>(calloc(1, sizeof(Matrix)));
  if (!m) return nullptr;
  if (n) {
    m->data = static_cast<double *>(calloc(n, sizeof(double)));
    if (!m->data) {
      free(m);
      return nullptr;
    }
  }
  SetName(m, name);
  m->rows = rows;
  m->cols = cols;
  return m;
}

void FreeMatrix(Matrix *m) {
  if (!m) return;
  free(m->data);
  free(m);
}

InfoHead *InitInfoHead(char kind) {
  InfoHead *h = static_cast<InfoHead *>(calloc(1, sizeof(InfoHead)));
  if (!h) return nullptr;
  h->kind = kind;
  memset(h->elemFlags, '0', kElemFlagsLen - 1);
  h->elemFlags[kElemFlagsLen - 1] = '\0';
  return h;
}

void FreeInfoHead(InfoHead *h) {
  if (!h) return;
  free(h->zeroCols);
  free(h);
}

MatrixInf *InitMatrixInf(Matrix *m, uint8_t objectsAreRows) {
  if (!m) return nullptr;
  MatrixInf *mi = static_cast<MatrixInf *>(calloc(1, sizeof(MatrixInf)));
  if (!mi) return nullptr;
  mi->matrix = m;
  mi->objectsAreRows = objectsAreRows;
  mi->visitOrder = 'm';
  mi->dataCode = 'o';
  mi->nObjects = objectsAreRows ? m->rows : m->cols;
  mi->nVars = objectsAreRows ? m->cols : m->rows;
  return mi;
}

void FreeMatrixInf(MatrixInf *mi) {
  if (!mi) return;
  // free(nullptr) is harmless, so arrays left behind by a half-built record
  // (clusters counted 0, row ids not flagged) are released as well.
  free(mi->clusterOf);
  free(mi->clusterSizes);
  free(mi->rowIds);
  FreeMatrix(mi->matrix);
  free(mi);
}

Matrix *DuplicMatrix(const char *name, const Matrix *m) {
  Matrix *d = InitMatrix(name, m->rows, m->cols);
  if (!d) return nullptr;
  CopyDoubles(d->data, m->data, Count(m));
  return d;
}

bool CopyMatrixData(Matrix *dst, const Matrix *src) {
  if (dst->rows != src->rows || dst->cols != src->cols) return false;
  CopyDoubles(dst->data, src->data, Count(src));
  return true;
}

Matrix *TransposeMatrix(const char *name, const Matrix *m) {
  Matrix *t = InitMatrix(name, m->cols, m->rows);
  if (!t) return nullptr;
  const uint32_t rows = m->rows, cols = m->cols;
  for (uint32_t i = 0; i < rows; i++)
    for (uint32_t j = 0; j < cols; j++)
      t->data[static_cast<size_t>(j) * rows + i] = m->data[static_cast<size_t>(i) * cols + j];
  return t;
}

void ScalMult(double factor, Matrix *m) {
  const size_t n = Count(m);
  for (size_t i = 0; i < n; i++) m->data[i] *= factor;
}

bool ScMatrix(Matrix *m, double factor) {
  ScalMult(factor, m);
  return true;
}

Matrix *AppendRight(const char *name, const Matrix *a, const Matrix *b, ErrCode *err) {
  *err = kOk;
  if (a->rows != b->rows) {
    *err = kErrDimensions;
    return nullptr;
  }
  const uint64_t cols = static_cast<uint64_t>(a->cols) + b->cols;
  if (cols > UINT32_MAX) {  // the column count itself would overflow
    *err = kErrMemory;
    return nullptr;
  }
  Matrix *c = InitMatrix(name, a->rows, static_cast<uint32_t>(cols));
  if (!c) {
    *err = kErrMemory;
    return nullptr;
  }
  double *out = c->data;
  for (uint32_t i = 0; i < a->rows; i++) {
    CopyDoubles(out, a->data + static_cast<size_t>(i) * a->cols, a->cols);
    out += a->cols;
    CopyDoubles(out, b->data + static_cast<size_t>(i) * b->cols, b->cols);
    out += b->cols;
  }
  return c;
}

Matrix *AppendDown(const char *name, const Matrix *a, const Matrix *b, ErrCode *err) {
  *err = kOk;
  if (a->cols != b->cols) {
    *err = kErrDimensions;
    return nullptr;
  }
  const uint64_t rows = static_cast<uint64_t>(a->rows) + b->rows;
  if (rows > UINT32_MAX) {  // the row count itself would overflow
    *err = kErrMemory;
    return nullptr;
  }
  Matrix *c = InitMatrix(name, static_cast<uint32_t>(rows), a->cols);
  if (!c) {
    *err = kErrMemory;
    return nullptr;
  }
  CopyDoubles(c->data, a->data, Count(a));
  CopyDoubles(c->data + Count(a), b->data, Count(b));
  return c;
}

namespace {

// Moves the values and shape of the new matrix c into a (keeping a's name)
// and releases c.
void TakeOver(Matrix *a, Matrix *c) {
  free(a->data);
  a->data = c->data;
  a->rows = c->rows;
  a->cols = c->cols;
  c->data = nullptr;
  FreeMatrix(c);
}

}  // namespace

ErrCode ConcatRight(Matrix *a, const Matrix *b) {
  ErrCode err;
  Matrix *c = AppendRight(a->name, a, b, &err);
  if (!c) return err;
  TakeOver(a, c);
  return kOk;
}

ErrCode ConcatDown(Matrix *a, const Matrix *b) {
  ErrCode err;
  Matrix *c = AppendDown(a->name, a, b, &err);
  if (!c) return err;
  TakeOver(a, c);
  return kOk;
}

Matrix *PickRow(const Matrix *m, uint32_t row, ErrCode *err) {
  *err = kOk;
  if (row == 0 || row > m->rows) {
    *err = kErrDimensions;
    return nullptr;
  }
  char name[kMatrixNameLen + 24];
  snprintf(name, sizeof name, "%s.%ld", m->name, static_cast<long>(row));
  Matrix *r = InitMatrix(name, 1, m->cols);
  if (!r) {
    *err = kErrMemory;
    return nullptr;
  }
  CopyDoubles(r->data, m->data + static_cast<size_t>(row - 1) * m->cols, m->cols);
  return r;
}

bool CopyRow(const Matrix *v, Matrix *m, uint32_t row) {
  // A row (or column) vector of m's width: both keep their values in order.
  if ((v->rows != 1 && v->cols != 1) || Count(v) != m->cols) return false;
  if (row == 0 || row > m->rows) return false;
  CopyDoubles(m->data + static_cast<size_t>(row - 1) * m->cols, v->data, m->cols);
  return true;
}

Matrix *CtoDmatrix(const int8_t *values, uint32_t rows, uint32_t cols) {
  Matrix *m = InitMatrix("doubleMatrix", rows, cols);
  if (!m) return nullptr;
  const size_t n = Count(m);
  for (size_t i = 0; i < n; i++) m->data[i] = static_cast<double>(values[i]);
  return m;
}

// The products accumulate into the zero-filled result. The loops are ordered
// for contiguous access, but every element still receives its products in
// ascending k starting from 0.0, exactly as sum += a[i][k] * b[k][j] would.

Matrix *MatrixMult(const char *name, const Matrix *a, const Matrix *b, ErrCode *err) {
  *err = kOk;
  if (a->cols != b->rows) {
    *err = kErrDimensions;
    return nullptr;
  }
  Matrix *c = InitMatrix(name, a->rows, b->cols);
  if (!c) {
    *err = kErrMemory;
    return nullptr;
  }
  const size_t M = a->rows, K = a->cols, N = b->cols;
  if (!c->data || K == 0) return c;
  const double *A = a->data, *B = b->data;
  double *C = c->data;
  for (size_t i = 0; i < M; i++) {
    double *ci = C + i * N;
    for (size_t k = 0; k < K; k++) {
      const double aik = A[i * K + k];
      const double *bk = B + k * N;
      for (size_t j = 0; j < N; j++) ci[j] += aik * bk[j];
    }
  }
  return c;
}

Matrix *MatrixMultT(const char *name, const Matrix *a, const Matrix *b, ErrCode *err) {
  *err = kOk;
  if (a->cols != b->cols) {
    *err = kErrDimensions;
    return nullptr;
  }
  Matrix *c = InitMatrix(name, a->rows, b->rows);
  if (!c) {
    *err = kErrMemory;
    return nullptr;
  }
  const size_t M = a->rows, K = a->cols, N = b->rows;
  if (!c->data || K == 0) return c;
  const double *A = a->data, *B = b->data;
  double *C = c->data;
  for (size_t i = 0; i < M; i++) {
    const double *ai = A + i * K;
    for (size_t j = 0; j < N; j++) {
      const double *bj = B + j * K;
      double sum = 0.0;
      for (size_t k = 0; k < K; k++) sum += ai[k] * bj[k];
      C[i * N + j] = sum;
    }
  }
  return c;
}

Matrix *MatrixTMult(const char *name, const Matrix *a, const Matrix *b, ErrCode *err) {
  *err = kOk;
  if (a->rows != b->rows) {
    *err = kErrDimensions;
    return nullptr;
  }
  Matrix *c = InitMatrix(name, a->cols, b->cols);
  if (!c) {
    *err = kErrMemory;
    return nullptr;
  }
  const size_t K = a->rows, M = a->cols, N = b->cols;
  if (!c->data || K == 0) return c;
  const double *A = a->data, *B = b->data;
  double *C = c->data;
  for (size_t k = 0; k < K; k++) {
    const double *ak = A + k * M;
    const double *bk = B + k * N;
    for (size_t i = 0; i < M; i++) {
      const double aki = ak[i];
      double *ci = C + i * N;
      for (size_t j = 0; j < N; j++) ci[j] += aki * bk[j];
    }
  }
  return c;
}

Matrix *MatrixMultXtX(const char *name, const Matrix *x, ErrCode *err) {
  *err = kOk;
  Matrix *c = InitMatrix(name, x->cols, x->cols);
  if (!c) {
    *err = kErrMemory;
    return nullptr;
  }
  const size_t K = x->rows, M = x->cols;
  if (!c->data || K == 0) return c;
  const double *X = x->data;
  double *C = c->data;
  // Upper triangle, then the mirror: x[k][i] * x[k][j] and x[k][j] * x[k][i]
  // are the same double, so the lower half is what a full loop would give.
  for (size_t k = 0; k < K; k++) {
    const double *xk = X + k * M;
    for (size_t i = 0; i < M; i++) {
      const double xki = xk[i];
      double *ci = C + i * M;
      for (size_t j = i; j < M; j++) ci[j] += xki * xk[j];
    }
  }
  for (size_t i = 0; i < M; i++)
    for (size_t j = i + 1; j < M; j++) C[j * M + i] = C[i * M + j];
  return c;
}

namespace {

// A derived name: the matrix's name followed by suffix, cut to fit.
void DerivedName(char *out, size_t cap, const Matrix *m, const char *suffix) {
  snprintf(out, cap, "%s%s", m->name, suffix);
}

}  // namespace

Matrix *GetColMeans(const Matrix *m) {
  char name[kMatrixNameLen + 8];
  DerivedName(name, sizeof name, m, ".mean");
  Matrix *mean = InitMatrix(name, 1, m->cols);
  if (!mean) return nullptr;
  const size_t rows = m->rows, cols = m->cols;
  double *s = mean->data;
  for (size_t i = 0; i < rows; i++) {
    const double *xi = m->data + i * cols;
    for (size_t j = 0; j < cols; j++) s[j] += xi[j];
  }
  const double n = static_cast<double>(m->rows);
  for (size_t j = 0; j < cols; j++) s[j] /= n;
  return mean;
}

Matrix *GetColVariances(const Matrix *m, ErrCode *err) {
  MatrixPtr mean(GetColMeans(m));
  char name[kMatrixNameLen + 8];
  DerivedName(name, sizeof name, m, ".vars");
  Matrix *vars = mean ? InitMatrix(name, 1, m->cols) : nullptr;
  if (!vars) {
    *err = kErrMemory;
    return nullptr;
  }
  const size_t rows = m->rows, cols = m->cols;
  const double *mu = mean->data;
  double *s = vars->data;
  for (size_t i = 0; i < rows; i++) {
    const double *xi = m->data + i * cols;
    for (size_t j = 0; j < cols; j++) {
      const double d = xi[j] - mu[j];
      s[j] += d * d;
    }
  }
  // Only called with more than one row; computed in double so that a matrix
  // without rows does not divide by a wrapped-around count.
  const double n1 = static_cast<double>(m->rows) - 1.0;
  for (size_t j = 0; j < cols; j++) s[j] /= n1;
  return vars;
}

Matrix *CenterMatrix(const Matrix *m) {
  MatrixPtr mean(GetColMeans(m));
  if (!mean) return nullptr;
  Matrix *c = InitMatrix("centered", m->rows, m->cols);
  if (!c) return nullptr;
  const size_t rows = m->rows, cols = m->cols;
  const double *mu = mean->data;
  for (size_t i = 0; i < rows; i++) {
    const double *xi = m->data + i * cols;
    double *ci = c->data + i * cols;
    for (size_t j = 0; j < cols; j++) ci[j] = xi[j] - mu[j];
  }
  return c;
}

double VectorSquLength(const Matrix *v) {
  const size_t n = Count(v);
  if (v->rows != 1 && v->cols != 1 && n != 0) return -1.0;
  double sum = 0.0;
  for (size_t i = 0; i < n; i++) sum += v->data[i] * v->data[i];
  return sum;
}

double VectorLength(const Matrix *v) {
  const double s = VectorSquLength(v);
  return s < 0.0 ? -1.0 : std::sqrt(s);
}

bool EmptyFloat(float x) {
  const double d = static_cast<double>(x) + 999.999;
  return d < 0.01 && d > -0.01;
}

// ---- Zero-variance columns ---------------------------------------------------

namespace {

// Below this sample variance a column counts as constant (NaN does not).
const double kZeroVariance = 1e-06;

// Drops the listed columns (strictly ascending, each < m->cols) from every
// row, moving the kept values forward in place, and reduces cols. The data
// block keeps its size unless nothing is left, when it is released.
void CompactColumns(Matrix *m, uint32_t count, const uint32_t *cols) {
  const size_t rows = m->rows, oldCols = m->cols;
  double *d = m->data;
  size_t w = 0;
  // Each row as the runs of kept columns between the listed ones, copied
  // forwards (a value never moves past one not yet copied). The first run
  // of the first row is already in place.
  for (size_t i = 0; i < rows; i++) {
    const double *row = d + i * oldCols;
    size_t j = 0;
    for (uint32_t p = 0; p <= count; p++) {
      const size_t end = p < count ? cols[p] : oldCols;
      if (d + w != row + j)
        for (size_t k = j; k < end; k++) d[w++] = row[k];
      else
        w += end - j;
      j = end + 1;
    }
  }
  m->cols -= count;
  if (Count(m) == 0) {
    free(m->data);
    m->data = nullptr;
  }
}

}  // namespace

uint32_t *ElimZeroVarCol(Matrix *m, uint32_t *count) {
  *count = 0;
  if (m->rows == 1) return nullptr;
  ErrCode err = kOk;
  MatrixPtr vars(GetColVariances(m, &err));
  if (!vars) {
    *count = 1;  // count 1 without an array: failure
    return nullptr;
  }
  uint32_t nz = 0;
  for (uint32_t j = 0; j < m->cols; j++)
    if (vars->data[j] < kZeroVariance) nz++;
  if (nz == 0) return nullptr;
  uint32_t *idx = static_cast<uint32_t *>(malloc(static_cast<size_t>(nz) * sizeof(uint32_t)));
  if (!idx) {
    *count = 1;
    return nullptr;
  }
  uint32_t k = 0;
  for (uint32_t j = 0; j < m->cols; j++)
    if (vars->data[j] < kZeroVariance) idx[k++] = j;
  CompactColumns(m, nz, idx);
  *count = nz;
  return idx;
}

ErrCode ElimGivenZeroVarCol(uint32_t count, const uint32_t *cols, Matrix *m) {
  if (count == 0) return kOk;
  if (!cols) return kErrDimensions;
  // The walk keeps one position in the list per row; it only stays in step
  // when every listed column exists and comes once, in ascending order.
  for (uint32_t p = 0; p < count; p++)
    if (cols[p] >= m->cols || (p > 0 && cols[p] <= cols[p - 1])) return kErrDimensions;
  CompactColumns(m, count, cols);
  const size_t n = Count(m);
  if (n) {
    // Shrinking; when realloc declines, the larger block serves as well.
    double *d = static_cast<double *>(realloc(m->data, n * sizeof(double)));
    if (d) m->data = d;
  }
  return kOk;
}


