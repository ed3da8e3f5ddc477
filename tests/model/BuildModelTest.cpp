// Building a model as a function: two builds at once in one process, each
// into its own directory, must write byte for byte the model the new-model
// run writes from the same molecules; a build stopped at any poll, or ended
// by its source, must leave nothing that opens as a model.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/FileSystem.h"
#include "base/ModelConstants.h"
#include "model/Model.h"
#include "molecule/ReadSDF.h"
#include "numerics/Matrix.h"
#include "runs/RunFixture.h"

namespace {

const size_t kBuildSize = 400;

// An SD text read from memory as the new-model run reads its SD file with
// the keyword's values; entry `failAt` (from 0), when set, ends the build
// with `failCode`.
struct SdTextSource {
  FILE *f = nullptr;
  SdfReadOptions options;
  uint32_t at = 0;
  uint32_t failAt = UINT32_MAX;
  ErrCode failCode = kOk;

  static ErrCode Next(void *context, MolRec *mol, bool *usable) {
    SdTextSource *s = static_cast<SdTextSource *>(context);
    *usable = false;
    if (s->at++ == s->failAt) return s->failCode;
    uint8_t isotopes = 0;
    ErrCode rc = ReadSDF(s->f, mol, &isotopes, true, true, true, true, true, true, s->options);
    if (rc == kErrMemory || rc == kErrEofBeginOfMolecule) return rc;
    *usable = rc == kOk && isotopes <= 1 && !EmptyFloat(mol->logKow);
    return kOk;
  }
};

// Every file of a directory (logical path) by name, with its bytes.
std::map<std::string, std::string> Files(const std::string &dir) {
  std::vector<std::string> names;
  std::map<std::string, std::string> out;
  if (!ListFiles(dir.c_str(), &names)) return out;
  for (const std::string &n : names) {
    std::string path = dir;
    std::replace(path.begin(), path.end(), '\\', '/');
    out[n] = ReadText(path + n);
  }
  return out;
}

class BuildModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
    dir_.Enter("/tmp/orvane-build-XXXXXX");
    text_ = Join(Train(), 0, kBuildSize);
    WriteText("train.sdf", text_);
    InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
    readOptions_ = ReadOptionsOfSettings();
    FILE *f = fopen("train.sdf", "r");
    ASSERT_NE(f, nullptr);
    int32_t withValues = 0;
    entries_ = CountKowSDF(f, &withValues, "LOGKOW");
    fclose(f);
    withValues_ = static_cast<uint32_t>(withValues);
    ASSERT_EQ(entries_, static_cast<int32_t>(kBuildSize));
    options_.sharedLibraryDir = globalDir_;
    snprintf(globalDir_, sizeof globalDir_, "%s", gPrefs.globalDir);
  }
  void TearDown() override {
    if (!HaveSharedData()) return;
    dir_.Leave();
  }

  // A build of the SD text into the new directory `dir` ("name\\").
  ErrCode Build(const std::string &dir, const RunHooks *hooks, SdTextSource state = SdTextSource(),
                BuildFigures *figures = nullptr) const {
    // (entries_ and withValues_ may be changed by a case: the source then
    // claims other counts than the text's.)
    std::string native = dir;
    std::replace(native.begin(), native.end(), '\\', '/');
    if (mkdir(native.c_str(), 0755) != 0 && errno != EEXIST) return kErrNoEmptyDir;
    state.f = fmemopen(const_cast<char *>(text_.data()), text_.size(), "r");
    if (!state.f) return kErrMemory;
    state.options = readOptions_;
    MoleculeSource source;
    source.context = &state;
    source.entries = static_cast<uint32_t>(entries_);
    source.withValues = withValues_;
    source.next = SdTextSource::Next;
    ErrCode err = BuildModel(&source, 1, options_, dir.c_str(), hooks, figures);
    fclose(state.f);
    return err;
  }

  WorkDir dir_;
  std::string text_;
  SdfReadOptions readOptions_;
  int32_t entries_ = 0;
  uint32_t withValues_ = 0;
  char globalDir_[kFileNameLen] = "";
  BuildOptions options_;
};

TEST_F(BuildModelTest, TwoBuildsAtOnceWriteTheRunsModel) {
  ASSERT_EQ(mkdir("Data/ByRun", 0755), 0);
  char name[256] = "ByRun", sdf[256] = "train.sdf";
  NewModelFigures run;
  ASSERT_EQ(NewModel(name, sdf, "", "", "", &run), kOk) << gJNIRes;
  const std::map<std::string, std::string> want = Files("Data\\ByRun\\");
  ASSERT_GT(want.size(), 20u);
  ASSERT_EQ(want.count("substru.sdf"), 1u);

  const std::string dirs[2] = {"one\\", "two\\"};
  ErrCode codes[2] = {kErrMemory, kErrMemory};
  BuildFigures figures[2];
  std::thread builds[2];
  for (int t = 0; t < 2; t++)
    builds[t] = std::thread([&, t] { codes[t] = Build(dirs[t], nullptr, SdTextSource(), &figures[t]); });
  for (std::thread &b : builds) b.join();
  for (int t = 0; t < 2; t++) {
    ASSERT_EQ(codes[t], kOk) << dirs[t];
    const std::map<std::string, std::string> got = Files(dirs[t]);
    EXPECT_EQ(got.size(), want.size()) << dirs[t];
    for (const auto &f : want) {
      auto it = got.find(f.first);
      ASSERT_NE(it, got.end()) << dirs[t] << f.first << " missing";
      EXPECT_TRUE(it->second == f.second) << dirs[t] << f.first << " differs";
    }
    EXPECT_EQ(static_cast<int32_t>(figures[t].used), run.used);
    EXPECT_EQ(figures[t].localModels, run.localModels);
    EXPECT_EQ(figures[t].globalRms, run.globalRms);
    EXPECT_EQ(figures[t].localMax, run.localMax);
  }
  EXPECT_GT(run.localModels, 0);

  const Model *m = nullptr;
  ASSERT_EQ(OpenModel("one\\", gPrefs.globalDir, ModelOptions(), &m), kOk);
  ModelPtr held(m);
  ModelInfo info;
  GetModelInfo(m, &info);
  EXPECT_EQ(static_cast<int32_t>(info.molecules), run.used);
}

