// What the clustering passes and the placement of new molecules share: the
// rows of a score matrix, zeroed storage a record may take over, the
// elements of a formula slot and the members of each cluster. Inside the
// numerics only.
#ifndef ORVANE_CLUSTERROWS_H
#define ORVANE_CLUSTERROWS_H

#include <cstdint>
#include <cstdlib>

#include "molecule/ReadSDF.h"
#include "numerics/Matrix.h"

// No row, no cluster: the empty value of an index.
constexpr uint32_t kNone = UINT32_MAX;

// Zeroed storage that a record may take over (released with free()).
template <typename T> T *AllocZeroed(size_t n) {
  return static_cast<T *>(calloc(n ? n : 1, sizeof(T)));
}

template <typename T> MallocPtr<T> NewZeroed(size_t n) {
  return MallocPtr<T>(AllocZeroed<T>(n));
}

inline const double *RowOf(const Matrix *m, uint32_t r) {
  return m->cols ? m->data + static_cast<size_t>(r) * m->cols : m->data;
}

// Position of the pair a < b in the packed distance triangle.
inline size_t Tri(uint32_t a, uint32_t b) {
  return static_cast<size_t>(b) * (b - 1) / 2 + a;
}

// Objects are rows, and the cluster fields agree with each other.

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
// cluster c are order[start[c - 1] .. start[c] - 1]. False when memory is
// exhausted.
bool MembersByCluster(const MatrixInf *s, MallocPtr<uint32_t> *order, MallocPtr<uint32_t> *start);

#endif
