// What the runs of this folder share: path joining, the result text handed
// to the host by run mode, file copies and the removal of a build directory.
// Internal to src/runs; front ends include Calculate.h only.
#ifndef ORVANE_RUNS_RUNFILES_H
#define ORVANE_RUNS_RUNFILES_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "base/ErrorCodes.h"
#include "control/Settings.h"

enum { kResTextLen = 512, kPathLen = kDataDirLen + 64 };

// A callee's code, or `fallback` when it failed without saying why.
inline ErrCode OrCode(ErrCode err, ErrCode fallback) { return err != kOk ? err : fallback; }

// Builds a path a + b + c into `out`; false when it does not fit (a cut path
// would name another file).
bool JoinPath(char *out, size_t cap, const char *a, const char *b, const char *c = "");

// Hands a run's result text to the host of the run mode: standard output in
// single-entry mode, the host's buffer, else the console's result window.
void DeliverResult(const char *text, bool useRun);

// Removes the files of a build directory and the directory.
void RemoveStage(const char *stageDir);

// SD records cut from a file as its reader takes them, for the reader to
// read on other threads (over fmemopen): each record up to and including its
// "$$$$" line, or what the file's end leaves unless that is only blanks (no
// record for the reader either).
struct SdfCutter {
  std::string text;          // the records, one after the other
  std::vector<size_t> ends;  // where each of them ends in text
  bool atEnd = false;        // the file has no more records
  char *line = nullptr;      // getline's buffer
  size_t lineCap = 0;
  SdfCutter() = default;
  SdfCutter(const SdfCutter &) = delete;
  SdfCutter &operator=(const SdfCutter &) = delete;
  ~SdfCutter();
};

// The next records of f into c (its text and ends replaced): at most
// maxRecords or, once the text reaches maxBytes, fewer, a multiple of `step`
// unless the file ends (a record is never cut). A read error ends the file,
// as it ends it for the reader.
void CutSdfRecords(FILE *f, size_t maxRecords, size_t maxBytes, size_t step, SdfCutter *c);

#endif
