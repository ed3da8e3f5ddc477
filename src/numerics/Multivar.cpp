// PLS1 by NIPALS deflation (uncentred, one response, so one pass per
// component), the projection of new molecules onto stored weights and
// loadings, and forward stepwise linear regression with its F test. The
// model files are written and read through store/Files.h; nothing here knows
// their byte layout.
#include "Multivar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/Parallel.h"
#include "ClusterCorr.h"
#include "NRgaussj.h"

namespace {



// A borrowed view of contiguous values as a 1 x len row vector, so that the
// vector-length operations can be used on rows of W and on scratch columns.
Matrix RowView(double *values, uint32_t len) {
  Matrix v{};
  v.rows = 1;
  v.cols = len;
  v.data = values;
  return v;
}

// 1 / value as PLS forms its factors; negative means "not a vector".
bool Reciprocal(double value, double *factor) {
  *factor = 1.0 / value;
  return !(*factor < 0.0);
}

// Keeps the first `a` components of the work (t: n x nComp, objects as rows;
// w and p: one component a row).
void KeepComponents(PLSWork *work, uint32_t a) {
  Matrix *t = work->t.get();
  const uint32_t nComp = t->cols;
  for (uint32_t i = 0; i < t->rows; ++i)
    for (uint32_t k = 0; k < a; ++k) t->data[static_cast<size_t>(i) * a + k] = t->data[static_cast<size_t>(i) * nComp + k];
  t->cols = a;
  work->w->rows = a;
  work->p->rows = a;
}

}  // namespace

// ---- PLS and projection -------------------------------------------------

void FreePLS(PLSWork *work) {
  if (!work) return;
  work->t.reset();
  work->w.reset();
  work->p.reset();
}


