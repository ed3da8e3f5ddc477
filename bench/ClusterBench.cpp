// Times complete-linkage clustering on random score sets (48 columns, values
// uniform in [0, 100)): the distance triangle alone, and the whole pass at a
// threshold that merges everything and at one that stops part way.
// Usage: bench_cluster [--plain] [n ...]; --plain also times the one
// pass-per-merge method on sets of up to 2000 objects, for comparison.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "control/Settings.h"
#include "numerics/ClusterCorr.h"
#include "numerics/Matrix.h"

namespace {

const uint32_t kDims = 48;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

MatrixInfPtr RandomScores(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(0.0, 100.0);
  Matrix *m = InitMatrix("scores", n, kDims);
  for (size_t k = 0; k < static_cast<size_t>(n) * kDims; k++) m->data[k] = value(rng);
  return MatrixInfPtr(InitMatrixInf(m, 1));
}

// The plain method: one pass over the compacted triangle per merge, which
// updates the merged row and finds the next pair, then the compaction.
// Returns the number of groups.
size_t PlainGroups(const MatrixInf *s, double threshold) {
  size_t m = s->matrix->rows;
  std::vector<double> d(m * (m - 1) / 2);
  auto at = [&d](size_t a, size_t b) -> double & {
    return a < b ? d[b * (b - 1) / 2 + a] : d[a * (a - 1) / 2 + b];
  };
  for (size_t b = 1; b < m; b++)
    for (size_t a = 0; a < b; a++)
      at(a, b) = GetArithDist(s->matrix->data + a * kDims, s->matrix->data + b * kDims, kDims);
  double best = kClusterFar;
  size_t i = 0, j = 0;
  for (size_t a = 0; a < m; a++)
    for (size_t b = a + 1; b < m; b++)
      if (at(a, b) < best) best = at(a, b), i = a, j = b;
  while (best < threshold) {
    for (size_t x = 0; x < m; x++)
      if (x != i && x != j && at(x, j) > at(x, i)) at(x, i) = at(x, j);
    best = kClusterFar;
    size_t ni = 0, nj = 0;
    for (size_t a = 0; a < m; a++)
      for (size_t b = a + 1; b < m; b++)
        if (a != j && b != j && at(a, b) < best)
          best = at(a, b), ni = a > j ? a - 1 : a, nj = b > j ? b - 1 : b;
    size_t k = 0;
    for (size_t b = 0; b < m; b++)
      for (size_t a = 0; a < b; a++)
        if (a != j && b != j) d[k++] = at(a, b);
    d.resize(k);
    m--;
    i = ni;
    j = nj;
  }
  return m;
}

}  // namespace

int main(int argc, char **argv) {
  gPrefs.runMode = kModeSingle;  // no ticks, no stop requests
  bool plain = false;
  std::vector<uint32_t> sizes;
  for (int k = 1; k < argc; k++) {
    if (strcmp(argv[k], "--plain") == 0)
      plain = true;
    else
      sizes.push_back(static_cast<uint32_t>(strtoul(argv[k], nullptr, 10)));
  }
  if (sizes.empty()) sizes = {1000, 2000, 5000};

  printf("%6s %10s %12s %8s %12s %8s\n", "n", "triangle s", "all-merge s", "groups", "at 250 s", "groups");
  for (uint32_t n : sizes) {
    MatrixInfPtr s = RandomScores(n, n);
    auto t0 = std::chrono::steady_clock::now();
    double smallest;
    uint32_t a, b;
    ErrCode err;
    MatrixPtr dm(CreateDistMatrix(s.get(), &smallest, &a, &b, &err));
    double tri = Seconds(t0);
    dm.reset();
    if (err != kOk) return 1;

    double times[2];
    uint16_t groups[2];
    const double thresholds[2] = {1e11, 250.0};
    for (int k = 0; k < 2; k++) {
      MatrixInfPtr run = RandomScores(n, n);
      auto t1 = std::chrono::steady_clock::now();
      if (ClusterLinkage(run.get(), 'c', thresholds[k], 1, false) != kOk) return 1;
      times[k] = Seconds(t1);
      groups[k] = run->nClusters;
    }
    printf("%6u %10.3f %12.3f %8u %12.3f %8u\n", n, tri, times[0], groups[0], times[1], groups[1]);
    if (plain && n <= 2000) {
      for (int k = 0; k < 2; k++) {
        auto t2 = std::chrono::steady_clock::now();
        size_t g = PlainGroups(s.get(), thresholds[k]);
        printf("       plain method at %g: %.3f s, %zu groups\n", thresholds[k], Seconds(t2), g);
      }
    }
    fflush(stdout);
  }
  return 0;
}
