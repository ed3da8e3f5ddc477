// Inputs found by fuzzing, replayed through the same roads as the fuzz
// targets (fuzz/Pipeline.h): an SD file read with the runs' reader flags and
// every accepted molecule described, and connection-table records of a model
// database read and described as the new-model run does. Each replay runs in
// a child process with a time limit, so that a hang or a crash fails its case
// instead of stopping the test program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "../../fuzz/Pipeline.h"

namespace {

const std::string kFixtures = ORVANE_SOURCE_DIR "/tests/data/fuzz/";

// The reader flags of the runs (all six) and the 2D descriptor.
const uint8_t kRunFlags = 0x3F;

// Outcome of a child: finished (exit 0), crashed or failed a check, or still
// running at the limit (killed).
enum class Outcome { kFinished, kFailed, kHung };

const char *Name(Outcome o) {
  return o == Outcome::kFinished ? "finished" : o == Outcome::kFailed ? "failed" : "hung";
}

Outcome RunWithin(int seconds, const std::function<void()> &body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return Outcome::kFailed;
  if (pid == 0) {
    body();
    _exit(0);
  }
  for (int tenths = 0; tenths < seconds * 10; ++tenths) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::kFinished : Outcome::kFailed;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return Outcome::kHung;
}

// Whole-file records: a fixture holds one record, or several of its size.
void ReplayCtFile(const std::string &path, uint32_t recSize) {
  fuzz::FilePtr ct(fopen(path.c_str(), "rb"));
  if (!ct) _exit(3);
  fuzz::ReadCtRecords(ct.get(), recSize, fuzz::kMaxRecords);
}

uint32_t FileSize(const std::string &path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint32_t>(size);
}

class FuzzRegression : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fuzz::LoadPipeline(); }
  static void TearDownTestSuite() {
    for (SubRec **lib : {&gSubArray, &gAcidArray, &gBaseArray}) {
      FreeSubRec(*lib);
      *lib = nullptr;
    }
    free(gStruElem);
    gStruElem = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(fuzz::ScratchDir(), ec);
  }
};

// Molecules in which one pair of atoms is joined by two bonds (ethane with
// its bond listed twice, in the SD file and as a database record). The
// substructure search resumed each library atom at the slot after the first
// one holding its query atom, so a neighbour listed twice was taken again and
// again: the use-model run never returned.
TEST_F(FuzzRegression, RepeatedBondEndsAsResultOrCode) {
  struct Case {
    const char *what;
    std::function<void()> replay;
  };
  const std::string sdf = kFixtures + "duplicate_bond.sdf";
  const std::string ct = kFixtures + "duplicate_bond.ct";
  ASSERT_GT(FileSize(sdf), 0u);
  ASSERT_GT(FileSize(ct), 0u);
  const std::string plain = ORVANE_SOURCE_DIR "/tests/data/structure/ring_kekule.sdf";
  const Case cases[] = {
      // The same road on ordinary molecules, so that a failure below is the
      // fixture's and not the replay's.
      {"ordinary molecules", [&] { fuzz::ReadSdFile(plain.c_str(), kRunFlags); }},
      {"SD file, runs' flags, 2D", [&] { fuzz::ReadSdFile(sdf.c_str(), kRunFlags); }},
      {"SD file, no normalisation", [&] { fuzz::ReadSdFile(sdf.c_str(), 0x00); }},
      {"database record", [&] { ReplayCtFile(ct, FileSize(ct)); }},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(Name(RunWithin(10, c.replay)), Name(Outcome::kFinished)) << c.what;
  }
}

}  // namespace
