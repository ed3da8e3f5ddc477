// Scratch directories removed with everything in them on every way out, and
// the small file helpers of the jobs that work in them (the command line's
// batch and validate, the Python module's validate).
#ifndef ORVANE_TASKS_SCRATCH_H
#define ORVANE_TASKS_SCRATCH_H

#include <string>

// A directory made under $TMPDIR (or /tmp) from `pattern` ("name.XXXXXX"),
// removed with everything in it when the holder goes away.
struct ScratchDir {
  std::string path;
  ~ScratchDir();
};
bool MakeScratchDir(const std::string &pattern, ScratchDir *dir);

// Removes `path` and, for a directory, everything below it.
void RemoveTree(const std::string &path);

// Removes the entries of `dir` named `prefix` PID "." anything whose process
// no longer exists: what a killed run of this program left (its scratch
// directory, a staged table). Entries of live processes stay.
void RemoveLeftByDeadRuns(const std::string &dir, const std::string &prefix);

// The whole content of a text file ("" when unreadable).
std::string ReadFileText(const std::string &path);

// Copies a file; false on any failure (the partial copy is removed).
bool CopyFile(const std::string &from, const std::string &to);

#endif
