// The use job for results other than a results table in a plain file: the
// CSV, SD and JSON files of the API's fields, and any format written to a
// stream (standard output, a FIFO, a device) or through a link. Standard
// input ("-") as the input, with its format recognised from its first bytes.
#ifndef ORVANE_CLI_OUTPUT_H
#define ORVANE_CLI_OUTPUT_H

#include <string>

#include "Args.h"
#include "Job.h"

// Whether the use job `job` takes this path rather than the use-model run's
// own table writing: a format other than the table, "-" or a results path
// that is not a plain file (or a link to one) or missing. False with a
// message for a wrong --output.
bool WantsWriter(const JobArgs &job, bool *wants, std::string *error);

// Runs the use job through the writers. Returns the exit status; the summary
// goes to standard output, or to standard error when the results do.
int UseWithWriter(const JobArgs &job, Progress *progress);

// For "-" as the input: reads the first bytes of standard input and keeps
// them for the run, recognising the format when --format does not give it
// (gzip magic, then after decompression a molfile's counts line, a header
// naming a SMILES column, else SMILES lines). Sets job->sdf to a path the
// input library reads the whole stream from. False with a message.
bool PrepareStdin(JobArgs *job, std::string *error);

#endif
