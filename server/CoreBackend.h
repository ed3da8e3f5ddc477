// The backend of the program: models of the data directory, each opened once
// (OpenModel) and shared by every handler thread, estimated with
// EstimateMolecules; SD, SMILES and CSV input read by InputRecords.
#ifndef ORVANE_SERVER_COREBACKEND_H
#define ORVANE_SERVER_COREBACKEND_H

#include <string>
#include <vector>

#include "server/Backend.h"

// Opens the models `names` of `dataDir` (a directory ending in '/'; the
// libraries of dataDir + "Global/" fill in what a model lacks), or, when
// `names` is empty, every subdirectory of dataDir that opens as a model (one
// that holds a scores file but does not open is named on standard error as
// "orvane serve: model NAME: MESSAGE"; those starting with '.' are skipped).
// Estimates run on `threads` threads each (0: the pool's default). Returns
// the backend, or null with the reason in *error (a named model that does not
// open, or no model at all).
Backend *OpenCoreBackend(const std::string &dataDir, const std::vector<std::string> &names,
                         unsigned threads, std::string *error);

#endif
