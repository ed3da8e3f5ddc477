// The binary matrix file: its exact bytes, round trips of every field, the
// caller's record left alone by a write, and cut or damaged files, which must
// read back as "can't read" and never crash or allocate what the file lacks.
#include <algorithm>
#include <cstring>

#include "store/StoreTestUtil.h"
#include "store/Files.h"

namespace {

// A record of rows x cols with values 0.5, 1.5, ... and, on request, clusters
// (clusterOf given per object, sizes counted from it) and row ids 101, 102, ...
MatrixInfPtr MakeInf(uint32_t rows, uint32_t cols, uint8_t objectsAreRows,
                     const std::vector<uint16_t> &clusterOf = {}, uint16_t nClusters = 0,
                     bool rowIds = false) {
  // The name is not carried by the file: the round-trip test reads back "rMatrix" whatever is set
  // here, which is why Snapshot has no field for it.
  Matrix *m = InitMatrix("scores", rows, cols);
  if (!m) return nullptr;
  // The product is formed in 64 bits, so the loop bound cannot wrap. With zero rows or columns
  // nothing is stored and data is not touched.
  for (uint64_t i = 0; i < uint64_t(rows) * cols; ++i) m->data[i] = 0.5 + double(i);
  MatrixInfPtr mi(InitMatrixInf(m, objectsAreRows));
  if (nClusters > 0) {
    mi->nClusters = nClusters;
    // clusterOf has one entry per object, not per row: a 4 x 10 record with objects in columns
    // needs ten. calloc leaves 0, meaning "in no cluster", for objects beyond the end of the given
    // list.
    mi->clusterOf = static_cast<uint16_t *>(calloc(mi->nObjects, sizeof(uint16_t)));
    mi->clusterSizes = static_cast<uint32_t *>(calloc(nClusters, sizeof(uint32_t)));
    for (uint32_t i = 0; i < mi->nObjects && i < clusterOf.size(); ++i) {
      mi->clusterOf[i] = clusterOf[i];
      // Cluster numbers start at 1, hence the - 1 for the size slot. {1, 2, 3, 1, 2, 3, 1, 0, 0,
      // 2} gives sizes 3, 3, 2 and leaves two objects uncounted. A number above nClusters would
      // write past clusterSizes, so callers must keep within it.
      if (clusterOf[i]) ++mi->clusterSizes[clusterOf[i] - 1];
    }
  }
  if (rowIds) {
    mi->hasRowIds = 1;
    // Row ids go by matrix row even when the objects are columns. Four rows get 101 to 104.
    mi->rowIds = static_cast<uint32_t *>(calloc(rows, sizeof(uint32_t)));
    for (uint32_t r = 0; r < rows; ++r) mi->rowIds[r] = 101 + r;
  }
  return mi;
}

// Everything a caller can observe of a record, for before/after comparison.
struct Snapshot {
  uint32_t rows, cols;
  std::vector<double> data;
  uint8_t objectsAreRows, hasRowIds, fileFlag;
  char dataCode;
  uint16_t nClusters;
  std::vector<uint16_t> clusterOf;
  std::vector<uint32_t> clusterSizes, rowIds;
  // The vector sizes are compared before memcmp, so it never reads past the shorter one.
  bool operator==(const Snapshot &o) const {
    // Bitwise on the data, so that a byte swap left in place is caught even
    // where it would produce an equal-comparing value.
    return rows == o.rows && cols == o.cols && data.size() == o.data.size() &&
           (data.empty() || memcmp(data.data(), o.data.data(), data.size() * sizeof(double)) == 0) &&
           objectsAreRows == o.objectsAreRows && hasRowIds == o.hasRowIds &&
           fileFlag == o.fileFlag && dataCode == o.dataCode && nClusters == o.nClusters &&
           clusterOf == o.clusterOf && clusterSizes == o.clusterSizes && rowIds == o.rowIds;
  }
};

// Copies each array by the length the record announces, so a record whose count or flag is set
// must really hold that array. Blocks that are not announced stay empty vectors and compare equal
// whatever their pointers hold.
Snapshot Snap(const MatrixInf *mi) {
  Snapshot s;
  const Matrix *m = mi->matrix;
  s.rows = m->rows;
  s.cols = m->cols;
  // The null check covers a matrix that has no data array.
  if (m->data) s.data.assign(m->data, m->data + uint64_t(m->rows) * m->cols);
  s.objectsAreRows = mi->objectsAreRows;
  s.hasRowIds = mi->hasRowIds;
  s.fileFlag = mi->fileFlag;
  s.dataCode = mi->dataCode;
  s.nClusters = mi->nClusters;
  if (mi->nClusters) {
    s.clusterOf.assign(mi->clusterOf, mi->clusterOf + mi->nObjects);
    s.clusterSizes.assign(mi->clusterSizes, mi->clusterSizes + mi->nClusters);
  }
  if (mi->hasRowIds) s.rowIds.assign(mi->rowIds, mi->rowIds + m->rows);
  return s;
}

// Reads a big-endian word. Each high byte is widened before its shift, because a byte promoted to
// int and shifted by 24 would overflow from 0x80 upwards. There is no bounds check: off + 3 must
// lie inside b, so the tests check the file size first.
uint32_t U32At(const Bytes &b, size_t off) {
  return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) | b[off + 3];
}

