// What the command line adds to a job's own text: the records a new job did
// not take (a file of them and their counts by reason), a training table
// without its column of measured values refused before any run, and for a
// failed job a line naming the model or file it concerns and what to do.
#ifndef ORVANE_CLI_SKIPPED_H
#define ORVANE_CLI_SKIPPED_H

#include <string>

#include "Args.h"
#include "base/ErrorCodes.h"

// After a new job built its model: reads the training file again and writes
// every record the model was not built from (entry, name, reason) to `path`
// as a tab-separated table, and returns the lines for the summary (their
// number and their counts by reason; "" when every record was taken, and
// then no file is written). The run settings must still be those of the
// job. A --kow job's values are not looked at.
std::string WriteSkipped(const JobArgs &job, const std::string &path);

// For a new job from a table: whether its header names the column of
// measured values (--keyword). False with the message saying which columns
// it has.
bool TableHasValues(const JobArgs &job, std::string *error);

// The line for people after a failed job ("" when the job's own message
// says it all): which model, file or column it concerns and what to do.
// `home` is the working directory of the jobs.
std::string FailureHint(const JobArgs &job, ErrCode err, const std::string &home);

#endif
