// Clustering of score records: direct link, complete linkage, joining,
// sorting and filtering of clusters and the cluster information of a model.
// Placing new molecules among the clusters is in Placement.cpp. Arrays that end up in a
// MatrixInf are malloc'd, as FreeMatrixInf releases them with free(). File
// formats live in store/Files.cpp; nothing here opens a file itself.
#include "numerics/ClusterCorr.h"

#include "numerics/ClusterRows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Parallel.h"
#include "molecule/ReadSDF.h"

namespace {

const uint32_t kMaxClusters = 65535;  // cluster numbers are 16-bit


void ClearClusters(MatrixInf *s) {
  free(s->clusterOf);
  free(s->clusterSizes);
  s->clusterOf = nullptr;
  s->clusterSizes = nullptr;
  s->nClusters = 0;
}

// Hands `clusterOf` and `sizes` (nC entries) to `s`, replacing its clusters;
// with nC 0 both are released and `s` ends up unclustered.
void InstallClusters(MatrixInf *s, uint16_t nC, MallocPtr<uint16_t> clusterOf,
                     MallocPtr<uint32_t> sizes) {
  ClearClusters(s);
  if (nC == 0) return;
  s->clusterOf = clusterOf.release();
  s->clusterSizes = sizes.release();
  s->nClusters = nC;
}

// Applies the renumbering newNum (old number - 1 -> new number, 0 dissolves)
// to the members of `s` and installs newSizes (nNew entries).
void Renumber(MatrixInf *s, const uint16_t *newNum, uint16_t nNew, MallocPtr<uint32_t> newSizes) {
  if (nNew == 0) {
    ClearClusters(s);
    return;
  }
  for (uint32_t o = 0; o < s->nObjects; o++) {
    uint16_t c = s->clusterOf[o];
    s->clusterOf[o] = (c && c <= s->nClusters) ? newNum[c - 1] : 0;
  }
  free(s->clusterSizes);
  s->clusterSizes = newSizes.release();
  s->nClusters = nNew;
}

// ---- Complete linkage on the packed triangle --------------------------------
//
// The merge order is that of the plain method: repeatedly merge the closest
// pair of active clusters, the first of equal distances in the order (a, b)
// with a ascending, then b ascending, where active clusters sit in the order of
// their smallest member. Instead of compacting the triangle after every merge,
// each cluster keeps the row and column of its smallest member, so positions
// never move; and instead of a full pass over the triangle per merge, every
// column b keeps its nearest earlier cluster (the first of equal distances).
// Complete linkage only ever raises distances, so after merging i and j only
// column i and the columns whose nearest was i (and got farther) or j need a
// new search. The closest pair overall is then the smallest column minimum,
// the lower a, then the lower b, among equals: exactly the plain scan's pair.

struct Linkage {
  double *d;       // packed triangle, indexed by smallest members
  uint32_t n;
  uint32_t head;   // first active cluster; list ends at n
  uint32_t *next;  // active clusters in ascending order
  uint32_t *prev;
  uint32_t *nnA;   // nearest earlier active cluster of each column, or kNone
  double *nnD;     // its distance (kClusterFar when none)
};

void ColumnNearest(Linkage &w, uint32_t b) {
  double best = kClusterFar;
  uint32_t arg = kNone;
  if (b > 0) {
    const double *col = w.d + Tri(0, b);
    for (uint32_t a = w.head; a < b; a = w.next[a])
      if (col[a] < best) {
        best = col[a];
        arg = a;
      }
  }
  w.nnA[b] = arg;
  w.nnD[b] = best;
}

// The closest active pair (*i < *j); false when no pair is closer than
// kClusterFar.
bool ClosestPair(const Linkage &w, uint32_t *i, uint32_t *j, double *dist) {
  double best = kClusterFar;
  uint32_t bi = kNone, bj = kNone;
  for (uint32_t b = w.head; b < w.n; b = w.next[b]) {
    uint32_t a = w.nnA[b];
    if (a == kNone) continue;
    if (w.nnD[b] < best || (w.nnD[b] == best && a < bi)) {
      best = w.nnD[b];
      bi = a;
      bj = b;
    }
  }
  *i = bi;
  *j = bj;
  *dist = best;
  return bi != kNone;
}

// Merges active cluster j into i (i < j): d(x, i) = max(d(x, i), d(x, j)).
void MergePair(Linkage &w, uint32_t i, uint32_t j) {
  // j leaves the active list first, so that no search below sees it.
  w.next[w.prev[j]] = w.next[j];
  if (w.next[j] < w.n) w.prev[w.next[j]] = w.prev[j];
  for (uint32_t x = w.head; x < w.n; x = w.next[x]) {
    if (x == i) continue;
    size_t pi = x < i ? Tri(x, i) : Tri(i, x);
    size_t pj = x < j ? Tri(x, j) : Tri(j, x);
    bool farther = w.d[pj] > w.d[pi];
    if (farther) w.d[pi] = w.d[pj];
    if (x > i && (w.nnA[x] == j || (farther && w.nnA[x] == i))) ColumnNearest(w, x);
  }
  ColumnNearest(w, i);
}

// Runs the merges below `threshold` on the triangle `d` of n objects and gives
// each object the smallest member of its group in rep[]. Returns 0,
// kErrMemory or kErrStopped.
ErrCode LinkGroups(double *d, uint32_t n, double threshold, uint32_t *rep, const StopCheck *stop) {
  MallocPtr<uint32_t> next = NewZeroed<uint32_t>(n), prev = NewZeroed<uint32_t>(n),
                      nnA = NewZeroed<uint32_t>(n), member = NewZeroed<uint32_t>(n),
                      tail = NewZeroed<uint32_t>(n);
  MallocPtr<double> nnD = NewZeroed<double>(n);
  if (!next || !prev || !nnA || !member || !tail || !nnD) return kErrMemory;
  Linkage w{d, n, 0, next.get(), prev.get(), nnA.get(), nnD.get()};
  for (uint32_t x = 0; x < n; x++) {
    w.next[x] = x + 1;
    w.prev[x] = x ? x - 1 : 0;
    member.get()[x] = kNone;  // next member of the same group
    tail.get()[x] = x;
  }
  for (uint32_t b = 0; b < n; b++) ColumnNearest(w, b);

  uint32_t i, j;
  double dist;
  while (ClosestPair(w, &i, &j, &dist) && dist < threshold) {
    if (StopRequested(stop)) return kErrStopped;
    MergePair(w, i, j);
    member.get()[tail.get()[i]] = j;
    tail.get()[i] = tail.get()[j];
  }
  for (uint32_t r = w.head; r < n; r = w.next[r])
    for (uint32_t x = r; x != kNone; x = member.get()[x]) rep[x] = r;
  return kOk;
}


// Splits every cluster of s by complete linkage (mode 'k').
ErrCode SplitClusters(MatrixInf *s, char method, double threshold, int16_t minSize, const StopCheck *stop) {
  uint32_t n = s->nObjects;
  MallocPtr<uint16_t> newOf = NewZeroed<uint16_t>(n);
  MallocPtr<uint32_t> sizes = NewZeroed<uint32_t>(n);
  if (!newOf || !sizes) return kErrMemory;
  // The large clusters split one after the other here, each one's
  // distances on the worker threads; then the others side by side on the
  // worker threads (they poll no stop request there: this does, before and
  // after; on one thread the splits poll it themselves); then the parts
  // numbered in cluster order.
  const uint32_t nC = s->nClusters, kLarge = 1024;
  const unsigned threads = WorkerThreads();
  std::vector<MatrixInfPtr> subs(nC);
  std::vector<ErrCode> codes(nC, kOk);
  std::atomic<uint32_t> firstFailed{nC};
  auto split = [&](uint32_t i, const StopCheck *poll) {
    if (i > firstFailed.load()) return;
    subs[i].reset(PickCluster(static_cast<uint16_t>(i + 1), s, nullptr, false));
    codes[i] = subs[i] ? ClusterLinkage(subs[i].get(), method, threshold, minSize, false, poll) : kErrMemory;
    if (codes[i] == kOk) return;
    uint32_t seen = firstFailed.load();
    while (i < seen && !firstFailed.compare_exchange_weak(seen, i)) {
    }
  };
  auto large = [&](uint32_t i) { return threads > 1 && s->clusterSizes[i] >= kLarge; };
  if (StopRequested(stop)) return kErrStopped;
  for (uint32_t i = 0; i < nC; i++)
    if (large(i)) split(i, stop);
  ParallelFor(nC, threads, [&](uint32_t i, unsigned) {
    if (!large(i)) split(i, threads <= 1 ? stop : nullptr);
  });
  if (StopRequested(stop)) return kErrStopped;
  uint32_t offset = 0;
  for (uint32_t c = 1; c <= nC; c++) {
    if (codes[c - 1] != kOk) return codes[c - 1];
    MatrixInfPtr sub = std::move(subs[c - 1]);
    if (offset + sub->nClusters > kMaxClusters) return kErrCluster;
    AddCluster(static_cast<uint16_t>(c), static_cast<uint16_t>(offset), n, s->clusterOf,
               newOf.get(), sub->clusterOf);
    for (uint32_t k = 0; k < sub->nClusters; k++) sizes.get()[offset + k] = sub->clusterSizes[k];
    offset += sub->nClusters;
  }
  MallocPtr<uint32_t> kept = NewZeroed<uint32_t>(offset);
  if (!kept) return kErrMemory;
  if (offset) memcpy(kept.get(), sizes.get(), sizeof(uint32_t) * offset);
  InstallClusters(s, static_cast<uint16_t>(offset), std::move(newOf), std::move(kept));
  return kOk;
}

// Groups the centers of s by complete linkage and merges (modes 'i', 'j').
ErrCode GroupCenters(MatrixInf *s, char method, double threshold, int16_t minSize, bool reassign,
                     const StopCheck *stop) {
  Matrix *centers = GetClusterCenters(s, false);
  if (!centers) return kErrMemory;
  MatrixInfPtr ci(InitMatrixInf(centers, 1));
  if (!ci) {
    FreeMatrix(centers);
    return kErrMemory;
  }
  ErrCode err = ClusterLinkage(ci.get(), method, threshold, minSize, false, stop);
  if (err != kOk) return err;
  return JoinClusters(s, ci.get(), reassign, stop);
}

}  // namespace

