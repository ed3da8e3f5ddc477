// What the files of the Python module `orvane` share, and nothing that a
// user of the module sees: the process-wide rules, the polls for Ctrl-C and
// progress, the runs' host, the opened model and its results, and the
// functions each class's file binds. Included only by python/*.cpp.
#ifndef ORVANE_PYTHON_MODULE_H
#define ORVANE_PYTHON_MODULE_H

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tasks/Input.h"
#include "base/ErrorCodes.h"
#include "base/Messages.h"
#include "control/Globals.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "input/ConvertRecord.h"
#include "input/RecordSource.h"
#include "model/Model.h"
#include "server/Api.h"
#include "store/Files.h"
#include "tasks/CrossValidation.h"  // SetRunHome

namespace orvanepy {

namespace py = pybind11;

// ---- Process-wide rules (Support.cpp) ----------------------------------------

// Estimates hold it shared, a run (a build, a results table) alone.
extern std::shared_mutex gRunLock;

const char kKeyword[] = "LOGKOW";  // the SD data item of measured values in estimates
const char *const kLibraries[] = {"substru.sdf", "acids.sdf", "bases.sdf"};

// Settings every estimate reads: host mode and the keyword of measured values.
void DefaultSettings();

// A failure of the core, raised as orvane.Error(message, code).
struct CoreError {
  int code;
  std::string message;
};

std::string MessageOf(ErrCode code);
[[noreturn]] void Fail(ErrCode code, const std::string &message = "");

std::string EnvOr(const char *name, const std::string &otherwise);
std::string Absolute(const std::string &path);
bool IsFile(const std::string &path);
bool IsDir(const std::string &path);
// Makes dir and its missing parents; true when this call made dir itself.
bool MakeDirs(const std::string &dir);
// The model home of the commands: $ORVANE_HOME, else $XDG_DATA_HOME/orvane,
// else ~/.local/share/orvane.
std::string Home();
std::string ModuleDir();
std::string ProjectLibraries();
// Puts the project's libraries into home/Data/Global where they are missing.
void EnsureLibraries(const std::string &home);
// A path given as str, bytes or os.PathLike, as the bytes the system takes.
std::string PathArg(const py::handle &path);

// ---- One call at a time in a thread ------------------------------------------
//
// A progress function (or a signal handler) runs inside a call, on its
// thread, while the call holds the run lock: a call made from there would
// wait on that lock for ever. It is refused at once instead.
extern thread_local const char *tCallRunning;

struct CallGuard {
  explicit CallGuard(const char *call) {
    if (tCallRunning)
      throw std::runtime_error(std::string("orvane.") + call + "() called while orvane." + tCallRunning +
                               "() runs in this thread (from its progress function?): call it after that returns");
    tCallRunning = call;
  }
  ~CallGuard() { tCallRunning = nullptr; }
  CallGuard(const CallGuard &) = delete;
  CallGuard &operator=(const CallGuard &) = delete;
};

// ---- Ctrl-C and progress -----------------------------------------------------
//
// A long call looks for signals (and calls the progress function) with the
// interpreter lock taken for a moment, at most every 50 ms. What Python
// raised there (KeyboardInterrupt, or an error of the progress function) is
// kept and raised again once the core has returned.
struct Poll {
  unsigned long thread = PyThread_get_thread_ident();  // the caller's
  py::object progress;  // None or a callable
  std::unique_ptr<py::error_already_set> raised;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool stopped = false;
  int known_ = 0;  // MainThread's answer: 0 not asked yet, 1 yes, 2 no

  explicit Poll(py::object progressFn) : progress(std::move(progressFn)) {}

  // Whether the caller is the interpreter's main thread, which alone sees
  // signals; asked only when a call lasts long enough to look for them.
  bool MainThread() {
    if (known_ == 0) {
      py::gil_scoped_acquire gil;
      py::object threading = py::module_::import("threading");
      known_ = threading.attr("main_thread")().attr("ident").cast<unsigned long>() == thread ? 1 : 2;
    }
    return known_ == 1;
  }

  // True when the call is to stop. With the interpreter lock let go.
  bool Check(bool force) {
    if (stopped) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last < std::chrono::milliseconds(50)) return false;
    last = now;
    if (!MainThread()) return false;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) Stop();
    return stopped;
  }

  // Calls the progress function with the count of molecules done, or with
  // a stage's text. With the interpreter lock let go.
  bool ReportCount(long done) { return Report(done, nullptr); }
  bool ReportText(const char *text) { return Report(0, text); }

  bool Report(long done, const char *text) {
    if (stopped) return true;
    if (progress.is_none()) return Check(true);
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      Stop();
      return true;
    }
    try {
      if (text)
        progress(py::str(text));
      else
        progress(done);
    } catch (py::error_already_set &e) {
      raised.reset(new py::error_already_set(std::move(e)));
      stopped = true;
    }
    last = std::chrono::steady_clock::now();
    return stopped;
  }

  void Stop() {
    raised.reset(new py::error_already_set());
    stopped = true;
  }

  // With the interpreter lock taken: raises what Python raised, if anything.
  void RaiseIfStopped() {
    if (raised) {
      std::unique_ptr<py::error_already_set> e = std::move(raised);
      throw *e;
    }
  }
};

// ---- The runs (Runs.cpp) -----------------------------------------------------

