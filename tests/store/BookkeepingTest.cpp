// The zero-values and selection files: exact bytes, round trips, and cut or
// damaged files, whose column lists must never reach a caller unchecked.
#include <cstring>

#include "store/StoreTestUtil.h"
#include "store/Files.h"

namespace {

// The flags of the new-model run's structure elements (95, 122, 123, 7, 8, 96,
// 15, 16): positions 1 to 5, 7, 8 and 15.
const char kNewModelFlags[] = "1111101100000010000";

// Keeps zeroCount equal to the length of cols, and without columns does not set zeroCols. That is
// the form in which a header without columns must also come back from the reader.
InfoHeadPtr MakeHead(char kind, const std::vector<uint32_t> &cols, int16_t vecLen = 0,
                     int16_t atomTypes = 0, const char *flags = "0000000000000000000") {
  InfoHeadPtr h(InitInfoHead(kind));
  // snprintf bounds the copy and ends it with a zero byte; the file stores that terminator at
  // offset 20, right behind the 19 flags.
  snprintf(h->elemFlags, sizeof h->elemFlags, "%s", flags);
  h->vecLen = vecLen;
  h->atomTypes = atomTypes;
  h->zeroCount = uint32_t(cols.size());
  if (!cols.empty()) {
    h->zeroCols = static_cast<uint32_t *>(malloc(cols.size() * sizeof(uint32_t)));
    memcpy(h->zeroCols, cols.data(), cols.size() * sizeof(uint32_t));
  }
  return h;
}

// The ASSERT on the count keeps the last loop from running past the shorter list. It leaves this
// helper only, and the calling test goes on.
void ExpectSameHead(const InfoHead *want, const InfoHead *got) {
  EXPECT_EQ(got->kind, want->kind);
  // Compares a fixed number of bytes, so an early zero byte does not end the comparison as it
  // would with strings.
  EXPECT_EQ(memcmp(got->elemFlags, want->elemFlags, kElemFlagsLen), 0);
  EXPECT_EQ(got->vecLen, want->vecLen);
  EXPECT_EQ(got->atomTypes, want->atomTypes);
  ASSERT_EQ(got->zeroCount, want->zeroCount);
  if (want->zeroCount == 0) {
    EXPECT_EQ(got->zeroCols, nullptr);
  }
  for (uint32_t i = 0; i < want->zeroCount; ++i) EXPECT_EQ(got->zeroCols[i], want->zeroCols[i]);
}

// Stores big-endian with shifts of 24, 16, 8 and 0: 216 becomes 0, 0, 0, 0xD8. The four bytes must
// lie inside b.
void SetU32At(Bytes &b, size_t off, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[off + k] = uint8_t(v >> (24 - 8 * k));
}

class BookkeepingTest : public StoreTest {};

TEST_F(BookkeepingTest, ZeroValuesWithoutColumnsIsThe102ByteHeader) {
  InfoHeadPtr h = MakeHead('d', {}, 5, 8, kNewModelFlags);
  ASSERT_TRUE(WriteZeroValues(h.get(), Path("z_pls_2d").c_str()));
  // The kind is at 0, the flags at 1 to 19 with their terminator at 20, vecLen at 22, atomTypes at
  // 24 and the column count at 94. With no columns the file ends with the header.
  Bytes expected(102, 0);
  expected[0] = 'd';
  for (int p = 1; p <= 19; ++p) expected[p] = (p <= 5 || p == 7 || p == 8 || p == 15) ? '1' : '0';
  // vecLen and atomTypes are 16-bit big-endian fields, so the small values here appear in their
  // second bytes, 23 and 25.
  expected[23] = 5;
  expected[25] = 8;
  EXPECT_EQ(ReadFileBytes(Path("z_pls_2d")), expected);

  ErrCode err = ToErrCode(99);
  InfoHeadPtr back(ReadZeroValues(Path("z_pls_2d").c_str(), &err));
  ASSERT_EQ(err, kOk);
  ASSERT_NE(back, nullptr);
  ExpectSameHead(h.get(), back.get());
}

TEST_F(BookkeepingTest, ZeroValuesRoundTripByKind) {
  // In the 'd' case 8 atom types make 8 x 9 / 2 = 36 unordered pairs, and vecLen 5 makes 6
  // lengths, so the descriptor has 216 columns. The other kinds have no such width, and column
  // 1000000 is accepted.
  const struct {
    char kind;
    std::vector<uint32_t> cols;
    int16_t vecLen, atomTypes;
    const char *flags;
  } cases[] = {
      {'d', {0, 17, 215}, 5, 8, kNewModelFlags},  // 215: last column of 36 pairs x 6 lengths
      {'u', {3, 4, 1000000}, 0, 0, "0000000000000000000"},
      {'c', {2}, 0, 0, "0000000000000000000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    InfoHeadPtr h = MakeHead(c.kind, c.cols, c.vecLen, c.atomTypes, c.flags);
    ASSERT_TRUE(WriteZeroValues(h.get(), Path("z").c_str()));
    const Bytes file = ReadFileBytes(Path("z"));
    ASSERT_EQ(file.size(), 102 + 4 * c.cols.size());
    // The four bytes after the count are reserved; the indices follow the
    // 102-byte header, big-endian.
    EXPECT_EQ(Bytes(file.begin() + 98, file.begin() + 102), Bytes(4, 0));
    // The first index takes bytes 102 to 105, so its low byte is at 105; for 1000000 the low byte
    // of the last index is 0x40.
    EXPECT_EQ(file[105], uint8_t(c.cols.front()));
    EXPECT_EQ(file.back(), uint8_t(c.cols.back()));
    ErrCode err = ToErrCode(99);
    InfoHeadPtr back(ReadZeroValues(Path("z").c_str(), &err));
    ASSERT_EQ(err, kOk);
    ExpectSameHead(h.get(), back.get());
  }
}

TEST_F(BookkeepingTest, DamagedZeroValuesFiles) {
  InfoHeadPtr h = MakeHead('d', {0, 17, 215}, 5, 8, kNewModelFlags);
  ASSERT_TRUE(WriteZeroValues(h.get(), Path("z").c_str()));
  const Bytes good = ReadFileBytes(Path("z"));
  ASSERT_EQ(good.size(), 114u);

  // The header announces three columns, so even a cut at exactly 102 bytes, which leaves a whole
  // header, must be refused.
  for (size_t len = 0; len < good.size(); ++len) {
    WriteFileBytes(Path("cut"), Bytes(good.begin(), good.begin() + len));
    ErrCode err = kOk;
    InfoHead *got = ReadZeroValues(Path("cut").c_str(), &err);
    EXPECT_EQ(got, nullptr) << "cut at " << len;
    EXPECT_EQ(err, kErrReadData) << "cut at " << len;
    if (got) FreeInfoHead(got);
  }

  struct Case {
    const char *what;
    void (*damage)(Bytes &);
    ErrCode code;
  };
  // Columns must rise strictly, so {17, 0, 215} and {17, 17, 215} both fail. Column 216 is one
  // past the 36 x 6 columns of a 'd' record, but the same number passes once the kind is 'u', and
  // 5000 passes when atomTypes is 0 and no width can be worked out. Bytes 22 and 24 are the high
  // bytes of signed fields: 0x80 there turns 5 into -32763, and 0xFF turns 8 into -248.
  const Case cases[] = {
      {"trailing bytes are not read", [](Bytes &b) { b.push_back(1); }, kOk},
      {"more columns announced than held", [](Bytes &b) { SetU32At(b, 94, 4); }, kErrReadData},
      {"huge column count", [](Bytes &b) { SetU32At(b, 94, 0xFFFFFFFFu); }, kErrReadData},
      {"columns out of order", [](Bytes &b) { SetU32At(b, 102, 17); SetU32At(b, 106, 0); }, kErrReadData},
      {"a column twice", [](Bytes &b) { SetU32At(b, 102, 17); }, kErrReadData},
      {"a column past the structure descriptor", [](Bytes &b) { SetU32At(b, 110, 216); }, kErrReadData},
      {"the same column in a substructure record",
       [](Bytes &b) { b[0] = 'u'; SetU32At(b, 110, 216); }, kOk},
      {"width unknown: no structure settings", [](Bytes &b) { b[25] = 0; SetU32At(b, 110, 5000); }, kOk},
      {"flags without their terminator", [](Bytes &b) { b[20] = '1'; }, kErrReadData},
      {"a flag that is neither 0 nor 1", [](Bytes &b) { b[3] = 'x'; }, kErrReadData},
      {"more atom types than the flag table has", [](Bytes &b) { b[25] = 15; }, kErrReadData},
      {"negative atom types", [](Bytes &b) { b[24] = 0xFF; }, kErrReadData},
      {"negative vector length", [](Bytes &b) { b[22] = 0x80; }, kErrReadData},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.damage(b);
    WriteFileBytes(Path("bad"), b);
    ErrCode err = ToErrCode(99);
    InfoHeadPtr got(ReadZeroValues(Path("bad").c_str(), &err));
    EXPECT_EQ(err, c.code);
    // A record is returned exactly when the code is kOk, so a caller may test either one.
    EXPECT_EQ(got != nullptr, c.code == kOk);
  }

  ErrCode err;
  // A file that is not there gets its own code, distinct from the one for a file that opens but
  // cannot be used.
  EXPECT_EQ(ReadZeroValues(Path("none").c_str(), &err), nullptr);
  EXPECT_EQ(err, kErrOpenData);
}

TEST_F(BookkeepingTest, ZeroValuesWritesThatFail) {
  InfoHeadPtr h = MakeHead('u', {1, 2});
  // The backslash has to count as a directory separator. Taken as an ordinary character it would
  // create a file in the test directory, and the write would succeed.
  EXPECT_FALSE(WriteZeroValues(h.get(), (dir + "gone\\z").c_str()));
  EXPECT_FALSE(WriteZeroValues(h.get(), "/dev/full"));
  EXPECT_EQ(h->zeroCols[1], 2u) << "indices are not converted in place";
  // MakeHead leaves no array for an empty list, so raising the count afterwards gives a header the
  // writer must refuse instead of reading through the missing array.
  InfoHeadPtr broken = MakeHead('u', {});
  broken->zeroCount = 2;  // announced, but no array
  EXPECT_FALSE(WriteZeroValues(broken.get(), Path("z").c_str()));
}

// The stored count includes the constant term, so a count of t is followed by t - 1 indices, all
// of them 16-bit big-endian.
TEST_F(BookkeepingTest, SelectionFiles) {
  ASSERT_TRUE(WriteSelection(1, nullptr, Path("z_linreg").c_str()));
  EXPECT_EQ(ReadFileBytes(Path("z_linreg")), Bytes({0, 1}));
  int16_t t = 99;
  ErrCode err = ToErrCode(99);
  // Null here is not a failure: with t = 1 there are no indices to return. Callers must go by err,
  // not by the pointer.
  EXPECT_EQ(ReadSelection(&t, Path("z_linreg").c_str(), &err), nullptr);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(err, kOk);

  const int16_t cols[] = {5, 0, 300};
  // Count 4 goes with three indices, and 300 is stored as 0x01, 0x2C. The order 5, 0, 300 is kept;
  // unlike zero columns, selections need not ascend.
  ASSERT_TRUE(WriteSelection(4, cols, Path("z_linreg.3").c_str()));
  EXPECT_EQ(ReadFileBytes(Path("z_linreg.3")), Bytes({0, 4, 0, 5, 0, 0, 1, 0x2C}));
  // The array belongs to the caller, who releases it with free.
  MallocPtr<int16_t> back(ReadSelection(&t, Path("z_linreg.3").c_str(), &err));
  ASSERT_EQ(err, kOk);
  ASSERT_EQ(t, 4);
  EXPECT_EQ(back.get()[0], 5);
  EXPECT_EQ(back.get()[1], 0);
  EXPECT_EQ(back.get()[2], 300);

  EXPECT_FALSE(WriteSelection(4, cols, (dir + "gone\\s").c_str()));
  EXPECT_FALSE(WriteSelection(4, cols, "/dev/full"));
  // Count 3 needs two indices, so a missing array is refused, whereas count 1 above was fine
  // without one.
  EXPECT_FALSE(WriteSelection(3, nullptr, Path("s").c_str()));
}

TEST_F(BookkeepingTest, DamagedSelectionFiles) {
  // The count 0x7FFF asks for 32766 indices where the file holds two. The trailing-bytes case has
  // count 2, so it takes the index 7 and leaves the two 9s alone.
  const struct {
    const char *what;
    Bytes file;
    ErrCode code;
    int16_t t;
  } cases[] = {
      {"no terms beyond the constant", {0, 0}, kOk, 0},
      {"empty file", {}, kErrReadData, 0},
      {"count cut short", {0}, kErrReadData, 0},
      {"indices cut short", {0, 4, 0, 5, 0, 0, 1}, kErrReadData, 0},
      {"largest count, two indices", {0x7F, 0xFF, 0, 1, 0, 2}, kErrReadData, 0},
      {"negative count", {0xFF, 0xFF}, kErrReadData, 0},
      {"negative index", {0, 3, 0, 1, 0x80, 0}, kErrReadData, 0},
      {"trailing bytes are not read", {0, 2, 0, 7, 9, 9}, kOk, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("sel"), c.file);
    int16_t t = 99;
    ErrCode err = ToErrCode(99);
    MallocPtr<int16_t> got(ReadSelection(&t, Path("sel").c_str(), &err));
    EXPECT_EQ(err, c.code);
    // t starts at 99, so this also shows that a refused file sets it to 0 instead of leaving the
    // old value.
    EXPECT_EQ(t, c.t);
    EXPECT_EQ(got != nullptr, c.code == kOk && c.t > 1);
  }
  int16_t t;
  ErrCode err;
  EXPECT_EQ(ReadSelection(&t, Path("none").c_str(), &err), nullptr);
  EXPECT_EQ(err, kErrOpenData);
}

}  // namespace