bool ClusterRecordOk(const MatrixInf *s) {
  if (!s || !s->matrix || !s->objectsAreRows || s->nObjects != s->matrix->rows) return false;
  if (s->matrix->rows && s->matrix->cols && !s->matrix->data) return false;
  if (s->nClusters == 0) return true;
  if (!s->clusterOf || !s->clusterSizes) return false;
  for (uint32_t o = 0; o < s->nObjects; o++)
    if (s->clusterOf[o] > s->nClusters) return false;
  return true;
}

// Members of each cluster, cluster by cluster in object order: the members of
// cluster c are order[start[c - 1] .. start[c] - 1].
bool MembersByCluster(const MatrixInf *s, MallocPtr<uint32_t> *order, MallocPtr<uint32_t> *start) {
  uint32_t nC = s->nClusters, n = s->nObjects;
  MallocPtr<uint32_t> st = NewZeroed<uint32_t>(nC + 1), fill = NewZeroed<uint32_t>(nC + 1),
                      ord = NewZeroed<uint32_t>(n);
  if (!st || !fill || !ord) return false;
  for (uint32_t o = 0; o < n; o++)
    if (s->clusterOf[o]) st.get()[s->clusterOf[o]]++;
  for (uint32_t c = 1; c <= nC; c++) st.get()[c] += st.get()[c - 1];
  memcpy(fill.get(), st.get(), sizeof(uint32_t) * (nC + 1));
  for (uint32_t o = 0; o < n; o++)
    if (s->clusterOf[o]) ord.get()[fill.get()[s->clusterOf[o] - 1]++] = o;
  *order = std::move(ord);
  *start = std::move(st);
  return true;
}