// A stop at any poll of the hooks ends the build with kErrStopped and an
// empty directory; so does a source's code, and too few molecules.
TEST_F(BuildModelTest, StoppedOrFailedBuildLeavesNoModel) {
  struct Counter {
    int polls = 0, stopAt = 0, shows = 0;
  } counter;
  RunHooks hooks;
  hooks.context = &counter;
  hooks.show = [](void *c, const char *) { static_cast<Counter *>(c)->shows++; };
  hooks.stopRequested = [](void *c) {
    Counter *k = static_cast<Counter *>(c);
    return ++k->polls == k->stopAt;
  };
  ASSERT_EQ(Build("whole\\", &hooks), kOk);
  const int polls = counter.polls;
  ASSERT_GT(polls, static_cast<int>(kBuildSize));
  EXPECT_GE(counter.shows, 8);

  auto leftNoModel = [&](const std::string &dir, const std::string &what) {
    EXPECT_TRUE(Files(dir).empty()) << what;
    const Model *m = nullptr;
    EXPECT_NE(OpenModel(dir.c_str(), gPrefs.globalDir, ModelOptions(), &m), kOk) << what;
    FreeModel(m);
  };
  // The first polls, entries of the database pass, each stage's numerics
  // and the very last.
  std::vector<int> stops = {1, 2, 3, 50, static_cast<int>(kBuildSize) + 2};
  for (int k = static_cast<int>(kBuildSize) + 3; k < polls; k += std::max(1, (polls - 400) / 12)) stops.push_back(k);
  stops.push_back(polls - 1);
  stops.push_back(polls);
  for (int k : stops) {
    counter = Counter();
    counter.stopAt = k;
    const std::string dir = "stop" + std::to_string(k) + "\\";
    EXPECT_EQ(Build(dir, &hooks), kErrStopped) << "poll " << k << " of " << polls;
    leftNoModel(dir, "poll " + std::to_string(k));
  }

  struct Case {
    const char *dir;
    uint32_t failAt;
    ErrCode failCode;
    uint32_t entries, withValues;  // 0: those of the text
    ErrCode want;
  };
  const Case cases[] = {
      {"source\\", 120, kErrMeasuredValue, 0, 0, kErrMeasuredValue},
      {"memory\\", 0, kErrMemory, 0, 0, kErrMemory},
      {"counted\\", UINT32_MAX, kOk, 0, kMinModelEntries - 1, kErrTooFewEntries},
      {"taken\\", UINT32_MAX, kOk, kMinModelEntries - 1, 0, kErrTooFewEntries},
  };
  for (const Case &c : cases) {
    SdTextSource state;
    state.failAt = c.failAt;
    state.failCode = c.failCode;
    const int32_t savedEntries = entries_;
    const uint32_t savedValues = withValues_;
    if (c.entries) entries_ = static_cast<int32_t>(c.entries);
    if (c.withValues) withValues_ = c.withValues;
    EXPECT_EQ(Build(c.dir, nullptr, state), c.want) << c.dir;
    entries_ = savedEntries;
    withValues_ = savedValues;
    leftNoModel(c.dir, c.dir);
  }
}

// A target that holds anything is refused before any work, and what it
// holds stays: a failing build empties only a directory that was empty.
// Here the caller's own library sits in the target and is also its
// libraryDir, and the source has no molecules.
TEST_F(BuildModelTest, TargetHoldingFilesIsRefusedAndKept) {
  ASSERT_EQ(MakeDir("lib\\"), 0);
  WriteText("lib/keep.txt", "mine\n");
  WriteText("lib/substru.sdf", ReadText(std::string(ORVANE_SOURCE_DIR "/data/Global/substru.sdf")));
  options_.libraryDir = "lib\\";
  MoleculeSource empty;
  empty.next = [](void *, MolRec *, bool *usable) {
    *usable = false;
    return static_cast<ErrCode>(kErrEofBeginOfMolecule);
  };
  EXPECT_EQ(BuildModel(&empty, 1, options_, "lib\\", nullptr, nullptr), kErrNoEmptyDir);
  EXPECT_EQ(ReadText("lib/keep.txt"), "mine\n");
  EXPECT_TRUE(Files("lib\\").count("substru.sdf"));
  // Only a subdirectory is there: refused as well.
  ASSERT_EQ(MakeDir("sub\\"), 0);
  ASSERT_EQ(MakeDir("sub\\inner\\"), 0);
  EXPECT_EQ(BuildModel(&empty, 1, options_, "sub\\", nullptr, nullptr), kErrNoEmptyDir);
  EXPECT_EQ(BuildModel(&empty, 1, options_, "missing\\", nullptr, nullptr), kErrNoEmptyDir);
  // An empty target is built into as before.
  options_.libraryDir = nullptr;
  EXPECT_EQ(Build("fresh\\", nullptr), kOk);
  EXPECT_TRUE(Files("fresh\\").count("substru.sdf"));
}

}  // namespace
