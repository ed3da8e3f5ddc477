// The use-model run's SD file over several batches, cut serially and read on
// the worker threads: one table line per record as the SD reader reads the
// file record after record (blank lines after a "$$$$", a lost separator, a
// record cut short, blanks after the last record), and the same table and
// ranking file, byte for byte, on any number of threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/Parallel.h"
#include "molecule/ReadSDF.h"
#include "runs/RunFixture.h"

namespace {

bool HaveSharedData() { return Exists(kShared + "logkow-train.sdf") && Exists(kShared + "logkow-valid.sdf"); }

// What the SD reader makes of the file record after record: each record's
// name and whether it was read.
struct SerialRecord {
  std::string name;
  bool read;
};

std::vector<SerialRecord> ReadSerially(const std::string &path) {
  std::vector<SerialRecord> out;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return out;
  MolRecPtr mol(InitMolRec());
  for (;;) {
    ClearMolRec(mol.get());
    uint8_t isotopes = 0;
    const ErrCode rc = ReadSDF(f, mol.get(), &isotopes, true, true, true, true, true, true);
    if (rc == kErrEofBeginOfMolecule) break;
    out.push_back({mol->name, rc == kOk});
  }
  fclose(f);
  return out;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << "the shared data (" << kShared << ") is missing";
    work_.Enter("/tmp/orvane-pipeline-XXXXXX");
    entered_ = true;
  }
  void TearDown() override {
    if (entered_) work_.Leave();
  }
  WorkDir work_;
  bool entered_ = false;
};

TEST_F(PipelineTest, EveryThreadCountGivesTheTableOfTheSerialReader) {
  WriteText("train.sdf", Join(Train(), 0, kModelSize));
  ASSERT_EQ(RunNewModel("Small", "train.sdf", "", "", ""), kOk) << gJNIRes;
  // 1,200 records: the first chunk, a batch of ten chunks, and one more.
  std::string sdf;
  for (size_t i = 0; i < 1200; i++) {
    std::string rec = Valid()[i % Valid().size()];
    if (i == 150) rec = "\n" + rec;                         // a blank line after the "$$$$" before
    if (i == 640) rec.resize(rec.rfind("$$$$"));            // its separator lost: two records in one
    if (i == 1099) rec = rec.substr(0, rec.find("M  END")) + "$$$$\n";  // cut short
    sdf += rec;
  }
  sdf += "\n  \n\t\n";
  WriteText("query.sdf", sdf);
  const std::vector<SerialRecord> serial = ReadSerially("query.sdf");
  ASSERT_EQ(serial.size(), 1199u);

  std::string table, ranking;
  for (unsigned threads : {1u, 2u, 3u, 64u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ThreadsForCalls use(threads);
    ASSERT_EQ(RunUseModel("Small", "query.sdf", "out.xls", true, true), kOk) << gJNIRes;
    if (table.empty()) {
      table = ReadText("out.xls");
      ranking = ReadText("out.xls.rnk");
      std::istringstream lines(table);
      std::string line;
      ASSERT_TRUE(std::getline(lines, line) && std::getline(lines, line));  // header, empty line
      size_t row = 0;
      for (; std::getline(lines, line); row++) {
        ASSERT_LT(row, serial.size()) << "extra line: " << line;
        std::vector<std::string> cells(1);
        for (char ch : line) {
          if (ch == '\t') cells.emplace_back();
          else cells.back() += ch;
        }
        ASSERT_EQ(cells.size(), 12u) << line;
        EXPECT_EQ(cells[0], std::to_string(row + 1));
        EXPECT_EQ(cells[1], serial[row].name) << "entry " << row + 1;
        if (!serial[row].read) {
          EXPECT_EQ(cells[11].rfind("Error: ", 0), 0u) << line;
        }
      }
      EXPECT_EQ(row, serial.size());
    } else {
      EXPECT_EQ(ReadText("out.xls"), table);
      EXPECT_EQ(ReadText("out.xls.rnk"), ranking);
    }
  }
}

}  // namespace
