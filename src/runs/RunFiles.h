// What the runs of this folder share: path joining, the result text handed
// to the host by run mode, file copies and the removal of a build directory.
// Internal to src/runs; front ends include Calculate.h only.
#ifndef ORVANE_RUNS_RUNFILES_H
#define ORVANE_RUNS_RUNFILES_H

#include <cstddef>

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

#endif