// ---- Small vector helpers -----------------------------------------------------

bool GetMatrixRow(double *dst, const Matrix *m, uint32_t row) {
  if (!m || row >= m->rows) return false;
  if (m->cols) memcpy(dst, RowOf(m, row), sizeof(double) * m->cols);
  return true;
}

double GetArithDist(const double *u, const double *v, uint32_t len) {
  double sum = 0.0;
  for (uint32_t k = 0; k < len; k++) {
    double diff = u[k] - v[k];
    sum += diff * diff;
  }
  return sqrt(sum);
}

void GetMeanVector(double *c, const double *v, uint32_t len) {
  for (uint32_t k = 0; k < len; k++) c[k] = (c[k] + v[k]) * 0.5;
}

std::unique_ptr<uint8_t[]> InitArray(uint32_t n, int16_t percent, uint32_t *step) {
  if (percent < 1 || percent > 100) return nullptr;
  *step = static_cast<uint32_t>(100 / percent);
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n ? n : 1]());
}

uint32_t NextFromArray(uint8_t *flags, uint32_t start, uint32_t n) {
  if (n == 0) return 0;
  uint32_t k = start % n;
  for (uint32_t tried = 0; tried < n; tried++, k = (k + 1 == n) ? 0 : k + 1)
    if (!flags[k]) {
      flags[k] = 1;
      return k;
    }
  return n;
}

