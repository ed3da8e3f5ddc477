// orvane.validate: the cross-validation of `orvane validate` and its
// figures, overall and per class of value.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Module.h"
#include "Process.h"
#include "Scores.h"

namespace orvanepy {

namespace {

// ---- Cross-validation --------------------------------------------------------
//
// The validate command itself runs (its folds are processes of their own),
// writing its held-out table; the figures are then computed from that table
// by the command's own scoring, so that they are the ones it printed.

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

// The measured values of a table or compressed input as one SD record per
// row (name and value), as the validate command scores them.
bool WriteValues(const std::string &input, const InputArgs &args, const std::string &keyword,
                 const std::string &out) {
  RecordSourcePtr src(OpenRecordSource(input.c_str(), SourceOf(input, args), nullptr, nullptr, 0));
  FILE *f = fopen(out.c_str(), "wb");
  if (!src || !f) {
    if (f) fclose(f);
    return false;
  }
  bool ok = true;
  RawRecord r;
  while (ok && NextRecords(src.get(), &r, 1) == 1) {
    std::string name = r.name, value = r.status == kOk ? r.value : "";
    for (char &c : name)
      if (c == '\r' || c == '\n') c = ' ';
    size_t a = value.find_first_not_of(" \t"), b = value.find_last_not_of(" \t");
    value = a == std::string::npos ? "" : value.substr(a, b - a + 1);
    ok = fprintf(f, "%s\n  values\n\n  0  0  0  0  0  0  0  0  0  0999 V2000\nM  END\n> <%s>\n%s\n\n$$$$\n",
                 name.c_str(), keyword.c_str(), value.c_str()) > 0;
  }
  return fclose(f) == 0 && ok;
}

}  // namespace

py::dict Validate(const py::object &pathArg, long folds, const std::string &keyword, const py::object &format,
                  const py::object &smilesColumn, const py::object &nameColumn, bool standardize,
                  const py::object &outArg) {
  CallGuard guard("validate");
  const std::string path = Absolute(PathArg(pathArg));
  if (folds < 2 || folds > 20) throw py::value_error("folds must be from 2 to 20");
  const InputArgs args = InputArgsOf(format, smilesColumn, nameColumn, py::str(keyword), standardize);
  const std::string program = BuildDir() + "/orvane";
  if (access(program.c_str(), X_OK) != 0) Fail(kErrOpenStructure, program + " is missing: build it with make");
  ScratchDir scratch;
  if (!MakeScratchDir("orvane-python.XXXXXX", &scratch)) Fail(kErrWriteData, "can't make a temporary directory");
  const std::string outDir = outArg.is_none() ? scratch.path : Absolute(PathArg(outArg));
  std::vector<std::string> argv{program, "validate", path, "--folds", std::to_string(folds), "--keyword", keyword,
                                "--out", outDir};
  if (!args.format.empty()) argv.insert(argv.end(), {"--format", args.format});
  if (!args.smilesColumn.empty()) argv.insert(argv.end(), {"--smiles-column", args.smilesColumn});
  if (!args.nameColumn.empty()) argv.insert(argv.end(), {"--name-column", args.nameColumn});
  if (standardize) argv.push_back("--standardize");
  // The libraries bin/orvane gives the command: the project's, else home's.
  const std::string home = Home();
  std::string libraries = ProjectLibraries();
  if (!IsDir(libraries)) {
    EnsureLibraries(home);
    libraries = home + "/Data/Global";
  }
  std::vector<std::string> env{"ORVANE_HOME=" + home, "ORVANE_LIBRARIES=" + libraries};
  const std::string log = scratch.path + "/validate.out", errLog = scratch.path + "/validate.err";
  Poll poll{py::none()};
  int status = -1;
  {
    py::gil_scoped_release release;
    const pid_t pid = StartProcess(argv, env, "", log, errLog);
    if (pid > 0) {
      for (;;) {
        int st = 0;
        const pid_t done = waitpid(pid, &st, WNOHANG);
        if (done == pid) {
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          break;
        }
        if (done < 0) break;
        if (poll.Check(true)) {
          StopProcesses({pid});
          break;
        }
        usleep(20000);
      }
    }
  }
  poll.RaiseIfStopped();
  if (status != 0) {
    std::string why = ReadFileText(errLog);
    if (why.empty()) why = ReadFileText(log);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    if (status < 0) why = "can't run " + program;
    // The command's exit status is the code: 1 failure, 2 a wrong argument.
    throw CoreError{status, why};
  }
  // The held-out table's name, as the command makes it.
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
  if (name.size() >= 5 && name[name.size() - 4] == '.') name.resize(name.size() - 4);
  const std::string table = outDir + "/" + name + "_cv.xls", plot = outDir + "/" + name + "_cv.svg";
  const bool plainSd = InputFormatOf(path, args) == kFormatSDF && FormatFromName(path.c_str()) == kFormatSDF &&
                       !(path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0);
  std::string values = path;
  if (!plainSd) {
    values = scratch.path + "/values.sdf";
    if (!WriteValues(path, args, keyword, values)) Fail(kErrWriteData, "can't read the measured values of " + path);
  }
  Tally t;
  std::string error;
  if (!AddTable(&t, table, values, keyword, &error)) Fail(kErrOpenResult, error);
  py::dict d;
  d["folds"] = folds;
  d["records"] = t.records;
  d["estimated"] = t.estimated;
  d["not_estimated"] = t.records - t.estimated;
  d["unmeasured"] = t.unmeasured;
  d["all"] = MetricsOf(t, -1, t.estimated);
  d["database"] = MetricsOf(t, kClassDatabase, t.classCount[kClassDatabase]);
  d["local"] = MetricsOf(t, kClassLocal, t.classCount[kClassLocal]);
  d["global"] = MetricsOf(t, kClassGlobal, t.classCount[kClassGlobal]);
  d["table"] = outArg.is_none() ? py::object(py::none()) : py::object(py::str(table));
  d["plot"] = outArg.is_none() ? py::object(py::none()) : py::object(py::str(plot));
  return d;
}

}  // namespace orvanepy