bool PLSComponents(ErrCode *err, MatrixInf *xi, MatrixInf *yi, char kind, const StopCheck *stop,
                   PLSWork *out) {
  *err = kOk;
  if (!xi || !yi || !xi->matrix || !yi->matrix) {
    *err = kErrDimensions;
    return false;
  }
  Matrix *x = xi->matrix;
  Matrix *y = yi->matrix;
  if (x->rows != y->rows || y->cols != 1) {
    *err = kErrDimensions;
    return false;
  }
  const uint32_t n = x->rows;
  const uint32_t m = x->cols;
  uint32_t nComp = m < n ? m : n;
  const uint32_t cap = kind == 'u' ? kPlsMaxComponentsSub : kPlsMaxComponents;
  if (nComp > cap) nComp = cap;
  // No component can be extracted from an empty matrix, and an empty matrix
  // cannot be stored either: refuse before anything is written.
  if (nComp == 0) {
    *err = kErrDimensions;
    return false;
  }

  PLSWork &work = *out;
  FreePLS(&work);
  work.t.reset(InitMatrix("t", n, nComp));
  work.w.reset(InitMatrix("w", nComp, m));
  work.p.reset(InitMatrix("p", nComp, m));
  MatrixPtr tCol(InitMatrix("t", n, 1));  // the current score column
  if (!work.t || !work.w || !work.p || !tCol) {
    *err = kErrMemory;
    return false;
  }
  double *X = x->data;
  double *Y = y->data;
  double *t = tCol->data;
  // X is worked on as panels of eight columns, each panel's rows one after
  // the other (a copy, put back at the end), so that the sums over
  // molecules read one contiguous stretch of memory per panel. A large
  // matrix's products are shared out among the worker threads by panels
  // (the sums over molecules) and by blocks of rows (the sums over
  // columns): every value is still summed by one thread in the one order,
  // so the components are the same to the bit on any number of threads.
  // The loadings, the deflation of X and the next component's weights go
  // through a panel together, while it is in the cache.
  const uint32_t kWidth = 8, kRows = 64;
  const uint32_t panels = (m + kWidth - 1) / kWidth;
  std::unique_ptr<double[]> packed(new (std::nothrow) double[static_cast<size_t>(n) * m]);
  if (!packed) {
    *err = kErrMemory;
    FreePLS(&work);
    return false;
  }
  auto panelAt = [&](uint32_t k) { return packed.get() + static_cast<size_t>(k) * kWidth * n; };
  auto widthOf = [&](uint32_t k) { return m - k * kWidth < kWidth ? m - k * kWidth : kWidth; };
  const unsigned threads = static_cast<uint64_t>(n) * m >= (1u << 16) ? WorkerThreads() : 1u;
  auto eachPanel = [&](auto body) {
    ParallelFor(panels, threads, [&](uint32_t k, unsigned) { body(panelAt(k), k * kWidth, widthOf(k)); });
  };
  // Between X and the panels, one way or the other.
  auto exchange = [&](bool in) {
    eachPanel([&](double *q, uint32_t j0, uint32_t wd) {
      for (uint32_t i = 0; i < n; ++i) {
        double *xr = X + static_cast<size_t>(i) * m + j0;
        for (uint32_t c = 0; c < wd; ++c) {
          if (in)
            q[static_cast<size_t>(i) * wd + c] = xr[c];
          else
            xr[c] = q[static_cast<size_t>(i) * wd + c];
        }
      }
    });
  };
  // Once y or X is deflated to nothing (a cluster of repeated molecules has
  // fewer independent rows than components), a further component would be
  // a division by zero: the components found so far are all there are.
  auto exhausted = [&](uint32_t a) {
    exchange(false);
    if (a == 0) {
      *err = kErrPlsQuotient;
      FreePLS(&work);
      return false;
    }
    KeepComponents(&work, a);
    return true;
  };
  auto fail = [&](ErrCode code) {
    exchange(false);
    *err = code;
    return false;
  };
  exchange(true);
  // y'X into w, each w_j summed over ascending i from 0.0.
  eachPanel([&](const double *q, uint32_t j0, uint32_t wd) {
    double sums[kWidth] = {};
    for (uint32_t i = 0; i < n; ++i, q += wd)
      for (uint32_t c = 0; c < wd; ++c) sums[c] += Y[i] * q[c];
    for (uint32_t c = 0; c < wd; ++c) work.w->data[j0 + c] = sums[c];
  });

  for (uint32_t a = 0; a < nComp; ++a) {
    if (StopRequested(stop)) {
      exchange(false);
      *err = kErrStopped;
      FreePLS(&work);
      return false;
    }
    double *w = work.w->data + static_cast<size_t>(a) * m;
    double *p = work.p->data + static_cast<size_t>(a) * m;
    Matrix wRow = RowView(w, m);
    double factor;

    // w = y'X / (y'y); y'X was summed when X was last deflated.
    if (!Reciprocal(VectorSquLength(y), &factor)) return fail(kErrPlsQuotient);
    if (!std::isfinite(factor)) return exhausted(a);
    ScalMult(factor, &wRow);

    // w = w / |w|
    if (!Reciprocal(VectorLength(&wRow), &factor)) return fail(kErrPlsQuotient);
    if (!std::isfinite(factor)) return exhausted(a);
    ScalMult(factor, &wRow);

    // t = X w' / (w w'), each t_i summed over ascending j from 0.0.
    if (!Reciprocal(VectorSquLength(&wRow), &factor)) return fail(kErrPlsQuotient);
    if (!std::isfinite(factor)) return exhausted(a);
    ParallelFor((n + kRows - 1) / kRows, threads, [&](uint32_t blk, unsigned) {
      const uint32_t lo = blk * kRows, hi = n - lo < kRows ? n : lo + kRows;
      double sums[kRows] = {};
      // Four rows at a time: four independent sums keep the processor busy
      // where one would wait for every addition.
      for (uint32_t k = 0; k < panels; ++k) {
        const uint32_t j0 = k * kWidth, wd = widthOf(k);
        const double *q = panelAt(k) + static_cast<size_t>(lo) * wd;
        const double *wk = w + j0;
        uint32_t i = lo;
        for (; i + 4 <= hi; i += 4, q += 4 * wd) {
          double *sr = sums + (i - lo);
          double s0 = sr[0], s1 = sr[1], s2 = sr[2], s3 = sr[3];
          for (uint32_t c = 0; c < wd; ++c) {
            s0 += q[c] * wk[c];
            s1 += q[wd + c] * wk[c];
            s2 += q[2 * wd + c] * wk[c];
            s3 += q[3 * wd + c] * wk[c];
          }
          sr[0] = s0;
          sr[1] = s1;
          sr[2] = s2;
          sr[3] = s3;
        }
        for (; i < hi; ++i, q += wd) {
          double sum = sums[i - lo];
          for (uint32_t c = 0; c < wd; ++c) sum += q[c] * wk[c];
          sums[i - lo] = sum;
        }
      }
      for (uint32_t i = lo; i < hi; ++i) t[i] = sums[i - lo];
    });
    ScalMult(factor, tCol.get());

    // p = t'X / (t't), b = (y't) / (t't); y <- y - b t.
    if (!Reciprocal(VectorSquLength(tCol.get()), &factor)) return fail(kErrPlsQuotient);
    if (!std::isfinite(factor)) return exhausted(a);
    double yt = 0.0;
    for (uint32_t i = 0; i < n; ++i) yt += Y[i] * t[i];
    const double b = yt * factor;
    for (uint32_t i = 0; i < n; ++i) Y[i] -= b * t[i];

    // Panel by panel: p, X <- X - t p, and the next component's y'X.
    double *wNext = a + 1 < nComp ? w + m : nullptr;
    // (Each panel sums into its own locals: neighbouring panels' values
    // share cache lines.)
    eachPanel([&](double *q0, uint32_t j0, uint32_t wd) {
      double pc[kWidth] = {}, wc[kWidth] = {};
      const double *q = q0;
      for (uint32_t i = 0; i < n; ++i, q += wd)
        for (uint32_t c = 0; c < wd; ++c) pc[c] += t[i] * q[c];
      for (uint32_t c = 0; c < wd; ++c) pc[c] *= factor;
      double *r = q0;
      for (uint32_t i = 0; i < n; ++i, r += wd) {
        for (uint32_t c = 0; c < wd; ++c) r[c] -= t[i] * pc[c];
        if (wNext)
          for (uint32_t c = 0; c < wd; ++c) wc[c] += Y[i] * r[c];
      }
      for (uint32_t c = 0; c < wd; ++c) {
        p[j0 + c] = pc[c];
        if (wNext) wNext[j0 + c] = wc[c];
      }
    });
    for (uint32_t i = 0; i < n; ++i) work.t->data[static_cast<size_t>(i) * nComp + a] = t[i];
  }
  exchange(false);

  return true;
}


