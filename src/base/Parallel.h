// Runs independent pieces of work on several threads of the process: the
// tasks of a use-model run (each a few molecules read, described and placed
// on one thread), the describing and placing of a batch of molecules. The
// work must not call the host (progress, dialogs) nor write shared state.
#ifndef ORVANE_PARALLEL_H
#define ORVANE_PARALLEL_H

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Cpus.h"

// Threads for such work: those a ThreadsForCalls on this thread asks for,
// else ORVANE_THREADS when set (1: all in the calling thread), else
// SLURM_CPUS_PER_TASK, else the processors this process may use (affinity
// and CPU quota), at most 16. (With the molecules shared out a batch at a
// time, a use run on 15 processors takes 0.29 s for 20,540 molecules on 15
// threads against 0.36 s on 8.)
inline unsigned &CallThreads() {
  static thread_local unsigned n = 0;
  return n;
}

inline unsigned WorkerThreads() {
  unsigned n = CallThreads();
  return n != 0 ? n : DefaultThreads();
}

// For its lifetime, the work this thread shares out uses `threads` threads
// (0: the default): a caller's own thread count for a whole run.
class ThreadsForCalls {
 public:
  explicit ThreadsForCalls(unsigned threads) : saved_(CallThreads()) {
    CallThreads() = threads > 64 ? 64u : threads;
  }
  ~ThreadsForCalls() { CallThreads() = saved_; }
  ThreadsForCalls(const ThreadsForCalls &) = delete;
  ThreadsForCalls &operator=(const ThreadsForCalls &) = delete;

 private:
  unsigned saved_;
};

// Worker threads kept for the life of the process: a use-model run shares
// out several pieces of every chunk, and starting threads for each of them
// costs more than the work of a small chunk.
class WorkerPool {
 public:
  // True on the pool's own threads: work they do is never shared out again,
  // which would wait for the threads that are busy with it.
  static bool &InWorker() {
    static thread_local bool in = false;
    return in;
  }

  // Never destroyed: the process may end (a host's exit, a signal) while a
  // run still uses the pool, and its threads end with the process.
  static WorkerPool &Get() {
    static WorkerPool *pool = new WorkerPool;
    return *pool;
  }

  // Runs job(slot) for slot 1..helpers on pool threads and job(0) in the
  // caller, and returns when all have returned. Fewer helpers run when
  // threads cannot be started.
  void Run(unsigned helpers, const std::function<void(unsigned)> &job) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (threads_.size() < helpers) {
      try {
        threads_.emplace_back(&WorkerPool::Loop, this, static_cast<unsigned>(threads_.size()) + 1);
      } catch (...) {
        break;
      }
    }
    if (owner_ == 0) owner_ = getpid();
    if (helpers > threads_.size()) helpers = static_cast<unsigned>(threads_.size());
    job_ = &job;
    helpers_ = helpers;
    running_ = helpers;
    generation_++;
    wake_.notify_all();
    lock.unlock();
    InWorker() = true;
    job(0);
    InWorker() = false;
    lock.lock();
    done_.wait(lock, [this] { return running_ == 0; });
    job_ = nullptr;
  }

  // Held by the one caller whose work the pool runs; a caller that finds it
  // taken (another thread of the process is sharing out work) does its work
  // in its own thread instead of waiting.
  std::mutex &Turn() { return turn_; }

  // Whether the pool may be used here: a child made by fork() has none of
  // the parent's threads, so it does its work in its one thread.
  bool Usable() const { return owner_ == 0 || owner_ == getpid(); }

 private:
  WorkerPool() = default;

  void Loop(unsigned slot) {
    InWorker() = true;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (slot > helpers_) continue;
      const std::function<void(unsigned)> *job = job_;
      lock.unlock();
      (*job)(slot);
      lock.lock();
      if (--running_ == 0) done_.notify_all();
    }
  }

  pid_t owner_ = 0;  // the process whose threads these are
  std::mutex turn_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(unsigned)> *job_ = nullptr;
  unsigned helpers_ = 0, running_ = 0;
  uint64_t generation_ = 0;
};

// Calls work(i, slot) once for every i in 0..n-1, in any order and on up to
// `threads` threads; slot (0..threads-1) tells a call which of the caller's
// per-thread scratch areas is its own.
template <typename F> void ParallelFor(uint32_t n, unsigned threads, F work) {
  threads = std::min<unsigned>(threads, n);
  if (threads <= 1 || WorkerPool::InWorker() || !WorkerPool::Get().Usable()) {
    for (uint32_t i = 0; i < n; i++) work(i, 0u);
    return;
  }
  std::unique_lock<std::mutex> turn(WorkerPool::Get().Turn(), std::try_to_lock);
  if (!turn.owns_lock()) {
    for (uint32_t i = 0; i < n; i++) work(i, 0u);
    return;
  }
  std::atomic<uint32_t> next{0};
  const std::function<void(unsigned)> run = [&](unsigned slot) {
    for (uint32_t i; (i = next.fetch_add(1)) < n;) work(i, slot);
  };
  WorkerPool::Get().Run(threads - 1, run);
}

#endif
