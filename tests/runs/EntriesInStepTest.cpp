// The use-model and new-model runs on SD files as databases export them:
// name lines that scan as numbers, damaged and cut records, files on both
// sides of the 100-entry chunk. The results table has one line per "$$$$"-
// separated record, numbered and named in step, and the summary counts them;
// over several batches it is the SD reader's record-by-record reading, the
// same byte for byte on any number of threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/Parallel.h"
#include "molecule/ReadSDF.h"
#include "runs/RunFixture.h"

namespace {

bool HaveSharedData() { return Exists(kShared + "logkow-train.sdf") && Exists(kShared + "logkow-valid.sdf"); }

// The name line of entry i, in the forms databases write.
std::string NameOf(size_t i) {
  switch (i % 5) {
    case 0: return std::to_string(2244 + i);          // a compound number
    case 1: return std::to_string(50 + i) + "-43-2";  // a CAS number
    case 2: return "1 1 1-trichloroethane " + std::to_string(i);
    case 3: return "";
    default: return "  1  2";  // looks like a counts line
  }
}

// A record with its first line replaced by name.
std::string Renamed(const std::string &rec, const std::string &name) { return name + rec.substr(rec.find('\n')); }

// A record whose first atom has a NaN x coordinate.
std::string WithNaN(const std::string &rec) {
  size_t line = rec.find('\n', rec.find("V2000")) + 1;
  return rec.substr(0, line) + "       nan" + rec.substr(line + 10);
}

// The value of "label" in a summary text, -1 when missing.
long SummaryCount(const char *summary, const char *label) {
  const char *p = strstr(summary, label);
  return p ? strtol(p + strlen(label), nullptr, 10) : -1;
}

class EntriesInStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << "the shared data (" << kShared << ") is missing";
    work_.Enter("/tmp/orvane-step-XXXXXX");
    entered_ = true;
  }
  void TearDown() override {
    if (entered_) work_.Leave();
  }
  WorkDir work_;
  bool entered_ = false;
};

// What the table must show for one record: its name and whether the record
// itself is broken (an error line whatever the model says).
struct Expected {
  std::string name;
  bool broken;
};

// The rows of a results table: one per record, numbered and named in step,
// an error line for each broken record.
void CheckTable(const std::string &text, const std::vector<Expected> &want) {
  std::istringstream table(text);
  std::string line;
  ASSERT_TRUE(std::getline(table, line));  // header
  ASSERT_TRUE(std::getline(table, line));  // empty line
  size_t row = 0;
  for (; std::getline(table, line); row++) {
    ASSERT_LT(row, want.size()) << "extra line: " << line;
    std::vector<std::string> cells(1);
    for (char ch : line) {
      if (ch == '\t') cells.emplace_back();
      else cells.back() += ch;
    }
    ASSERT_EQ(cells.size(), 12u) << line;
    EXPECT_EQ(cells[0], std::to_string(row + 1));
    EXPECT_EQ(cells[1], want[row].name) << "entry " << row + 1;
    if (want[row].broken) {
      EXPECT_EQ(cells[11].rfind("Error: ", 0), 0u) << line;
    }
  }
  EXPECT_EQ(row, want.size());
}

TEST_F(EntriesInStepTest, OneTableLinePerRecordAcrossChunks) {
  WriteText("train.sdf", Join(Train(), 0, kModelSize));
  ASSERT_EQ(RunNewModel("Small", "train.sdf", "", "", ""), kOk) << gJNIRes;

  enum Damage { kNone, kLastUnterminated, kLastCutShort, kLostSeparatorAndNaN };
  struct Case {
    size_t records;
    Damage damage;
  } cases[] = {{99, kNone}, {99, kLastCutShort}, {100, kNone}, {100, kLastUnterminated},
               {101, kLastCutShort}, {150, kLostSeparatorAndNaN}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records, damage " + std::to_string(c.damage));
    std::string sdf;
    std::vector<Expected> want;
    for (size_t i = 0; i < c.records; i++) {
      const std::string name = NameOf(i);
      std::string rec = Renamed(Valid()[i], name);
      bool broken = false;
      if (c.damage == kLostSeparatorAndNaN && i == 40) {
        // Record 41 loses its "$$$$": records 41 and 42 are one damaged record.
        rec.resize(rec.rfind("$$$$"));
        i++;
        rec += Renamed(Valid()[i], NameOf(i));
        broken = true;
      } else if (c.damage == kLostSeparatorAndNaN && i == 120) {
        rec = WithNaN(rec);
        broken = true;
      } else if (i + 1 == c.records && c.damage == kLastUnterminated) {
        rec.resize(rec.rfind("$$$$"));
      } else if (i + 1 == c.records && c.damage == kLastCutShort) {
        rec.resize(rec.find("M  END"));
        broken = true;
      }
      sdf += rec;
      want.push_back({name, broken});
    }
    WriteText("query.sdf", sdf);
    ASSERT_EQ(RunUseModel("Small", "query.sdf", "out.xls", true, false), kOk) << gJNIRes;
    EXPECT_EQ(SummaryCount(gJNIRes, "Entries in SD-file:"), static_cast<long>(want.size())) << gJNIRes;

    CheckTable(ReadText("out.xls"), want);
  }
}