// Two and four doubles as one vector of the compiler's (element-wise
// arithmetic). As template arguments they have their natural alignment
// (the attribute does not go with them): the rows they are taken from are
// allocated at it.
typedef double V2 __attribute__((vector_size(16), aligned(8)));
typedef double V4 __attribute__((vector_size(32), aligned(8)));

namespace {

// The value x in every lane of *v.
template <typename V, uint32_t kLanes> __attribute__((always_inline)) inline void Splat(V *v, double x) {
  for (uint32_t l = 0; l < kLanes; ++l) (*v)[l] = x;
}

// The scores of kRows molecules (rows x0 .. of m values) at once, into out
// (kRows rows of nComp), with rr as their residual rows (kRows * m values,
// column j of row k at j * kRows + k, at the alignment of V). Each molecule's sums run in the same
// order as for a molecule alone, but the independent chains (their
// residuals side by side, column by column, so that the processor can take
// several in one instruction) keep it busy where one chain would wait for
// every addition. One pass over the rows per component: each residual is
// deflated by the component before and at once taken into this
// component's sum, the same operations in the same order as a deflation
// pass followed by a summing pass (the deflation after the last component
// is not needed). kLanes rows in each vector V: each lane's additions and
// products are those of its row alone, in the same order.

template <uint32_t kRows, typename V, uint32_t kLanes>
__attribute__((always_inline)) inline void ProjectRowsIn(const double *x0, uint32_t m, const Matrix *w,
                                                         const Matrix *p, uint32_t nComp, double *rr,
                                                         double *out) {
  static_assert(sizeof(V) == kLanes * sizeof(double) && kRows % kLanes == 0, "whole vectors of rows");
  enum { kVectors = kRows / kLanes };
  for (uint32_t j = 0; j < m; ++j)
    for (uint32_t k = 0; k < kRows; ++k) rr[static_cast<size_t>(j) * kRows + k] = x0[static_cast<size_t>(k) * m + j];
  V s[kVectors];
  for (auto &v : s) v = V{};
  for (uint32_t a = 0; a < nComp; ++a) {
    const double *wa = w->data + static_cast<size_t>(a) * m;
    V t[kVectors];
    for (auto &v : t) v = V{};
    if (a == 0) {
      for (uint32_t j = 0; j < m; ++j) {
        V wj;
        Splat<V, kLanes>(&wj, wa[j]);
        const V *rj = reinterpret_cast<const V *>(rr + static_cast<size_t>(j) * kRows);
        for (uint32_t k = 0; k < kVectors; ++k) t[k] += rj[k] * wj;
      }
    } else {
      const double *pb = p->data + static_cast<size_t>(a - 1) * m;
      for (uint32_t j = 0; j < m; ++j) {
        V wj, pj;
        Splat<V, kLanes>(&wj, wa[j]);
        Splat<V, kLanes>(&pj, pb[j]);
        V *rj = reinterpret_cast<V *>(rr + static_cast<size_t>(j) * kRows);
        for (uint32_t k = 0; k < kVectors; ++k) {
          const V v = rj[k] - s[k] * pj;
          rj[k] = v;
          t[k] += v * wj;
        }
      }
    }
    for (uint32_t k = 0; k < kVectors; ++k) {
      for (uint32_t l = 0; l < kLanes; ++l) out[static_cast<size_t>(kLanes * k + l) * nComp + a] = t[k][l];
      s[k] = t[k];
    }
  }
}

template <uint32_t kRows>
void ProjectRows(const double *x0, uint32_t m, const Matrix *w, const Matrix *p, uint32_t nComp, double *rr,
                 double *out) {
  ProjectRowsIn<kRows, V2, 2>(x0, m, w, p, nComp, rr, out);
}

// The blocks of eight with four rows in each vector, on processors that
// have the instructions for it: the same operations lane by lane (no fused
// multiply-add: each product is rounded before it is added, as above).
__attribute__((target("avx2,no-fma"))) void ProjectRows8Wide(const double *x0, uint32_t m, const Matrix *w,
                                                              const Matrix *p, uint32_t nComp, double *rr,
                                                              double *out) {
  ProjectRowsIn<8, V4, 4>(x0, m, w, p, nComp, rr, out);
}

// One row on its way through a projection: its residuals, the component
// being summed and the column reached in it. Each step is the one a column
// of ProjectRowsIn takes for one row: the residual deflated by the
// component before (none for the first) and at once taken into this
// component's sum, so the sums run in AdaptPLSt's order.
struct RowCursor {
  const double *w = nullptr, *p = nullptr;  // weights and loadings, nComp x m
  uint32_t m = 0, nComp = 0;
  double *r = nullptr;    // the residuals, m values
  double *out = nullptr;  // the scores, nComp values
  uint32_t a = 0, j = 0;  // the component, the next column
  double t = 0.0;         // the sum of component a so far
  double s = 0.0;         // the score of component a - 1

