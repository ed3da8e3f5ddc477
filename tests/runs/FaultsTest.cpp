// The runs under faults from outside: a model directory that cannot be
// written, model files missing one by one, a disk that fills (a file size
// limit in a child process), new-model runs stopped or killed at every stage
// and then run again, use-model runs killed between chunks, and failed runs
// next to an existing model. What must hold: every failure is a code, never a
// crash or a success; a rebuilt model is byte for byte the model built in one
// go; results written before a kill are whole lines; nothing outside the
// run's own files changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/TextWindow.h"
#include "runs/RunFixture.h"

namespace fs = std::filesystem;

namespace {

// What the children of the full-disk test report besides a run's code: the
// file size limit could not be set, the model differs from the one built in
// one go, a signal ended the child.
const ErrCode kNoLimit = ToErrCode(99), kNotAsBuilt = ToErrCode(98), kKilled = ToErrCode(-1);

// Every regular file below `dir` with its content, by path relative to it.
typedef std::map<std::string, std::string> Snapshot;
Snapshot Take(const std::string &dir) {
  Snapshot s;
  if (!fs::exists(dir)) return s;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) s[fs::relative(e.path(), dir).string()] = ReadText(e.path().string());
  return s;
}

// Names that differ between two snapshots: missing, added or changed.
std::vector<std::string> Differences(const Snapshot &a, const Snapshot &b) {
  std::vector<std::string> d;
  for (const auto &kv : a) {
    auto it = b.find(kv.first);
    if (it == b.end())
      d.push_back("-" + kv.first);
    else if (it->second != kv.second)
      d.push_back("~" + kv.first);
  }
  for (const auto &kv : b)
    if (!a.count(kv.first)) d.push_back("+" + kv.first);
  return d;
}

std::string Str(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &x : v) s += x + " ";
  return s;
}

// A host that answers the activity ticks: it counts them and, at a chosen
// tick, asks for a stop, kills the process outright, or fills the disk
// (lowers the file size limit to 0, so every later write fails); or it does
// so at the first tick after a given file has appeared. It records the tick
// count at each stage message and at the first tick that sees the file. A
// stand-in JNI environment whose only working calls are those of the two
// callbacks.
enum TickAction { kCount, kStopAtTick, kKillAtTick, kFillAtTick };
int sTicks = 0, sTarget = 0, sSeenAt = 0;
TickAction sAction = kCount;
char sWhenExists[256] = "";
char sShowText[512];
std::vector<std::pair<std::string, int>> sStages;  // stage message, ticks before it
int sShowTag;

void JNICALL FakeCallVoidMethodV(JNIEnv *, jobject, jmethodID id, va_list) {
  if (id == reinterpret_cast<jmethodID>(&sShowTag)) {
    sStages.push_back({sShowText, sTicks});
    return;
  }
  ++sTicks;
  bool seen = sWhenExists[0] && Exists(sWhenExists);
  if (seen && sSeenAt == 0) sSeenAt = sTicks;
  if (sTicks != sTarget && !(seen && sAction != kCount)) return;
  if (sAction == kStopAtTick) gPrefs.abortRequested = 1;
  if (sAction == kKillAtTick) raise(SIGKILL);
  if (sAction == kFillAtTick) {
    struct rlimit r = {0, RLIM_INFINITY};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &r);
  }
}
jboolean JNICALL FakeExceptionCheck(JNIEnv *) { return JNI_FALSE; }
jstring JNICALL FakeNewStringUTF(JNIEnv *, const char *text) {
  snprintf(sShowText, sizeof sShowText, "%s", text);
  return reinterpret_cast<jstring>(sShowText);
}
void JNICALL FakeDeleteLocalRef(JNIEnv *, jobject) {}

// Temporary files left beside `name` in the current directory (".name.XXXXXX").
size_t TempsOf(const std::string &name) {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator("."))
    if (e.path().filename().string().rfind("." + name + ".", 0) == 0) n++;
  return n;
}

