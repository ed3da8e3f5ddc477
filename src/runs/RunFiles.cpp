// The helpers the new-model and the use-model runs share (RunFiles.h): paths,
// result delivery, file copies, build-directory removal.
#include "runs/RunFiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/FileSystem.h"
#include "control/Globals.h"
#include "control/TextWindow.h"

// snprintf returns the length the whole path needs without its terminator, so a result equal to
// cap is already a cut path: "ab" + "cde" needs 5, which fails with cap 5 and fits with 6.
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


// getline allocates the buffer with malloc, hence free; a cutter never used holds null, which free
// accepts.
SdfCutter::~SdfCutter() { free(line); }

void CutSdfRecords(FILE *f, size_t maxRecords, size_t maxBytes, size_t step, SdfCutter *c) {
  c->text.clear();
  c->ends.clear();
  // The loop takes a remainder by step, which must not be zero.
  if (step == 0) step = 1;
  bool open = false, blank = true;  // a record begun, and only blanks so far
  // Past maxBytes the loop stops only between records and at a multiple of step: with step 25, a
  // limit crossed in record 30 lets it run on to 50, or to maxRecords if that is lower.
  while (!c->atEnd && c->ends.size() < maxRecords &&
         (open || c->ends.size() % step != 0 || c->text.size() < maxBytes)) {
    const ssize_t got = getline(&c->line, &c->lineCap, f);
    if (got < 0) {
      c->atEnd = true;
      if (open && !blank) c->ends.push_back(c->text.size());  // a last record without its "$$$$"
      // Drops the trailing blank lines, so that text again ends where its last record does.
      if (open && blank) c->text.resize(c->ends.empty() ? 0 : c->ends.back());
      break;
    }
    c->text.append(c->line, static_cast<size_t>(got));
    open = true;
    if (strncmp(c->line, "$$$$", 4) == 0) {
      c->ends.push_back(c->text.size());
      open = false;
      blank = true;
    } else if (blank) {
      // Without the unsigned cast, bytes from 0x80 up could compare as negative and pass for
      // blanks.
      for (ssize_t i = 0; i < got && blank; i++) blank = static_cast<unsigned char>(c->line[i]) <= 0x20;
    }
  }
}
