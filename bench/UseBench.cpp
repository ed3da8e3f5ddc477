// Runs one use-model job in process, without the JVM, so that profilers and
// instruction counters see only the library: bench_use MODEL IN.sdf RESULTS,
// run in the working directory that holds Data/MODEL. Prints the run's code
// and its wall time.
#include <chrono>
#include <cstdio>

#include "control/Globals.h"
#include "control/ModelSelection.h"
#include "control/Settings.h"
#include "runs/Calculate.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bench_use MODEL IN.sdf RESULTS\n");
    return 2;
  }
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  ErrCode err = SetModel(argv[1], false, true);
  if (err != kOk) {
    fprintf(stderr, "SetModel: %d\n", ErrValue(err));
    return 1;
  }
  char sdf[256], res[256];
  snprintf(sdf, sizeof sdf, "%s", argv[2]);
  snprintf(res, sizeof res, "%s", argv[3]);
  auto t0 = std::chrono::steady_clock::now();
  err = UseModel(argv[1], sdf, res, "Tab", true, false);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("code %d, %.3f s\n", ErrValue(err), s);
  return err != kOk ? 1 : 0;
}
