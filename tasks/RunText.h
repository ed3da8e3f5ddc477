// The texts of the runs (the new-model and use-model runs' messages and
// result texts) as the front ends read and show them.
#ifndef ORVANE_TASKS_RUNTEXT_H
#define ORVANE_TASKS_RUNTEXT_H

#include <string>

// The count of "N structures processed", or -1 for any other message.
long ParseDone(const char *message);

// The job's text as shown: after "Details saved in file:" or "Results saved
// in file:" the library's backslashes become slashes; a test or rank job's
// summary keeps only the number of entries (and the file name, if any).
std::string ForDisplay(const std::string &cmd, const std::string &text);

// A decimal whole number of at most nine digits (leading zeros allowed).
// False when `text` is anything else.
bool ParseWholeNumber(const std::string &text, long *value);

#endif