RunHooks HooksOf(Poll *poll);

// The runs' host while a run holds the lock: stage messages to the progress
// function (with an entry count when the message is one), ticks as polls;
// a stop becomes the runs' own stop request.
struct RunHost {
  Poll *poll;
  bool counts;  // progress takes the count of molecules done, else the text
};

void RunShow(void *context, const char *text);
void RunSpin(void *context);


// Runs `run` as the one run of the process, with the runs' host reporting
// to poll, then puts the estimates' settings back. Returns the run's code
// and its text (the result text, or the message of a failure).
template <typename F>
ErrCode RunAlone(Poll *poll, bool counts, const char *keyword, const ModelOptions &options, std::string *text,
                 F run) {
  std::unique_lock<std::shared_mutex> lock(gRunLock);
  RunHost host{poll, counts};
  NativeHost native{&host, RunShow, RunSpin};
  ErrCode err = kOk;
  if (!InitGlobals(kModeHost, "", keyword, options.dimension, options.method) || !SetRunHome(Home())) {
    err = kErrVariableSizes;
  } else {
    if (poll->stopped) gPrefs.abortRequested.store(1);
    SetNativeHost(&native);
    gJNIRes[0] = '\0';
    ClearErrDetail();
    err = run();
    SetNativeHost(nullptr);
  }
  if (err != kOk && !GetErrDetail(gJNIRes, sizeof gJNIRes)) GetErrStr(err, gJNIRes, sizeof gJNIRes);
  *text = gJNIRes;
  DefaultSettings();
  return err;
}

// ---- Results (Results.cpp) ---------------------------------------------------

struct Result {
  std::vector<py::object> values;  // one per field of the answers
};

py::object FromJson(const Json &v);
// The answers' JSON of each result; made while the run lock is held (the
// result text reads the run mode), without the interpreter lock.
std::vector<Json> JsonOf(const std::vector<MoleculeResult> &results);
// The results of the answers as Python objects, without the JSON between: what of them reads the run's
// state (the result text, the message) is taken by ResultTextsOf while the
// run lock is held, the rest by ResultsOf with the interpreter lock.
struct ResultTexts {
  std::string text, message;
};
std::vector<ResultTexts> ResultTextsOf(const std::vector<MoleculeResult> &results);
py::list ResultsOf(const std::vector<MoleculeResult> &results, const std::vector<ResultTexts> &texts);
py::dict RecordOf(const Result &r);

// ---- Models (ModelClass.cpp) -------------------------------------------------

struct PyModel {
  std::shared_ptr<const Model> model;
  std::string name, dir;  // dir ends in '/'
  ModelInfo info;
};

// The directory of a model name: a plain name is a model of home/Data, a
// path (anything with a '/') a directory of its own.
std::string ModelDirOf(const std::string &nameOrPath, bool *isPath);
ModelOptions OptionsOf(const std::string &dimension, const std::string &method);

// ---- Estimates (Estimate.cpp, Files.cpp) -------------------------------------

py::list EstimateList(const PyModel &m, const py::object &molecules, unsigned threads, bool standardize,
                      uint32_t firstEntry);
py::list Neighbours(const PyModel &m, const py::object &molecule, unsigned k, bool standardize);
py::dict Explain(const PyModel &m, const py::object &molecule, bool standardize);

ConvertOptions ConvertOf(const PyModel &m, bool standardize);
// Reads and estimates one chunk of records; false when the call stops.
ErrCode EstimateChunk(const PyModel &m, const RawRecord *raw, size_t n, const ConvertOptions &convert,
                      unsigned threads, Poll *poll, uint32_t firstEntry, std::vector<MoleculeResult> *out,
                      bool explain = false, uint32_t neighbours = 0);

InputArgs InputArgsOf(const py::object &format, const py::object &smilesColumn, const py::object &nameColumn,
                      const py::object &valueColumn, bool standardize);
SourceOptions SourceOf(const std::string &path, const InputArgs &a);
// What the commands check of an input before any run; raises on a failure.
void CheckFile(const std::string &path, const InputArgs &args);
py::object EstimateFile(const PyModel &m, const py::object &pathArg, const py::object &format,
                        const py::object &smilesColumn, const py::object &nameColumn, bool standardize,
                        unsigned threads, const py::object &progress, const py::object &results,
                        const std::string &delimiter, bool ranking, uint32_t firstEntry);

// ---- The module's functions (Build.cpp, Validate.cpp) ------------------------

py::dict BuildNamedModel(const py::object &nameArg, const py::object &pathArg, const std::string &keyword,
                         const py::object &format, const py::object &smilesColumn, const py::object &nameColumn,
                         bool standardize, const std::string &dimension, const std::string &method,
                         const py::object &database, bool refine, const py::object &progress);
py::dict Validate(const py::object &pathArg, long folds, const std::string &keyword, const py::object &format,
                  const py::object &smilesColumn, const py::object &nameColumn, bool standardize,
                  const py::object &outArg);

// ---- The bindings, one file each ---------------------------------------------

void BindErrors(py::module_ &mod);     // Errors.cpp
void BindResult(py::module_ &mod);     // Results.cpp
void BindModel(py::module_ &mod);      // ModelClass.cpp
void BindFunctions(py::module_ &mod);  // Module.cpp
void BindPythonParts(py::module_ &mod);

}  // namespace orvanepy

#endif