// The inverse of U32At, used to patch header words: 0x10000 is stored as 0, 1, 0, 0.
void SetU32At(Bytes &b, size_t off, uint32_t v) {
  b[off] = uint8_t(v >> 24);
  b[off + 1] = uint8_t(v >> 16);
  b[off + 2] = uint8_t(v >> 8);
  b[off + 3] = uint8_t(v);
}

class BinMatrixTest : public StoreTest {};

// Compares against bytes spelled out by hand. A round trip alone would miss a mistake that writer
// and reader make in the same way.
TEST_F(BinMatrixTest, OneByOneMatrixIsTheHeaderAndOneBigEndianDouble) {
  MatrixInfPtr mi = MakeInf(1, 1, 1);
  mi->matrix->data[0] = 1.0;
  ASSERT_EQ(WriteBinMatrix(mi.get(), Path("m").c_str()), kOk);

  Bytes expected(104, 0);
  // The cluster count is at offset 0, rows at 4, columns at 8 and the variable-count word at 16.
  // Byte 22 tells whether objects are rows and byte 24 is the file flag. These 33 bytes end at
  // offset 32, and from there to 96 the header is expected to be zero.
  const Bytes head = {0, 0, 0, 0,  0, 0, 0, 1,  0, 0, 0, 1,  0, 0, 0, 1,  0, 0, 0, 1,
                      0, 2,  1,  0,  0,  'o',  0x30,  0xFF,  0xFF, 0xFF, 0xFF, 0xFF,  0};
  std::copy(head.begin(), head.end(), expected.begin());
  // These eight bytes fill offsets 96 to 103, so the data block starts at 104.
  const Bytes tail = {0, 42, 0, 6, 0x01, 0x80, 0x01, 0xF4};
  std::copy(tail.begin(), tail.end(), expected.begin() + 96);
  // 1.0 as an IEEE double, most significant byte first. The pattern is not symmetric, so a missing
  // byte swap shows.
  const Bytes one = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(ReadFileBytes(Path("m")), expected);
}

struct ShapeCase {
  const char *what;
  uint32_t rows, cols;
  uint8_t objectsAreRows;
  std::vector<uint16_t> clusterOf;
  uint16_t nClusters;
  bool rowIds;
  // The sum of the blocks in file order: 104 for the header, 8 per element, then 2 per object and
  // 4 per cluster if there are clusters, then 4 per row if there are row ids.
  size_t fileSize;
  // 1 where an object has a single value, 2 in the cases with two, three or four values per
  // object; the word is not the number of variables itself.
  uint32_t at16;
};

