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

// Copies one file byte for byte; false on any failure (the partial copy is
// removed).
bool CopyFile(const char *from, const char *to) {
  FILE *in = OpenFile(from, "rb");
  if (!in) return false;
  FILE *out = OpenFile(to, "wb");
  if (!out) {
    fclose(in);
    return false;
  }
  char buf[8192];
  bool ok = true;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0)
    if (fwrite(buf, 1, n, out) != n) {
      ok = false;
      break;
    }
  if (ferror(in)) ok = false;
  fclose(in);
  if (fclose(out) != 0) ok = false;
  if (!ok) RemoveFile(to);
  return ok;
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

