// Selection of a stored model for the use-model runs: the model is opened
// once and held here for the runs that follow; its global scores, the
// descriptor layout it was built with and its substructure libraries also
// become the process-wide state of the selected model.
#ifndef ORVANE_MODELSELECTION_H
#define ORVANE_MODELSELECTION_H

#include "base/ErrorCodes.h"
#include "model/Model.h"

// Loads the model `modelName`; the two options go unchanged to SetSubArrays
// (every caller passes false and true). The previous model, global scores
// and structure-element list are released first, whatever happens after.
// Returns 0, kErrOpenMatrix when the global scores file is missing (no
// model), kErrDamagedModel when it does not read, the codes of the atom
// types and libraries as before, or the code of OpenModel (kErrDamagedModel
// for a missing or unreadable file of the model). Stale temporaries of the
// data directory are removed first (RemoveStaleTemporaries).
ErrCode SetModel(const char *modelName, bool rejectIsotopes, bool checkValences);

// Reads the global scores of the model in `modelDir` into gScoresInf;
// 72 when the file is missing, else the reader's code.
ErrCode SetupGlobalMatrix(const char *modelDir);

// The two letters of the run settings, and the reading of single-entry mode,
// as model options.
ModelOptions OptionsOfSettings();

// The model SetModel opened from `modelDir` with these options; null when
// the selected model is another one or none.
const Model *SelectedModel(const char *modelDir, const ModelOptions &options);

// Releases the selected model.
void ReleaseSelectedModel();

// Removes what runs that were killed left behind, recognised by the id of a
// process that no longer exists at the end of the name: "temp_*" files in
// gPrefs.dataDir, ".build.PID" directories in `modelDir` (a model
// directory, backslash-terminated) and ".NAME.build.PID" build directories of
// any model beside it. Files of live processes, of this one, and anything
// else are left alone. Failures to remove are ignored.
void RemoveStaleTemporaries(const char *modelDir);

#endif
