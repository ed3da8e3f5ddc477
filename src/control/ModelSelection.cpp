// Model selection: loads a model's global scores, atom types and libraries.
#include "control/ModelSelection.h"

#include <cstdio>
#include <cstdlib>

#include "control/Globals.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "numerics/Matrix.h"
#include "store/Files.h"
#include "structure/MolStruDesc.h"
#include "structure/StruAssign.h"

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
  return SetSubArrays(modelDir, rejectIsotopes, checkValences);
}