class FakeHost {
 public:
  FakeHost(TickAction action, int target, const char *whenExists = "") {
    table_ = JNINativeInterface_{};
    table_.CallVoidMethodV = FakeCallVoidMethodV;
    table_.ExceptionCheck = FakeExceptionCheck;
    table_.NewStringUTF = FakeNewStringUTF;
    table_.DeleteLocalRef = FakeDeleteLocalRef;
    env_.functions = &table_;
    saved_ = gTickInterval;
    gTickInterval = 0;  // every poll is a tick
    gJNIj = &env_;
    gJNIo = reinterpret_cast<jobject>(&table_);
    gJNI_spin_id = reinterpret_cast<jmethodID>(&table_);
    gJNI_show_id = reinterpret_cast<jmethodID>(&sShowTag);
    sTicks = sSeenAt = 0;
    sTarget = target;
    sAction = action;
    sStages.clear();
    snprintf(sWhenExists, sizeof sWhenExists, "%s", whenExists);
  }
  ~FakeHost() {
    gJNIj = nullptr;
    gJNIo = nullptr;
    gJNI_spin_id = nullptr;
    gJNI_show_id = nullptr;
    gTickInterval = saved_;
    gPrefs.abortRequested = 0;
    sWhenExists[0] = '\0';
  }

 private:
  JNINativeInterface_ table_;
  JNIEnv env_;
  int16_t saved_ = 64;
};

// Working directory with the libraries, a training file, a query file and a
// model "Base" built in one go, copied for every test.
class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveSharedData()) return;  // every test skips
    char tmpl[] = "/tmp/orvane-faults-template-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    sTemplate = new std::string(tmpl);
    const std::string t = *sTemplate + "/";
    AddLibraries(t);
    fs::create_directories(t + "Data/Base");
    WriteText(t + "train.sdf", Join(Train(), 0, kModelSize));
    WriteText(t + "query.sdf", Join(Valid(), 0, 250));
    char old[1024];
    ASSERT_EQ(getcwd(old, sizeof old), old);
    ASSERT_EQ(chdir(tmpl), 0);
    ErrCode err = NewIn("Base");
    ASSERT_EQ(chdir(old), 0);
    ASSERT_EQ(err, kOk) << gJNIRes;
    sBase = new Snapshot(Take(t + "Data/Base"));
  }
  static void TearDownTestSuite() {
    if (sTemplate) fs::remove_all(*sTemplate);
    delete sTemplate;
    delete sBase;
    sTemplate = nullptr;
    sBase = nullptr;
  }
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
    ASSERT_TRUE(sTemplate && sBase);
    char tmpl[] = "/tmp/orvane-faults-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::copy(*sTemplate, dir_, fs::copy_options::recursive);
    ASSERT_EQ(getcwd(old_, sizeof old_), old_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (IsSkipped() && dir_.empty()) return;
    ASSERT_EQ(chdir(old_), 0);
    // Undo any read-only mode before removal.
    for (const auto &e : fs::recursive_directory_iterator(dir_))
      if (e.is_directory()) chmod(e.path().c_str(), 0755);
    fs::remove_all(dir_);
  }

  // A new model from `sdf` (default: the training file) into Data/<model>,
  // created when missing.
  static ErrCode NewIn(const char *model, const char *sdf = "train.sdf", const char *db = "") {
    return RunNewModel(model, sdf, "", "", db);
  }

  // Selects `model` and estimates `sdf` into `res` (empty: no file).
  static ErrCode Use(const char *model, const char *sdf, const char *res, bool ranking = false) {
    return RunUseModel(model, sdf, res, true, ranking);
  }

  // Runs `body` in a child process; its exit status, or 1000 + the signal
  // that ended it.
  template <typename F>
  static int InChild(F body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }

  // The same for a body that returns a code: the code, or kKilled when a
  // signal ended the child.
  template <typename F>
  static ErrCode CodeInChild(F body) {
    const int status = InChild([&] { return ErrValue(body()); });
    return status >= 1000 ? kKilled : ToErrCode(status);
  }

  // Ticks at which to end a new-model run of the training file: the first
  // tick of every stage, one in the middle of every stage, and the last
  // tick of the run.
  static std::vector<int> StageTicks() {
    FakeHost host(kCount, 0);
    EXPECT_EQ(NewIn("Count"), kOk);
    fs::remove_all("Data/Count");
    std::set<int> ticks;
    for (size_t i = 0; i < sStages.size(); i++) {
      int from = sStages[i].second, to = i + 1 < sStages.size() ? sStages[i + 1].second : sTicks;
      if (to > from) {
        ticks.insert(from + 1);
        ticks.insert((from + to) / 2 + 1);
      }
    }
    ticks.insert(sTicks);
    EXPECT_GE(sStages.size(), 8u);
    static bool shown = false;
    for (size_t i = 0; i < sStages.size() && !shown; i++) printf("stage at tick %5d: %s\n", sStages[i].second, sStages[i].first.c_str());
    shown = true;
    return std::vector<int>(ticks.begin(), ticks.end());
  }

  static std::string *sTemplate;
  static Snapshot *sBase;
  std::string dir_;
  char old_[1024];
};

