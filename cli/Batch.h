// The batch and validate commands: work that runs this program's jobs in
// several processes and puts their results together.
#ifndef ORVANE_CLI_BATCH_H
#define ORVANE_CLI_BATCH_H

#include <string>
#include <vector>

// orvane batch MODEL INPUT.sdf RESULTS [options]; returns the exit status.
int BatchCommand(const std::vector<std::string> &args);

// orvane join RESULTS PART... [--ranking]: the tables of use --slice runs
// joined into the table of one use run; returns the exit status.
int JoinCommand(const std::vector<std::string> &args);

// orvane validate TRAINING.sdf [options]; returns the exit status.
int ValidateCommand(const std::vector<std::string> &args);

#endif
