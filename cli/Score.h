// The score command of the command line.
#ifndef ORVANE_CLI_SCORE_H
#define ORVANE_CLI_SCORE_H

#include <string>
#include <vector>

// orvane score RESULTS INPUT [RESULTS INPUT ...] [options]; returns the exit
// status (0, 1 failure, 2 usage).
int ScoreCommand(const std::vector<std::string> &args);

#endif