std::string *Faults::sTemplate = nullptr;
Snapshot *Faults::sBase = nullptr;

// Files of the working directory outside the models, the libraries and the
// fixture files: what a run left behind.
std::vector<std::string> Leftovers() {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator("Data"))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  return out;
}

TEST_F(Faults, ReadOnlyModelDirectory) {
  chmod("Data/Base", 0555);
  // Permissions do not stop the superuser; probe before relying on them.
  FILE *probe = fopen("Data/Base/probe", "w");
  if (probe) {
    fclose(probe);
    remove("Data/Base/probe");
    chmod("Data/Base", 0755);
    GTEST_SKIP() << "running as a user whom directory permissions do not stop (root)";
  }
  // A new model cannot start there, and leaves the old one as it was.
  EXPECT_EQ(NewIn("Base"), kErrNoEmptyDir);
  EXPECT_TRUE(Differences(*sBase, Take("Data/Base")).empty());
  // Estimating only reads the model.
  EXPECT_EQ(Use("Base", "query.sdf", "out.xls"), kOk) << gJNIRes;
  EXPECT_TRUE(Exists("out.xls"));
  // A results file that cannot be created.
  fs::create_directories("ro");
  chmod("ro", 0555);
  EXPECT_EQ(Use("Base", "query.sdf", "ro/out.xls"), kErrOpenResult);
}

