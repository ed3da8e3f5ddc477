// orvane.validate: the cross-validation of `orvane validate`, its steps those
// of the command line (tasks/CrossValidation.h) with the folds built and
// estimated one after another in this process, and its figures, overall and
// per class of value, from the same tally the command prints.
#include <unistd.h>

#include <cmath>
#include <string>

#include "Module.h"
#include "tasks/CrossValidation.h"
#include "tasks/Scores.h"
#include "tasks/Scratch.h"

namespace orvanepy {

namespace {

py::object MetricsOf(const Tally &t, int cls, long estimated) {
  const Metrics m = ComputeMetrics(t.points, cls);
  py::dict d;
  d["estimated"] = estimated;
  d["coverage"] = t.records > 0 ? static_cast<double>(estimated) / static_cast<double>(t.records) : 0.0;
  d["n"] = m.n;
  auto number = [](double v) -> py::object { return std::isfinite(v) ? py::object(py::float_(v)) : py::none(); };
  d["rmse"] = m.n > 0 ? number(m.rmse) : py::none();
  d["mae"] = m.n > 0 ? number(m.mae) : py::none();
  d["r2"] = number(m.r2);
  return d;
}

// The directory the outputs go to, made with its parents when missing;
// raises when it cannot be written into.
std::string OutputDir(const py::object &outArg) {
  const std::string dir = Absolute(PathArg(outArg));
  MakeDirs(dir);
  if (!IsDir(dir) || access(dir.c_str(), W_OK) != 0) Fail(kErrWriteData, "can't write into " + dir);
  return dir;
}

// Every fold built and estimated, then its domains, as the one run of the
// process. On a failure *message says which fold and what failed, as the
// command says it.
ErrCode RunFolds(const CrossValidation &v, FoldRuns *r, Poll *poll, std::string *message) {
  long failed = 0;
  std::string domains, text;
  const ErrCode err = RunAlone(poll, false, v.keyword.c_str(), ModelOptions(), &text, [&]() -> ErrCode {
    const RunHooks hooks = HooksOf(poll);
    for (long f = 0; f < v.folds; ++f) {
      failed = f;
      const ErrCode e = RunFoldHere(v, r, f, &hooks);
      if (e != kOk) return e;
      FinishFold(v, r, f);  // with the use run's settings, as the domains need
      if (r->runs[static_cast<size_t>(f)].step != 3) {
        domains = r->runs[static_cast<size_t>(f)].domainError;
        return kErrOpenMatrix;
      }
      if (poll->Check(false)) return kErrStopped;
    }
    return kOk;
  });
  if (err == kOk) return err;
  const int step = r->runs[static_cast<size_t>(failed)].step;
  *message = "fold " + std::to_string(failed + 1) + " of " + std::to_string(v.folds) + ": " +
             (step == -3   ? "the domains of the held-out estimates: " + domains
              : step == -1 ? "building the model failed: " + text
                           : "estimating the held-out records failed: " + text);
  return err;
}

}  // namespace

py::dict Validate(const py::object &pathArg, long folds, const std::string &keyword, const py::object &format,
                  const py::object &smilesColumn, const py::object &nameColumn, bool standardize,
                  const py::object &outArg) {
  CallGuard guard("validate");
  CrossValidation v;
  v.input = Absolute(PathArg(pathArg));
  if (folds < 2 || folds > 20) throw py::value_error("folds must be from 2 to 20");
  if (keyword.empty() || keyword.size() >= kPrefsTextLen || keyword.find_first_of(" \t\n\r\f\v<>") != std::string::npos)
    throw py::value_error("keyword must be a data item name of 1 to 31 characters without blanks or <>");
  v.folds = folds;
  v.keyword = keyword;
  v.inputArgs = InputArgsOf(format, smilesColumn, nameColumn, py::str(keyword), standardize);
  CheckFile(v.input, v.inputArgs);
  PlanFolds(&v);
  ScratchDir scratch;  // removed on every way out
  if (!MakeScratchDir("orvane-python.XXXXXX", &scratch)) Fail(kErrWriteData, "can't make a temporary directory");
  const std::string outDir = outArg.is_none() ? scratch.path : OutputDir(outArg);
  const std::string table = outDir + "/" + v.name + "_cv.xls", plot = outDir + "/" + v.name + "_cv.svg";
  // The libraries bin/orvane gives the command: the project's, else home's.
  std::string libraries = ProjectLibraries();
  if (!IsDir(libraries)) {
    const std::string home = Home();
    EnsureLibraries(home);
    libraries = home + "/Data/Global";
  }
  FoldRuns r;
  r.dir = scratch.path;
  r.runs.assign(static_cast<size_t>(folds), Fold());
  // The held-out records are read for their domains as a use job reads them.
  r.domainArgs.standardize = standardize;
  r.domainArgs.valueColumn = kKeyword;
  std::string error;
  if (!CopyFoldLibraries(libraries, r.dir, &error)) Fail(kErrWriteData, error);
  ErrCode err = SplitInput(v, r.dir, &r.records, &error);
  if (err != kOk) Fail(err, error);

  Poll poll{py::none()};
  Tally tally;
  {
    py::gil_scoped_release release;
    err = RunFolds(v, &r, &poll, &error);
    if (err == kOk && (!JoinFolds(r.dir, v.folds, r.records, r.dir + "/joined.xls", &error) ||
                       !ScoreFolds(v, r, &tally, nullptr, &error) ||
                       !WriteFoldOutputs(v, r, tally, table, plot, &error)))
      err = kErrOpenResult;
  }
  poll.RaiseIfStopped();
  if (err != kOk) Fail(err, error);
  py::dict d;
  d["folds"] = folds;
  d["records"] = tally.records;
  d["estimated"] = tally.estimated;
  d["not_estimated"] = tally.records - tally.estimated;
  d["unmeasured"] = tally.unmeasured;
  d["all"] = MetricsOf(tally, -1, tally.estimated);
  d["database"] = MetricsOf(tally, kClassDatabase, tally.classCount[kClassDatabase]);
  d["local"] = MetricsOf(tally, kClassLocal, tally.classCount[kClassLocal]);
  d["global"] = MetricsOf(tally, kClassGlobal, tally.classCount[kClassGlobal]);
  d["table"] = outArg.is_none() ? py::object(py::none()) : py::object(py::str(table));
  d["plot"] = outArg.is_none() ? py::object(py::none()) : py::object(py::str(plot));
  return d;
}

}  // namespace orvanepy
