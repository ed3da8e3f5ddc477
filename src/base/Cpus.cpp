#include "base/Cpus.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The first line of the file `path`, without its line end; false when it
// cannot be read.
bool FirstLine(const std::string &path, std::string *line) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return false;
  char buf[256];
  bool ok = fgets(buf, sizeof buf, f) != nullptr;
  fclose(f);
  if (!ok) return false;
  buf[strcspn(buf, "\r\n")] = '\0';
  *line = buf;
  return true;
}

// Processors allowed by a quota of `quota` microseconds per `period`, rounded
// up; 0 for no limit or a value that does not read.
unsigned QuotaCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  long long n = (quota + period - 1) / period;
  return n > 4096 ? 4096u : static_cast<unsigned>(n);
}

// The tighter of two limits, 0 meaning none.
unsigned Tighter(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : a < b ? a : b; }

// cgroup v2: cpu.max ("max 100000" or "QUOTA PERIOD") in dir and each parent
// up to the root.
unsigned QuotaV2(const std::string &root, std::string group) {
  unsigned limit = 0;
  for (;;) {
    std::string line;
    if (FirstLine(root + group + "/cpu.max", &line)) {
      long long quota = 0, period = 0;
      if (line.compare(0, 3, "max") != 0 && sscanf(line.c_str(), "%lld %lld", &quota, &period) == 2)
        limit = Tighter(limit, QuotaCpus(quota, period));
    }
    if (group.empty() || group == "/") break;
    size_t slash = group.find_last_of('/');
    group = slash == std::string::npos || slash == 0 ? "" : group.substr(0, slash);
  }
  return limit;
}

// cgroup v1: cpu.cfs_quota_us over cpu.cfs_period_us in the cpu hierarchy's
// group and its parents. Inside a container the group's path is often not
// mounted as such; the hierarchy's root then holds the container's own.
unsigned QuotaV1(const std::string &root, const std::string &controllers, std::string group) {
  std::string mount;
  for (const char *name : {controllers.c_str(), "cpu,cpuacct", "cpuacct,cpu", "cpu"}) {
    std::string line;
    if (FirstLine(root + "/" + name + "/cpu.cfs_period_us", &line)) {
      mount = root + "/" + name;
      break;
    }
  }
  if (mount.empty()) return 0;
  unsigned limit = 0;
  for (;;) {
    std::string q, p;
    if (FirstLine(mount + group + "/cpu.cfs_quota_us", &q) && FirstLine(mount + group + "/cpu.cfs_period_us", &p))
      limit = Tighter(limit, QuotaCpus(atoll(q.c_str()), atoll(p.c_str())));
    if (group.empty() || group == "/") break;
    size_t slash = group.find_last_of('/');
    group = slash == std::string::npos || slash == 0 ? "" : group.substr(0, slash);
  }
  return limit;
}

// A whole number of 1 or more from the environment variable `name`, at most
// `max`; 0 when it is not set or empty (or, when strict, not a number).
unsigned FromEnv(const char *name, unsigned max, bool strict) {
  const char *env = getenv(name);
  if (!env || !*env) return 0;
  char *end = nullptr;
  long v = strtol(env, &end, 10);
  if (strict && end == env) return 0;
  return v < 1 ? 1u : v > static_cast<long>(max) ? max : static_cast<unsigned>(v);
}

}  // namespace

unsigned CgroupCpuQuota(const char *cgroupRoot, const char *procCgroup) {
  const std::string root = cgroupRoot;
  unsigned limit = 0;
  // Lines "ID:CONTROLLERS:PATH": v2 has ID 0 and no controllers.
  for (const char *at = procCgroup; at && *at;) {
    const char *eol = strchr(at, '\n');
    std::string line(at, eol ? static_cast<size_t>(eol - at) : strlen(at));
    at = eol ? eol + 1 : nullptr;
    size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string controllers = line.substr(c1 + 1, c2 - c1 - 1), group = line.substr(c2 + 1);
    if (group == "/") group.clear();
    if (controllers.empty()) {
      limit = Tighter(limit, QuotaV2(root, group));
    } else {
      bool cpu = false;
      for (size_t from = 0; from <= controllers.size();) {
        size_t comma = controllers.find(',', from);
        if (controllers.substr(from, comma == std::string::npos ? std::string::npos : comma - from) == "cpu")
          cpu = true;
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      if (cpu) limit = Tighter(limit, QuotaV1(root, controllers, group));
    }
  }
  return limit;
}

unsigned UsableCpus() {
  static const unsigned cpus = [] {
    unsigned n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) {
      long online = sysconf(_SC_NPROCESSORS_ONLN);
      n = online < 1 ? 1u : static_cast<unsigned>(online);
    }
    std::string text;
    if (FILE *f = fopen("/proc/self/cgroup", "r")) {
      char buf[1024];
      size_t got;
      while ((got = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536) text.append(buf, got);
      fclose(f);
    }
    unsigned quota = CgroupCpuQuota("/sys/fs/cgroup", text.c_str());
    if (quota != 0 && quota < n) n = quota;
    return n;
  }();
  return cpus;
}

unsigned DefaultThreads() {
  if (unsigned n = FromEnv("ORVANE_THREADS", 64, false)) return n;
  if (unsigned n = FromEnv("SLURM_CPUS_PER_TASK", 64, true)) return n;
  unsigned n = UsableCpus();
  return n > 16 ? 16u : n;
}