// Size, the variable-count word at offset 16, and a full round trip.
TEST_F(BinMatrixTest, LayoutAndRoundTripByShape) {
  // For 10 x 4 with 3 clusters the size is 104 + 320 + 20 + 12 = 456, and row ids add 40 to make
  // 496. The 4 x 10 case with objects in columns has ten cluster numbers but four row ids, so a
  // reader or writer that mixes up rows and objects fails there.
  const ShapeCase cases[] = {
      {"single column, objects in rows", 5, 1, 1, {}, 0, false, 104 + 40, 1},
      {"two columns, objects in rows", 5, 2, 1, {}, 0, false, 104 + 80, 2},
      {"one row, objects in columns", 1, 5, 0, {}, 0, false, 104 + 40, 1},
      {"3 clusters over 10 objects", 10, 4, 1, {1, 2, 3, 1, 2, 3, 1, 0, 0, 2}, 3, false,
       104 + 320 + 10 * 2 + 3 * 4, 2},
      {"clusters and row ids", 10, 4, 1, {1, 1, 2, 2, 3, 3, 0, 0, 1, 2}, 3, true,
       104 + 320 + 32 + 40, 2},
      {"objects in columns: clusterOf per column, row ids per row", 4, 10, 0,
       {2, 2, 1, 0, 1, 2, 1, 1, 2, 2}, 2, true, 104 + 320 + 10 * 2 + 2 * 4 + 4 * 4, 2},
      {"row ids only", 3, 3, 1, {}, 0, true, 104 + 72 + 12, 2},
  };
  for (const ShapeCase &c : cases) {
    SCOPED_TRACE(c.what);
    MatrixInfPtr mi = MakeInf(c.rows, c.cols, c.objectsAreRows, c.clusterOf, c.nClusters, c.rowIds);
    // Set before the snapshot, so the round trip has to carry this code too.
    mi->dataCode = 'q';
    const Snapshot before = Snap(mi.get());
    ASSERT_EQ(WriteBinMatrix(mi.get(), Path("m").c_str()), kOk);
    EXPECT_TRUE(Snap(mi.get()) == before) << "the caller's record was changed";

    const Bytes file = ReadFileBytes(Path("m"));
    // Must stop the test on a mismatch, because U32At below indexes the bytes unchecked.
    ASSERT_EQ(file.size(), c.fileSize);
    // The count takes a 32-bit word in the file though the record holds it in 16 bits; the
    // damaged-header cases rely on that difference.
    EXPECT_EQ(U32At(file, 0), c.nClusters);
    EXPECT_EQ(U32At(file, 16), c.at16);

    // Starts away from kOk, so success has to be reported by the reader and cannot be left over
    // from the initial value.
    ErrCode err = ToErrCode(99);
    MatrixInfPtr back(ReadBinMatrix(Path("m").c_str(), true, &err));
    ASSERT_EQ(err, kOk);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->matrix->name, "rMatrix");
    EXPECT_TRUE(Snap(back.get()) == before);
    // nObjects and visitOrder are not part of Snapshot, so they are checked here. nObjects follows
    // the orientation: 10 both for 10 x 4 with objects in rows and for 4 x 10 with objects in
    // columns.
    EXPECT_EQ(back->nObjects, mi->nObjects);
    EXPECT_EQ(back->visitOrder, 'm');
  }
}

TEST_F(BinMatrixTest, FileFlagSurvivesOnlyAsOne) {
  // The writer stores the byte as it is, while the reader maps every tested value except 1 to 0,
  // so 2 and 0xFF do not survive a round trip.
  const struct { uint8_t stored, read; } cases[] = {{1, 1}, {0, 0}, {2, 0}, {0xFF, 0}};
  for (const auto &c : cases) {
    MatrixInfPtr mi = MakeInf(2, 2, 1);
    mi->fileFlag = c.stored;
    ASSERT_EQ(WriteBinMatrix(mi.get(), Path("m").c_str()), kOk);
    EXPECT_EQ(ReadFileBytes(Path("m"))[24], c.stored);
    ErrCode err;
    MatrixInfPtr back(ReadBinMatrix(Path("m").c_str(), true, &err));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->fileFlag, c.read) << int(c.stored);
  }
}