  RowCursor(const double *x, const Matrix *wm, const Matrix *pm, double *rr, double *scores)
      : w(wm->data), p(pm->data), m(wm->cols), nComp(wm->rows), r(rr), out(scores) {
    for (uint32_t k = 0; k < m; ++k) r[k] = x[k];
  }
  bool Done() const { return a == nComp; }
  uint32_t Left() const { return m - j; }
  // The end of a component's columns: its score kept, the next begun.
  void NextComponent() {
    out[a] = t;
    s = t;
    t = 0.0;
    j = 0;
    ++a;
  }
};

// The step of a cursor at column j of its component (kDeflate: not the
// first component).
template <bool kDeflate>
__attribute__((always_inline)) inline void Step(const double *wa, const double *pb, double s, double *r,
                                                uint32_t j, double *t) {
  if (kDeflate) {
    const double v = r[j] - s * pb[j];
    r[j] = v;
    *t += v * wa[j];
  } else {
    *t += r[j] * wa[j];
  }
}

// k steps of one cursor.
template <bool kDeflate> void Steps(RowCursor *c, uint32_t k) {
  const double *wa = c->w + static_cast<size_t>(c->a) * c->m;
  const double *pb = kDeflate ? c->p + static_cast<size_t>(c->a - 1) * c->m : nullptr;
  double t = c->t;
  for (uint32_t q = c->j, end = c->j + k; q < end; ++q) Step<kDeflate>(wa, pb, c->s, c->r, q, &t);
  c->t = t;
  c->j += k;
}

// k steps of each of two cursors, taken in turn: two independent chains of
// additions, so that neither waits for the other.
template <bool kDeflateA, bool kDeflateB> void PairSteps(RowCursor *a, RowCursor *b, uint32_t k) {
  const double *wa = a->w + static_cast<size_t>(a->a) * a->m;
  const double *pa = kDeflateA ? a->p + static_cast<size_t>(a->a - 1) * a->m : nullptr;
  const double *wb = b->w + static_cast<size_t>(b->a) * b->m;
  const double *pb = kDeflateB ? b->p + static_cast<size_t>(b->a - 1) * b->m : nullptr;
  double ta = a->t, tb = b->t;
  const double sa = a->s, sb = b->s;
  double *ra = a->r + a->j, *rb = b->r + b->j;
  wa += a->j;
  wb += b->j;
  if (kDeflateA) pa += a->j;
  if (kDeflateB) pb += b->j;
  for (uint32_t q = 0; q < k; ++q) {
    Step<kDeflateA>(wa, pa, sa, ra, q, &ta);
    Step<kDeflateB>(wb, pb, sb, rb, q, &tb);
  }
  a->t = ta;
  b->t = tb;
  a->j += k;
  b->j += k;
}

// Runs a cursor to its end.
void RunRow(RowCursor *c) {
  while (!c->Done()) {
    if (c->a == 0)
      Steps<false>(c, c->Left());
    else
      Steps<true>(c, c->Left());
    c->NextComponent();
  }
}

// Runs two cursors to their ends, side by side while both have components
// left; the one left over then alone.
void RunRowPair(RowCursor *a, RowCursor *b) {
  for (;;) {
    if (!a->Done() && a->Left() == 0) a->NextComponent();
    if (!b->Done() && b->Left() == 0) b->NextComponent();
    if (a->Done() || b->Done()) break;
    const uint32_t k = std::min(a->Left(), b->Left());
    if (a->a == 0 && b->a == 0)
      PairSteps<false, false>(a, b, k);
    else if (a->a == 0)
      PairSteps<false, true>(a, b, k);
    else if (b->a == 0)
      PairSteps<true, false>(a, b, k);
    else
      PairSteps<true, true>(a, b, k);
  }
  RunRow(a->Done() ? b : a);
}

bool ProjectionFits(const Matrix *x, const Matrix *w, const Matrix *p) {
  return x && w && p && w->cols == x->cols && p->cols == x->cols && p->rows >= w->rows;
}

}  // namespace

