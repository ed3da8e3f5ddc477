// Runs independent pieces of work on several threads of the process: the
// describing and placing of a use-model chunk's molecules. The work must not
// call the host (progress, dialogs) nor write shared state.
#ifndef ORVANE_PARALLEL_H
#define ORVANE_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

// Threads for such work: ORVANE_THREADS when set (1: all in the calling
// thread), otherwise the processor count, at most 8.
inline unsigned WorkerThreads() {
  const char *env = getenv("ORVANE_THREADS");
  if (env && *env) {
    long v = strtol(env, nullptr, 10);
    return v < 1 ? 1u : v > 64 ? 64u : static_cast<unsigned>(v);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1u : hw > 8 ? 8u : hw;
}

// Calls work(i, slot) once for every i in 0..n-1, in any order and on up to
// WorkerThreads() threads; slot (0..threads-1) tells a call which of the
// caller's per-thread scratch areas is its own. When a thread cannot be
// started its share is done by the others.
template <typename F> void ParallelFor(uint32_t n, unsigned threads, F work) {
  threads = std::min<unsigned>(threads, n);
  if (threads <= 1) {
    for (uint32_t i = 0; i < n; i++) work(i, 0u);
    return;
  }
  std::atomic<uint32_t> next{0};
  auto run = [&](unsigned slot) {
    for (uint32_t i; (i = next.fetch_add(1)) < n;) work(i, slot);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned t = 1; t < threads; t++) {
    try {
      pool.emplace_back(run, t);
    } catch (...) {
      break;
    }
  }
  run(0);
  for (std::thread &t : pool) t.join();
}

#endif
