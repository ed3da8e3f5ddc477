// The runs' ways out: a stop at every poll of a new-model and a use-model run
// (each must end with the stop code, leave no file open, no temporary file
// behind and, under the sanitizers, nothing allocated), and the failure paths
// of the set-up stages.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "control/TextWindow.h"
#include "molecule/MolRec.h"
#include "molecule/ReadSDF.h"
#include "numerics/Matrix.h"
#include "runs/RunFixture.h"
#include "store/Files.h"
#include "support/FakeHost.h"

namespace {

size_t CountEntries(const std::string &dir, const char *prefix) {
  size_t n = 0;
  DIR *d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent *e = readdir(d))
    if (strncmp(e->d_name, prefix, strlen(prefix)) == 0) n++;
  closedir(d);
  return n;
}

size_t OpenFds() { return CountEntries("/proc/self/fd", ""); }

class ReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
    work_.Enter("/tmp/orvane-review-XXXXXX");
  }
  void TearDown() override {
    if (!IsSkipped()) work_.Leave();
  }

  ErrCode New(const char *model, const char *sdfFile, const char *kow = "", const char *db = "") {
    return RunNewModel(model, sdfFile, kow, "NewLine", db);
  }

  ErrCode Use(const char *model, const char *sdfFile, const char *res, bool results, bool ranking) {
    return RunUseModel(model, sdfFile, res, results, ranking);
  }

  WorkDir work_;
};

#ifdef ORVANE_HAVE_JNI
// Ticks to stop at: every one of the first `dense`, then spread over the rest.
std::vector<int> StopPoints(int total, int dense, int spread) {
  std::vector<int> at;
  for (int k = 1; k <= dense && k <= total; k++) at.push_back(k);
  for (int s = 1; s <= spread; s++) {
    int k = dense + static_cast<int>(static_cast<long>(total - dense) * s / spread);
    if (k > at.back()) at.push_back(k);
  }
  return at;
}

TEST_F(ReviewTest, NewModelStopsAtEveryPollWithNothingLeftBehind) {
  WriteText("train.sdf", Join(kShared + "logkow-train.sdf", 200));
  int total = 0;
  {
    FakeHost host(0);
    ASSERT_EQ(New("Full", "train.sdf"), kOk) << gJNIRes;
    total = host.Ticks();
    RecordProperty("ticks", total);
  }
  ASSERT_GT(total, 10);
  const size_t fds = OpenFds();
  for (int k : StopPoints(total, 40, 60)) {
    FakeHost host(k);
    EXPECT_EQ(New("Stopped", "train.sdf"), kErrStopped) << "tick " << k << " of " << total;
    EXPECT_EQ(OpenFds(), fds) << "tick " << k;
    EXPECT_EQ(CountEntries("Data", "temp_"), 0u) << "tick " << k;
  }
}

TEST_F(ReviewTest, UseModelStopsAtEveryPollWithNothingLeftBehind) {
  WriteText("train.sdf", Join(kShared + "logkow-train.sdf", 200));
  ASSERT_EQ(New("Small", "train.sdf"), kOk) << gJNIRes;
  WriteText("query.sdf", Join(kShared + "logkow-valid.sdf", 150));
  int total = 0;
  {
    FakeHost host(0);
    ASSERT_EQ(Use("Small", "query.sdf", "all.xls", true, true), kOk) << gJNIRes;
    total = host.Ticks();
    RecordProperty("ticks", total);
  }
  ASSERT_GT(total, 10);
  const size_t fds = OpenFds();
  for (int k : StopPoints(total, 20, 40)) {
    FakeHost host(k);
    EXPECT_EQ(Use("Small", "query.sdf", "stop.xls", true, true), kErrStopped) << "tick " << k << " of " << total;
    EXPECT_EQ(OpenFds(), fds) << "tick " << k;
  }
}
#endif