ErrCode AdaptPLStRows(const Matrix *x1, uint32_t row1, const Matrix *w1, const Matrix *p1, double *out1,
                      const Matrix *x2, uint32_t row2, const Matrix *w2, const Matrix *p2, double *out2,
                      double *work) {
  if (!ProjectionFits(x1, w1, p1) || row1 >= x1->rows || !out1 || !work) return kErrDimensions;
  if (x2 && (!ProjectionFits(x2, w2, p2) || row2 >= x2->rows || !out2)) return kErrDimensions;
  RowCursor a(x1->data + static_cast<size_t>(row1) * x1->cols, w1, p1, work, out1);
  if (!x2) {
    RunRow(&a);
    return kOk;
  }
  RowCursor b(x2->data + static_cast<size_t>(row2) * x2->cols, w2, p2, work + x1->cols, out2);
  RunRowPair(&a, &b);
  return kOk;
}

Matrix *AdaptPLSt(const Matrix *x, const Matrix *w, const Matrix *p, ErrCode *err) {
  *err = kOk;
  if (!x || !w || !p || w->cols != x->cols || p->cols != x->cols || p->rows < w->rows) {
    *err = kErrDimensions;
    return nullptr;
  }
  const uint32_t n = x->rows;
  const uint32_t m = x->cols;
  const uint32_t nComp = w->rows;
  MatrixPtr scores(InitMatrix("tAdapt", n, nComp));
  if (!scores) {
    *err = kErrMemory;
    return nullptr;
  }
  // kRows molecules at a time (ProjectRows), then four and two of the rows
  // left, then one. The blocks are shared out among worker threads, each
  // with its own residual rows; the rest run on this thread with the first.
  enum { kRows = 8 };
  const unsigned threads = n >= 16 * kRows ? WorkerThreads() : 1u;
  const uint32_t blocks = n / kRows;
  // The residual rows, at the alignment of the widest vector: the vectors
  // of rows are read and written whole. (rows * m values, in whole units of
  // that alignment; rows * m fits, as kRows * threads * m of a matrix would.)
  const size_t restValues = static_cast<size_t>(n >= 2 ? kRows * threads : 1) * m;
  const size_t restBytes = (restValues * sizeof(double) + sizeof(V4) - 1) / sizeof(V4) * sizeof(V4);
  MallocPtr<double> restRows(static_cast<double *>(aligned_alloc(sizeof(V4), restBytes ? restBytes : sizeof(V4))));
  if (!restRows) {
    *err = kErrMemory;
    return nullptr;
  }
  static const bool wide = __builtin_cpu_supports("avx2");
  ParallelFor(blocks, threads, [&](uint32_t blk, unsigned slot) {
    const uint32_t i = blk * kRows;
    (wide ? ProjectRows8Wide : ProjectRows<kRows>)(x->data + static_cast<size_t>(i) * m, m, w, p, nComp,
                       restRows.get() + static_cast<size_t>(slot) * kRows * m,
                       scores->data + static_cast<size_t>(i) * nComp);
  });
  uint32_t i = blocks * kRows;
  if (n - i >= 4) {
    ProjectRows<4>(x->data + static_cast<size_t>(i) * m, m, w, p, nComp, restRows.get(),
                   scores->data + static_cast<size_t>(i) * nComp);
    i += 4;
  }
  if (n - i >= 2) {
    ProjectRows<2>(x->data + static_cast<size_t>(i) * m, m, w, p, nComp, restRows.get(),
                   scores->data + static_cast<size_t>(i) * nComp);
    i += 2;
  }
  // One molecule alone: each residual deflated and taken into the next
  // component's sum in one pass.
  for (; i < n; ++i) {
    RowCursor c(x->data + static_cast<size_t>(i) * m, w, p, restRows.get(),
                scores->data + static_cast<size_t>(i) * nComp);
    RunRow(&c);
  }
  return scores.release();
}

MatrixInf *AdaptPLSScores(const Matrix *x, const Matrix *w, const Matrix *p, ErrCode *err) {
  MatrixPtr t(AdaptPLSt(x, w, p, err));
  if (!t) return nullptr;
  MatrixInf *scores = InitMatrixInf(t.get(), 1);
  if (!scores) {
    *err = kErrMemory;
    return nullptr;
  }
  t.release();
  return scores;
}