// Passing false leaves out the values, yet the reader must still get past their 4 x 3 x 8 = 96
// bytes to find the cluster and row id blocks behind them.
TEST_F(BinMatrixTest, WithoutDataTheDimensionsAndBlocksStillComeBack) {
  MatrixInfPtr mi = MakeInf(4, 3, 1, {1, 0, 1, 1}, 1, true);
  ASSERT_EQ(WriteBinMatrix(mi.get(), Path("m").c_str()), kOk);
  ErrCode err;
  MatrixInfPtr back(ReadBinMatrix(Path("m").c_str(), false, &err));
  ASSERT_EQ(err, kOk);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->matrix->rows, 4u);
  EXPECT_EQ(back->matrix->cols, 3u);
  // The data array still exists at its full size and holds zeros, so code that indexes it keeps
  // working.
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(back->matrix->data[i], 0.0);
  ASSERT_EQ(back->nClusters, 1);
  // Objects 0, 2 and 3 of {1, 0, 1, 1} are in cluster 1; the 0 is not counted.
  EXPECT_EQ(back->clusterSizes[0], 3u);
  EXPECT_EQ(back->rowIds[3], 104u);
}

// The record is compared after each failure as well, since a writer that converts byte order in
// place could leave it converted when it returns early.
TEST_F(BinMatrixTest, FailedWritesReportTheirCodeAndLeaveTheRecordAlone) {
  MatrixInfPtr full = MakeInf(3, 2, 1, {1, 1, 2}, 2, true);
  const Snapshot before = Snap(full.get());
  // No such directory: nothing can be created.
  EXPECT_EQ(WriteBinMatrix(full.get(), (dir + "missing\\m").c_str()), kErrOpenMatrix);
  EXPECT_TRUE(Snap(full.get()) == before);
  // A device that is always full: every block is short.
  EXPECT_EQ(WriteBinMatrix(full.get(), "/dev/full"), kErrWriteMatrix);
  EXPECT_TRUE(Snap(full.get()) == before);

  // A matrix without elements has an empty data block: the header is written,
  // then the write fails, and such a file does not read back.
  for (uint32_t shape : {0u, 1u}) {
    // Shape 0 makes a 0 x 3 matrix and shape 1 a 3 x 0 one, so either dimension alone being zero
    // is covered.
    MatrixInfPtr empty = MakeInf(shape ? 3 : 0, shape ? 0 : 3, 1);
    EXPECT_EQ(WriteBinMatrix(empty.get(), Path("e").c_str()), kErrWriteMatrix);
    EXPECT_EQ(ReadFileBytes(Path("e")).size(), 104u);
    ErrCode err;
    EXPECT_EQ(ReadBinMatrix(Path("e").c_str(), true, &err), nullptr);
    EXPECT_EQ(err, kErrReadMatrix);
  }
}

// The check has to come before the file is opened for writing, because opening would already
// truncate what is there. The 15 bytes of the earlier text show that it did not happen.
TEST_F(BinMatrixTest, RecordsWhoseArraysAreMissingAreRefusedBeforeTheFileIsTouched) {
  WriteFileText(Path("keep"), "an earlier file");
  MatrixInfPtr noClusters = MakeInf(3, 2, 1, {1, 1, 1}, 1);
  free(noClusters->clusterOf);
  // Cleared after the free so that releasing the record does not free the array again. nClusters
  // stays 1 and now announces an array that is not there.
  noClusters->clusterOf = nullptr;
  MatrixInfPtr noRowIds = MakeInf(3, 2, 1);
  noRowIds->hasRowIds = 1;
  for (MatrixInf *mi : {noClusters.get(), noRowIds.get()}) {
    EXPECT_EQ(WriteBinMatrix(mi, Path("keep").c_str()), kErrWriteMatrix);
    EXPECT_EQ(ReadFileBytes(Path("keep")).size(), 15u);
  }
}

