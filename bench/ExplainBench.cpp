// What explanations and neighbours cost: the molecules of an SD file read
// once, then estimated as the API estimates them, plain, with their
// explanations, and with explanations and their 5 nearest database
// molecules, in turn ROUNDS times (plain, explained, both, plain, ...), so
// that a drift of the machine's speed touches all alike. Prints the median
// wall time of each, per molecule, and the ratios to plain; then the first
// round's, in which the model also prepares what it keeps for later calls
// (the coefficients of the explanations, the clusters' local scores and the
// neighbours' SMILES).
// usage: bench_explain MODEL_DIR LIBRARY_DIR IN.sdf [ROUNDS]
// (MODEL_DIR and LIBRARY_DIR end in a slash; default 7 rounds;
// ORVANE_THREADS limits the worker threads)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "control/Settings.h"
#include "server/Estimates.h"
#include "server/InputRecords.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bench_explain MODEL_DIR LIBRARY_DIR IN.sdf [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 4 ? atoi(argv[4]) : 7;
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  const Model *opened = nullptr;
  ErrCode err = OpenModel(argv[1], argv[2], ModelOptions(), &opened);
  if (err != kOk) {
    fprintf(stderr, "OpenModel: %d\n", ErrValue(err));
    return 1;
  }
  ModelPtr model(opened);
  std::ifstream file(argv[3], std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  EstimateInput in;
  in.kind = InputKind::kSdf;
  in.text = text.str();
  in.explain = true;  // the input's atom numbering is read with the molecules, outside the times
  InputMolecules read;
  std::string message;
  if (ReadInputMolecules(in, &read, &err, &message) != ReadOutcome::kOk) {
    fprintf(stderr, "reading %s: %d %s\n", argv[3], ErrValue(err), message.c_str());
    return 1;
  }
  const double n = static_cast<double>(read.mols.size());
  std::vector<double> times[3];
  double first[3] = {0, 0, 0};
  std::vector<MoleculeResult> out;
  for (int r = 0; r <= rounds; r++) {
    for (int mode = 0; mode < 3; mode++) {
      auto t0 = std::chrono::steady_clock::now();
      err = EstimateRead(model.get(), read, 1, 0, nullptr, &out, mode > 0, mode > 1 ? 5 : 0);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (err != kOk) {
        fprintf(stderr, "EstimateRead: %d\n", ErrValue(err));
        return 1;
      }
      if (r > 0) times[mode].push_back(s);  // round 0 warms up
      else first[mode] = s;
    }
  }
  const double p = Median(times[0]), e = Median(times[1]), b = Median(times[2]);
  printf("%.0f molecules, %d rounds: plain %.3f s (%.1f us a molecule), explained %.3f s (%.1f us, x%.2f), "
         "explained with 5 neighbours %.3f s (%.1f us, x%.2f)\n",
         n, rounds, p, 1e6 * p / n, e, 1e6 * e / n, e / p, b, 1e6 * b / n, b / p);
  printf("first round: plain %.1f us a molecule, explained %.1f us (x%.2f), explained with 5 neighbours %.1f us "
         "(x%.2f)\n",
         1e6 * first[0] / n, 1e6 * first[1] / n, first[1] / first[0], 1e6 * first[2] / n, first[2] / first[0]);
  return 0;
}