// ---- Cluster bookkeeping --------------------------------------------------------

void AddCluster(uint16_t c, uint16_t offset, uint32_t nObjects, const uint16_t *clusterOf,
                uint16_t *newClusterOf, const uint16_t *subClusterOf) {
  uint32_t k = 0;
  for (uint32_t o = 0; o < nObjects; o++) {
    if (clusterOf[o] != c) continue;
    uint16_t sub = subClusterOf ? subClusterOf[k] : 0;
    if (sub) newClusterOf[o] = static_cast<uint16_t>(offset + sub);
    k++;
  }
}

bool SortClusters(MatrixInf *s) {
  if (!s || s->nClusters == 0) return true;
  uint32_t nC = s->nClusters;
  MallocPtr<uint16_t> order = NewZeroed<uint16_t>(nC), newNum = NewZeroed<uint16_t>(nC);
  MallocPtr<uint32_t> sizes = NewZeroed<uint32_t>(nC);
  if (!order || !newNum || !sizes) return false;
  for (uint32_t c = 0; c < nC; c++) order.get()[c] = static_cast<uint16_t>(c);
  const uint32_t *old = s->clusterSizes;
  std::stable_sort(order.get(), order.get() + nC,
                   [old](uint16_t a, uint16_t b) { return old[a] > old[b]; });
  for (uint32_t r = 0; r < nC; r++) {
    newNum.get()[order.get()[r]] = static_cast<uint16_t>(r + 1);
    sizes.get()[r] = old[order.get()[r]];
  }
  Renumber(s, newNum.get(), static_cast<uint16_t>(nC), std::move(sizes));
  return true;
}

ErrCode ModifyClustInd(MatrixInf *s, int16_t minSize) {
  if (!s || s->nClusters == 0) return kOk;
  uint32_t nC = s->nClusters;
  MallocPtr<uint16_t> newNum = NewZeroed<uint16_t>(nC);
  if (!newNum) return kErrMemory;
  uint32_t kept = 0;
  for (uint32_t c = 0; c < nC; c++)
    if (static_cast<int64_t>(s->clusterSizes[c]) >= minSize) newNum.get()[c] = static_cast<uint16_t>(++kept);
  if (kept == nC) return kOk;
  MallocPtr<uint32_t> sizes = NewZeroed<uint32_t>(kept);
  if (!sizes) return kErrMemory;
  for (uint32_t c = 0; c < nC; c++)
    if (newNum.get()[c]) sizes.get()[newNum.get()[c] - 1] = s->clusterSizes[c];
  Renumber(s, newNum.get(), static_cast<uint16_t>(kept), std::move(sizes));
  return kOk;
}