// Each file of a model removed in turn: with the model's checksums, the
// use-model run ends as a damaged model before it estimates anything. A
// model without them (built before them) is checked by its readers: one
// code before any estimate (a damaged model, or no model without its
// scores), or the file is not needed (the database's connection tables; the
// libraries fall back to the shared ones).
TEST_F(Faults, MissingModelFilesOneByOne) {
  std::vector<std::string> names;
  for (const auto &kv : *sBase) names.push_back(kv.first);
  ASSERT_GT(names.size(), 20u);
  // Per-cluster files of cluster 1 stand for those of every cluster.
  struct Expect {
    ErrCode code;
    bool marksEntries;  // the run completes with entries in error
  };
  const std::map<std::string, Expect> expected = {
      {"t_pls_2s", {kErrOpenMatrix, false}},  // no such model
      {"z_pls_2d", {kErrAtomTypes, false}},   // the atom types are in it
      {"z_pls_su", {kErrDamagedModel, false}},
      {"w_pls_2d", {kErrDamagedModel, false}},
      {"p_pls_2d", {kErrDamagedModel, false}},
      {"w_pls_su", {kErrDamagedModel, false}},
      {"p_pls_su", {kErrDamagedModel, false}},
      {"c_avr_pd", {kErrDamagedModel, false}},
      {"c_coord", {kErrDamagedModel, false}},
      {"b_linreg", {kErrDamagedModel, false}},
      {"z_linreg", {kErrDamagedModel, false}},
      {"mol_form", {kErrDamagedModel, false}},
      {"mol_data", {kErrDamagedModel, false}},
      {"mol_ct", {kOk, false}},
      {"mol_cti", {kOk, false}},
      {"mol_name", {kOk, false}},  // a model built before names were kept
      {"substru.sdf", {kOk, false}},
      {"acids.sdf", {kOk, false}},
      {"bases.sdf", {kOk, false}},
      {"w_pls_2s.1", {kErrDamagedModel, false}},
      {"p_pls_2s.1", {kErrDamagedModel, false}},
      {"b_linreg.1", {kErrDamagedModel, false}},
      {"z_linreg.1", {kErrDamagedModel, false}},
  };
  const std::string query = Join(Valid(), 0, 30) + Join(Train(), 0, 20);  // some are found in the database
  WriteText("mixed.sdf", query);
  printf("%-14s %5s %s\n", "missing file", "code", "entries in error");
  for (const std::string &f : names) {
    if (f == "checksums") continue;
    SCOPED_TRACE(f);
    fs::remove_all("Data/M");
    fs::copy("Data/Base", "Data/M", fs::copy_options::recursive);
    ASSERT_TRUE(fs::remove("Data/M/" + f));
    remove("m.xls");
    EXPECT_EQ(Use("M", "mixed.sdf", "m.xls"), kErrDamagedModel);
    EXPECT_FALSE(Exists("m.xls"));
    ASSERT_TRUE(fs::remove("Data/M/checksums"));
    ErrCode err = Use("M", "mixed.sdf", "m.xls");
    size_t errors = 0;
    std::istringstream lines(ReadText("m.xls"));
    for (std::string line; std::getline(lines, line);)
      if (line.find("\tError: ") != std::string::npos) errors++;
    printf("%-14s %5d %zu\n", f.c_str(), ErrValue(err), errors);
    // The run never passes a missing file over in silence.
    auto it = expected.find(f);
    if (it == expected.end()) continue;  // further clusters behave as cluster 1
    EXPECT_EQ(err, it->second.code);
    EXPECT_EQ(errors > 0, it->second.marksEntries) << errors;
  }
}

// A file size limit stands in for a full disk: every write past it fails
// (SIGXFSZ ignored). The run must end with a write code, never report
// success on a model or a results table cut short. The limit is set from the
// start (a disk too small for the libraries, for the database, for the
// parked matrices) or lowered to 0 at a tick spread over the run (the disk
// fills while the run writes).
TEST_F(Faults, FullDisk) {
  // The regression reports a coefficient file it cannot write as 42 and a
  // selection file as 97; the result writers report 73.
  const std::set<ErrCode> writeCodes = {kErrOpenResult, kErrOpenCt, kErrWriteMatrix, kErrWriteData,
                                        kErrWriteCt,    kErrLinReg, kErrWriteSelection};
  auto limited = [](rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = {bytes, RLIM_INFINITY};
    return setrlimit(RLIMIT_FSIZE, &r) == 0;
  };
  // The child reports success only for a model equal to the one built in
  // one go (the disk filled after the last write).
  auto newModel = [&]() {
    ErrCode code = NewIn("Full");
    if (code == kOk && !Differences(*sBase, Take("Data/Full")).empty()) return kNotAsBuilt;
    return code;
  };
  printf("%-22s %s\n", "disk", "new-model code");
  for (rlim_t bytes : {rlim_t(0), rlim_t(4096), rlim_t(100000), rlim_t(125000)}) {
    SCOPED_TRACE(bytes);
    fs::remove_all("Data/Full");
    ErrCode code = CodeInChild([&] { return limited(bytes) ? newModel() : kNoLimit; });
    printf("files up to %-10lu %d\n", static_cast<unsigned long>(bytes), ErrValue(code));
    EXPECT_TRUE(writeCodes.count(code)) << code;
  }
  for (int tick : StageTicks()) {
    SCOPED_TRACE(tick);
    fs::remove_all("Data/Full");
    ErrCode code = CodeInChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      FakeHost host(kFillAtTick, tick);
      return newModel();
    });
    printf("full at tick %-9d %d\n", tick, ErrValue(code));
    EXPECT_TRUE(code == kOk || writeCodes.count(code)) << code;
  }
  // The existing model is untouched, and with room the same run succeeds.
  EXPECT_TRUE(Differences(*sBase, Take("Data/Base")).empty());
  fs::remove_all("Data/Full");
  EXPECT_EQ(CodeInChild([&] { return limited(50000000) ? newModel() : kNoLimit; }), kOk);

  // The results table of a use-model run: from the start, and filling after
  // the first chunk.
  for (rlim_t bytes : {rlim_t(0), rlim_t(2000), rlim_t(12000)}) {
    SCOPED_TRACE(bytes);
    remove("full.xls");
    ErrCode code = CodeInChild([&] { return limited(bytes) ? Use("Base", "query.sdf", "full.xls", true) : kNoLimit; });
    printf("use, files up to %-5lu %d\n", static_cast<unsigned long>(bytes), ErrValue(code));
    EXPECT_TRUE(writeCodes.count(code)) << code;
  }
  // The table is written aside: the disk fills halfway through the run.
  int ticks;
  {
    FakeHost host(kCount, 0);
    ASSERT_EQ(Use("Base", "query.sdf", "full.xls"), kOk);
    ticks = sTicks;
  }
  WriteText("full.xls", "the table before\n");
  ErrCode code = CodeInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    FakeHost host(kFillAtTick, ticks / 2);
    return Use("Base", "query.sdf", "full.xls");
  });
  printf("use, full after chunk 1: %d\n", ErrValue(code));
  EXPECT_TRUE(writeCodes.count(code)) << code;
  EXPECT_EQ(ReadText("full.xls"), "the table before\n");
  EXPECT_EQ(TempsOf("full.xls"), 0u);
}

