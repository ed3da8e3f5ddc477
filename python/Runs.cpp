// The runs' host while the module runs a build, a results table or a
// cross-validation: stop requests and progress.
#include "Module.h"
#include "tasks/RunText.h"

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

}  // namespace orvanepy
