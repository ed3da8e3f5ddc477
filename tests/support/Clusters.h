// Cluster numbers given to a score record by hand, for the tests of the
// clustering and of the placement of new molecules.
#ifndef ORVANE_TESTS_SUPPORT_CLUSTERS_H
#define ORVANE_TESTS_SUPPORT_CLUSTERS_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "numerics/Matrix.h"

// Gives the record the clusters `of` (0: none), sizes counted from it.
inline void SetClusters(MatrixInf *s, const std::vector<uint16_t> &of) {
  uint16_t nC = 0;
  for (uint16_t c : of) nC = std::max(nC, c);
  free(s->clusterOf);
  free(s->clusterSizes);
  s->clusterOf = static_cast<uint16_t *>(calloc(of.size() + 1, sizeof(uint16_t)));
  s->clusterSizes = static_cast<uint32_t *>(calloc(nC + 1u, sizeof(uint32_t)));
  for (size_t o = 0; o < of.size(); o++) {
    s->clusterOf[o] = of[o];
    if (of[o]) s->clusterSizes[of[o] - 1]++;
  }
  s->nClusters = nC;
}

#endif
