// The Python module's process-wide rules (the run lock, the estimates'
// settings), the failures of the core as a C++ exception, and the places it
// finds: the model home, its own directory, the project's libraries. No
// binding of a class or a function lives here.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Module.h"
#include "tasks/Scratch.h"
#include "base/Messages.h"

namespace orvanepy {

// ---- Process-wide rules ------------------------------------------------------
//
// Estimates with opened models may run in any number of threads at once. The
// runs (building a model, writing a results table) keep their state in the
// run settings, which the molecule reader also reads (the SD keyword): a run
// holds the lock alone, estimates hold it shared. The lock is only ever
// taken with the interpreter lock let go, so that a run's progress, which
// takes the interpreter lock, never waits on a thread that waits on the lock.
std::shared_mutex gRunLock;

// Settings every estimate reads: host mode and the keyword of measured values.
void DefaultSettings() { InitGlobals(kModeHost, "", kKeyword, '2', 'l'); }

std::string MessageOf(ErrCode code) {
  char msg[kMessageLen];
  GetErrStr(code, msg, sizeof msg);
  return msg;
}

[[noreturn]] void Fail(ErrCode code, const std::string &message) {
  throw CoreError{ErrValue(code), message.empty() ? MessageOf(code) : message};
}

std::string EnvOr(const char *name, const std::string &otherwise) {
  const char *v = getenv(name);
  return v && *v ? std::string(v) : otherwise;
}

std::string Absolute(const std::string &path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

bool IsFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes dir and its missing parents; true when this call made dir itself.
bool MakeDirs(const std::string &dir) {
  struct stat st;
  if (dir.empty() || stat(dir.c_str(), &st) == 0) return false;
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(dir.substr(0, slash));
  return mkdir(dir.c_str(), 0777) == 0;
}

// The model home of the commands, as bin/orvane has it: $ORVANE_HOME, else
// $XDG_DATA_HOME/orvane, else ~/.local/share/orvane.
std::string Home() {
  const std::string data = EnvOr("XDG_DATA_HOME", EnvOr("HOME", ".") + "/.local/share");
  return Absolute(EnvOr("ORVANE_HOME", data + "/orvane"));
}

// The directory of this module's file. An installed module carries the
// project's libraries (Global/) there.
std::string ModuleDir() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void *>(&ModuleDir), &info) || !info.dli_fname) return "";
  std::string path = Absolute(info.dli_fname);
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The project's libraries, which bin/orvane also gives every command: those
// installed beside the module, else the source's.
std::string ProjectLibraries() {
  const std::string beside = ModuleDir() + "/Global";
  return IsDir(beside) ? beside : std::string(ORVANE_SOURCE_DIR) + "/data/Global";
}

// Puts the project's libraries into home/Data/Global where they are missing,
// as bin/orvane does before every command.
void EnsureLibraries(const std::string &home) {
  const std::string global = home + "/Data/Global";
  MakeDirs(global);  // with its missing parents: the default home may be new
  for (const char *lib : kLibraries) {
    const std::string to = global + "/" + lib;
    if (!IsFile(to) && !CopyFile(ProjectLibraries() + "/" + lib, to))
      Fail(kErrOpenSubstru, "can't put the library " + std::string(lib) + " into " + global);
  }
}

// A path given as str, bytes or os.PathLike, as the bytes the system takes.
std::string PathArg(const py::handle &path) {
  return py::bytes(py::module_::import("os").attr("fsencode")(path)).cast<std::string>();
}

thread_local const char *tCallRunning = nullptr;

}  // namespace orvanepy
