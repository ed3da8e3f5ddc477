// Training values that no measurement can have stop a new-model run with a
// message naming the entry, whether they come from the SD file's data item
// or from a Kow text file; values at the limits and missing values do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runs/RunFixture.h"
#include "store/Files.h"

namespace {

// The record with its LOGKOW value line replaced by value.
std::string WithValue(const std::string &rec, const std::string &value) {
  size_t p = rec.find("<LOGKOW>");
  if (p == std::string::npos) return rec;
  p = rec.find('\n', p) + 1;
  return rec.substr(0, p) + value + rec.substr(rec.find('\n', p));
}

std::string NameLine(const std::string &rec) { return rec.substr(0, rec.find_first_of("\r\n")); }

std::string Detail() {
  char text[kErrDetailLen];
  return GetErrDetail(text, sizeof text) ? text : "";
}

class MeasuredValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
    work_.Enter("/tmp/orvane-values-XXXXXX");
  }
  void TearDown() override {
    if (!IsSkipped()) work_.Leave();
  }
  WorkDir work_;
};

TEST_F(MeasuredValueTest, ValuesOfTheSdFile) {
  struct Case {
    const char *value;
    ErrCode code;
  } cases[] = {
      {"nan", kErrMeasuredValue},  {"inf", kErrMeasuredValue},   {"-Infinity", kErrMeasuredValue},
      {"1e30", kErrMeasuredValue}, {"100.5", kErrMeasuredValue}, {"-101", kErrMeasuredValue},
      {"n/a", kErrMeasuredValue},  {"100", kOk},                 {"-100", kOk},
  };
  std::vector<std::string> recs(Train().begin(), Train().begin() + kModelSize);
  const std::string name = NameLine(recs[16]);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> changed = recs;
    changed[16] = WithValue(recs[16], c.value);
    std::string text;
    for (const std::string &r : changed) text += r;
    WriteText("train.sdf", text);
    ClearErrDetail();
    ASSERT_EQ(RunNewModel("M", "train.sdf", "", "", ""), c.code) << gJNIRes;
    if (c.code == kOk) {
      EXPECT_EQ(Detail(), "");
    } else {
      EXPECT_EQ(Detail(), "Error: The measured value of entry 17 (" + name +
                              ") is not a number between -100 and 100");
    }
  }
}

TEST_F(MeasuredValueTest, ValuesOfAKowTextFile) {
  std::string sdf;
  for (size_t i = 0; i < kModelSize; i++) sdf += Train()[i];
  WriteText("train.sdf", sdf);
  // The values of the SD file, one a line, with one of them replaced.
  auto values = [](size_t at, const std::string &value, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; i++) text += (i == at ? value : std::to_string(0.5 + 0.01 * i)) + "\n";
    return text;
  };
  struct Case {
    const char *what;
    std::string kow;
    ErrCode code;
    std::string detail;
  } cases[] = {
      {"nan", values(4, "nan", kModelSize), kErrReadKow,
       "Error: Value 5 of the Kow text file is not a number between -100 and 100"},
      {"1e30", values(0, "1e30", kModelSize), kErrReadKow,
       "Error: Value 1 of the Kow text file is not a number between -100 and 100"},
      {"text", values(2, "abc", kModelSize), kErrKowEntries, "Error: Value 3 of the Kow text file is not a number"},
      {"too few", values(kModelSize, "", kModelSize - 1), kErrKowEntries,
       "Error: The Kow text file holds 199 values for 200 entries"},
      {"all good", values(kModelSize, "", kModelSize), kOk, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteText("kow.txt", c.kow);
    ClearErrDetail();
    ASSERT_EQ(RunNewModel("M", "train.sdf", "kow.txt", "NewLine", ""), c.code) << gJNIRes;
    EXPECT_EQ(Detail(), c.detail);
  }
}

}  // namespace
