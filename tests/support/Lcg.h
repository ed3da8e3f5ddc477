// Deterministic pseudo-random values for test data that must be the same on
// every run and every platform.
#ifndef ORVANE_TESTS_SUPPORT_LCG_H
#define ORVANE_TESTS_SUPPORT_LCG_H

#include <cstdint>

// A 64-bit linear congruential generator; Next() gives values in [0, 1).
struct Lcg {
  uint64_t s;
  explicit Lcg(uint64_t seed) : s(seed) {}
  double Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

#endif
