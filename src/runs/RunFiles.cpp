// The helpers the new-model and the use-model runs share (RunFiles.h): paths,
// result delivery, file copies, build-directory removal.
#include "runs/RunFiles.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/FileSystem.h"
#include "control/Globals.h"
#include "control/TextWindow.h"

bool JoinPath(char *out, size_t cap, const char *a, const char *b, const char *c) {
  int n = snprintf(out, cap, "%s%s%s", a, b, c);
  return n >= 0 && static_cast<size_t>(n) < cap;
}

void DeliverResult(const char *text, bool useRun) {
  switch (gPrefs.runMode) {
    case kModeSingle:
      fputs(text, stdout);
      fputc('\n', stdout);
      fflush(stdout);
      break;
    case kModeHost:
      snprintf(gJNIRes, sizeof gJNIRes, "%s", text);
      break;
    default:
      if (useRun)
        ShowUseRes(text);
      else
        ShowNewRes(text);
      break;
  }
}

// Removes the files of a build directory and the directory.
void RemoveStage(const char *stageDir) {
  std::vector<std::string> names;
  if (ListFiles(stageDir, &names))
    for (const std::string &f : names) {
      char path[kPathLen];
      if (JoinPath(path, sizeof path, stageDir, f.c_str())) RemoveFile(path);
    }
  RemoveDir(stageDir);
}