Matrix *SubstMatrix(const char *name, const Matrix *a, const Matrix *b, ErrCode *err) {
  *err = kOk;
  if (!a || !b || a->rows != b->rows || a->cols != b->cols) {
    *err = kErrDimensions;
    return nullptr;
  }
  Matrix *d = InitMatrix(name, a->rows, a->cols);
  if (!d) {
    *err = kErrMemory;
    return nullptr;
  }
  const size_t count = static_cast<size_t>(a->rows) * a->cols;
  for (size_t i = 0; i < count; ++i) d->data[i] = a->data[i] - b->data[i];
  return d;
}

bool MakeSubst(Matrix *a, const Matrix *b) {
  if (!a || !b || a->rows != b->rows || a->cols != b->cols) return false;
  const size_t count = static_cast<size_t>(a->rows) * a->cols;
  for (size_t i = 0; i < count; ++i) a->data[i] -= b->data[i];
  return true;
}

// ---- Linear regression --------------------------------------------------

namespace {

// Upper 2.5 % points of F(1, nu) at the tabulated nu.
struct FRow { int32_t nu; float f; };
const FRow kFTable[] = {
    {1, 647.79f}, {2, 38.51f}, {3, 17.44f}, {4, 12.22f}, {5, 10.01f}, {6, 8.81f},
    {7, 8.07f},   {8, 7.57f},  {9, 7.21f},  {10, 6.94f}, {11, 6.72f}, {12, 6.55f},
    {13, 6.41f},  {14, 6.30f}, {15, 6.20f}, {16, 6.12f}, {17, 6.04f}, {18, 5.98f},
    {19, 5.92f},  {20, 5.87f}, {22, 5.79f}, {24, 5.72f}, {26, 5.66f}, {28, 5.61f},
    {30, 5.57f},  {35, 5.48f}, {40, 5.42f}, {45, 5.38f}, {50, 5.34f}, {55, 5.31f},
    {60, 5.29f},  {70, 5.25f}, {80, 5.22f}, {90, 5.20f}, {100, 5.18f}, {200, 5.10f},
    {500, 5.05f}, {1000, 5.02f}};

bool IsColumn(const Matrix *v) { return v && v->cols == 1 && v->rows >= 1; }

bool SameColumns(const Matrix *y, const Matrix *f) {
  return IsColumn(y) && IsColumn(f) && y->rows == f->rows;
}

// f = design matrix of the selection (intercept, then the selected columns of
// x) times b, summed in term order from 0.0 as the matrix product would.
double FitRowIn(const Matrix *x, uint32_t row, const int16_t *selection, int16_t nsel,
                const double *b) {
  const double *xr = x->data + static_cast<size_t>(row) * x->cols;
  double sum = 0.0;
  sum += 1.0 * b[0];
  for (int16_t j = 1; j < nsel; ++j) sum += xr[selection[j - 1]] * b[j];
  return sum;
}

}  // namespace

double FitLinRow(const Matrix *x, uint32_t row, const int16_t *selection, int16_t nsel, const double *b) {
  return FitRowIn(x, row, selection, nsel, b);
}

void SetUpLinMatrix(Matrix *d, const Matrix *x, int16_t t, const int16_t *selection) {
  for (uint32_t i = 0; i < d->rows; ++i) {
    double *dr = d->data + static_cast<size_t>(i) * d->cols;
    const double *xr = x->data + static_cast<size_t>(i) * x->cols;
    dr[0] = 1.0;
    for (int16_t j = 1; j < t; ++j) dr[j] = xr[selection[j - 1]];
  }
}

void FillUpLinMatrix(Matrix *d, const Matrix *x, uint32_t c) {
  for (uint32_t i = 0; i < d->rows; ++i)
    d->data[static_cast<size_t>(i) * d->cols + d->cols - 1] =
        x->data[static_cast<size_t>(i) * x->cols + c];
}

double GetSQUErr2(const Matrix *y, const Matrix *f, ErrCode *err) {
  *err = kOk;
  if (!SameColumns(y, f)) {
    *err = kErrDimensions;
    return -1.0;
  }
  double sum = 0.0;
  for (uint32_t i = 0; i < y->rows; ++i) {
    const double r = y->data[i] - f->data[i];
    sum += r * r;
  }
  return sum;
}

double GetRMSErr2(const Matrix *y, const Matrix *f, ErrCode *err) {
  const double sse = GetSQUErr2(y, f, err);
  if (*err != kOk) return -1.0;
  return std::sqrt(sse / static_cast<double>(y->rows));
}

