// Clustering of score records: direct link, complete linkage, joining,
// sorting and filtering of clusters, the cluster information files, and the
// placing of new molecules among a model's clusters. Arrays that end up in a
// MatrixInf are malloc'd, as FreeMatrixInf releases them with free(). File
// formats live in store/Files.cpp; nothing here opens a file itself.
#include "numerics/ClusterCorr.h"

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

const uint32_t kNone = UINT32_MAX;
const uint32_t kMaxClusters = 65535;  // cluster numbers are 16-bit

// Zeroed storage that a record may take over (released with free()).
template <typename T> T *AllocZeroed(size_t n) {
  return static_cast<T *>(calloc(n ? n : 1, sizeof(T)));
}

template <typename T> MallocPtr<T> NewZeroed(size_t n) {
  return MallocPtr<T>(AllocZeroed<T>(n));
}

const double *RowOf(const Matrix *m, uint32_t r) {
  return m->cols ? m->data + static_cast<size_t>(r) * m->cols : m->data;
}

// Position of the pair a < b in the packed distance triangle.
inline size_t Tri(uint32_t a, uint32_t b) {
  return static_cast<size_t>(b) * (b - 1) / 2 + a;
}

// Objects are rows, and the cluster fields agree with each other.
bool RecordOk(const MatrixInf *s) {
  if (!s || !s->matrix || !s->objectsAreRows || s->nObjects != s->matrix->rows) return false;
  if (s->matrix->rows && s->matrix->cols && !s->matrix->data) return false;
  if (s->nClusters == 0) return true;
  if (!s->clusterOf || !s->clusterSizes) return false;
  for (uint32_t o = 0; o < s->nObjects; o++)
    if (s->clusterOf[o] > s->nClusters) return false;
  return true;
}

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

// ---- Formulas ---------------------------------------------------------------

// Calls mark(element number) for each element symbol of a formula slot
// (an uppercase letter, optionally one lowercase letter; anything else is
// skipped). False at the first unknown symbol.
template <typename F> bool ForEachElement(const char *slot, F mark) {
  for (uint32_t k = 0; k < kFormulaLen && slot[k]; k++) {
    char ch = slot[k];
    if (ch < 'A' || ch > 'Z') continue;
    char sym[3] = {ch, 0, 0};
    if (k + 1 < kFormulaLen && slot[k + 1] >= 'a' && slot[k + 1] <= 'z') sym[1] = slot[++k];
    int16_t nr = GetElementNr(sym);
    if (nr <= 0 || nr >= kElementCount) return false;
    mark(nr);
  }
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

// Splits every cluster of s by complete linkage (mode 'k').
ErrCode SplitClusters(MatrixInf *s, char method, double threshold, int16_t minSize, const StopCheck *stop) {
  uint32_t n = s->nObjects;
  MallocPtr<uint16_t> newOf = NewZeroed<uint16_t>(n);
  MallocPtr<uint32_t> sizes = NewZeroed<uint32_t>(n);
  if (!newOf || !sizes) return kErrMemory;
  uint32_t offset = 0;
  for (uint32_t c = 1; c <= s->nClusters; c++) {
    MatrixInfPtr sub(PickCluster(static_cast<uint16_t>(c), s, nullptr, false));
    if (!sub) return kErrMemory;
    ErrCode err = ClusterLinkage(sub.get(), method, threshold, minSize, false, stop);
    if (err) return err;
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
  if (err) return err;
  return JoinClusters(s, ci.get(), reassign, stop);
}

}  // namespace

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
  if (!RecordOk(s)) return kErrCluster;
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
  for (uint32_t bb = 1; bb < n; bb++) {
    if (StopRequested(stop)) {
      *err = kErrStopped;
      return nullptr;
    }
    double *col = dm->data + Tri(0, bb);
    const double *rb = RowOf(m, bb);
    for (uint32_t aa = 0; aa < bb; aa++) {
      double d = GetArithDist(RowOf(m, aa), rb, p);
      col[aa] = d;
      // Filled column by column; the pair kept among equals is the first in
      // the order a, then b.
      if (d < *smallest || (d == *smallest && *a != kNone && aa < *a)) {
        *smallest = d;
        *a = aa;
        *b = bb;
      }
    }
  }
  return dm.release();
}

