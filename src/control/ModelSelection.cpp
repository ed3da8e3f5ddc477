// Model selection: opens the selected model once (an immutable Model held
// here for the runs that follow) and keeps the process-wide scores, atom
// types and libraries of the selected model that the older callers read.
#include "control/ModelSelection.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/FileSystem.h"
#include "base/Parallel.h"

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

// True for a name ending in ".PID" of a process that no longer exists.
bool LeftByDeadRun(const std::string &name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 >= name.size()) return false;
  char *end = nullptr;
  const long pid = strtol(name.c_str() + dot + 1, &end, 10);
  if (*end != '\0' || pid <= 0 || pid == static_cast<long>(getpid())) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// dir + name + tail into out; false when it does not fit.
bool Join(char *out, size_t cap, const char *dir, const std::string &name, const char *tail = "") {
  const int n = snprintf(out, cap, "%s%s%s", dir, name.c_str(), tail);
  return n >= 0 && static_cast<size_t>(n) < cap;
}

// Removes the files of a build directory (it holds no subdirectories) and
// the directory.
void RemoveBuildDir(const char *dir) {
  std::vector<std::string> names;
  char path[kFileNameLen + kFileNameLen];
  if (ListFiles(dir, &names))
    for (const std::string &f : names)
      if (Join(path, sizeof path, dir, f)) RemoveFile(path);
  RemoveDir(dir);
}

// OpenModel of a model directory on a thread of its own, with the threads
// of the caller, while the caller does other work; Join waits for it and
// gives its code and model (null: the caller opens none and releases what
// was opened). Where no thread can be started, Join opens it then.
class ModelOpening {
 public:
  ModelOpening(const char *modelDir, const char *libraryDir, const ModelOptions &options)
      : dir_(modelDir), libraries_(libraryDir), options_(options), threads_(WorkerThreads()) {
    try {
      thread_ = std::thread([this] {
        ThreadsForCalls threads(threads_);
        err_ = OpenModel(dir_, libraries_, options_, &model_);
      });
    } catch (...) {
      err_ = kErrMemory;  // stays unopened: Join opens it
    }
  }
  ~ModelOpening() { Join(nullptr); }
  ModelOpening(const ModelOpening &) = delete;
  ModelOpening &operator=(const ModelOpening &) = delete;

  ErrCode Join(const Model **out) {
    if (thread_.joinable()) {
      thread_.join();
    } else if (out && !model_ && !tried_) {
      err_ = OpenModel(dir_, libraries_, options_, &model_);
    }
    tried_ = true;
    if (out) {
      *out = model_;
      model_ = nullptr;
    } else {
      FreeModel(model_);
      model_ = nullptr;
    }
    return err_;
  }

 private:
  const char *dir_;
  const char *libraries_;
  ModelOptions options_;
  unsigned threads_;
  std::thread thread_;
  ErrCode err_ = kOk;
  const Model *model_ = nullptr;
  bool tried_ = false;
};

}  // namespace

void RemoveStaleTemporaries(const char *modelDir) {
  std::vector<std::string> names;
  char path[kFileNameLen + kFileNameLen];
  if (ListFiles(gPrefs.dataDir, &names))
    for (const std::string &f : names)
      if (f.rfind("temp_", 0) == 0 && LeftByDeadRun(f) && Join(path, sizeof path, gPrefs.dataDir, f))
        RemoveFile(path);
  if (!modelDir || !modelDir[0]) return;
  if (ListFiles(modelDir, &names, true))
    for (const std::string &d : names)
      if (d.rfind(".build.", 0) == 0 && LeftByDeadRun(d) && Join(path, sizeof path, modelDir, d, "\\"))
        RemoveBuildDir(path);
  // Beside the model directory: ".<name>.build.PID", a new model of any
  // name not yet put in place or an old one put aside.
  std::string parent(modelDir);
  if (!parent.empty() && parent.back() == '\\') parent.pop_back();
  const size_t cut = parent.rfind('\\');
  parent = cut == std::string::npos ? std::string() : parent.substr(0, cut + 1);
  if (ListFiles(parent.empty() ? "." : parent.c_str(), &names, true))
    for (const std::string &d : names) {
      const size_t build = d.rfind(".build.");
      if (d.size() < 2 || d[0] != '.' || build == std::string::npos || build == 0) continue;
      if (d.find('.', build + 7) != std::string::npos || !LeftByDeadRun(d)) continue;
      if (Join(path, sizeof path, parent.c_str(), d, "\\")) RemoveBuildDir(path);
    }
}

ModelOptions OptionsOfSettings() {
  ModelOptions o;
  o.dimension = gPrefs.dimension;
  o.method = strcmp(gPrefs.methodPrefix, "pls_") == 0 ? 'l' : 'a';
  o.keepHydrogenCounts = gPrefs.runMode == kModeSingle;
  return o;
}

const Model *SelectedModel(const char *modelDir, const ModelOptions &options) {
  if (!gSelected || !modelDir || strcmp(modelDir, gSelectedDir) != 0 ||
      options.dimension != gSelectedOptions.dimension || options.method != gSelectedOptions.method ||
      options.keepHydrogenCounts != gSelectedOptions.keepHydrogenCounts)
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
  if (err != kOk) return err;
  RemoveStaleTemporaries(modelDir);

  char msg[kFileNameLen + 16];
  snprintf(msg, sizeof msg, "Setting model %s", modelName);
  ShowCursorStop(msg);

  // The model itself, every file read once (a missing or unreadable one is
  // a damaged model, before any molecule is estimated), is opened beside
  // the process-wide reads below; its code counts only when they succeed,
  // as when it was opened after them.
  const ModelOptions options = OptionsOfSettings();
  ModelOpening opening(modelDir, gPrefs.globalDir, options);
  // A missing scores file is no model; one that is there and does not read
  // (cut, or holding a NaN) is a damaged one. A file of these first reads
  // that differs from the model's checksums is named as OpenModel names it.
  err = SetupGlobalMatrix(modelDir);
  if (err == kErrReadMatrix) err = kErrDamagedModel;
  if (err == kOk) {
    gStruElem = SetAtomTypes(&err, modelDir);
    if (!gStruElem && err == kOk) err = kErrAtomTypes;
  }
  if (err == kOk) err = SetSubArrays(modelDir, rejectIsotopes, checkValences);
  if (err != kOk) {
    opening.Join(nullptr);
    if (CheckModelFiles(modelDir) != kOk) return kErrDamagedModel;
    return err;
  }
  const Model *model = nullptr;
  err = opening.Join(&model);
  if (err != kOk) return err;
  gSelected.reset(model);
  snprintf(gSelectedDir, sizeof gSelectedDir, "%s", modelDir);
  gSelectedOptions = options;
  return kOk;
}