double GetMaxErr2(const Matrix *y, const Matrix *f, ErrCode *err) {
  *err = kOk;
  if (!SameColumns(y, f)) {
    *err = kErrDimensions;
    return 0.0;
  }
  double worst = 0.0;
  for (uint32_t i = 0; i < y->rows; ++i) {
    const double r = y->data[i] - f->data[i];
    const double mag = std::fabs(r), worstMag = std::fabs(worst);
    if (mag > worstMag || (mag == worstMag && r > worst)) worst = r;
  }
  return worst;
}

float FValue(int32_t nu, ErrCode *err) {
  *err = kOk;
  if (nu < 1) {
    *err = kErrNoFValues;
    return 0.0f;
  }
  float f = kFTable[0].f;
  for (const FRow &row : kFTable) {
    if (row.nu > nu) break;
    f = row.f;
  }
  return f;
}

Matrix *BestLinReg(int16_t k, const Matrix *x, const Matrix *y, int16_t *selection, int16_t *nsel,
                   ErrCode *err, const StopCheck *stop) {
  *err = kOk;
  *nsel = 0;
  if (!x || !y || x->rows != y->rows || y->cols != 1) {
    *err = kErrDimensions;
    return nullptr;
  }
  if (y->rows == 0) {  // no molecules, not even a mean
    *err = kErrLinReg;
    return nullptr;
  }
  const uint32_t n = y->rows;
  const uint32_t p = x->cols;
  const double *Y = y->data;

  double ySum = 0.0;
  for (uint32_t i = 0; i < n; ++i) ySum += Y[i];
  const double yMean = ySum / static_cast<double>(n);
  MatrixPtr accepted(InitMatrix("linCoeff", 1, 1));
  std::unique_ptr<bool[]> used(new (std::nothrow) bool[p + 1]());
  if (!accepted || !used) {
    *err = kErrMemory;
    return nullptr;
  }
  accepted->data[0] = yMean;
  double sst = 0.0;
  for (uint32_t i = 0; i < n; ++i) sst += (Y[i] - yMean) * (Y[i] - yMean);
  double bestRms = std::sqrt(sst / static_cast<double>(n));
  double ssrPrev = 0.0;
  int16_t nAccepted = 0;

  // The products of the chosen columns with each other and with y: those of
  // the step's chosen candidate become the next step's.
  MatrixPtr gram, dty;
  for (int16_t t = 1; t < k; ++t) {
    // The design of the columns chosen so far (the intercept first) and its
    // products with itself and with y: the same for every candidate of the
    // step. A candidate adds one column, whose products with these columns,
    // itself and y are all it computes. Every sum runs over ascending rows
    // from 0.0, as the products of the whole design would: the fits are the
    // same to the bit.
    const uint32_t tc = static_cast<uint32_t>(t);
    MatrixPtr d(InitMatrix("linMatrix", n, tc));
    if (!d) {
      *err = kErrMemory;
      return nullptr;
    }
    SetUpLinMatrix(d.get(), x, t, selection);
    if (!gram) {
      gram.reset(MatrixMultXtX("xtx", d.get(), err));
      if (!gram) return nullptr;
      dty.reset(MatrixTMult("xty", d.get(), y, err));
      if (!dty) return nullptr;
    }
    MatrixPtr stepCoeff, stepFit, stepGram, stepDty;

    // Every candidate's fit, on the worker threads, then the choice among
    // them in column order, as trying them one after the other chooses.
    if (StopRequested(stop)) {
      *err = kErrStopped;
      return nullptr;
    }
    struct Candidate {
      uint32_t column = 0;
      ErrCode err = kOk;
      double rms = 0.0;
      MatrixPtr b, f, gram, xty;  // gram: the products before inversion
    };
    std::vector<Candidate> cands;
    for (uint32_t c = 0; c < p; ++c)
      if (!used[c]) cands.emplace_back().column = c;
    const unsigned threads =
        static_cast<uint64_t>(n) * cands.size() >= 50000 ? WorkerThreads() : 1u;
    const double *D = d->data;
    ParallelFor(static_cast<uint32_t>(cands.size()), threads, [&](uint32_t i, unsigned) {
      Candidate &cand = cands[i];
      const uint32_t c = cand.column;
      const uint32_t m = tc + 1;
      MatrixPtr xtx(InitMatrix("xtx", m, m));
      MatrixPtr xty(InitMatrix("xty", m, 1));
      MatrixPtr rhs(InitMatrix("rhs", 1, m));
      cand.f.reset(InitMatrix("linFit", n, 1));
      if (!xtx || !xty || !rhs || !cand.f) {
        cand.err = kErrMemory;
        return;
      }
      double *v = xtx->data + static_cast<size_t>(tc) * m;  // the last row, then mirrored
      double cc = 0.0, cy = 0.0;
      for (uint32_t r = 0; r < n; ++r) {
        const double *dr = D + static_cast<size_t>(r) * tc;
        const double xc = x->data[static_cast<size_t>(r) * x->cols + c];
        for (uint32_t j = 0; j < tc; ++j) v[j] += dr[j] * xc;
        cc += xc * xc;
        cy += xc * Y[r];
      }
      v[tc] = cc;
      for (uint32_t j = 0; j < tc; ++j) {
        xtx->data[static_cast<size_t>(j) * m + tc] = v[j];
        for (uint32_t l = 0; l < tc; ++l)
          xtx->data[static_cast<size_t>(j) * m + l] = gram->data[static_cast<size_t>(j) * tc + l];
        xty->data[j] = dty->data[j];
      }
      xty->data[tc] = cy;
      cand.gram.reset(InitMatrix("xtx", m, m));
      if (!cand.gram) {
        cand.err = kErrMemory;
        return;
      }
      memcpy(cand.gram->data, xtx->data, sizeof(double) * m * m);
      cand.err = NRdGaussJordan(xtx.get(), rhs.get());
      if (cand.err != kOk) return;
      cand.b.reset(MatrixMult("linCoeff", xtx.get(), xty.get(), &cand.err));
      if (!cand.b) return;
      cand.xty = std::move(xty);
      // The fit four rows at a time: each row's sum in term order, the four
      // independent sums keeping the processor busy.
      const double *b = cand.b->data;
      auto xAt = [&](uint32_t r) { return x->data[static_cast<size_t>(r) * x->cols + c]; };
      uint32_t r = 0;
      for (; r + 4 <= n; r += 4) {
        double s[4];
        FourDots(D + static_cast<size_t>(r) * tc, tc, b, tc, s);
        for (uint32_t q = 0; q < 4; ++q) cand.f->data[r + q] = s[q] + xAt(r + q) * b[tc];
      }
      for (; r < n; ++r) {
        const double *dr = D + static_cast<size_t>(r) * tc;
        double sum = 0.0;
        for (uint32_t j = 0; j < tc; ++j) sum += dr[j] * b[j];
        cand.f->data[r] = sum + xAt(r) * b[tc];
      }
      cand.rms = GetRMSErr2(y, cand.f.get(), &cand.err);
    });
    if (StopRequested(stop)) {
      *err = kErrStopped;
      return nullptr;
    }
    for (Candidate &cand : cands) {
      // A candidate that is constant or a combination of the chosen columns
      // (duplicate molecules in a cluster give such score columns) adds
      // nothing: it is passed over instead of failing the whole model.
      if (cand.err == kErrSingular) continue;
      if (cand.err != kOk) {
        *err = cand.err;
        return nullptr;
      }
      if (cand.rms < bestRms && std::fabs(cand.b->data[t]) <= kLinRegMaxCoeff) {
        stepCoeff = std::move(cand.b);
        stepFit = std::move(cand.f);
        stepGram = std::move(cand.gram);
        stepDty = std::move(cand.xty);
        bestRms = cand.rms;
        selection[t - 1] = static_cast<int16_t>(cand.column);
      }
    }
    if (!stepCoeff) break;

    // Partial F test of the step's variable against the model before it.
    double ssr = 0.0, sse = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      const double fi = stepFit->data[i];
      ssr += (fi - yMean) * (fi - yMean);
      sse += (fi - Y[i]) * (fi - Y[i]);
    }
    const int64_t nu = static_cast<int64_t>(n) - t - 1;
    const double fStat = (ssr - ssrPrev) / (sse / static_cast<double>(nu));
    ssrPrev = ssr;
    const float fCrit = FValue(nu > INT32_MAX ? INT32_MAX : static_cast<int32_t>(nu), err);
    if (*err != kOk) return nullptr;
    if (!(fStat > fCrit) && t >= 3) break;
    used[selection[t - 1]] = true;
    accepted = std::move(stepCoeff);
    gram = std::move(stepGram);
    dty = std::move(stepDty);
    ++nAccepted;
  }
  *nsel = static_cast<int16_t>(1 + nAccepted);
  return accepted.release();
}


ErrCode EvaluateLinModel(const Matrix *x, const Matrix *b, const int16_t *selection, int16_t nsel,
                         float *estimates) {
  if (!x || !b || !estimates) return kErrDimensions;
  // The stored files must describe one model that fits these scores.
  if (nsel < 1 || (nsel > 1 && !selection) ||
      static_cast<uint64_t>(b->rows) * b->cols != static_cast<uint64_t>(nsel))
    return kErrDimensions;
  for (int16_t j = 0; j + 1 < nsel; ++j)
    if (selection[j] < 0 || static_cast<uint32_t>(selection[j]) >= x->cols)
      return kErrDimensions;

  for (uint32_t i = 0; i < x->rows; ++i)
    estimates[i] = static_cast<float>(FitLinRow(x, i, selection, nsel, b->data));
  return kOk;
}
