// The command line of the native front end: the arguments of the new, use,
// test and rank jobs checked as the library's buffers take them, file names
// resolved against the caller's directory, and the adjustments made to a
// job's text before it is shown. No job runs here.
#ifndef ORVANE_CLI_ARGS_H
#define ORVANE_CLI_ARGS_H

#include <string>
#include <vector>

#include "RunText.h"  // ForDisplay, ParseWholeNumber

enum JobKind { kJobNew, kJobUse, kJobTest, kJobRank };

// One job as the command line describes it. File names are resolved against
// the caller's directory; `modelDir` is the directory a new job builds into
// (relative to the working directory of the jobs).
struct JobArgs {
  JobKind kind = kJobUse;
  std::string model, sdf, res, keyword = "LOGKOW", kow, database, delimiter;
  std::string modelDir;
  char dimension = '2', method = 'l';
  bool ranking = false;  // use: also write RESULTS.rnk
  // use --slice K/N: only the K-th of N record ranges of the input (0: all);
  // the table numbers its entries through the whole file and RESULTS.rnk is
  // written too, for "orvane join".
  long sliceK = 0, sliceN = 0;
  // How the input is read: --format (sdf, smi, csv, tsv; "" from the file
  // name), --smiles-column, --name-column, --standardize.
  std::string format, smilesColumn, nameColumn;
  bool standardize = false;
  bool refine = false;  // new: also train the model's refinement
  // use: --output (tsv, csv, sdf, json, jsonl, maybe + .gz; "": from the
  // results file's name); "-" as the results file is standard output.
  std::string output;
  // "-" was the input: sdf names the pipe standard input is passed through.
  bool stdinInput = false;
};

// The options of the input that every job takes, valued and bare.
extern const std::vector<std::string> kInputOptions, kInputFlags;

// Reads the input options of an argument list (`valued`: option and value
// pairs, the last one counting; `flags`: the bare words) into *job. False
// with a message for a format that is none of sdf, smi, csv, tsv or a column
// name that is empty or too long.
bool InputOptions(const std::vector<std::pair<std::string, std::string>> &valued,
                  const std::vector<std::string> &flags, JobArgs *job, std::string *error);

// Exit statuses of every command.
enum { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitStopped = 130, kExitTerminated = 143 };

// Reads the arguments of `cmd` ("new", "use", "test" or "rank") into *job.
// `args` excludes the command itself. False with the one-line message (no
// "orvane: " prefix) in *error for a wrong or missing argument.
bool ParseJob(const std::string &cmd, const std::vector<std::string> &args,
              const std::string &callerDir, JobArgs *job, std::string *error);

// `name` taken relative to `dir` unless it is absolute or empty; repeated
// slashes are folded and a trailing one dropped.
std::string ResolvePath(const std::string &dir, const std::string &name);

// The default results-file name of the first use in a process: the name
// without a four-character extension, then "_res_1.xls".
std::string DefaultResultName(const std::string &sdf);

// "K/N" with 1 <= K <= N <= 100000, as --slice takes it.
bool ParseSlice(const std::string &text, long *k, long *n);

// Byte length of `text` fits a library buffer of `cap` bytes.
inline bool FitsBuffer(const std::string &text, size_t cap) { return text.size() < cap; }

#endif
