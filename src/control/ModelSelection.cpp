// Model selection: opens the selected model once (an immutable Model held
// here for the runs that follow) and keeps the process-wide scores, atom
// types and libraries of the selected model that the older callers read.
#include "control/ModelSelection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/Globals.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "numerics/Matrix.h"
#include "store/Files.h"
#include "structure/MolStruDesc.h"
#include "structure/StruAssign.h"

namespace {

// The model the last successful SetModel opened, and where from.
ModelPtr gSelected;
char gSelectedDir[kFileNameLen] = "";
ModelOptions gSelectedOptions;

}  // namespace

ModelOptions OptionsOfSettings() {
  ModelOptions o;
  o.dimension = gPrefs.dimension;
  o.method = strcmp(gPrefs.methodPrefix, "pls_") == 0 ? 'l' : 'a';
  return o;
}

const Model *SelectedModel(const char *modelDir, const ModelOptions &options) {
  if (!gSelected || !modelDir || strcmp(modelDir, gSelectedDir) != 0 ||
      options.dimension != gSelectedOptions.dimension || options.method != gSelectedOptions.method)
    return nullptr;
  return gSelected.get();
}

void ReleaseSelectedModel() {
  gSelected.reset();
  gSelectedDir[0] = '\0';
}

ErrCode SetupGlobalMatrix(const char *modelDir) {
  char path[kFileNameLen + 3 * kPrefsTextLen];
  int len = snprintf(path, sizeof path, "%s%s%s%s", modelDir, gPrefs.scoresPrefix, gPrefs.methodPrefix,
                     gPrefs.scoresTag);
  if (len < 0 || static_cast<size_t>(len) >= sizeof path) return kErrVariableSizes;
  FreeMatrixInf(gScoresInf);
  gScoresInf = nullptr;
  if (!FileExists(path)) return kErrOpenMatrix;
  ErrCode err = kOk;
  gScoresInf = ReadBinMatrix(path, true, &err);
  if (!gScoresInf && err == kOk) err = kErrReadMatrix;
  return err;
}

ErrCode SetModel(const char *modelName, bool rejectIsotopes, bool checkValences) {
  char modelDir[kFileNameLen];
  ReleaseSelectedModel();
  FreeMatrixInf(gScoresInf);
  gScoresInf = nullptr;
  free(gStruElem);
  gStruElem = nullptr;
  ErrCode err = GetModelPath(modelDir, modelName);
  if (err) return err;

  char msg[kFileNameLen + 16];
  snprintf(msg, sizeof msg, "Setting model %s", modelName);
  ShowCursorStop(msg);

  err = SetupGlobalMatrix(modelDir);
  if (err) return err;
  gStruElem = SetAtomTypes(&err, modelDir);
  if (!gStruElem) return err != kOk ? err : static_cast<ErrCode>(kErrAtomTypes);
  err = SetSubArrays(modelDir, rejectIsotopes, checkValences);
  if (err) return err;
  // Everything else of the model, read once; a missing or unreadable file
  // is a damaged model, before any molecule is estimated.
  const ModelOptions options = OptionsOfSettings();
  const Model *model = nullptr;
  err = OpenModel(modelDir, gPrefs.globalDir, options, &model);
  if (err) return err;
  gSelected.reset(model);
  snprintf(gSelectedDir, sizeof gSelectedDir, "%s", modelDir);
  gSelectedOptions = options;
  return kOk;
}