TEST_F(BinMatrixTest, MissingFilesCannotBeOpened) {
  // Starts at kOk so that the failure has to be stored.
  ErrCode err = kOk;
  EXPECT_EQ(ReadBinMatrix(Path("none").c_str(), true, &err), nullptr);
  EXPECT_EQ(err, kErrOpenMatrix);
  EXPECT_EQ(ReadBinMatrix((dir + "no\\dir\\m").c_str(), true, &err), nullptr);
  EXPECT_EQ(err, kErrOpenMatrix);
}

// A file with every block: 3 x 2 data, 2 clusters, row ids. Header 104, data
// to 152, clusterOf to 158, clusterSizes to 166, row ids to 178.
Bytes FullFile(StoreTest *t) {
  // {1, 2, 1} gives cluster sizes 2 and 1, stored at 158 and 162, the offsets the damage cases
  // patch.
  MatrixInfPtr mi = MakeInf(3, 2, 1, {1, 2, 1}, 2, true);
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and so cannot be used
  // in a function that returns Bytes.
  EXPECT_EQ(WriteBinMatrix(mi.get(), t->Path("full").c_str()), kOk);
  return ReadFileBytes(t->Path("full"));
}

TEST_F(BinMatrixTest, EveryCutFileReadsAsCantRead) {
  const Bytes full = FullFile(this);
  ASSERT_EQ(full.size(), 178u);
  // Goes through lengths 0 to 177, so the cut falls inside the header, the data and each block as
  // well as exactly between them.
  for (size_t len = 0; len < full.size(); ++len) {
    WriteFileBytes(Path("cut"), Bytes(full.begin(), full.begin() + len));
    // Both modes matter: a seek past the end of a file succeeds, so a reader that skips the data
    // still has to notice that it is missing.
    for (bool load : {true, false}) {
      ErrCode err = kOk;
      // A raw pointer, so the record is freed by hand below; when the read is refused as expected,
      // that call gets null.
      MatrixInf *mi = ReadBinMatrix(Path("cut").c_str(), load, &err);
      EXPECT_EQ(mi, nullptr) << "cut at " << len;
      EXPECT_EQ(err, kErrReadMatrix) << "cut at " << len;
      FreeMatrixInf(mi);
    }
  }
}

TEST_F(BinMatrixTest, DamagedHeadersAndBlocks) {
  const Bytes full = FullFile(this);
  struct Case {
    const char *what;
    void (*damage)(Bytes &);
    ErrCode code;
  };
  // 0x10000 x 0x10000 is 2^32, which is 0 in 32 bits. 0xFFFFFFFF squared still fits 64 bits and
  // wraps only when multiplied by 8. A cluster count of 0x10002 cut to 16 bits would be 2 and
  // match the file perfectly. Cluster number 3 goes with sizes {2, 0}, so only the range check can
  // catch it. Sizes {1, 2} still add up to three members, so comparing the total would not be
  // enough.
  const Case cases[] = {
      {"trailing bytes are not read", [](Bytes &b) { b.push_back(7); b.push_back(7); }, kOk},
      {"zero rows", [](Bytes &b) { SetU32At(b, 4, 0); }, kErrReadMatrix},
      {"zero columns", [](Bytes &b) { SetU32At(b, 8, 0); }, kErrReadMatrix},
      {"rows far beyond the file", [](Bytes &b) { SetU32At(b, 4, 0xFFFFFFFFu); }, kErrReadMatrix},
      {"rows x cols wraps 32 bits", [](Bytes &b) { SetU32At(b, 4, 0x10000); SetU32At(b, 8, 0x10000); },
       kErrReadMatrix},
      {"8 x rows x cols wraps 64 bits",
       [](Bytes &b) { SetU32At(b, 4, 0xFFFFFFFFu); SetU32At(b, 8, 0xFFFFFFFFu); }, kErrReadMatrix},
      {"cluster count above 16 bits, low half zero", [](Bytes &b) { SetU32At(b, 0, 0x10000); },
       kErrReadMatrix},
      {"cluster count above 16 bits", [](Bytes &b) { SetU32At(b, 0, 0x10002); }, kErrReadMatrix},
      {"more clusters than the block holds", [](Bytes &b) { SetU32At(b, 0, 3); }, kErrReadMatrix},
      {"cluster number above nClusters, sizes agreeing with the rest",
       [](Bytes &b) { b[152 + 3] = 3; SetU32At(b, 162, 0); }, kErrReadMatrix},
      {"cluster sizes disagree with members", [](Bytes &b) { SetU32At(b, 158, 1); SetU32At(b, 162, 2); },
       kErrReadMatrix},
      {"row ids announced, block cut off", [](Bytes &b) { SetU32At(b, 0, 0); b.resize(152); },
       kErrReadMatrix},
      {"objects in columns: the blocks no longer line up", [](Bytes &b) { b[22] = 0; }, kErrReadMatrix},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy, so damage does not add up from case to case.
    Bytes b = full;
    c.damage(b);
    WriteFileBytes(Path("bad"), b);
    ErrCode err = ToErrCode(99);
    MatrixInfPtr mi(ReadBinMatrix(Path("bad").c_str(), true, &err));
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(mi != nullptr, c.code == kOk);
  }
}

