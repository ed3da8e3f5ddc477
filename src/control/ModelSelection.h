// Selection of a stored model for the use-model runs: its global scores, the
// descriptor layout it was built with and its substructure libraries become
// the process-wide state of the selected model.
#ifndef ORVANE_MODELSELECTION_H
#define ORVANE_MODELSELECTION_H

#include "base/ErrorCodes.h"

// Loads the model `modelName`; the two options go unchanged to SetSubArrays
// (every caller passes false and true). The previous global scores and
// structure-element list are released first, whatever happens after.
ErrCode SetModel(const char *modelName, bool rejectIsotopes, bool checkValences);

// Reads the global scores of the model in `modelDir` into gScoresInf;
// 72 when the file is missing, else the reader's code.
ErrCode SetupGlobalMatrix(const char *modelDir);

#endif
