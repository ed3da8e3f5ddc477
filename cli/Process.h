// Child processes of the batch and validate commands: started with their
// output in files, waited for while watching for a stop request, stopped
// with SIGTERM. (Their scratch directories: tasks/Scratch.h.)
#ifndef ORVANE_CLI_PROCESS_H
#define ORVANE_CLI_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "Scratch.h"  // the scratch directories and file helpers of the runs

// Starts `argv` (argv[0] looked up in PATH) in directory `dir` (empty: this
// one) with `env` ("NAME=value") added to the environment, standard input
// from /dev/null and standard output and error into the files `out` and
// `err` (the same name for both is allowed). Returns its pid, or -1.
pid_t StartProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &dir, const std::string &out, const std::string &err);

// Waits for any child of `pids` to end, polling so that a stop request is
// seen at once. Returns the pid that ended with its exit status in *status
// (128 + signal when killed), or 0 when a stop was signalled first.
pid_t WaitAny(const std::vector<pid_t> &pids, int *status);

// Sends SIGTERM to every pid and waits for all of them.
void StopProcesses(const std::vector<pid_t> &pids);

// Makes this process the one that inherits its orphaned descendants, so
// that what a child leaves running when it ends (a job GNU parallel started
// but did not stop in time) can still be found and stopped. Returns the
// children this process has already (inherited across exec from whoever
// started it), which StopDescendants leaves alone.
std::vector<pid_t> AdoptOrphans();

// Stops every child of this process but those in `keep`, and what stopping
// them leaves to this process: SIGTERM, up to `graceMs` milliseconds to end,
// then SIGKILL; returns once all are reaped, or five seconds after the
// SIGKILL for a process that does not end even then.
void StopDescendants(const std::vector<pid_t> &keep, int graceMs);

// The path of this program, for starting more of it.
std::string SelfPath();

// Whether an executable `program` is in one of the directories of PATH.
bool InPath(const std::string &program);

// Processors this process may use (affinity and CPU quota), at least 1.
long Processors();

#endif
