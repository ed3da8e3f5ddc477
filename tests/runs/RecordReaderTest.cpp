// The use-model run over a record reader that converts on the worker
// threads (as the command line's input library does): the table is the one
// the SD file gives, record for record across chunks, with a reader's own
// status in its row; a reader without records and one that fails end the run
// with their code and leave the table that was there before.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "molecule/ReadSDF.h"
#include "runs/RunFixture.h"

namespace {

bool HaveSharedData() { return Exists(kShared + "logkow-train.sdf") && Exists(kShared + "logkow-valid.sdf"); }

// SD records held in memory: `read` hands out their indices per set, in
// order; `convert` parses one on whatever thread calls it. Record `bad` gets
// kErrReadSmiles instead, as an unreadable row would.
struct MemoryReader {
  std::vector<std::string> records;
  size_t next = 0;
  std::vector<size_t> sets[2];
  size_t bad = static_cast<size_t>(-1);
  ErrCode failRead = kOk;  // returned by the second read
  int reads = 0;
};

uint32_t CountMemory(void *context, uint32_t cap) {
  const MemoryReader *m = static_cast<MemoryReader *>(context);
  return static_cast<uint32_t>(m->records.size() < cap ? m->records.size() : cap);
}

ErrCode ReadMemory(void *context, int set, uint32_t cap, bool, MolRec *const *, ErrCode *, uint8_t *, uint32_t *got,
                   bool *atEnd) {
  MemoryReader *m = static_cast<MemoryReader *>(context);
  if (++m->reads == 2 && m->failRead != kOk) return m->failRead;
  std::vector<size_t> &ids = m->sets[set];
  ids.clear();
  while (ids.size() < cap && m->next < m->records.size()) ids.push_back(m->next++);
  *got = static_cast<uint32_t>(ids.size());
  *atEnd = ids.size() < cap;
  return kOk;
}

ErrCode ConvertMemory(void *context, int set, uint32_t i, MolRec *mol, uint8_t *isotopes) {
  MemoryReader *m = static_cast<MemoryReader *>(context);
  const size_t id = m->sets[set][i];
  if (id == m->bad) return kErrReadSmiles;
  std::string &text = m->records[id];
  FILE *f = fmemopen(&text[0], text.size(), "r");
  if (!f) return kErrMemory;
  ClearMolRec(mol);
  mol->reserved = 0;
  ErrCode rc = ReadSDF(f, mol, isotopes, true, true, true, true, true, true);
  fclose(f);
  return rc;
}

RecordReader ReaderOver(MemoryReader *m) {
  RecordReader r;
  r.context = m;
  r.count = CountMemory;
  r.read = ReadMemory;
  r.convert = ConvertMemory;
  return r;
}

ErrCode UseWith(MemoryReader *m, const char *res) {
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  ErrCode err = SetModel("Base", false, true);
  if (err != kOk) return err;
  char resName[256];
  snprintf(resName, sizeof resName, "%s", res);
  gJNIRes[0] = '\0';
  return UseModelWith("Base", ReaderOver(m), "", resName, "Tab", true, true);
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    out.push_back(text.substr(at, eol - at));
    at = eol == std::string::npos ? text.size() : eol + 1;
  }
  return out;
}

class RecordReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << "the shared data (" << kShared << ") is missing";
    work_.Enter("/tmp/orvane-reader-XXXXXX");
    entered_ = true;
    WriteText("train.sdf", Join(Train(), 0, Train().size()));
    ASSERT_EQ(RunNewModel("Base", "train.sdf", "", "", ""), kOk) << gJNIRes;
  }
  void TearDown() override {
    if (entered_) work_.Leave();
  }
  WorkDir work_;
  bool entered_ = false;
};

TEST_F(RecordReaderTest, ConvertingReaderGivesTheTableOfTheSdFile) {
  const size_t n = 250;  // three chunks, the last one short
  WriteText("query.sdf", Join(Valid(), 0, n));
  ASSERT_EQ(RunUseModel("Base", "query.sdf", "sd.xls", true, true), kOk) << gJNIRes;
  MemoryReader m;
  m.records.assign(Valid().begin(), Valid().begin() + n);
  m.bad = 157;
  ASSERT_EQ(UseWith(&m, "mem.xls"), kOk) << gJNIRes;
  const std::vector<std::string> sd = Lines(ReadText("sd.xls")), mem = Lines(ReadText("mem.xls"));
  ASSERT_EQ(sd.size(), n + 2);
  ASSERT_EQ(mem.size(), sd.size());
  for (size_t i = 0; i < sd.size(); i++) {
    if (i == m.bad + 2) {
      EXPECT_EQ(mem[i].rfind("158\t", 0), 0u) << mem[i];
      EXPECT_NE(mem[i].find("Error: Can't read SMILES"), std::string::npos) << mem[i];
    } else {
      EXPECT_EQ(mem[i], sd[i]) << "line " << i;
    }
  }
  EXPECT_EQ(Lines(ReadText("mem.xls.rnk")).size(), n);
}

TEST_F(RecordReaderTest, NoRecordsAndFailedReadsLeaveTheTableBefore) {
  struct Case {
    const char *what;
    size_t records;
    ErrCode failRead, want;
  } cases[] = {
      {"no records", 0, kOk, kErrNoRecords},
      {"the second read fails", 250, kErrMemory, kErrMemory},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteText("kept.xls", "the table before\n");
    MemoryReader m;
    m.records.assign(Valid().begin(), Valid().begin() + c.records);
    m.failRead = c.failRead;
    EXPECT_EQ(UseWith(&m, "kept.xls"), c.want);
    EXPECT_EQ(ReadText("kept.xls"), "the table before\n");
    EXPECT_FALSE(Exists("kept.xls.rnk"));
  }
}

}  // namespace
