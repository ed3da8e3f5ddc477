// Where the tests find the shared data files (the training and validation
// SD files): ORVANE_SHARED_DATA when set, else ../shared/data beside the
// repository. Tests that need them skip with SharedDataMissing() when they
// are not there.
#ifndef ORVANE_TESTS_SUPPORT_SHAREDDATA_H
#define ORVANE_TESTS_SUPPORT_SHAREDDATA_H

#include <sys/stat.h>

#include <cstdlib>
#include <string>

// The directory, ending in a slash.
inline std::string SharedDataDir() {
  const char *env = getenv("ORVANE_SHARED_DATA");
  std::string dir = env && *env ? env : ORVANE_SOURCE_DIR "/../shared/data";
  if (dir.back() != '/') dir += '/';
  return dir;
}

// True when both data files are there.
inline bool HaveSharedData() {
  struct stat st;
  for (const char *f : {"logkow-train.sdf", "logkow-valid.sdf"})
    if (stat((SharedDataDir() + f).c_str(), &st) != 0) return false;
  return true;
}

inline std::string SharedDataMissing() {
  return "the shared data files are not in " + SharedDataDir() + " (set ORVANE_SHARED_DATA to their directory)";
}

#endif
