// Starting, waiting for and stopping the child processes of the batch and
// validate commands, and the scratch directories they work in.
#include "Process.h"

#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Job.h"
#include "base/Cpus.h"
#include "base/FileSystem.h"

// Only a failed fork gives the caller -1. A bad directory, an output file that can't be opened or
// a program that can't be run ends the child with status 127, which WaitAny reports later.
pid_t StartProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &dir, const std::string &out, const std::string &err) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: default signal handling, its files, then the program.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  // putenv keeps the pointer rather than a copy. That holds here because the child has its own
  // image of `env` until execvp replaces it.
  for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
  // The change of directory comes before the opens, so relative names in `out` and `err` are
  // resolved inside `dir`.
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
  int in = open("/dev/null", O_RDONLY);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // With one name for both, the streams share one descriptor and so one file offset. Two separate
  // opens would write over each other's text.
  int e = err == out ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (in < 0 || o < 0 || e < 0) _exit(127);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  execvp(args[0], args.data());
  // _exit, not exit: the forked copy must not run the parent's exit handlers or flush its stdio
  // buffers.
  _exit(127);
}

// The stop request is tested before each pass, so it wins over a child that has already ended. The
// caller must drop a returned pid from `pids`, since it is reaped and can't be waited for again.
pid_t WaitAny(const std::vector<pid_t> &pids, int *status) {
  for (;;) {
    if (StopSignalled()) return 0;
    for (pid_t p : pids) {
      int st = 0;
      // Waits by pid, not for any child, so the status of a child outside `pids` is not consumed.
      // Exit 3 gives 3; death by SIGTERM (15) gives 143.
      if (waitpid(p, &st, WNOHANG) == p) {
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        return p;
      }
    }
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void StopProcesses(const std::vector<pid_t> &pids) {
  // All are signalled before the first wait, so they shut down side by side.
  for (pid_t p : pids) kill(p, SIGTERM);
  for (pid_t p : pids) {
    int st;
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

namespace {
// The pids whose parent is this process, from /proc.
std::vector<pid_t> Children() {
  std::vector<pid_t> kids;
  const pid_t self = getpid();
  DIR *d = opendir("/proc");
  if (!d) return kids;
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *f = fopen(path, "r");
    // A process can vanish between the directory listing and this open; it is passed over.
    if (!f) continue;
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so read from
    // its last ')'.
    const char *close = strrchr(text, ')');
    char state = 0;
    long ppid = 0;
    if (close && sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      kids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return kids;
}

// The monotonic clock keeps the grace period right when the system time is changed.
long long MonotonicMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
}  // namespace

std::vector<pid_t> AdoptOrphans() {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  return Children();
}

void StopDescendants(const std::vector<pid_t> &keep, int graceMs) {
  // Stopping a child can orphan its own children, which then come to this
  // process: look again until none is left.
  const long long start = MonotonicMs();
  for (;;) {
    const long long waited = MonotonicMs() - start;
    std::vector<pid_t> left;
    for (pid_t p : Children()) {
      if (std::find(keep.begin(), keep.end(), p) != keep.end()) continue;
      int st;
      if (waitpid(p, &st, WNOHANG) == p) continue;  // ended: reaped now
      left.push_back(p);
    }
    // With graceMs 2000, passes send SIGTERM until 2000 ms and SIGKILL from then on, and the loop
    // gives up at 7000 ms.
    if (left.empty() || waited >= graceMs + 5000) return;
    // The signal is repeated on each pass, so orphans that arrived since the last one get it too.
    for (pid_t p : left) kill(p, waited < graceMs ? SIGTERM : SIGKILL);
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // The bare name lets execvp look the program up in PATH when the link can't be read.
  if (n <= 0) return "orvane";
  buf[n] = '\0';
  return buf;
}

bool InPath(const std::string &program) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // `<=` lets a trailing colon yield a last empty entry, which like other empty entries means the
  // current directory.
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return false;
}

long Processors() { return static_cast<long>(UsableCpus()); }
