// The program's backend over the core: one opened model per served name, read
// by every handler thread at once (an opened model is immutable), and SD text
// read record by record as the use-model run reads a file, so that an
// estimate here equals that run's row for the same record.
#include "server/CoreBackend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/FileSystem.h"
#include "control/Settings.h"
#include "model/Model.h"
#include "molecule/ReadSDF.h"

namespace {

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

// The data item SMILES of each record of SD text, in record order.
std::vector<std::string> SmilesItems(const std::string &text) {
  std::vector<std::string> out(1);
  size_t pos = 0;
  bool next = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (next) {
      out.back() = line;
      next = false;
    } else if (line.compare(0, 4, "$$$$") == 0) {
      out.emplace_back();
    } else if (line.size() > 1 && line[0] == '>' && line.find("<SMILES>") != std::string::npos) {
      next = true;
    }
    pos = nl + 1;
  }
  return out;
}

class CoreBackend : public Backend {
 public:
  std::vector<ServedModel> models;
  std::vector<ModelPtr> opened;
  unsigned threads = 0;

  const std::vector<ServedModel> &Models() const override { return models; }

  EstimateOutcome Estimate(size_t model, const EstimateInput &in, std::vector<MoleculeResult> *out,
                           ErrCode *code, std::string *message) override {
    if (in.kind != InputKind::kSdf) {
      *message = "this server reads SD text only (the SMILES reader is not built in)";
      return EstimateOutcome::kUnsupported;
    }
    std::vector<MolRecPtr> mols;
    std::vector<MoleculeIn> ins;
    {
      std::unique_ptr<FILE, FileCloser> f(
          fmemopen(const_cast<char *>(in.text.data()), in.text.size(), "r"));
      if (!f) {
        *code = kErrMemory;
        return EstimateOutcome::kFailed;
      }
      for (;;) {
        MolRecPtr mol(InitMolRec());
        if (!mol) {
          *code = kErrMemory;
          return EstimateOutcome::kFailed;
        }
        MoleculeIn m;
        ErrCode rc = ReadSDF(f.get(), mol.get(), &m.isotopes, true, true, true, true, true, true);
        if (rc == kErrEofEndOfMolecule || rc == kErrEofBeginOfMolecule) break;
        m.status = rc;
        m.mol = mol.get();
        ins.push_back(m);
        mols.push_back(std::move(mol));
      }
    }
    const uint32_t n = static_cast<uint32_t>(ins.size());
    std::vector<::Estimate> est(n);
    ErrCode err = EstimateMolecules(opened[model].get(), ins.data(), n, est.data(), threads, nullptr);
    if (err) {
      *code = err;
      return EstimateOutcome::kFailed;
    }
    const std::vector<std::string> smiles = SmilesItems(in.text);
    const bool aligned = smiles.size() >= n;
    out->assign(n, MoleculeResult());
    for (uint32_t i = 0; i < n; i++) {
      MoleculeResult &r = (*out)[i];
      const MolRec *mol = mols[i].get();
      const ::Estimate &e = est[i];
      r.entry = i + 1;
      r.name = mol->name;
      r.formula = mol->formula;
      if (aligned) r.smiles = smiles[i];
      r.status = e.status;
      r.best = e.best;
      r.global = e.global;
      r.local = e.local;
      r.localModel = e.localModel;
      r.found = e.found;
      r.dbValue = e.dbValue;
      r.acids = e.acids;
      r.bases = e.bases;
      r.isotopes = e.isotopes;
      r.hasMeasured = mol->logKow > kEmptyValue + 0.5;
      r.measured = mol->logKow;
    }
    return EstimateOutcome::kOk;
  }
};

bool OpenOne(CoreBackend *b, const std::string &dataDir, const std::string &name, std::string *error) {
  const std::string dir = dataDir + name + "/";
  const std::string global = dataDir + "Global/";
  const Model *m = nullptr;
  ErrCode err = OpenModel(dir.c_str(), global.c_str(), ModelOptions(), &m);
  if (err) {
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
  b->models.push_back(s);
  b->opened.push_back(std::move(held));
  return true;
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
    if (name == "Global" || name.size() >= kModelNameLen) continue;
    std::string ignored;
    OpenOne(b.get(), dataDir, name, &ignored);  // directories that are no model are passed over
  }
  if (b->models.empty()) {
    *error = "no model in " + dataDir;
    return nullptr;
  }
  return b.release();
}
