// The domains of the held-out estimates of a cross-validation fold. The
// fold's results table keeps its form, so the domain comes from the fold's
// model itself, opened through the core's public face, and the held-out
// records read as the use-model run reads them and estimated again.
#ifndef ORVANE_TASKS_DOMAIN_H
#define ORVANE_TASKS_DOMAIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "Input.h"

// The DomainFlag bits (Scores.h) of every record of `input`, in order, as
// the model in `modelDir` (a directory path ending in '/', its libraries
// from `libraryDir` where it has none of its own) estimates them; a record
// that fails gets 0. The run settings must be those of a use-model job
// (InitGlobals in host mode). False with a message in *error when the model
// or the input cannot be opened or the estimation fails as a whole.
// With `refined`, also the refined value of every record (NaN where there is
// none: the model has no refinement or the record failed).
bool EstimateDomains(const std::string &modelDir, const std::string &libraryDir, const std::string &input,
                     const InputArgs &args, std::vector<uint8_t> *domains, std::string *error,
                     std::vector<float> *refined = nullptr);

#endif
