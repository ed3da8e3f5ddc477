// The verify command: checks a model's files against its manifest of
// checksums, or, for a model that has none, everything opening it checks,
// and then writes one.
#ifndef ORVANE_CLI_VERIFY_H
#define ORVANE_CLI_VERIFY_H

#include <string>
#include <vector>

// orvane verify MODEL [--dimension 2|3] [--method l|a]: exit status 0 when
// the model is whole (its manifest written when it had none), 1 when it is
// damaged or missing, 2 for a wrong argument.
int VerifyCommand(const std::vector<std::string> &args);

#endif