TEST_F(ReviewTest, NewModelSetUpFailuresCloseEverything) {
  WriteText("train.sdf", Join(kShared + "logkow-train.sdf", 60));
  const size_t fds = OpenFds();
  struct Case {
    const char *what, *sdf, *kow, *db;
    ErrCode code;
  } cases[] = {
      {"no SD file", "missing.sdf", "", "", kErrOpenStructure},
      {"no Kow text file", "train.sdf", "missing.txt", "", kErrOpenKow},
      {"no database model", "train.sdf", "", "NoSuchModel", kErrOpenCt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(New("M", c.sdf, c.kow, c.db), c.code) << c.what;
    EXPECT_EQ(OpenFds(), fds) << c.what;
    EXPECT_EQ(CountEntries("Data", "temp_"), 0u) << c.what;
  }
}

// A model with a file missing, cut or damaged is refused as a whole when it
// is opened, with one code, before any molecule is estimated: no table of
// rows that each say the model could not be used. A directory without the
// scores file is no model at all and keeps its own code.
TEST_F(ReviewTest, DamagedModelFilesFailTheRunWithOneCode) {
  WriteText("train.sdf", Join(kShared + "logkow-train.sdf", 200));
  ASSERT_EQ(New("Good", "train.sdf"), kOk) << gJNIRes;
  WriteText("query.sdf", Join(kShared + "logkow-valid.sdf", 3));
  ASSERT_EQ(Use("Good", "query.sdf", "good.xls", true, true), kOk) << gJNIRes;

  // kOther: the file holds another file of the model (parts that do not fit
  // together); kBadSelection: a selected column the scores do not have.
  enum Damage { kRemove, kEmpty, kCut, kOther, kBadSelection };
  struct Case {
    const char *file;
    Damage damage;
    ErrCode code;
    const char *other = nullptr;
  } cases[] = {
      {"t_pls_2s", kRemove, kErrOpenMatrix},
      {"b_linreg", kRemove, kErrDamagedModel},
      {"z_linreg", kRemove, kErrDamagedModel},
      {"b_linreg.1", kRemove, kErrDamagedModel},
      {"z_linreg.1", kEmpty, kErrDamagedModel},
      {"w_pls_2d", kRemove, kErrDamagedModel},
      {"p_pls_su", kCut, kErrDamagedModel},
      {"w_pls_2s.1", kRemove, kErrDamagedModel},
      {"mol_data", kEmpty, kErrDamagedModel},
      {"mol_form", kRemove, kErrDamagedModel},
      {"c_coord", kRemove, kErrDamagedModel},
      {"c_avr_pd", kCut, kErrDamagedModel},
      {"w_pls_2d", kOther, kErrDamagedModel, "w_pls_su"},
      {"b_linreg.1", kOther, kErrDamagedModel, "b_linreg"},
      {"z_linreg.1", kBadSelection, kErrDamagedModel},
  };
  for (const Case &c : cases) {
    // Without the checksums, which would name any change first: what the
    // readers make of each damage.
    std::string cmd = "rm -rf Data/Bad && cp -r Data/Good Data/Bad && rm -f Data/Bad/checksums st.xls st.xls.rnk";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string victim = std::string("Data/Bad/") + c.file;
    const long size = FileSize(victim);
    ASSERT_GE(size, 0) << victim;
    if (c.damage == kRemove) {
      ASSERT_EQ(remove(victim.c_str()), 0);
    } else if (c.damage == kOther) {
      WriteText(victim, ReadText(std::string("Data/Bad/") + c.other));
    } else if (c.damage == kBadSelection) {
      const int16_t cols[] = {0, 999};
      ASSERT_TRUE(WriteSelection(3, cols, "Data\\Bad\\z_linreg.1"));
    } else {
      WriteText(victim, c.damage == kEmpty ? std::string() : ReadText(victim).substr(0, size / 2));
    }
    EXPECT_EQ(Use("Bad", "query.sdf", "st.xls", true, true), c.code) << c.file;
    EXPECT_LT(FileSize("st.xls"), 0) << c.file << ": a table was written";
    EXPECT_LT(FileSize("st.xls.rnk"), 0) << c.file << ": a ranking was written";
  }
  char msg[kErrStrLen];
  GetErrStr(kErrDamagedModel, msg);
  EXPECT_STREQ(msg, "Error: The model is damaged (a file is missing or unreadable); build it again");
}

// Rejected entries lower the number of rows (object counts follow) and, with
// a Kow text file, still use up their values: entry k always gets value k.
TEST_F(ReviewTest, RejectedEntriesKeepTheKowValuesInStep) {
  std::vector<std::string> recs = ReadRecords(kShared + "logkow-train.sdf", 250);
  ASSERT_EQ(recs.size(), 250u);
  // Which records the reader accepts as they are.
  std::vector<bool> usable;
  {
    WriteText("plain.sdf", Join(kShared + "logkow-train.sdf", recs.size()));
    InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
    FILE *f = fopen("plain.sdf", "r");
    ASSERT_NE(f, nullptr);
    MolRecPtr mol(InitMolRec());
    for (size_t k = 0; k < recs.size(); k++) {
      uint8_t iso = 0;
      usable.push_back(ReadSDF(f, mol.get(), &iso, true, true, true, true, true, true) == kOk && iso <= 1);
    }
    fclose(f);
  }
  std::string sdf, kow;
  std::vector<float> want;
  for (size_t k = 0; k < recs.size(); k++) {
    float v = 0.25f * static_cast<float>(k % 17) - 1.0f;
    char num[32];
    snprintf(num, sizeof num, "%.2f\n", v);
    kow += num;
    if (k % 5 == 2) {
      size_t p = recs[k].find("M  END");
      sdf += recs[k].substr(0, p) + "M  CHG  1   1   1\n" + recs[k].substr(p);  // rejected: charged
    } else {
      sdf += recs[k];
      if (usable[k]) want.push_back(v);
    }
  }
  WriteText("train.sdf", sdf);
  WriteText("kow.txt", kow);
  ASSERT_EQ(New("Kow", "train.sdf", "kow.txt"), kOk) << gJNIRes;
  const long n = FileSize("Data/Kow/mol_form") / 20;
  ASSERT_EQ(n, static_cast<long>(want.size()));
  EXPECT_EQ(FileSize("Data/Kow/mol_cti"), 4 + 4 * n);
  std::vector<float> got(want.size());
  ASSERT_EQ(ReadFloatData(static_cast<uint32_t>(n), nullptr, 1, got.data(), "Data\\Kow\\"), kOk);
  for (size_t i = 0; i < want.size(); i++) EXPECT_FLOAT_EQ(got[i], want[i]) << "molecule " << i;
  EXPECT_NE(strstr(gJNIRes, "Entries with Kow values:     250\n"), nullptr) << gJNIRes;
}

// A model rebuilt from its own database: the database it reads from is the
// one it writes. The new connection-table file must not be created over the
// one still to be read.
TEST_F(ReviewTest, TakingOverTheModelsOwnDatabaseKeepsIt) {
  WriteText("train.sdf", Join(kShared + "logkow-train.sdf", 200));
  ASSERT_EQ(New("Self", "train.sdf"), kOk) << gJNIRes;
  const long ctSize = FileSize("Data/Self/mol_ct");
  WriteText("more.sdf", Join(kShared + "logkow-valid.sdf", 10));
  ErrCode err = New("Self", "more.sdf", "", "Self");
  EXPECT_EQ(err, kOk) << gJNIRes;
  EXPECT_GE(FileSize("Data/Self/mol_ct"), ctSize) << "the old database is lost";
  // The grown database is consistent: one index entry and one formula per
  // record, the last offset at the end of the data file.
  const long n = FileSize("Data/Self/mol_form") / 20;
  EXPECT_EQ(FileSize("Data/Self/mol_cti"), 4 + 4 * n);
  EXPECT_GT(n, 190);
}

}  // namespace