MatrixInf *PickCluster(uint16_t c, const MatrixInf *d, const MatrixInf *src, bool withRowIds) {
  if (!src) src = d;
  if (!d || !d->matrix || !src->matrix || d->matrix->rows != src->matrix->rows) return nullptr;
  if (c > src->nClusters || (src->nClusters && (!src->clusterOf || src->nObjects < src->matrix->rows)))
    return nullptr;
  const Matrix *m = d->matrix;
  uint32_t rows = m->rows, picked = 0;
  auto of = [src](uint32_t r) -> uint16_t { return src->clusterOf ? src->clusterOf[r] : 0; };
  for (uint32_t r = 0; r < rows; r++)
    if (of(r) == c) picked++;
  Matrix *pm = InitMatrix("clustMatrix", picked, m->cols);
  if (!pm) return nullptr;
  MatrixInfPtr mi(InitMatrixInf(pm, 1));
  if (!mi) {
    FreeMatrix(pm);
    return nullptr;
  }
  if (withRowIds) {
    mi->rowIds = AllocZeroed<uint32_t>(picked);
    if (!mi->rowIds) return nullptr;
    mi->hasRowIds = 1;
  }
  uint32_t k = 0;
  for (uint32_t r = 0; r < rows; r++) {
    if (of(r) != c) continue;
    if (m->cols) memcpy(pm->data + static_cast<size_t>(k) * m->cols, RowOf(m, r), sizeof(double) * m->cols);
    if (withRowIds) mi->rowIds[k] = (d->hasRowIds && d->rowIds) ? d->rowIds[r] : r + 1;
    k++;
  }
  return mi.release();
}

Matrix *GetClusterCenters(const MatrixInf *s, bool appendUnclustered) {
  if (!s || !s->matrix) return nullptr;
  const Matrix *m = s->matrix;
  uint32_t nC = s->clusterOf ? s->nClusters : 0, p = m->cols, n = m->rows;
  auto of = [s, nC](uint32_t o) -> uint32_t {
    return (nC && o < s->nObjects && s->clusterOf[o] <= nC) ? s->clusterOf[o] : 0;
  };
  uint32_t loose = 0;
  if (appendUnclustered)
    for (uint32_t o = 0; o < n; o++)
      if (!of(o)) loose++;
  MallocPtr<uint32_t> count = NewZeroed<uint32_t>(nC);
  if (!count) return nullptr;
  Matrix *cm = InitMatrix("cCMatrix", nC + loose, p);
  if (!cm) return nullptr;
  uint32_t k = nC;
  for (uint32_t o = 0; o < n; o++) {
    uint32_t c = of(o);
    const double *row = RowOf(m, o);
    if (c) {
      double *center = cm->data + static_cast<size_t>(c - 1) * p;
      for (uint32_t v = 0; v < p; v++) center[v] += row[v];
      count.get()[c - 1]++;
    } else if (appendUnclustered) {
      if (p) memcpy(cm->data + static_cast<size_t>(k) * p, row, sizeof(double) * p);
      k++;
    }
  }
  for (uint32_t c = 0; c < nC; c++) {
    if (!count.get()[c]) continue;
    double size = static_cast<double>(count.get()[c]);
    for (uint32_t v = 0; v < p; v++) cm->data[static_cast<size_t>(c) * p + v] /= size;
  }
  return cm;
}

// ---- Clustering passes ------------------------------------------------------------

