// The runs' host while the module runs a build or a results table: stop
// requests, progress and the run settings' directories.
#include <cstring>

#include "tasks/RunText.h"
#include "Module.h"

namespace orvanepy {

namespace {

bool StopHook(void *context) { return static_cast<Poll *>(context)->Check(false); }

}  // namespace

RunHooks HooksOf(Poll *poll) {
  RunHooks hooks;
  hooks.context = poll;
  hooks.stopRequested = StopHook;
  return hooks;
}

void RunShow(void *context, const char *text) {
  RunHost *h = static_cast<RunHost *>(context);
  const long done = ParseDone(text);
  const bool stop = !h->counts ? h->poll->ReportText(text) : done >= 0 ? h->poll->ReportCount(done)
                                                                          : h->poll->Check(true);
  if (stop) gPrefs.abortRequested.store(1);
}

void RunSpin(void *context) {
  if (static_cast<RunHost *>(context)->poll->Check(false)) gPrefs.abortRequested.store(1);
}

// The data directory of the runs for home: home/Data/, in the runs'
// separators, with its Global/. False when it does not fit.
bool SetRunDirs(const std::string &home) {
  std::string data = home + "/Data/", global = data + "Global/";
  if (data.size() >= sizeof gPrefs.dataDir || global.size() >= sizeof gPrefs.globalDir) return false;
  memcpy(gPrefs.dataDir, data.c_str(), data.size() + 1);
  memcpy(gPrefs.globalDir, global.c_str(), global.size() + 1);
  ConvertDelimiters(gPrefs.dataDir);
  ConvertDelimiters(gPrefs.globalDir);
  return true;
}

}  // namespace orvanepy
