// The names file of a model's database: the bytes as laid out, names cut to
// the record's length, and damaged files refused before any name is used.
#include <cstring>

#include "store/StoreTestUtil.h"
#include "store/NameFile.h"
#include "molecule/MolRec.h"

namespace {

// Writes the packed names file of a scratch model directory, reads it back into a name table and
// feeds the reader damaged bytes. The first test goes from fixed-width slots through the writer to
// exact file bytes, then through the reader to single names. The second puts hand-made bytes in
// the file's place and checks the return code, the present flag and the table together.
class NameFileTest : public StoreTest {};

TEST_F(NameFileTest, NamesRoundTripInTheirLayout) {
  // Slots of 8 bytes: a full slot without terminator is cut at the slot.
  const char slots[] = "ab\0xxxxx" "\0yyyyyyy" "benzene!";
  ASSERT_EQ(WriteNameFile(dir.c_str(), 3, slots, 8), kOk);
  // Numbers are big-endian: the count 3, then where each name ends in the text, 2, 2 and 10. The
  // empty second name repeats the end before it, so the y bytes behind its terminator are not
  // stored.
  const Bytes want = {0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 10, 'a', 'b',
                      'b', 'e', 'n', 'z', 'e', 'n', 'e', '!'};
  EXPECT_EQ(ReadFileBytes(Path(kMolNameFile)), want);
  NameTable t;
  bool present = false;
  ASSERT_EQ(ReadNameFile(dir.c_str(), &t, &present), kOk);
  ASSERT_TRUE(present);
  ASSERT_EQ(t.Count(), 3u);
  char name[kMolNameLen];
  const char *expect[] = {"ab", "", "benzene!", ""};  // past the end: ""
  for (uint32_t i = 0; i < 4; i++) {
    t.Get(i, name, sizeof name);
    EXPECT_STREQ(name, expect[i]) << i;
  }
  // The caller's buffer sets the cut: four bytes hold "ben" and the terminator.
  char small[4];
  t.Get(2, small, sizeof small);
  EXPECT_STREQ(small, "ben");
  // A name of a full record slot keeps kMolNameLen - 1 bytes.
  std::vector<char> big(2 * kMolNameLen, 'x');
  ASSERT_EQ(WriteNameFile(dir.c_str(), 2, big.data(), kMolNameLen), kOk);
  ASSERT_EQ(ReadNameFile(dir.c_str(), &t, &present), kOk);
  t.Get(1, name, sizeof name);
  EXPECT_EQ(strlen(name), static_cast<size_t>(kMolNameLen - 1));
}

TEST_F(NameFileTest, MissingAndDamagedFiles) {
  NameTable t;
  bool present = true;
  // A missing file is no error, so callers must look at present; it starts true here to prove that
  // the reader clears it.
  EXPECT_EQ(ReadNameFile(dir.c_str(), &t, &present), kOk);
  EXPECT_FALSE(present) << "a model built before names were kept";
  struct Case {
    const char *what;
    Bytes file;
    ErrCode code;
  };
  // One name whose end offset agrees with its text, so its length alone is wrong: a record holds
  // at most kMolNameLen - 1 characters and the terminator.
  Bytes tooLong = {0, 0, 0, 1, 0, 0, 0, kMolNameLen};
  tooLong.resize(tooLong.size() + kMolNameLen, 'x');
  const Case cases[] = {
      {"no names", {0, 0, 0, 0}, kOk},
      {"empty file", {}, kErrReadData},
      {"count cut short", {0, 0, 1}, kErrReadData},
      {"more offsets announced than held", {0, 0, 0, 2, 0, 0, 0, 1, 'a'}, kErrReadData},
      {"huge count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, kErrReadData},
      {"offsets run backwards", {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 'a', 'b'}, kErrReadData},
      {"text longer than the last offset", {0, 0, 0, 1, 0, 0, 0, 1, 'a', 'b'}, kErrReadData},
      {"offset past the text", {0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b'}, kErrReadData},
      {"a NUL in a name", {0, 0, 0, 1, 0, 0, 0, 2, 'a', 0}, kErrReadData},
      {"a name longer than a record's", tooLong, kErrReadData},
      {"empty names", {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, kOk},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path(kMolNameFile), c.file);
    EXPECT_EQ(ReadNameFile(dir.c_str(), &t, &present), c.code);
    EXPECT_EQ(present, c.code == kOk);
    if (c.code != kOk) {
      EXPECT_EQ(t.Count(), 0u);
    }
  }
  EXPECT_EQ(WriteNameFile((dir + "gone\\").c_str(), 1, "a", 1), kErrOpenData);
}

}  // namespace