ErrCode ClusterDirLink(MatrixInf *s, double threshold, int16_t minSize, bool sort, const StopCheck *stop) {
  if (!ClusterRecordOk(s)) return kErrCluster;
  ClearClusters(s);
  const Matrix *m = s->matrix;
  uint32_t n = m->rows, p = m->cols;
  if (n == 0) return kOk;
  MallocPtr<uint16_t> clusterOf = NewZeroed<uint16_t>(n);
  MallocPtr<uint32_t> sizes = NewZeroed<uint32_t>(n);
  MallocPtr<double> centers = NewZeroed<double>(static_cast<size_t>(n) * (p ? p : 1));
  if (!clusterOf || !sizes || !centers) return kErrMemory;

  std::unique_ptr<uint8_t[]> visited;
  uint32_t step = 1;
  bool spread = s->visitOrder == 'm';
  if (spread) {
    visited = InitArray(n, 25, &step);
    if (!visited) return kErrMemory;
  }
  uint32_t o = spread ? NextFromArray(visited.get(), step, n) : 0;
  uint32_t nC = 1;
  clusterOf.get()[o] = 1;
  sizes.get()[0] = 1;
  if (p) memcpy(centers.get(), RowOf(m, o), sizeof(double) * p);

  for (uint32_t k = 1; k < n; k++) {
    if (StopRequested(stop)) return kErrStopped;
    o = spread ? NextFromArray(visited.get(), o + step, n) : k;
    const double *row = RowOf(m, o);
    uint32_t c = 0;
    while (c < nC && !(GetArithDist(centers.get() + static_cast<size_t>(c) * p, row, p) < threshold)) c++;
    if (c == nC) {
      if (nC == kMaxClusters) return kErrCluster;
      if (p) memcpy(centers.get() + static_cast<size_t>(c) * p, row, sizeof(double) * p);
      nC++;
    } else {
      GetMeanVector(centers.get() + static_cast<size_t>(c) * p, row, p);
    }
    sizes.get()[c]++;
    clusterOf.get()[o] = static_cast<uint16_t>(c + 1);
  }
  MallocPtr<uint32_t> kept = NewZeroed<uint32_t>(nC);
  if (!kept) return kErrMemory;
  memcpy(kept.get(), sizes.get(), sizeof(uint32_t) * nC);
  InstallClusters(s, static_cast<uint16_t>(nC), std::move(clusterOf), std::move(kept));
  if (sort && !SortClusters(s)) return kErrMemory;
  return ModifyClustInd(s, minSize);
}

Matrix *CreateDistMatrix(const MatrixInf *s, double *smallest, uint32_t *a, uint32_t *b, ErrCode *err,
                         const StopCheck *stop) {
  *err = kOk;
  *smallest = kClusterFar;
  *a = *b = kNone;
  const Matrix *m = s->matrix;
  uint64_t n = m->rows;
  uint64_t pairs = n ? n * (n - 1) / 2 : 0;
  // The triangle is one matrix row, whose length is a 32-bit count.
  if (pairs > UINT32_MAX) {
    *err = kErrMemory;
    return nullptr;
  }
  MatrixPtr dm(InitMatrix("DistMatrix", 1, static_cast<uint32_t>(pairs)));
  if (!dm) {
    *err = kErrMemory;
    return nullptr;
  }
  uint32_t p = m->cols;
  // The pair kept among equals is the first in the order a, then b: each
  // column's own, then the columns' in ascending b.
  auto keep = [](double d, uint32_t aa, uint32_t bb, double *best, uint32_t *ba, uint32_t *bbest) {
    if (d < *best || (d == *best && *ba != kNone && aa < *ba)) {
      *best = d;
      *ba = aa;
      *bbest = bb;
    }
  };
  // A large triangle is filled on the worker threads, blocks of columns at
  // a time, the stop polled between the blocks (here, not there).
  const uint32_t kColumns = 64;
  const unsigned threads = n >= 256 ? WorkerThreads() : 1u;
  std::vector<double> colBest(n, kClusterFar);
  std::vector<uint32_t> colA(n, kNone);
  for (uint32_t from = 1; from < n; from += kColumns * (threads > 1 ? threads : 1)) {
    if (StopRequested(stop)) {
      *err = kErrStopped;
      return nullptr;
    }
    const uint32_t to = static_cast<uint32_t>(std::min<uint64_t>(n, from + uint64_t(kColumns) * (threads > 1 ? threads : 1)));
    ParallelFor((to - from + kColumns - 1) / kColumns, threads, [&](uint32_t blk, unsigned) {
      const uint32_t lo = from + blk * kColumns, hi = std::min(to, lo + kColumns);
      for (uint32_t bb = lo; bb < hi; bb++) {
        double *col = dm->data + Tri(0, bb);
        const double *rb = RowOf(m, bb);
        uint32_t unused = 0;
        for (uint32_t aa = 0; aa < bb; aa++) {
          double d = GetArithDist(RowOf(m, aa), rb, p);
          col[aa] = d;
          keep(d, aa, bb, &colBest[bb], &colA[bb], &unused);
        }
      }
    });
  }
  for (uint32_t bb = 1; bb < n; bb++)
    if (colA[bb] != kNone) keep(colBest[bb], colA[bb], bb, smallest, a, b);
  return dm.release();
}

