// The program's backend over the core: one opened model per served name, read
// by every handler thread at once (an opened model is immutable), and the
// request's molecules read as the use-model run reads a file
// (InputRecords), so that an estimate here equals that run's row.
#include "server/CoreBackend.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/FileSystem.h"
#include "control/Settings.h"
#include "model/Model.h"
#include "server/Estimates.h"
#include "server/InputRecords.h"
#include "store/ModelFiles.h"

namespace {

class CoreBackend : public Backend {
 public:
  std::vector<ServedModel> models;
  std::vector<ModelPtr> opened;
  unsigned threads = 0;

  const std::vector<ServedModel> &Models() const override { return models; }

  EstimateOutcome Estimate(size_t model, const EstimateInput &in, std::vector<MoleculeResult> *out,
                           ErrCode *code, std::string *message) override {
    InputMolecules read;
    switch (ReadInputMolecules(in, &read, code, message)) {
      case ReadOutcome::kOk:
        break;
      case ReadOutcome::kBadInput:
        return EstimateOutcome::kBadInput;
      case ReadOutcome::kFailed:
        return EstimateOutcome::kFailed;
    }
    ErrCode err = EstimateRead(opened[model].get(), read, 1, threads, nullptr, out, in.explain, in.neighbours);
    if (err != kOk) {
      *code = err;
      return EstimateOutcome::kFailed;
    }
    return EstimateOutcome::kOk;
  }
};

bool OpenOne(CoreBackend *b, const std::string &dataDir, const std::string &name, std::string *error) {
  const std::string dir = dataDir + name + "/";
  const std::string global = dataDir + "Global/";
  const Model *m = nullptr;
  ErrCode err = OpenModel(dir.c_str(), global.c_str(), ModelOptions(), &m);
  if (err != kOk) {
    char msg[kMessageLen];
    GetErrStr(err, msg, sizeof msg);
    *error = "model " + name + ": " + msg;
    return false;
  }
  ModelPtr held(m);
  ModelInfo info;
  GetModelInfo(m, &info);
  ServedModel s;
  s.name = name;
  s.molecules = info.molecules;
  s.clusters = info.clusters;
  s.localModels = info.clusters;
  s.minValue = info.minValue;
  s.maxValue = info.maxValue;
  s.leverageLimit = info.leverageLimit;
  b->models.push_back(s);
  b->opened.push_back(std::move(held));
  return true;
}

// Whether a directory holds a file of scores: a model, whole or damaged.
bool HasScoresFile(const std::string &dir) {
  std::vector<std::string> files;
  if (!ListFiles(dir.c_str(), &files)) return false;
  for (const std::string &f : files)
    if (f.rfind(kScoresPrefix, 0) == 0) return true;
  return false;
}

}  // namespace

Backend *OpenCoreBackend(const std::string &dataDir, const std::vector<std::string> &names,
                         unsigned threads, std::string *error) {
  // The SD reader takes the keyword of measured values from the run
  // settings; host mode reads hydrogen counts as the use-model run does.
  InitGlobals(kModeHost, nullptr, "LOGKOW", '2', 'l');
  std::unique_ptr<CoreBackend> b(new CoreBackend);
  b->threads = threads;
  if (!names.empty()) {
    for (const std::string &name : names)
      if (!OpenOne(b.get(), dataDir, name, error)) return nullptr;
    return b.release();
  }
  std::vector<std::string> dirs;
  if (!ListFiles(dataDir.c_str(), &dirs, true)) {
    *error = "can't read the data directory " + dataDir;
    return nullptr;
  }
  std::sort(dirs.begin(), dirs.end());
  for (const std::string &name : dirs) {
    // Directories starting with '.' are what an interrupted build left.
    if (name == "Global" || name.empty() || name[0] == '.' || name.size() >= kModelNameLen) continue;
    std::string why;
    // A directory that is no model is passed over; a damaged model is said.
    if (!OpenOne(b.get(), dataDir, name, &why) && HasScoresFile(dataDir + name + "/"))
      fprintf(stderr, "orvane serve: %s\n", why.c_str());
  }
  if (b->models.empty()) {
    *error = "no model in " + dataDir;
    return nullptr;
  }
  return b.release();
}