// A new-model run stopped at ticks spread over the whole run, then run again
// into the same directory: the model is the one built in one go, and the
// stopped run leaves no temporary file behind.
TEST_F(Faults, StoppedNewModelRebuildsTheSameModel) {
  for (int tick : StageTicks()) {
    SCOPED_TRACE(tick);
    {
      FakeHost host(kStopAtTick, tick);
      EXPECT_EQ(NewIn("Re"), kErrStopped);
    }
    EXPECT_TRUE(Leftovers().empty()) << Str(Leftovers());
    ASSERT_EQ(NewIn("Re"), kOk) << gJNIRes;
    EXPECT_TRUE(Differences(*sBase, Take("Data/Re")).empty()) << Str(Differences(*sBase, Take("Data/Re")));
    fs::remove_all("Data/Re");
  }
}

// The same with the process killed outright at the tick: no clean-up runs.
TEST_F(Faults, KilledNewModelRebuildsTheSameModel) {
  std::set<std::string> left;
  for (int tick : StageTicks()) {
    SCOPED_TRACE(tick);
    int code = InChild([&] {
      FakeHost host(kKillAtTick, tick);
      return ErrValue(NewIn("Re"));
    });
    EXPECT_EQ(code, 1000 + SIGKILL);
    for (const std::string &f : Leftovers()) left.insert(f);
    ASSERT_EQ(NewIn("Re"), kOk) << gJNIRes;
    EXPECT_TRUE(Differences(*sBase, Take("Data/Re")).empty()) << Str(Differences(*sBase, Take("Data/Re")));
    fs::remove_all("Data/Re");
  }
  // A killed run cannot remove its build directory, which holds its
  // temporary files: the directory's name carries the process id, so a later
  // run neither reads nor overwrites it, and the next new-model run removes
  // it. Files directly in Data/ would be some other run's leftovers.
  printf("left directly in Data/ by killed runs: %zu files\n", left.size());
}