ErrCode ClusterLinkage(MatrixInf *s, char linkage, double threshold, int16_t minSize, bool sort,
                       const StopCheck *stop) {
  if (linkage != 'c' || !ClusterRecordOk(s)) return kErrCluster;
  uint32_t n = s->matrix->rows;
  if (n < 2) return kOk;
  double smallest;
  uint32_t a, b;
  ErrCode err;
  MatrixPtr dm(CreateDistMatrix(s, &smallest, &a, &b, &err, stop));
  if (!dm) return err;
  if (StopRequested(stop)) return kErrStopped;
  if (!(smallest < threshold)) return kOk;

  MallocPtr<uint32_t> rep = NewZeroed<uint32_t>(n);
  if (!rep) return kErrMemory;
  err = LinkGroups(dm->data, n, threshold, rep.get(), stop);
  if (err != kOk) return err;
  dm.reset();

  // Groups are numbered by their smallest member: rep[o] == o starts one.
  MallocPtr<uint16_t> clusterOf = NewZeroed<uint16_t>(n);
  MallocPtr<uint32_t> number = NewZeroed<uint32_t>(n);
  if (!clusterOf || !number) return kErrMemory;
  uint32_t nC = 0;
  for (uint32_t o = 0; o < n; o++)
    if (rep.get()[o] == o) number.get()[o] = ++nC;
  if (nC > kMaxClusters) return kErrCluster;
  MallocPtr<uint32_t> sizes = NewZeroed<uint32_t>(nC);
  if (!sizes) return kErrMemory;
  for (uint32_t o = 0; o < n; o++) {
    uint32_t c = number.get()[rep.get()[o]];
    clusterOf.get()[o] = static_cast<uint16_t>(c);
    sizes.get()[c - 1]++;
  }
  if (StopRequested(stop)) return kErrStopped;
  InstallClusters(s, static_cast<uint16_t>(nC), std::move(clusterOf), std::move(sizes));
  if (sort && !SortClusters(s)) return kErrMemory;
  return ModifyClustInd(s, minSize);
}

ErrCode JoinClusters(MatrixInf *s, const MatrixInf *ci, bool reassign, const StopCheck *stop) {
  if (!ClusterRecordOk(s) || !ci) return kErrCluster;
  if (ci->nClusters < 2) return kOk;
  uint32_t nC = s->nClusters, nG = ci->nClusters;
  if (!ci->clusterOf || ci->nObjects != nC) return kErrCluster;
  MallocPtr<uint16_t> newNum = NewZeroed<uint16_t>(nC), firstOf = NewZeroed<uint16_t>(nG + 1);
  MallocPtr<uint32_t> sizes = NewZeroed<uint32_t>(nC);
  if (!newNum || !firstOf || !sizes) return kErrMemory;
  uint32_t k = 0;
  for (uint32_t c = 0; c < nC; c++) {
    if (StopRequested(stop)) return kErrStopped;
    uint16_t g = ci->clusterOf[c] <= nG ? ci->clusterOf[c] : 0;
    if (g && firstOf.get()[g]) {
      newNum.get()[c] = firstOf.get()[g];
    } else {
      newNum.get()[c] = static_cast<uint16_t>(++k);
      if (g) firstOf.get()[g] = static_cast<uint16_t>(k);
    }
    sizes.get()[newNum.get()[c] - 1] += s->clusterSizes[c];
  }
  Renumber(s, newNum.get(), static_cast<uint16_t>(k), std::move(sizes));
  if (!reassign || s->nClusters == 0) return kOk;

  MatrixPtr centers(GetClusterCenters(s, false));
  if (!centers) return kErrMemory;
  uint32_t p = s->matrix->cols;
  for (uint32_t o = 0; o < s->nObjects; o++) {
    if (s->clusterOf[o]) continue;
    if (StopRequested(stop)) return kErrStopped;
    const double *row = RowOf(s->matrix, o);
    double best = HUGE_VAL;
    uint32_t bestC = 0;
    for (uint32_t c = 0; c < s->nClusters; c++) {
      double d = GetArithDist(RowOf(centers.get(), c), row, p);
      if (d < best) {
        best = d;
        bestC = c + 1;
      }
    }
    if (!bestC) continue;
    s->clusterOf[o] = static_cast<uint16_t>(bestC);
    s->clusterSizes[bestC - 1]++;
  }
  return kOk;
}