TEST_F(BinMatrixTest, NonFiniteValuesMakeTheFileUnreadable) {
  const Bytes full = FullFile(this);
  // Big-endian doubles written over one element of the 3 x 2 data block.
  struct Case {
    const char *what;
    Bytes value;
    size_t element;
  };
  // A double with all exponent bits set is an infinity if its fraction is zero and a NaN
  // otherwise. The second case differs from -Inf in its last byte alone, so all eight bytes have
  // to be looked at.
  const Case cases[] = {
      {"NaN in the first element", {0x7F, 0xF8, 0, 0, 0, 0, 0, 0}, 0},
      {"NaN with payload and sign in the last", {0xFF, 0xF0, 0, 0, 0, 0, 0, 1}, 5},
      {"+Inf", {0x7F, 0xF0, 0, 0, 0, 0, 0, 0}, 3},
      {"-Inf", {0xFF, 0xF0, 0, 0, 0, 0, 0, 0}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = full;
    // Element 5 starts at 104 + 40 = 144 and is the last of the data block, which ends at 152.
    std::copy(c.value.begin(), c.value.end(), b.begin() + kBinHeaderLen + 8 * c.element);
    WriteFileBytes(Path("bad"), b);
    ErrCode err = ToErrCode(99);
    MatrixInfPtr mi(ReadBinMatrix(Path("bad").c_str(), true, &err));
    EXPECT_EQ(err, kErrReadMatrix);
    EXPECT_EQ(mi, nullptr);
    // Without its data the record's shape is still sound.
    mi.reset(ReadBinMatrix(Path("bad").c_str(), false, &err));
    EXPECT_EQ(err, kOk);
    EXPECT_NE(mi, nullptr);
  }
  // The largest finite double and the smallest subnormal are numbers.
  Bytes b = full;
  // The largest finite double has an exponent one below the all-ones pattern, so a check that
  // rejects too much would fail here.
  const Bytes largest = {0x7F, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tiny = {0, 0, 0, 0, 0, 0, 0, 1};
  std::copy(largest.begin(), largest.end(), b.begin() + kBinHeaderLen);
  std::copy(tiny.begin(), tiny.end(), b.begin() + kBinHeaderLen + 8);
  WriteFileBytes(Path("edge"), b);
  ErrCode err = ToErrCode(99);
  MatrixInfPtr mi(ReadBinMatrix(Path("edge").c_str(), true, &err));
  EXPECT_EQ(err, kOk);
  ASSERT_NE(mi, nullptr);
  EXPECT_GT(mi->matrix->data[0], 1e308);
  // Fails if the subnormal were flushed to zero on the way.
  EXPECT_GT(mi->matrix->data[1], 0.0);
}

}  // namespace
