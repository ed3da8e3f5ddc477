// orvane.build_model: a model built from the molecules of a file with
// measured values, by the new-model run, as `orvane new` builds it.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Module.h"
#include "runs/Calculate.h"

namespace orvanepy {

// ---- Building ----------------------------------------------------------------

py::dict BuildNamedModel(const py::object &nameArg, const py::object &pathArg, const std::string &keyword,
                         const py::object &format, const py::object &smilesColumn, const py::object &nameColumn,
                         bool standardize, const std::string &dimension, const std::string &method,
                         const py::object &database, bool refine, const py::object &progress) {
  CallGuard guard("build_model");
  std::string name = PathArg(nameArg);
  const std::string path = Absolute(PathArg(pathArg));
  const ModelOptions options = OptionsOf(dimension, method);
  if (keyword.empty() || keyword.size() >= kPrefsTextLen || keyword.find_first_of(" \t\n\r<>") != std::string::npos)
    throw py::value_error("keyword must be a data item name of 1 to 31 characters without blanks or <>");
  bool isPath = false;
  const std::string dir = ModelDirOf(name, &isPath);
  if (isPath) name = dir;
  if (name.size() >= kFileNameLen - 1 || path.size() >= kFileNameLen) Fail(kErrVariableSizes);
  std::string db = database.is_none() ? "" : database.cast<std::string>();
  if (db.size() >= kModelNameLen) Fail(kErrVariableSizes);
  InputArgs args = InputArgsOf(format, smilesColumn, nameColumn, py::str(keyword), standardize);
  args.threeD = options.dimension == '3';
  const std::string home = Home();
  EnsureLibraries(home);
  CheckFile(path, args);
  // The runs build only into a directory that exists; one made here (with
  // its missing parents, as `orvane new` makes them) goes again when the run
  // fails.
  const bool made = MakeDirs(dir);
  Poll poll{progress};
  NewModelFigures figures;
  NewModelRefine refined;
  refined.refine = refine;
  std::string text;
  ErrCode err;
  {
    py::gil_scoped_release release;
    err = RunAlone(&poll, false, keyword.c_str(), options, &text, [&]() -> ErrCode {
      char model[kFileNameLen], sdf[kFileNameLen], kow[kFileNameLen] = "", dbName[kFileNameLen], delim[] = "";
      snprintf(model, sizeof model, "%s", name.c_str());
      snprintf(sdf, sizeof sdf, "%s", path.c_str());
      snprintf(dbName, sizeof dbName, "%s", db.c_str());
      if (!isPath) ConvertDelimiters(model);  // a path keeps its own separators
      ConvertDelimiters(sdf);
      // An SD file through the core's reader, anything else (or a
      // standardised input) through the input library, as `orvane new`.
      const bool coreReader = InputFormatOf(path, args) == kFormatSDF && !args.standardize;
      return NewModelOfInput(model, sdf, args, keyword.c_str(), coreReader, kow, delim, dbName, &figures, &refined);
    });
  }
  if (err != kOk && made) rmdir(dir.c_str());
  poll.RaiseIfStopped();
  if (err != kOk) Fail(err, text);
  py::dict d;
  d["model"] = isPath ? dir : name;
  d["path"] = dir;
  d["entries"] = figures.entries;
  d["with_values"] = figures.withValues;
  d["used"] = figures.used;
  d["local_models"] = figures.localModels;
  d["global_rms"] = figures.globalRms;
  d["global_max"] = figures.globalMax;
  d["local_rms"] = figures.localRms;
  d["local_max"] = figures.localMax;
  if (refine) {
    const RefineFigures &f = refined.figures;
    py::dict r;
    r["trees"] = f.trees;
    r["molecules"] = f.molecules;
    r["best_rmse"] = f.bestRmse;
    r["best_mae"] = f.bestMae;
    r["held"] = f.held;
    r["held_best_rmse"] = f.heldBestRmse;
    r["held_refined_rmse"] = f.heldRefinedRmse;
    d["refinement"] = r;
  }
  d["text"] = text;
  return d;
}

}  // namespace orvanepy