// What the SD reader makes of a file record after record: each record's
// name and whether it was read.
std::vector<Expected> ReadSerially(const std::string &path) {
  std::vector<Expected> out;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return out;
  MolRecPtr mol(InitMolRec());
  for (;;) {
    ClearMolRec(mol.get());
    uint8_t isotopes = 0;
    const ErrCode rc = ReadSDF(f, mol.get(), &isotopes, true, true, true, true, true, true);
    if (rc == kErrEofBeginOfMolecule) break;
    out.push_back({mol->name, rc != kOk});
  }
  fclose(f);
  return out;
}

TEST_F(EntriesInStepTest, EveryThreadCountGivesTheTableOfTheSerialReader) {
  WriteText("train.sdf", Join(Train(), 0, kModelSize));
  ASSERT_EQ(RunNewModel("Small", "train.sdf", "", "", ""), kOk) << gJNIRes;
  // 1,200 records: the first chunk, a batch of ten chunks, and one more.
  std::string sdf;
  for (size_t i = 0; i < 1200; i++) {
    std::string rec = Valid()[i % Valid().size()];
    if (i == 150) rec = "\n" + rec;                          // a blank line after the "$$$$" before
    if (i == 640) rec.resize(rec.rfind("$$$$"));             // its separator lost: two records in one
    if (i == 1099) rec = rec.substr(0, rec.find("M  END")) + "$$$$\n";  // cut short
    sdf += rec;
  }
  sdf += "\n  \n\t\n";
  WriteText("query.sdf", sdf);
  const std::vector<Expected> serial = ReadSerially("query.sdf");
  ASSERT_EQ(serial.size(), 1199u);

  std::string table, ranking;
  for (unsigned threads : {1u, 2u, 3u, 64u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ThreadsForCalls use(threads);
    ASSERT_EQ(RunUseModel("Small", "query.sdf", "out.xls", true, true), kOk) << gJNIRes;
    if (table.empty()) {
      table = ReadText("out.xls");
      ranking = ReadText("out.xls.rnk");
      CheckTable(table, serial);
    } else {
      EXPECT_EQ(ReadText("out.xls"), table);
      EXPECT_EQ(ReadText("out.xls.rnk"), ranking);
    }
  }
}

// A training file whose last record is cut short builds its model; the cut
// record is skipped like any molecule that cannot be read, and counted.
TEST_F(EntriesInStepTest, NewModelSkipsALastRecordCutShort) {
  std::string sdf = Join(Train(), 0, kModelSize) + Renamed(Train()[kModelSize], "71-43-2");
  sdf.resize(sdf.rfind("M  END"));
  WriteText("train.sdf", sdf);
  ASSERT_EQ(RunNewModel("Cut", "train.sdf", "", "", ""), kOk) << gJNIRes;
  EXPECT_EQ(SummaryCount(gJNIRes, "Entries in SD-file:"), static_cast<long>(kModelSize + 1)) << gJNIRes;

  // The same model as from the whole records alone.
  WriteText("whole.sdf", Join(Train(), 0, kModelSize));
  ASSERT_EQ(RunNewModel("Whole", "whole.sdf", "", "", ""), kOk) << gJNIRes;
  for (const char *f : {"mol_ct", "t_pls_2s", "b_linreg"})
    EXPECT_EQ(ReadText(std::string("Data/Cut/") + f), ReadText(std::string("Data/Whole/") + f)) << f;
}

}  // namespace
