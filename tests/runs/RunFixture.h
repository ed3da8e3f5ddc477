// Fixture helpers shared by the run tests: SD records cut from the shared
// training and validation data, whole files in and out, a scratch working
// directory holding the shipped libraries, and the new-model and use-model
// runs called the way the host calls them.
#ifndef ORVANE_TESTS_RUNS_RUNFIXTURE_H
#define ORVANE_TESTS_RUNS_RUNFIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/Globals.h"
#include "control/ModelSelection.h"
#include "control/Settings.h"
#include "runs/Calculate.h"
#include "support/SharedData.h"

inline const std::string kShared = SharedDataDir();
// Enough training molecules for clusters of the minimum size to form.
inline const size_t kModelSize = 200;

// The first `limit` records of an SD file, each with its "$$$$" line.
inline std::vector<std::string> ReadRecords(const std::string &path, size_t limit) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line, rec;
  while (out.size() < limit && std::getline(in, line)) {
    rec += line + "\n";
    if (line.rfind("$$$$", 0) == 0) {
      out.push_back(rec);
      rec.clear();
    }
  }
  return out;
}

// Records from..from+count-1 as one SD text (fewer where `recs` ends).
inline std::string Join(const std::vector<std::string> &recs, size_t from, size_t count) {
  std::string s;
  for (size_t i = from; i < from + count && i < recs.size(); i++) s += recs[i];
  return s;
}

// The first `count` records of an SD file as one SD text.
inline std::string Join(const std::string &path, size_t count) { return Join(ReadRecords(path, count), 0, count); }

// The first 600 training and 300 validation records, read once.
inline const std::vector<std::string> &Train() {
  static std::vector<std::string> recs = ReadRecords(kShared + "logkow-train.sdf", 600);
  return recs;
}
inline const std::vector<std::string> &Valid() {
  static std::vector<std::string> recs = ReadRecords(kShared + "logkow-valid.sdf", 300);
  return recs;
}

inline void WriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A whole file; empty when it cannot be read.
inline std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Size in bytes, -1 when there is no such file.
inline long FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

inline bool Exists(const std::string &path) { return FileSize(path) >= 0; }

// Creates <root>Data/Global ("" = the working directory) holding copies of
// the shipped libraries.
inline void AddLibraries(const std::string &root) {
  mkdir((root + "Data").c_str(), 0755);
  mkdir((root + "Data/Global").c_str(), 0755);
  for (const char *lib : {"substru.sdf", "acids.sdf", "bases.sdf"})
    WriteText(root + "Data/Global/" + lib, ReadText(std::string(ORVANE_SOURCE_DIR "/data/Global/") + lib));
}

// A fresh directory from a mkdtemp pattern, holding Data/Global with the
// shipped libraries, made the working directory by Enter (in SetUp) and
// left and removed by Leave (in TearDown). Failures are fatal to the test.
class WorkDir {
 public:
  void Enter(const char *pattern) {
    std::vector<char> tmpl(pattern, pattern + strlen(pattern) + 1);
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl.data();
    ASSERT_EQ(getcwd(old_, sizeof old_), old_);
    ASSERT_EQ(chdir(path_.c_str()), 0);
    AddLibraries("");
  }
  void Leave() {
    ASSERT_EQ(chdir(old_), 0);
    std::string cmd = "rm -rf '" + path_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

 private:
  std::string path_;
  char old_[1024] = "";
};

// A new-model run of the SD file `sdf` into Data/<model>, created when
// missing, with fresh settings as the host starts it; the run's summary is
// left in gJNIRes. Returns the run's code.
inline ErrCode RunNewModel(const char *model, const char *sdf, const char *kow, const char *delim, const char *db) {
  std::error_code ec;
  std::filesystem::create_directories(std::string("Data/") + model, ec);
  char name[256], sdfName[256];
  snprintf(name, sizeof name, "%s", model);
  snprintf(sdfName, sizeof sdfName, "%s", sdf);
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  gJNIRes[0] = '\0';
  return NewModel(name, sdfName, kow, delim, db);
}

// Selects `model` and estimates the SD file `sdf` into `res` (empty: no
// file), tab-delimited. Returns the code of the selection or of the run.
inline ErrCode RunUseModel(const char *model, const char *sdf, const char *res, bool results, bool ranking) {
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  ErrCode err = SetModel(model, false, true);
  if (err != kOk) return err;
  char sdfName[256], resName[256];
  snprintf(sdfName, sizeof sdfName, "%s", sdf);
  snprintf(resName, sizeof resName, "%s", res);
  gJNIRes[0] = '\0';
  return UseModel(model, sdfName, resName, "Tab", results, ranking);
}

#endif
