// Times the opening of one model alone: bench_open MODEL_DIR LIBRARY_DIR
// [TIMES [THREADS]] opens the model TIMES times (10 unless told) on THREADS
// worker threads (0, the default: as a run would) and prints each time and
// their median in milliseconds. Nothing is estimated.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Parallel.h"
#include "model/Model.h"

int main(int argc, char **argv) {
  if (argc < 3 || argc > 5) {
    fprintf(stderr, "usage: bench_open MODEL_DIR LIBRARY_DIR [TIMES [THREADS]]\n");
    return 2;
  }
  std::string dir = argv[1], libs = argv[2];
  if (dir.back() != '/') dir += '/';
  if (libs.back() != '/') libs += '/';
  const int times = argc > 3 ? std::max(1, atoi(argv[3])) : 10;
  ThreadsForCalls threads(argc > 4 ? static_cast<unsigned>(atoi(argv[4])) : 0u);
  std::vector<double> ms;
  for (int i = 0; i < times; i++) {
    const Model *m = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    const ErrCode err = OpenModel(dir.c_str(), libs.c_str(), ModelOptions(), &m);
    const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    FreeModel(m);
    if (err != kOk) {
      fprintf(stderr, "OpenModel: %d\n", ErrValue(err));
      return 1;
    }
    ms.push_back(t);
    printf("%.2f ms\n", t);
  }
  std::sort(ms.begin(), ms.end());
  printf("median %.2f ms of %d (min %.2f, max %.2f)\n", ms[ms.size() / 2], times, ms.front(), ms.back());
  return 0;
}