// The same kill at every step of putting a rebuilt model in place over an
// old one (a file of the user's own linked along, the exchange of the two
// directories, the removal of the old model): the model directory holds the
// whole old model or the whole new one, a use run works with it, and the
// next new-model run clears what the killed one left beside it.
TEST_F(Faults, KilledModelSwapLeavesOneWholeModel) {
  WriteText("other.sdf", Join(ReadRecords(kShared + "logkow-train.sdf", 2 * kModelSize), kModelSize, kModelSize));
  ASSERT_EQ(NewIn("Other", "other.sdf"), kOk) << gJNIRes;
  Snapshot oldModel = *sBase, newModel = Take("Data/Other");
  ASSERT_NE(oldModel, newModel);
  oldModel["notes.txt"] = newModel["notes.txt"] = "the user's own";
  auto stages = [] {
    size_t n = 0;
    for (const auto &e : fs::directory_iterator("Data"))
      if (e.path().filename().string().rfind(".Sw.build.", 0) == 0) n++;
    return n;
  };
  int sawOld = 0, sawNew = 0;
  for (int k = 0;; k++) {
    SCOPED_TRACE(k);
    fs::remove_all("Data/Sw");
    fs::copy("Data/Base", "Data/Sw", fs::copy_options::recursive);
    WriteText("Data/Sw/notes.txt", "the user's own");
    const int code = InChild([k]() mutable {
      char stage[512];
      if (!StageDirFor("Data\\Sw\\", stage, sizeof stage)) return 2;
      std::string native(stage);
      std::replace(native.begin(), native.end(), '\\', '/');
      fs::copy("Data/Other", native, fs::copy_options::recursive);
      CommitHooks hooks;
      hooks.context = &k;
      hooks.step = [](void *at, int step) {
        if (step == *static_cast<int *>(at)) raise(SIGKILL);
      };
      return ErrValue(CommitModel("Data\\Sw\\", stage, &hooks));
    });
    const Snapshot now = Take("Data/Sw");
    const bool isOld = now == oldModel, isNew = now == newModel;
    EXPECT_TRUE(isOld || isNew) << Str(Differences(oldModel, now));
    sawOld += isOld;
    sawNew += isNew;
    EXPECT_EQ(Use("Sw", "query.sdf", "sw.xls"), kOk) << gJNIRes;
    if (code != 1000 + SIGKILL) {
      // Not killed: the commit ran to its end.
      EXPECT_EQ(ToErrCode(code), kOk);
      EXPECT_TRUE(isNew);
      EXPECT_EQ(stages(), 0u);
      break;
    }
    ASSERT_LT(k, 20) << "the commit never ends";
    ASSERT_EQ(NewIn("Sw"), kOk) << gJNIRes;
    EXPECT_EQ(stages(), 0u) << "a killed run's build directory is left";
    EXPECT_EQ(ReadText("Data/Sw/notes.txt"), "the user's own");
  }
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

// A use-model run killed halfway, and one stopped there: the table and the
// ranking file of the run before are whole, the stopped run leaves no
// temporary file behind, and the next run works.
TEST_F(Faults, UseModelEndedBetweenChunks) {
  int ticks;
  {
    FakeHost host(kCount, 0);
    ASSERT_EQ(Use("Base", "query.sdf", "chunks.xls", true), kOk);
    ticks = sTicks;
  }
  ASSERT_GT(ticks, 100);
  const std::string table = ReadText("chunks.xls"), ranking = ReadText("chunks.xls.rnk");
  ASSERT_FALSE(table.empty());
  for (bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    if (kill) {
      const int status = InChild([&] {
        FakeHost host(kKillAtTick, ticks / 2);
        return ErrValue(Use("Base", "query.sdf", "chunks.xls", true));
      });
      EXPECT_EQ(status, 1000 + SIGKILL);
    } else {
      FakeHost host(kStopAtTick, ticks / 2);
      EXPECT_EQ(Use("Base", "query.sdf", "chunks.xls", true), kErrStopped);
      EXPECT_EQ(TempsOf("chunks.xls"), 0u);
    }
    EXPECT_EQ(ReadText("chunks.xls"), table);
    EXPECT_EQ(ReadText("chunks.xls.rnk"), ranking);
  }
  ASSERT_EQ(Use("Base", "query.sdf", "after.xls"), kOk);
}

// Failed runs next to an existing model change nothing of it, and touch no
// file outside their own.
TEST_F(Faults, FailedRunsLeaveOtherModelsAlone) {
  const Snapshot before = Take(".");
  auto changed = [&] {
    std::vector<std::string> d;
    for (const std::string &x : Differences(before, Take(".")))
      if (x.compare(1, 10, "Data/Base/") == 0) d.push_back(x);
    return d;
  };
  // Too few molecules, taking Base over: ends after the database pass.
  WriteText("few.sdf", Join(Valid(), 0, 5));
  fs::create_directories("Data/Other");
  EXPECT_EQ(NewIn("Other", "few.sdf"), kErrTooFewEntries);
  EXPECT_TRUE(changed().empty()) << Str(changed());
  // A stop in the middle of a run that takes Base over.
  {
    FakeHost host(kStopAtTick, 150);
    EXPECT_EQ(NewIn("Other", "train.sdf", "Base"), kErrStopped);
  }
  EXPECT_TRUE(changed().empty()) << Str(changed());
  // A use-model run stopped in its second chunk, one whose results file
  // cannot be opened, and one whose input holds no molecule. The run polls
  // once per record of the first chunk and a few times per chunk after it
  // (the later chunks are read while the one before is described).
  {
    FakeHost host(kStopAtTick, 110);
    EXPECT_EQ(Use("Base", "query.sdf", "stopped.xls"), kErrStopped);
  }
  fs::create_directories("adir.xls");
  EXPECT_EQ(Use("Base", "query.sdf", "adir.xls"), kErrOpenResult);
  WriteText("empty.sdf", "");
  EXPECT_EQ(Use("Base", "empty.sdf", "empty.xls"), kErrNoRecords);
  EXPECT_TRUE(changed().empty()) << Str(changed());

  // What the runs wrote: the other model, the results of the stopped run,
  // the fixture files of this test; nothing else.
  for (const std::string &x : Differences(before, Take("."))) {
    const std::string name = x.substr(1);
    bool own = name.rfind("Data/Other/", 0) == 0 || name == "stopped.xls" || name == "few.sdf" ||
               name == "empty.sdf";
    EXPECT_TRUE(own) << x;
  }
}

// A successful use-model run writes its results and nothing else; a
// successful new-model run writes its model directory and nothing else.
TEST_F(Faults, RunsWriteOnlyTheirOwnFiles) {
  const Snapshot before = Take(".");
  ASSERT_EQ(Use("Base", "query.sdf", "own.xls", true), kOk);
  std::vector<std::string> d = Differences(before, Take("."));
  EXPECT_EQ(Str(d), "+own.xls +own.xls.rnk ");
  ASSERT_EQ(NewIn("Second"), kOk);
  const Snapshot after = Take(".");
  for (const std::string &x : Differences(before, after)) {
    const std::string name = x.substr(1);
    EXPECT_TRUE(x[0] == '+' && (name.rfind("Data/Second/", 0) == 0 || name.rfind("own.xls", 0) == 0)) << x;
  }
}

// A new model rebuilt from a file that fails after the database pass must
// not leave the old model of that name half overwritten: its molecule
// database is what a later model takes over.
TEST_F(Faults, FailedRebuildKeepsTheOldModel) {
  // The model taken over while intact.
  WriteText("more.sdf", Join(Valid(), 0, 10));
  ASSERT_EQ(NewIn("GrownBefore", "more.sdf", "Base"), kOk) << gJNIRes;
  std::string charged;
  for (size_t i = 0; i < 40; i++) {
    std::string rec = Train()[i];
    if (i >= 31) {
      size_t p = rec.find("M  END");
      rec = rec.substr(0, p) + "M  CHG  1   1   1\n" + rec.substr(p);
    }
    charged += rec;
  }
  WriteText("charged.sdf", charged);
  EXPECT_EQ(NewIn("Base", "charged.sdf"), kErrTooFewEntries);
  EXPECT_TRUE(Differences(*sBase, Take("Data/Base")).empty()) << Str(Differences(*sBase, Take("Data/Base")));
  // Taken over after the failed rebuild: the same model, or a code.
  ErrCode err = NewIn("GrownAfter", "more.sdf", "Base");
  printf("take-over after the failed rebuild: %d\n", ErrValue(err));
  if (err == kOk) {
    std::vector<std::string> d = Differences(Take("Data/GrownBefore"), Take("Data/GrownAfter"));
    EXPECT_TRUE(d.empty()) << "a different model without a word: " << Str(d);
  }
}

// A rebuild of an existing model from other molecules, stopped at the start
// of each stage: the model directory then mixes files of the new model with
// files of the old one. Estimating with it must give the old model's
// results, the new model's, or a code; never a mixture of the two without a
// word.
TEST_F(Faults, StoppedRebuildDoesNotMixTwoModels) {
  WriteText("known.sdf", Join(Train(), 0, 50) + Join(Valid(), 0, 50));
  ASSERT_EQ(Use("Base", "known.sdf", "old.xls"), kOk);
  const std::string old = ReadText("old.xls");
  // Other molecules, enough of them for clusters to form.
  WriteText("other.sdf", Join(ReadRecords(kShared + "logkow-train.sdf", 3 * kModelSize), kModelSize, 2 * kModelSize));
  std::vector<std::pair<std::string, int>> stages;
  {
    FakeHost host(kCount, 0);
    ASSERT_EQ(NewIn("Fresh", "other.sdf"), kOk);
    stages = sStages;
  }
  ASSERT_EQ(Use("Fresh", "known.sdf", "fresh.xls"), kOk);
  const std::string fresh = ReadText("fresh.xls");
  for (const auto &st : stages) {
    SCOPED_TRACE(st.first);
    fs::remove_all("Data/Base");
    fs::copy(*sTemplate + "/Data/Base", "Data/Base", fs::copy_options::recursive);
    {
      // After the last stage message no check follows: that run completes.
      FakeHost host(kStopAtTick, st.second + 1);
      ErrCode stopped = NewIn("Base", "other.sdf");
      if (stopped != kOk) {
        ASSERT_EQ(stopped, kErrStopped);
      }
    }
    remove("after.xls");
    ErrCode err = Use("Base", "known.sdf", "after.xls");
    const std::string after = ReadText("after.xls");
    printf("stopped at \"%s\": use gives %d, %s\n", st.first.c_str(), ErrValue(err),
           err != kOk ? "-" : after == old ? "the old results" : after == fresh ? "the new results" : "a MIXTURE");
    if (err == kOk) {
      EXPECT_TRUE(after == old || after == fresh) << "a mixture of two models without a word";
    }
  }
}

// The results file named like the input: the table's first chunk truncates
// the SD file that is still being read. The run must refuse, not destroy the
// input and report a count of entries it never had.
TEST_F(Faults, ResultsOverTheInputAreRefused) {
  const std::string input = ReadText("query.sdf");
  ErrCode err = Use("Base", "query.sdf", "query.sdf");
  printf("results over the input: %d, the summary says: %.40s\n", ErrValue(err), gJNIRes);
  EXPECT_NE(err, kOk);
  EXPECT_EQ(ReadText("query.sdf"), input) << "the input file was overwritten";
}

// Every library entry of a model's own libraries occurs in the training
// molecules (as happens with the shipped libraries on the whole training
// set): there is no zero-variance substructure column, and the run must not
// fail for it.
TEST_F(Faults, NoZeroVarianceSubstructureColumn) {
  fs::create_directories("Data/Dense");
  const char lib[] =
      "carbon\n  test\n\n  1  0  0  0  0  0  0  0  0  0999 V2000\n"
      "    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\nM  END\n$$$$\n";
  for (const char *f : {"substru.sdf", "acids.sdf", "bases.sdf"}) WriteText(std::string("Data/Dense/") + f, lib);
  EXPECT_EQ(NewIn("Dense"), kOk) << gJNIRes;
}

}  // namespace
