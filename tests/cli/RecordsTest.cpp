// Record boundaries and cuts of batch inputs, and the join of the parts'
// tables into one table with one summary.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Process.h"
#include "Records.h"

namespace {

// A record that reads cleanly: two atoms, one bond.
std::string Record(const std::string &name, const char *eol = "\n") {
  // As a std::string the line end can be joined to the literals with +; two char pointers can't be
  // added.
  std::string e = eol;
  return name + e + "  hand-made" + e + e + "  2  1  0  0  0  0  0  0  0  0999 V2000" + e +
         "    0.0000    0.0000    0.0000 C   0  0" + e + "    1.5000    0.0000    0.0000 O   0  0" + e +
         "  1  2  1  0" + e + "M  END" + e + "> <LOGKOW>" + e + "1.5" + e + e + "$$$$" + e;
}

// Runs ScanRecords over a temporary file that holds exactly these bytes. The index is returned
// after the file is closed, so the tests use nothing but the offsets and flags in it.
RecordIndex Scan(const std::string &content) {
  FILE *f = tmpfile();
  fwrite(content.data(), 1, content.size(), f);
  // After the writes the position is at the end of the file. Without the rewind the scan would
  // start there and find no bytes.
  rewind(f);
  RecordIndex index;
  ScanRecords(f, &index);
  fclose(f);
  return index;
}

TEST(RecordsTest, BoundariesAndCleanRecords) {
  const std::string a = Record("a"), crlf = Record("c", "\r\n");
  struct Case {
    const char *what;
    std::string content;
    // ends[0] is 0 and ends[r] is the offset just past record r, so record r fills the bytes from
    // ends[r-1] to ends[r]. clean runs parallel to it, with an unused 0 in front. For
    // "garbage\n$$$$\n" the first record ends at 8 + 5 = 13.
    std::vector<uint64_t> ends;
    std::vector<char> clean;
  } cases[] = {
      {"empty file", "", {0}, {0}},
      {"one record", a, {0, a.size()}, {0, 1}},
      {"CRLF lines", crlf + crlf, {0, crlf.size(), 2 * crlf.size()}, {0, 1, 1}},
      // The text after the last "$$$$" is the use run's business, not a cut's.
      {"last record without $$$$", a + "tail\n  x\n\n", {0, a.size()}, {0, 1}},
      // A name line that the reader could take for a counts line.
      {"name line a number", Record("123") + Record(" -4.5 ") + a,
       {0, Record("123").size(), Record("123").size() + Record(" -4.5 ").size(),
        Record("123").size() + Record(" -4.5 ").size() + a.size()},
       {0, 0, 0, 1}},
      {"no counts line", "garbage\n$$$$\n" + a, {0, 13, 13 + a.size()}, {0, 0, 1}},
      {"bond block cut short", "x\n\n\n  2  1\n C 0 0 0\n C 0 0 0\nM  END\n$$$$\n", {0, 41}, {0, 0}},
      {"no M  END", "x\n\n\n  1  0\n 0 0 0 C\n$$$$\n", {0, 25}, {0, 0}},
  };
  // bytes covers the whole input, not just the closed records: with the 10 bytes of "tail\n
  // x\n\n" after record a, the last end stays at a.size() while bytes is a.size() + 10.
  for (const Case &c : cases) {
    RecordIndex index = Scan(c.content);
    EXPECT_EQ(index.ends, c.ends) << c.what;
    EXPECT_EQ(index.clean, c.clean) << c.what;
    EXPECT_EQ(index.bytes, c.content.size()) << c.what;
  }
}

// An index of n records of 10 bytes each, all clean but those listed.
RecordIndex Index(long n, const std::vector<long> &dirty) {
  RecordIndex index;
  for (long r = 1; r <= n; ++r) {
    index.ends.push_back(static_cast<uint64_t>(10 * r));
    bool clean = true;
    // Record numbers in dirty count from 1, as r does; one match keeps clean false for the rest of
    // the loop.
    for (long d : dirty) clean = clean && d != r;
    index.clean.push_back(clean ? 1 : 0);
  }
  index.bytes = static_cast<uint64_t>(10 * n);
  return index;
}

// Starts are byte offsets, so a cut after record 100 is 1000. With record 101 dirty, a cut after
// 100 or 101 would touch it, and the first one between clean neighbours is after 102, at 1020. The
// next part counts from there: a cut after 202 would leave 98 of 300 records, less than the chunk
// of 100, so none follows. With 201 records the moved cut itself leaves 99 and is dropped.
TEST(RecordsTest, CutsFallBetweenCleanRecordsAndLeaveFullChunks) {
  struct Case {
    const char *what;
    long records, part;
    std::vector<long> dirty;
    std::vector<uint64_t> starts;
  } cases[] = {
      {"fewer than two chunks: one part", 199, 100, {}, {0}},
      {"two chunks", 200, 100, {}, {0, 1000}},
      {"last part keeps at least a chunk", 299, 100, {}, {0, 1000}},
      {"parts of 150", 450, 150, {}, {0, 1500, 3000}},
      {"record after the cut dirty: two on", 300, 100, {101}, {0, 1020}},
      {"record before the cut dirty: one on", 300, 100, {100}, {0, 1010}},
      {"too close to the end after moving", 201, 100, {101}, {0}},
  };
  for (const Case &c : cases) EXPECT_EQ(ChooseCuts(Index(c.records, c.dirty), c.part, 100), c.starts) << c.what;
  // The sizes are whole chunks of 100 and at least one chunk, even for 0 records, so a part size
  // of 0 can't come out.
  EXPECT_EQ(DefaultPartSize(20540, 15, 100), 500);
  EXPECT_EQ(DefaultPartSize(250, 3, 100), 100);
  EXPECT_EQ(DefaultPartSize(0, 4, 100), 100);
}

void Write(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

TEST(RecordsTest, JoinOrdersSlicesByEntryAndCountsTheRows) {
  ScratchDir dir;
  ASSERT_TRUE(MakeScratchDir("orvane_join_XXXXXX", &dir));
  const std::string header = "Entry\tName\tFormula\tBest\tGlobal\tLocal\tModel\tExp\tAcidic\tBasic\tIsotopes\tErrors\n\n";
  const std::string p = dir.path + "/";
  const std::string e1 = "1\ta\tC6H6\t 1.50\t 1.50\t\t\t\t0\t0\t0\t\n", e2 = "2\tb\tC6H6\t 1.20\t 1.70\t 1.20\t3\t\t0\t0\t0\t\n",
                    e3 = "3\tc\tC2H6O\t-0.31\t-0.20\t-0.25\t1\t-0.31\t0\t0\t0\t\n",
                    e4 = "4\td\t\t\t\t\t\t\t\t\t\tError: Can't handle charged molecules\n",
                    e5 = "5\t42\tCH4\t 1.09\t 1.09\t\t\t\t0\t0\t0\t\n";
  // Slice 1: global, local; slice 2: database, error, global (its name a
  // number); slice 3 past the records, empty.
  Write(p + "1.xls", header + e1 + e2);
  // A .rnk file has one line for each table row, in the same order; the join relies on that
  // pairing.
  Write(p + "1.xls.rnk", "2\t 1.50\n1\t 1.20\n");
  Write(p + "2.xls", header + e3 + e4 + e5);
  Write(p + "2.xls.rnk", "0\t-0.31\n44\tError: Can't handle charged molecules\n2\t 1.09\n");
  Write(p + "3.xls", "");
  Write(p + "3.xls.rnk", "");
  FILE *out = fopen((p + "joined.xls").c_str(), "wb");
  FILE *rnk = fopen((p + "joined.xls.rnk").c_str(), "wb");
  UseCounts counts;
  std::string error;
  // The slices are given in reverse, with the empty one first, so the order of the output can come
  // only from the entry numbers.
  ASSERT_TRUE(JoinSlices({p + "3.xls", p + "2.xls", p + "1.xls"}, out, rnk, &counts, &error)) << error;
  // Both outputs must be closed before they are read back, or buffered text could be missing from
  // the comparison.
  fclose(out);
  fclose(rnk);
  EXPECT_EQ(ReadFileText(p + "joined.xls"), header + e1 + e2 + e3 + e4 + e5);
  EXPECT_EQ(ReadFileText(p + "joined.xls.rnk"), ReadFileText(p + "1.xls.rnk") + ReadFileText(p + "2.xls.rnk"));
  // The summary counts filled columns, not the class of the best value: Global is filled in e1,
  // e2, e3 and e5, which makes 4, although just two .rnk lines start with 2. The path is only
  // printed.
  EXPECT_EQ(UseSummary(counts, "/w/r.xls"),
            "Entries in SD-file:            5\nGlobal modeled values:         4\nLocal modeled values:          2\n"
            "Values found in database:      1\n\nResults saved in file:\n/w/r.xls");

  // A slice renumbered by the records before it.
  Write(p + "r.xls", header + "1\tc\tC\t 1.00\t\n2\td\tC\t 2.00\t\n");
  // The offset is added to the entry number of each row and the table is rewritten in place: 1 +
  // 40 gives 41. The header stays as it was.
  ASSERT_TRUE(RenumberTable(p + "r.xls", 40, &error)) << error;
  EXPECT_EQ(ReadFileText(p + "r.xls"), header + "41\tc\tC\t 1.00\t\n42\td\tC\t 2.00\t\n");

  // Parts that do not fit together fail the join with what is wrong.
  Write(p + "gap.xls", header + "1\ta\tC\t 1.00\t\n3\tb\tC\t 1.00\t\n");
  // Two lines for two rows, so the jump from entry 1 to entry 3 is the one thing wrong with this
  // part.
  Write(p + "gap.xls.rnk", "2\t 1.00\n2\t 1.00\n");
  Write(p + "short.xls", header + e3 + e4 + e5);
  Write(p + "short.xls.rnk", "0\t-0.31\n");
  Write(p + "tab.xls", "Entry Name\n\n" + e3);
  Write(p + "tab.xls.rnk", "2\t 1.00\n");
  struct Case {
    std::vector<std::string> parts;
    const char *message;
  } cases[] = {
      {{"gap"}, "is not entry 2"},
      {{"2"}, "entries 1 to 2 are in no part"},
      {{"1", "2", "2"}, "which another part holds"},
      {{"1", "short"}, "fewer lines"},
      {{"1", "tab"}, "another header"},
      {{"3"}, "no part holds an entry"},
      {{"1", "missing"}, "can't read"},
  };
  // Part 2 alone starts at entry 3, which leaves 1 and 2 uncovered; given twice after part 1, it
  // brings entry 3 a second time.
  for (const Case &c : cases) {
    std::vector<std::string> tables;
    for (const std::string &t : c.parts) tables.push_back(p + t + ".xls");
    out = fopen((p + "bad.xls").c_str(), "wb");
    EXPECT_FALSE(JoinSlices(tables, out, nullptr, &counts, &error)) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    fclose(out);
  }
}

}  // namespace
