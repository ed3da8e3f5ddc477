// Regression guard for speed work: a model built from a fixed slice of the
// shared training data, with a frozen copy of the libraries, must estimate a
// fixed query file to exactly the stored results table. Any change to a
// floating-point result, a tie-break or a chunk boundary shows up here.
// With ORVANE_GOLDEN_WRITE=1 in the environment the test writes the expected
// files instead (only after a deliberate change of results).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "runs/RunFixture.h"

namespace {

const std::string kGolden = ORVANE_SOURCE_DIR "/tests/data/golden/";

// The results table without its Name column: names come from the shared
// data, and the numbers and formulas are what this test guards.
std::string WithoutNames(const std::string &table) {
  std::istringstream in(table);
  std::string line, out;
  while (std::getline(in, line)) {
    size_t a = line.find('\t');
    size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    out += (b == std::string::npos ? line : line.substr(0, a) + line.substr(b)) + "\n";
  }
  return out;
}

// Name, size and FNV-1a digest of every file of a model directory, sorted by
// name: the model's binary matrices hold the unrounded numbers.
std::string Digests(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string &n : names) {
    std::string body = ReadText(dir + "/" + n);
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
    char line[512];
    snprintf(line, sizeof line, "%s %zu %016llx\n", n.c_str(), body.size(), static_cast<unsigned long long>(h));
    out += line;
  }
  return out;
}

TEST(GoldenTest, ModelAndResultsAreUnchanged) {
  if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
  WorkDir work;
  work.Enter("/tmp/orvane-golden-XXXXXX");
  for (const char *lib : {"substru.sdf", "acids.sdf", "bases.sdf"})
    WriteText(std::string("Data/Global/") + lib, ReadText(kGolden + lib));

  // 1200 training molecules; the query holds 350 validation molecules and 30
  // training molecules, so every source of a value (database, local, global)
  // and the reader's rejections occur, over four chunks.
  std::vector<std::string> train = ReadRecords(kShared + "logkow-train.sdf", 1200);
  std::vector<std::string> valid = ReadRecords(kShared + "logkow-valid.sdf", 350);
  ASSERT_EQ(train.size(), 1200u);
  ASSERT_EQ(valid.size(), 350u);
  WriteText("train.sdf", Join(train, 0, train.size()));
  WriteText("query.sdf", Join(valid, 0, valid.size()) + Join(train, 500, 30));
  ASSERT_EQ(RunNewModel("Golden", "train.sdf", "", "", ""), kOk);
  ASSERT_EQ(RunUseModel("Golden", "query.sdf", "query.xls", true, false), kOk);
  std::string got = "--- model files\n" + Digests("Data/Golden") + "--- results\n";
  got += WithoutNames(ReadText("query.xls"));
  ASSERT_EQ(RunUseModel("Golden", "query.sdf", "query.rnk", false, true), kOk);
  got += "--- ranking\n" + ReadText("query.rnk");
  // The use run shares its chunks out among threads: one thread, and more
  // threads than this machine may have, must give the same table.
  const char *threads = getenv("ORVANE_THREADS");
  const std::string saved = threads ? threads : "";
  for (const char *count : {"1", "5"}) {
    SCOPED_TRACE(std::string("ORVANE_THREADS=") + count);
    setenv("ORVANE_THREADS", count, 1);
    ASSERT_EQ(RunUseModel("Golden", "query.sdf", "again.xls", true, false), kOk);
    EXPECT_EQ(ReadText("again.xls"), ReadText("query.xls"));
  }
  if (threads) setenv("ORVANE_THREADS", saved.c_str(), 1);
  else unsetenv("ORVANE_THREADS");
  work.Leave();

  const char *write = getenv("ORVANE_GOLDEN_WRITE");
  if (write && write[0] == '1') {
    WriteText(kGolden + "expected.txt", got);
    GTEST_SKIP() << "expected table written";
  }
  std::string want = ReadText(kGolden + "expected.txt");
  ASSERT_FALSE(want.empty()) << "no expected table in " << kGolden;
  // Line by line, so that a failure names the first entry that changed.
  std::istringstream g(got), w(want);
  std::string gl, wl;
  for (int n = 1; std::getline(w, wl); n++) {
    ASSERT_TRUE(static_cast<bool>(std::getline(g, gl))) << "table ends before line " << n;
    ASSERT_EQ(gl, wl) << "line " << n;
  }
  EXPECT_FALSE(static_cast<bool>(std::getline(g, gl))) << "extra lines from: " << gl;
}

}  // namespace
