// What killed runs leave behind in a data directory (temporary files, build
// directories inside and beside model directories) goes with the next
// selection of any model there, as the use, test and rank runs make it;
// what belongs to live processes or to the user stays.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "control/ModelSelection.h"
#include "control/Settings.h"

namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
long DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<long>(pid);
}

void Touch(const fs::path &p) {
  FILE *f = fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr) << p;
  fputs("x", f);
  fclose(f);
}

class StaleTemporariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-stale-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ / "Data";
    fs::create_directories(data_ / "M");
    fs::create_directories(data_ / "Other");
    // The data directory is "Data" in the working directory, as the host has it.
    ASSERT_EQ(getcwd(old_, sizeof old_), old_);
    ASSERT_EQ(chdir(root_.c_str()), 0);
    ASSERT_TRUE(InitGlobals(kModeHost, "", "LOGKOW", '2', 'l'));
  }
  void TearDown() override {
    ReleaseSelectedModel();
    EXPECT_EQ(chdir(old_), 0);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_, data_;
  char old_[4096] = "";
};

TEST_F(StaleTemporariesTest, SelectingAnyModelRemovesWhatDeadRunsLeft) {
  const std::string dead = std::to_string(DeadPid());
  const std::string live = "1", mine = std::to_string(static_cast<long>(getpid()));
  struct Case {
    std::string path;  // below Data/
    bool directory;
    bool removed;
  } cases[] = {
      {"temp_struct." + dead, false, true},
      {"temp_y." + dead, false, true},
      {"temp_y." + live, false, false},
      {"temp_y." + mine, false, false},
      {"notes." + dead, false, false},       // not a temporary
      {"temp_y.keep", false, false},         // no process id
      {".M.build." + dead, true, true},      // a build of the selected model
      {".Other.build." + dead, true, true},  // and of another model
      {".M.build." + live, true, false},
      {".M.build." + dead + ".x", true, false},
      {"M/.build." + dead, true, true},      // inside the model directory
      {"M/.build." + live, true, false},
      {"Other/.build." + dead, true, false}, // inside another model: its own run's
  };
  for (const Case &c : cases) {
    if (c.directory) {
      fs::create_directories(data_ / c.path);
      Touch(data_ / c.path / "t_pls_2s");
    } else {
      Touch(data_ / c.path);
    }
  }
  // The selection fails (the model has no files), the clean-up is done all the same.
  EXPECT_NE(SetModel("M", false, true), kOk);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::exists(data_ / c.path), !c.removed);
  }
  // The new-model run's own call takes what it is given too.
  fs::create_directories(data_ / "Other" / (".build." + dead));
  RemoveStaleTemporaries((std::string(gPrefs.dataDir) + "Other\\").c_str());
  EXPECT_FALSE(fs::exists(data_ / "Other" / (".build." + dead)));
  EXPECT_TRUE(fs::exists(data_ / "M"));
  EXPECT_TRUE(fs::exists(data_ / "Other"));
}

}  // namespace
