// Scratch directories that go on every way out, and the small file helpers
// of the jobs that work in them.
#include "Scratch.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/FileSystem.h"

ScratchDir::~ScratchDir() {
  if (!path.empty()) RemoveTree(path);
}

bool MakeScratchDir(const std::string &pattern, ScratchDir *dir) {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/" + pattern;
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return false;
  // Absolute, so that it can be removed after a change of directory.
  char real[4096];
  dir->path = realpath(buf.data(), real) ? real : buf.data();
  return true;
}

namespace {
// Removes one entry and goes on whatever happened: what cannot be removed
// stays, the rest goes.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}
}  // namespace

void RemoveTree(const std::string &path) { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

void RemoveLeftByDeadRuns(const std::string &dir, const std::string &prefix) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> dead;
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char *end = nullptr;
    const long pid = strtol(name.c_str() + prefix.size(), &end, 10);
    if (end == name.c_str() + prefix.size() || *end != '.' || pid <= 0 || pid == static_cast<long>(getpid()))
      continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) dead.push_back(dir + "/" + name);
  }
  closedir(d);
  for (const std::string &path : dead) RemoveTree(path);
}

std::string ReadFileText(const std::string &path) {
  std::string text;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

bool CopyFile(const std::string &from, const std::string &to) { return CopyFile(from.c_str(), to.c_str()); }