ErrCode ClusterLinkage(MatrixInf *s, char linkage, double threshold, int16_t minSize, bool sort,
                       const StopCheck *stop) {
  if (linkage != 'c' || !RecordOk(s)) return kErrCluster;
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
  if (err) return err;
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
  if (!RecordOk(s) || !ci) return kErrCluster;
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
  if (!RecordOk(s)) return kErrCluster;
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
  if (err) return err;
  if (sort && !SortClusters(s)) return kErrMemory;
  return kOk;
}

// ---- Cluster information ------------------------------------------------------------

ErrCode ClusterInfo(const MatrixInf *s, const StopCheck *stop, MatrixInfPtr *spacingOut, MatrixInfPtr *centersOut) {
  if (!RecordOk(s) || s->nClusters == 0) return kErrCluster;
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

// ---- Placing new molecules among the training molecules -------------------
//
// What placing needs of a model besides the scores themselves: the cluster
// information, the training formulas and the elements of each cluster, and
// an index of the training rows for the nearest-row search. Prepared once
// (an opened model keeps it) and only read while molecules are placed.

struct Placement {
  uint32_t nT = 0, p = 0, nC = 0;
  bool withForms = false;
  MatrixPtr spacing, centers;       // copies of the cluster information
  MallocPtr<char> trainForms;       // copy of the training formulas, when given
  MallocPtr<uint8_t> elements;  // nC x kElementCount flags
  // The search index: the rows with their columns in order of falling
  // variance, and the rows sorted by their widest column w.
  std::vector<uint32_t> order;   // column order, widest first
  std::vector<double> permuted;  // nT x p, the rows with their columns in that order
  std::vector<uint32_t> byKey;   // training rows sorted by column w
  std::vector<double> key;       // column w of those rows, ascending
  // The clusters for the search by the triangle inequality: each cluster's
  // members (MembersByCluster) and their permuted rows side by side, and the
  // largest distance of a member from the cluster's center.
  MallocPtr<uint32_t> memberRow, memberStart;
  std::vector<double> memberValues;   // members x p, permuted columns
  std::vector<double> radius;         // nC
  std::vector<double> centerValues;   // nC x p, permuted columns
  // The rows outside every cluster, sorted by column w.
  std::vector<uint32_t> loneByKey;
  std::vector<double> loneKey;
  // Training scores that are not all finite have no order to sort or bound
  // by: every entry is then placed by the ordered scan alone.
  bool orderedOnly = false;
};

static void IndexRows(const Matrix *m, Placement *pl) {
  const uint32_t nT = m->rows, p = m->cols;
  std::vector<double> var(p, 0.0), mean(p, 0.0);
  for (uint32_t k = 0; k < nT; k++)
    for (uint32_t j = 0; j < p; j++) mean[j] += RowOf(m, k)[j];
  for (uint32_t j = 0; j < p; j++) mean[j] /= nT ? nT : 1;
  for (uint32_t k = 0; k < nT; k++)
    for (uint32_t j = 0; j < p; j++) {
      double e = RowOf(m, k)[j] - mean[j];
      var[j] += e * e;
    }
  pl->order.resize(p);
  for (uint32_t j = 0; j < p; j++) pl->order[j] = j;
  // Without a total order (scores that are not finite) rows and columns stay
  // as they are; only the ordered scan uses them then.
  if (!pl->orderedOnly)
    std::stable_sort(pl->order.begin(), pl->order.end(), [&var](uint32_t a, uint32_t b) { return var[a] > var[b]; });
  pl->byKey.resize(nT);
  for (uint32_t k = 0; k < nT; k++) pl->byKey[k] = k;
  if (p && !pl->orderedOnly) {
    const uint32_t w = pl->order[0];
    std::stable_sort(pl->byKey.begin(), pl->byKey.end(),
                     [m, w](uint32_t a, uint32_t b) { return RowOf(m, a)[w] < RowOf(m, b)[w]; });
  }
  pl->permuted.resize(static_cast<size_t>(nT) * p);
  for (uint32_t k = 0; k < nT; k++)
    for (uint32_t j = 0; j < p; j++) pl->permuted[static_cast<size_t>(k) * p + j] = RowOf(m, k)[pl->order[j]];
  pl->key.assign(nT, 0.0);
  if (p)
    for (uint32_t s = 0; s < nT; s++) pl->key[s] = RowOf(m, pl->byKey[s])[pl->order[0]];
}

bool ClusterRecordOk(const MatrixInf *s) { return RecordOk(s); }

void PlacementDeleter::operator()(Placement *pl) const { delete pl; }

Placement *PreparePlacement(const MatrixInf *t, const Matrix *spacing, const Matrix *centers,
                            const char *trainForms, uint32_t nForms, const StopCheck *stop, ErrCode *err) {
  *err = kOk;
  if (!RecordOk(t) || t->nClusters == 0 || !spacing || !centers) {
    *err = kErrCluster;
    return nullptr;
  }
  const bool withForms = trainForms != nullptr;
  std::unique_ptr<Placement> pl(new (std::nothrow) Placement);
  if (!pl) {
    *err = kErrMemory;
    return nullptr;
  }
  const uint32_t nT = t->matrix->rows, p = t->matrix->cols, nC = t->nClusters;
  pl->nT = nT;
  pl->p = p;
  pl->nC = nC;
  pl->withForms = withForms;
  // The files must describe the clusters of t.
  if (spacing->rows != nC || spacing->cols != 1 || centers->rows != nC || centers->cols != p) {
    *err = kErrCluster;
    return nullptr;
  }
  pl->spacing.reset(DuplicMatrix("spacing", spacing));
  pl->centers.reset(DuplicMatrix("centers", centers));
  if (!pl->spacing || !pl->centers) {
    *err = kErrMemory;
    return nullptr;
  }
  if (!MembersByCluster(t, &pl->memberRow, &pl->memberStart)) {
    *err = kErrMemory;
    return nullptr;
  }
  if (withForms) {
    if (nForms < nT) {
      *err = kErrFormEntries;
      return nullptr;
    }
    const size_t formBytes = static_cast<size_t>(nT) * kFormulaLen;
    pl->trainForms.reset(static_cast<char *>(malloc(formBytes ? formBytes : 1)));
    if (!pl->trainForms) {
      *err = kErrMemory;
      return nullptr;
    }
    memcpy(pl->trainForms.get(), trainForms, formBytes);
    pl->elements = NewZeroed<uint8_t>(static_cast<size_t>(nC) * kElementCount);
    if (!pl->elements) {
      *err = kErrMemory;
      return nullptr;
    }
    for (uint32_t c = 0; c < nC; c++) {
      if (StopRequested(stop)) {
        *err = kErrStopped;
        return nullptr;
      }
      uint8_t *set = pl->elements.get() + static_cast<size_t>(c) * kElementCount;
      for (uint32_t k = pl->memberStart.get()[c]; k < pl->memberStart.get()[c + 1]; k++) {
        const char *slot = pl->trainForms.get() + static_cast<size_t>(pl->memberRow.get()[k]) * kFormulaLen;
        if (!ForEachElement(slot, [set](int16_t nr) { set[nr] = 1; })) {
          *err = kErrCluster;
          return nullptr;
        }
      }
    }
  }
  const size_t cells = static_cast<size_t>(nT) * p;
  for (size_t e = 0; e < cells && !pl->orderedOnly; e++)
    if (!std::isfinite(t->matrix->data[e])) pl->orderedOnly = true;
  IndexRows(t->matrix, pl.get());
  // The members' permuted rows side by side, and the cluster radii.
  const uint32_t nMembers = pl->memberStart.get()[nC];
  pl->memberValues.resize(static_cast<size_t>(nMembers) * p);
  pl->radius.assign(nC, 0.0);
  for (uint32_t c = 0; c < nC; c++)
    for (uint32_t at = pl->memberStart.get()[c]; at < pl->memberStart.get()[c + 1]; at++) {
      const uint32_t k = pl->memberRow.get()[at];
      memcpy(pl->memberValues.data() + static_cast<size_t>(at) * p, pl->permuted.data() + static_cast<size_t>(k) * p,
             sizeof(double) * p);
      double d = GetArithDist(RowOf(t->matrix, k), RowOf(pl->centers.get(), c), p);
      if (d > pl->radius[c]) pl->radius[c] = d;
    }
  pl->centerValues.assign(static_cast<size_t>(nC) * p, 0.0);
  for (uint32_t c = 0; c < nC; c++)
    for (uint32_t j = 0; j < p; j++)
      pl->centerValues[static_cast<size_t>(c) * p + j] = RowOf(pl->centers.get(), c)[pl->order[j]];
  for (uint32_t s = 0; s < nT; s++) {
    const uint32_t k = pl->byKey[s];
    if (t->clusterOf[k]) continue;
    pl->loneByKey.push_back(k);
    pl->loneKey.push_back(pl->key[s]);
  }
  *err = kOk;
  return pl.release();
}


// The nearest training row of an entry. The training rows are scanned in
// order: a clustered row counts when it is nearer than every row before it,
// a row outside every cluster only when it is also nearer than kClusterSame
// (the same molecule). bestT is the row that counted last, nearT the
// clustered one that counted last, dN its distance and c its cluster.
struct ScanHit {
  double best, dN;
  uint32_t bestT, nearT;
  uint16_t c;
};

// Whether the partial sums of squares of a row against `v` (both with
// permuted columns, the widest first) stay at or below cut: the sum never
// decreases as terms are added, so a row whose partial sum is above cut is
// farther than the limit of cut. A sum that is not a number never is.
static inline bool WithinCut(const double *rowSorted, const double *v, uint32_t p, double cut) {
  double part = 0.0;
  uint32_t j = 0;
  for (; j + 4 <= p; j += 4) {
    double d0 = rowSorted[j] - v[j], d1 = rowSorted[j + 1] - v[j + 1], d2 = rowSorted[j + 2] - v[j + 2],
           d3 = rowSorted[j + 3] - v[j + 3];
    part += d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3;
    if (part > cut) return false;
  }
  for (; j < p; j++) {
    double e = rowSorted[j] - v[j];
    part += e * e;
  }
  return !(part > cut);
}

// The margin of cut over limit^2 covers the rounding of the partial sums and
// of limit * limit many times over, so no row at or below the limit is ever
// skipped; a row that is not skipped gets its distance from GetArithDist,
// summed in the stored column order, the same value to the last bit as in a
// plain scan.
static inline double CutOf(double limit) { return limit * limit * (1.0 + 1e-9); }

// The scan as defined above, over every row in order.
static ScanHit ScanInOrder(const MatrixInf *t, const Placement &pl, const double *row, const double *rowSorted) {
  ScanHit h = {kClusterFar, 0.0, kNone, kNone, 0};
  const uint32_t p = pl.p;
  for (uint32_t k = 0; k < pl.nT; k++) {
    const double limit = t->clusterOf[k] || h.best < kClusterSame ? h.best : kClusterSame;
    if (!WithinCut(rowSorted, pl.permuted.data() + static_cast<size_t>(k) * p, p, CutOf(limit))) continue;
    double d = GetArithDist(row, RowOf(t->matrix, k), p);
    if (!(d < limit)) continue;
    if (t->clusterOf[k]) {
      h.best = h.dN = d;
      h.bestT = h.nearT = k;
      h.c = t->clusterOf[k];
    } else {
      h.best = d;
      h.bestT = k;
    }
  }
  return h;
}

// The same result found cluster by cluster: when no row lies within
// kClusterSame, only clustered rows count, and the row that counts last in
// the ordered scan is the nearest clustered row, the first of several at the
// same distance. A first guess comes from the rows nearest in the widest
// column; then a member of cluster c is at least d(row, center c) - radius c
// away, so a cluster whose center is farther than the best distance so far
// plus its radius (with a margin for rounding far above its size) holds no
// candidate. Returns false when some row lies within kClusterSame: the order
// of the scan then matters and the caller scans in order.
static bool SearchClusters(const MatrixInf *t, const Placement &pl, const double *row, const double *rowSorted,
                           ScanHit *hit) {
  const uint32_t p = pl.p, nC = pl.nC, nT = pl.nT;
  double best = kClusterFar;
  uint32_t bestK = kNone;
  auto consider = [&](uint32_t k) -> bool {
    double d = GetArithDist(row, RowOf(t->matrix, k), p);
    if (d < kClusterSame) return false;
    if (t->clusterOf[k] && (d < best || (d == best && bestK != kNone && k < bestK))) {
      best = d;
      bestK = k;
    }
    return true;
  };
  // Rows outside every cluster only matter within kClusterSame, and then the
  // caller scans in order: the widest column alone finds the candidates.
  const double x = rowSorted[0];
  const double sameCut = CutOf(kClusterSame);
  for (size_t s = static_cast<size_t>(std::lower_bound(pl.loneKey.begin(), pl.loneKey.end(), x - 2 * kClusterSame) -
                                      pl.loneKey.begin());
       s < pl.loneKey.size() && pl.loneKey[s] <= x + 2 * kClusterSame; s++) {
    double d = GetArithDist(row, RowOf(t->matrix, pl.loneByKey[s]), p);
    if (d < kClusterSame || !(d * d > sameCut)) return false;
  }
  // The first guess: the rows next to the entry in the widest column.
  uint32_t hi = static_cast<uint32_t>(std::lower_bound(pl.key.begin(), pl.key.end(), x) - pl.key.begin());
  uint32_t lo = hi;
  for (int n = 0; n < 32 && (lo > 0 || hi < nT); n++) {
    const uint32_t k = pl.byKey[hi < nT && (lo == 0 || pl.key[hi] - x <= x - pl.key[lo - 1]) ? hi++ : --lo];
    if (!WithinCut(rowSorted, pl.permuted.data() + static_cast<size_t>(k) * p, p, CutOf(best))) continue;
    if (!consider(k)) return false;
  }
  for (uint32_t c = 0; c < nC; c++) {
    const double r = pl.radius[c];
    const double reach = best + r + 1e-9 * (best + r);
    if (!WithinCut(rowSorted, pl.centerValues.data() + static_cast<size_t>(c) * p, p, CutOf(reach))) continue;
    for (uint32_t at = pl.memberStart.get()[c]; at < pl.memberStart.get()[c + 1]; at++) {
      const double *v = pl.memberValues.data() + static_cast<size_t>(at) * p;
      if (!WithinCut(rowSorted, v, p, CutOf(best))) continue;
      if (!consider(pl.memberRow.get()[at])) return false;
    }
  }
  if (bestK == kNone) {
    *hit = {kClusterFar, 0.0, kNone, kNone, 0};
  } else {
    *hit = {best, best, bestK, bestK, t->clusterOf[bestK]};
  }
  return true;
}


ErrCode PlaceMolecules(MatrixInf *n, const MatrixInf *t, const Placement *pl, double ratio, double inner,
                       double outer, const char (*forms)[kFormulaLen], const int8_t *status,
                       unsigned threads, const StopCheck *stop) {
  if (!n || !n->matrix || !n->objectsAreRows || n->nObjects != n->matrix->rows) return kErrCluster;
  if (!RecordOk(t) || t->nClusters == 0 || !pl) return kErrCluster;
  if (n->matrix->cols != t->matrix->cols || n->nClusters || n->hasRowIds) return kErrCluster;
  if (pl->nT != t->matrix->rows || pl->p != t->matrix->cols || pl->nC != t->nClusters ||
      (forms && !pl->withForms))
    return kErrCluster;
  const uint32_t nNew = n->matrix->rows, p = t->matrix->cols,
                 nC = t->nClusters;
  MallocPtr<uint16_t> clusterOf = NewZeroed<uint16_t>(nNew);
  MallocPtr<uint32_t> sizes = NewZeroed<uint32_t>(nC), rowIds = NewZeroed<uint32_t>(nNew);
  if (!clusterOf || !sizes || !rowIds) return kErrMemory;

  const Matrix *spacing = pl->spacing.get(), *centers = pl->centers.get();
  const char *trainForms = pl->trainForms.get();
  const uint8_t *elements = pl->elements.get();
  // Each entry is placed on its own; the entries are shared out among the
  // worker threads, each with its own row buffer. Stop requests are polled
  // here, before and after, never by the workers.
  if (threads < 1) threads = 1;
  std::vector<std::vector<double>> rowBuffers(threads, std::vector<double>(p ? p : 1, 0.0));
  std::atomic<bool> badFormula{false};
  if (StopRequested(stop)) return kErrStopped;

  const double lowRatio = ratio / 2.0, lowQuot = sqrt(ratio / 2.0), highQuot = sqrt(ratio);
  ParallelFor(nNew, threads, [&](uint32_t i, unsigned slot) {
    if (status && status[i] != 0) return;
    double *rowSorted = rowBuffers[slot].data();
    const double *row = RowOf(n->matrix, i);
    for (uint32_t j = 0; j < p; j++) rowSorted[j] = row[pl->order[j]];
    ScanHit hit;
    if (pl->orderedOnly || !SearchClusters(t, *pl, row, rowSorted, &hit))
      hit = ScanInOrder(t, *pl, row, rowSorted);
    const double best = hit.best, dN = hit.dN;
    const uint32_t bestT = hit.bestT, nearT = hit.nearT;
    uint16_t c = hit.c;

    bool same = bestT != kNone && best < kClusterSame &&
                (!forms || strncmp(forms[i], trainForms + static_cast<size_t>(bestT) * kFormulaLen,
                                   kFormulaLen) == 0);
    if (same) {
      rowIds.get()[i] = bestT + 1;
    } else if (c) {
      const double *center = RowOf(centers, c - 1u);
      double dC = GetArithDist(row, center, p);
      double dO = GetArithDist(RowOf(t->matrix, nearT), center, p);
      double sBand = dC - dO + dN;
      double r = dN / spacing->data[c - 1];
      double q = dC / dO;
      bool keep;
      if (sBand < inner)
        keep = r <= ratio;
      else if (sBand > outer)
        keep = false;
      else if (r <= lowRatio || q <= lowQuot)
        keep = true;
      else if (r > ratio)
        keep = false;
      else
        keep = q <= highQuot;
      if (!keep) c = 0;
    }
    if (forms && c) {
      const uint8_t *set = elements + static_cast<size_t>(c - 1) * kElementCount;
      bool inCluster = true;
      if (!ForEachElement(forms[i], [set, &inCluster](int16_t nr) {
            if (!set[nr]) inCluster = false;
          })) {
        badFormula = true;
        return;
      }
      if (!inCluster) c = 0;
    }
    clusterOf.get()[i] = c;
  });
  if (badFormula) return kErrCluster;
  if (StopRequested(stop)) return kErrStopped;
  for (uint32_t i = 0; i < nNew; i++)
    if (clusterOf.get()[i]) sizes.get()[clusterOf.get()[i] - 1]++;

  free(n->clusterOf);
  free(n->clusterSizes);
  free(n->rowIds);
  n->clusterOf = clusterOf.release();
  n->clusterSizes = sizes.release();
  n->rowIds = rowIds.release();
  n->hasRowIds = 1;
  n->nClusters = t->nClusters;
  return kOk;
}