ErrCode ClusterMatrix(MatrixInf *s, char method, char mode, double threshold, int16_t minSize, bool sort,
                      const StopCheck *stop) {
  if (!ClusterRecordOk(s)) return kErrCluster;
  ErrCode err = kOk;
  switch (mode) {
    case 'n':
      ClearClusters(s);
      err = method == 'd' ? ClusterDirLink(s, threshold, minSize, sort, stop)
                          : ClusterLinkage(s, method, threshold, minSize, sort, stop);
      break;
    case 'k':
      if (s->nClusters) err = SplitClusters(s, method, threshold, minSize, stop);
      break;
    case 'i':
    case 'j':
      if (s->nClusters) err = GroupCenters(s, method, threshold, minSize, mode == 'i', stop);
      break;
    default:
      return kErrCluster;
  }
  if (err != kOk) return err;
  if (sort && !SortClusters(s)) return kErrMemory;
  return kOk;
}

// ---- Cluster information ------------------------------------------------------------

ErrCode ClusterInfo(const MatrixInf *s, const StopCheck *stop, MatrixInfPtr *spacingOut, MatrixInfPtr *centersOut) {
  if (!ClusterRecordOk(s) || s->nClusters == 0) return kErrCluster;
  uint32_t nC = s->nClusters, p = s->matrix->cols;
  Matrix *centers = GetClusterCenters(s, false);
  if (!centers) return kErrMemory;
  MatrixInfPtr centersInf(InitMatrixInf(centers, 1));
  if (!centersInf) {
    FreeMatrix(centers);
    return kErrMemory;
  }
  Matrix *spacing = InitMatrix("clusterAvr", nC, 1);
  if (!spacing) return kErrMemory;
  MatrixInfPtr spacingInf(InitMatrixInf(spacing, 1));
  if (!spacingInf) {
    FreeMatrix(spacing);
    return kErrMemory;
  }
  MallocPtr<uint32_t> order, start;
  if (!MembersByCluster(s, &order, &start)) return kErrMemory;
  MallocPtr<double> nearest = NewZeroed<double>(s->nObjects);
  if (!nearest) return kErrMemory;

  for (uint32_t c = 0; c < nC; c++) {
    if (StopRequested(stop)) return kErrStopped;
    const uint32_t *mem = order.get() + start.get()[c];
    uint32_t count = start.get()[c + 1] - start.get()[c];
    double *near = nearest.get();
    for (uint32_t k = 0; k < count; k++) near[k] = kClusterFar;
    // Each pair once; the distance is the same either way round.
    for (uint32_t k = 0; k < count; k++) {
      if (k % 256 == 255 && StopRequested(stop)) return kErrStopped;
      const double *rk = RowOf(s->matrix, mem[k]);
      for (uint32_t l = k + 1; l < count; l++) {
        double d = GetArithDist(rk, RowOf(s->matrix, mem[l]), p);
        if (d < near[k]) near[k] = d;
        if (d < near[l]) near[l] = d;
      }
    }
    double sum = 0.0;
    for (uint32_t k = 0; k < count; k++) sum += near[k];
    spacing->data[c] = count ? sum / static_cast<double>(count) : kClusterFar;
  }

  *spacingOut = std::move(spacingInf);
  *centersOut = std::move(centersInf);
  return kOk;
}
