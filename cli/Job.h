// Runs one job of the command line in this process through the library's
// adapters (settings, model selection, the new-model and use-model runs),
// with its progress shown on standard error and Ctrl-C turned into a stop
// request. The job's success is its code; its text is only for people.
#ifndef ORVANE_CLI_JOB_H
#define ORVANE_CLI_JOB_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "Args.h"
#include "Input.h"
#include "RunText.h"  // ParseDone
#include "base/ErrorCodes.h"

// Shows a job's progress: on a terminal one line redrawn in place (stage or
// a bar of the structures done out of `total`, rate, time left, time so
// far); elsewhere each message on a line of its own. A null `out` shows
// nothing (the job still sees stop requests).
struct Progress {
  FILE *out = nullptr;
  bool terminal = false;
  long total = 0;  // records of the input, 0 when unknown
  long done = 0;
  std::string stage;
  long long start = 0, lastDraw = -1000000;  // ms
  unsigned spinner = 0;
  bool drawn = false;
};

// The options of the input library for a job.
InputArgs InputOf(const JobArgs &job);

void InitProgress(Progress *p, FILE *out, bool terminal, long total);
void ShowProgress(Progress *p, const char *message);
void SpinProgress(Progress *p);
// Clears the redrawn line, if one was drawn.
void FinishProgress(Progress *p);

// Number of lines of `path` that begin with "$$$$" (read in blocks, memory
// bounded); 0 when the file cannot be read.
long CountRecords(const std::string &path);

// Installs handlers that turn the first SIGINT, SIGTERM or SIGHUP into the
// library's stop request; StopSignalled tells whether one came.
void InstallStopHandlers();
bool StopSignalled();
// The exit status of a stopped job: 143 after SIGTERM, else 130.
int StoppedStatus();

// Runs `job` on this thread with `progress` (may be null) as the library's
// host. Returns the job's code; *text is the result text on success and the
// code's message otherwise.
ErrCode RunJob(const JobArgs &job, Progress *progress, std::string *text);

// After a run of use, test or rank: one line on standard error when it
// refused records that --standardize would have read.
void NoteStandardizeHelps(const JobArgs &job);
// The same line for n records (nothing for none), and the sum of the counts
// of such lines in `text` (the standard error of runs of parts of an input).
void NoteStandardizeHelps(uint64_t n);
uint64_t StandardizeHelpsIn(const std::string &text);

// The job commands (new, use, test, rank, part): parses, runs and reports a
// job, returning the exit status.
int JobCommand(const std::string &cmd, const std::vector<std::string> &args);

#endif
