// Zero-variance columns: which columns count as constant, the in-place
// compaction, the zero-values record a model stores (names, kinds, the
// descriptor's element flags) and its application to new data, including
// damaged and mismatched records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "control/Globals.h"
#include "control/Settings.h"
#include "numerics/Matrix.h"
#include "store/Files.h"
#include "store/ModelWrites.h"
#include "store/ModelReads.h"
#include "support/MatrixValues.h"

namespace {

// The process-wide descriptor settings as a layout, when the call is made.
const DescriptorLayout *Layout() {
  // One static object serves all callers: the pointer stays valid after the return, but the next
  // call overwrites what it points to.
  static DescriptorLayout l;
  l = CurrentLayout();
  return &l;
}

// A null pointer gives an empty vector whatever n says, so results that use null for "no columns"
// compare directly with an empty list.
std::vector<uint32_t> Indices(const uint32_t *p, uint32_t n) {
  return p ? std::vector<uint32_t>(p, p + n) : std::vector<uint32_t>();
}

// A fresh model directory (logical path, ending in the separator) with the
// default run settings and the descriptor layout of a new model.
class ZeroValuesFile : public testing::Test {
 protected:
  // The globals are saved only after InitGlobals has run, so TearDown puts back the values it
  // left, not those from before the test.
  void SetUp() override {
    ASSERT_TRUE(InitGlobals(kModeHost, nullptr, "LOGKOW", '2', 'l'));
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvane_zv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    native_ = tmpl;
    // The store functions get this form, with the backslash at the end because file names are
    // appended to it directly. System calls such as access and truncate need native_ instead.
    dir_ = native_ + "\\";
    savedElem_ = gStruElem;
    savedTypes_ = gAtomtypes;
    savedLen_ = gVeclen;
    gStruElem = newModelElems_;
    gAtomtypes = 8;
    gVeclen = 5;
  }
  // gStruElem points into this fixture object or into a test's local array, so it must be restored
  // before the object goes away. The files are deleted before rmdir, which removes only an empty
  // directory; names that were not written just make remove fail, which is ignored.
  void TearDown() override {
    gStruElem = savedElem_;
    gAtomtypes = savedTypes_;
    gVeclen = savedLen_;
    for (const char *f : {"z_pls_2d", "z_pls_su", "z_pls_2s.3", "z_pls_2s"})
      remove((native_ + "/" + f).c_str());
    rmdir(native_.c_str());
  }
  std::string Path(const char *file) const { return native_ + "/" + file; }
  bool Exists(const char *file) const { return access(Path(file).c_str(), F_OK) == 0; }
  void Remove(const char *file) const { unlink(Path(file).c_str()); }

  std::string native_, dir_;
  // The length must agree with the 8 put in gAtomtypes. RecordsOfEachKind expects one flag set for
  // each of these entries, so a change here changes its flag string too.
  int8_t newModelElems_[8] = {95, 122, 123, 7, 8, 96, 15, 16};
  int8_t *savedElem_ = nullptr;
  int16_t savedTypes_ = 0, savedLen_ = 0;
};

// Training data whose column 2 is constant.
MatrixPtr Training() { return Make(3, 5, {1, 2, 4, 0, 9, 3, 2, 4, 1, 8, 5, 6, 4, 0, 7}); }

}  // namespace

// Each case checks the returned index list, the count and the compacted values together. Indices
// are zero-based and refer to the columns before removal: {1, 3} out of four columns leaves old
// columns 0 and 2.
TEST(ZeroVarFind, ConstantColumnsAreRemovedInPlace) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *what;
    uint32_t rows, cols;
    std::vector<double> in;
    std::vector<uint32_t> removed;
    uint32_t count, colsAfter;
    std::vector<double> out;
  } cases[] = {
      {"two constant columns", 3, 4, {1, 7, 2, 0, 3, 7, 5, 0, 5, 7, 8, 0}, {1, 3}, 2, 2, {1, 2, 3, 5, 5, 8}},
      {"variance exactly 1e-06 stays, just below goes", 3, 2, {0, 0, 0.001, 0.000999, 0.002, 0.001998},
       {1}, 1, 1, {0, 0.001, 0.002}},
      {"NaN variance is kept", 2, 2, {nan, 1, 1, 1}, {1}, 1, 1, {nan, 1}},
      {"every column constant", 2, 3, {1, 2, 3, 1, 2, 3}, {0, 1, 2}, 3, 0, {}},
      {"nothing to remove", 2, 2, {1, 2, 3, 4}, {}, 0, 2, {1, 2, 3, 4}},
      {"one row removes nothing", 1, 3, {5, 5, 5}, {}, 0, 3, {5, 5, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MatrixPtr m = Make(c.rows, c.cols, c.in);
    // A starting value that no case expects, so a call that leaves the count unset when nothing is
    // removed is noticed.
    uint32_t count = 99;
    uint32_t *idx = ElimZeroVarCol(m.get(), &count);
    EXPECT_EQ(Indices(idx, count), c.removed);
    EXPECT_EQ(count, c.count);
    // No removal is reported as a null pointer, not as an empty allocation. Otherwise the caller
    // owns the array and releases it with free.
    EXPECT_EQ(idx == nullptr, c.removed.empty());
    free(idx);
    EXPECT_EQ(m->rows, c.rows);
    EXPECT_EQ(m->cols, c.colsAfter);
    std::vector<double> got = Values(m.get());
    // Fatal on purpose: the loop below indexes both vectors by the size of one.
    ASSERT_EQ(got.size(), c.out.size());
    // NaN never equals itself, so a kept NaN needs the isnan branch to match.
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_TRUE(got[i] == c.out[i] || (std::isnan(got[i]) && std::isnan(c.out[i]))) << i;
  }
  // The threshold case above relies on this variance being exactly 1e-06.
  MatrixPtr t = Make(3, 1, {0, 0.001, 0.002});
  ErrCode err;
  MatrixPtr v(GetColVariances(t.get(), &err));
  // The deviations are -0.001, 0 and 0.001; their squares add up to 2e-06, and dividing by rows
  // minus one gives 1e-06. The second column of that case, scaled by 0.999, comes to about
  // 9.98e-07 and is dropped. The comparison is exact because a result rounded slightly lower would
  // put the first column under the limit as well.
  EXPECT_EQ(v->data[0], 1e-06);
}

// A list is accepted only if it is strictly ascending and within the column count. The list {1, 4}
// starts with a valid index and must still leave the matrix as it was, so the whole list has to be
// checked before any value moves.
TEST(ZeroVarFind, GivenColumnsAreRemovedOnlyWhenTheyFit) {
  struct Case {
    const char *what;
    std::vector<uint32_t> cols;
    ErrCode err;
    std::vector<double> out;
  } cases[] = {
      {"first and last", {0, 3}, kOk, {2, 3, 6, 7, 10, 11}},
      {"one in the middle", {2}, kOk, {1, 2, 4, 5, 6, 8, 9, 10, 12}},
      {"two side by side in the middle", {1, 2}, kOk, {1, 4, 5, 8, 9, 12}},
      {"all but the last", {0, 1, 2}, kOk, {4, 8, 12}},
      {"all", {0, 1, 2, 3}, kOk, {}},
      {"none", {}, kOk, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"index past the columns", {1, 4}, kErrDimensions, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"far past the columns", {100}, kErrDimensions, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"repeated index", {1, 1}, kErrDimensions, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"descending", {2, 0}, kErrDimensions, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MatrixPtr m = Make(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(ElimGivenZeroVarCol(static_cast<uint32_t>(c.cols.size()), c.cols.data(), m.get()), c.err);
    EXPECT_EQ(m->rows, 3u);
    // On success the width shrinks by the length of the list, so {0, 3} leaves 2 of 4 columns; on
    // refusal it stays 4.
    EXPECT_EQ(m->cols, c.err == kOk ? 4u - c.cols.size() : 4u);
    EXPECT_EQ(Values(m.get()), c.out);
  }
}

// Index 0 adds no suffix, any other index is appended after a dot, and kinds 's' and 'c' share one
// stem.
TEST_F(ZeroValuesFile, NamesFollowKindAndIndex) {
  struct Case { char kind; int16_t index; const char *file; } cases[] = {
      {'d', 0, "z_pls_2d"}, {'u', 0, "z_pls_su"}, {'s', 3, "z_pls_2s.3"},
      {'c', 12, "z_pls_2s.12"}, {'d', 2, "z_pls_2d.2"}};
  for (const Case &c : cases) {
    char path[kFileNameLen];
    ASSERT_TRUE(BuildZeroValuesName(path, sizeof path, c.kind, c.index, "dir\\"));
    EXPECT_EQ(std::string(path), std::string("dir\\") + c.file);
  }
  char path[kFileNameLen];
  // The explicit last argument replaces the "pls" and "2" that the calls above get by default.
  ASSERT_TRUE(BuildZeroValuesName(path, sizeof path, 's', 0, "", NamesFor('3', 'c')));
  EXPECT_STREQ(path, "z_pca_3s");
  // The directory alone is as long as the buffer, leaving no room for a file name or the
  // terminator; the call must report this, not cut the name.
  std::string longDir(kFileNameLen, 'x');
  EXPECT_FALSE(BuildZeroValuesName(path, sizeof path, 'd', 0, longDir.c_str()));
}

// Only kind 'd' stores the atom types, vector length and element flags; the others keep zeros
// although the same layout is passed in. Kind 's' is stored as 'c'.
TEST_F(ZeroValuesFile, RecordsOfEachKind) {
  struct Case { char kind; int16_t index; const char *file; char stored; int16_t types, len; const char *flags; } cases[] = {
      {'d', 0, "z_pls_2d", 'd', 8, 5, "1111101100000010000"},
      {'u', 0, "z_pls_su", 'u', 0, 0, "0000000000000000000"},
      {'s', 3, "z_pls_2s.3", 'c', 0, 0, "0000000000000000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    MatrixPtr m = Training();
    ASSERT_TRUE(RemZeroVarCol(m.get(), c.kind, c.index, dir_.c_str(), Layout()));
    EXPECT_EQ(m->cols, 4u);
    ASSERT_TRUE(Exists(c.file));
    ErrCode err;
    InfoHeadPtr h(ReadZeroValues(Path(c.file).c_str(), &err));
    // Fatal, since the checks below dereference the record.
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, c.stored);
    EXPECT_EQ(h->atomTypes, c.types);
    EXPECT_EQ(h->vecLen, c.len);
    EXPECT_STREQ(h->elemFlags, c.flags);
    EXPECT_EQ(Indices(h->zeroCols, h->zeroCount), (std::vector<uint32_t>{2}));
  }
}

TEST_F(ZeroValuesFile, ElementFlagsWalkTheListInTableOrder) {
  int8_t all[] = {95, 122, 123, 125, 7, 8, 9, 17, 35, 53, 96, 14, 15, 16};
  int8_t few[] = {7, 9, 14};
  int8_t outOfOrder[] = {7, 95};  // 95 comes before 7 in the table: only 7 is met
  struct Case { int8_t *list; int16_t n; const char *flags; } cases[] = {
      {all, 14, "1111111100111111000"}, {few, 3, "0100010000100000000"},
      {outOfOrder, 2, "0100000000000000000"}, {nullptr, 0, "0000000000000000000"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    // Set before Layout() is called below, because the layout is a snapshot of the globals at that
    // moment.
    gStruElem = c.list;
    gAtomtypes = c.n;
    MatrixPtr m = Training();
    ASSERT_TRUE(RemZeroVarCol(m.get(), 'd', 0, dir_.c_str(), Layout()));
    ErrCode err;
    InfoHeadPtr h(ReadZeroValues(Path("z_pls_2d").c_str(), &err));
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->elemFlags, c.flags);
    // The stored count is the length of the list, not the number of flags set: {7, 95} sets one
    // flag but stores 2.
    EXPECT_EQ(h->atomTypes, c.n);
  }
}

// Nothing to remove: a cluster needs no record; a descriptor matrix of
// several rows gets a record of no columns (it carries the descriptor
// settings the model is selected with); a single row is refused.
TEST_F(ZeroValuesFile, NothingToRemove) {
  struct Case { char kind; uint32_t rows; bool result; const char *file; bool written; } cases[] = {
      {'d', 1, false, "z_pls_2d", false}, {'u', 1, false, "z_pls_su", false},
      {'s', 1, true, "z_pls_2s.3", false}, {'d', 2, true, "z_pls_2d", true},
      {'u', 2, true, "z_pls_su", true},    {'s', 2, true, "z_pls_2s.3", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " rows " << c.rows);
    MatrixPtr m = c.rows == 1 ? Make(1, 3, {4, 4, 4}) : Make(2, 3, {1, 2, 3, 4, 5, 6});
    // Gives index 3 for kind 's' and 0 for the others, to match the file names in the table.
    EXPECT_EQ(RemZeroVarCol(m.get(), c.kind, 3 * (c.kind == 's'), dir_.c_str(), Layout()), c.result);
    EXPECT_EQ(m->cols, 3u);
    EXPECT_EQ(Exists(c.file), c.written);
    if (c.written) {
      // New data keeps all its columns with that record.
      MatrixPtr n = Make(2, 3, {1, 2, 3, 4, 5, 6});
      EXPECT_EQ(RemGivenZeroVarCol(n.get(), c.kind, 0, dir_.c_str()), kOk);
      EXPECT_EQ(n->cols, 3u);
      // Keeps the cases independent: a leftover record would make Exists true for a case that
      // expects no file.
      Remove(c.file);
    }
  }
  MatrixPtr m = Training();
  // There is a constant column to remove here, but the record cannot be created in a directory
  // that does not exist, so the call must fail.
  EXPECT_FALSE(RemZeroVarCol(m.get(), 'd', 0, (native_ + "/missing\\").c_str()));
}

// The new rows have 12 and 22 in column 2, which is not constant; it goes because the record lists
// it. Columns are chosen from the training data alone, which keeps new data aligned with the
// model.
TEST_F(ZeroValuesFile, NewDataGetsTheModelsColumnLayout) {
  struct Case { char kind; int16_t index; } cases[] = {{'d', 0}, {'u', 0}, {'s', 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    MatrixPtr train = Training();
    ASSERT_TRUE(RemZeroVarCol(train.get(), c.kind, c.index, dir_.c_str(), Layout()));
    MatrixPtr fresh = Make(2, 5, {10, 11, 12, 13, 14, 20, 21, 22, 23, 24});
    EXPECT_EQ(RemGivenZeroVarCol(fresh.get(), c.kind, c.index, dir_.c_str()), kOk);
    EXPECT_EQ(fresh->cols, train->cols);
    EXPECT_EQ(Values(fresh.get()), (std::vector<double>{10, 11, 13, 14, 20, 21, 23, 24}));
  }
  // No record for this kind: the model removed nothing.
  MatrixPtr other = Make(1, 3, {1, 2, 3});
  // The record for index 3 is still in the directory and lists column 2. Had it been picked up,
  // the value 3 would be gone.
  EXPECT_EQ(RemGivenZeroVarCol(other.get(), 's', 7, dir_.c_str()), kOk);
  EXPECT_EQ(Values(other.get()), (std::vector<double>{1, 2, 3}));
}

TEST_F(ZeroValuesFile, DamagedOrMismatchedRecordsLeaveTheMatrixAlone) {
  MatrixPtr train = Make(2, 6, {1, 2, 3, 4, 5, 0, 6, 7, 8, 9, 10, 0});  // column 5 constant
  ASSERT_TRUE(RemZeroVarCol(train.get(), 'u', 0, dir_.c_str(), Layout()));

  // New data narrower than the training data: column 5 does not exist.
  MatrixPtr narrow = Make(2, 3, {1, 2, 3, 4, 5, 6});
  // The same code ElimGivenZeroVarCol gives for an index past the columns: the record lists column
  // 5 and this matrix has only 0 to 2.
  EXPECT_EQ(RemGivenZeroVarCol(narrow.get(), 'u', 0, dir_.c_str()), kErrDimensions);
  EXPECT_EQ(narrow->cols, 3u);
  EXPECT_EQ(Values(narrow.get()), (std::vector<double>{1, 2, 3, 4, 5, 6}));

  // A record cut short.
  ASSERT_EQ(truncate(Path("z_pls_su").c_str(), 50), 0);
  // Six columns, as in training, so the width cannot be the cause of the error.
  MatrixPtr fresh = Make(1, 6, {1, 2, 3, 4, 5, 6});
  // An unreadable record is an error, unlike an absent one, which counts as nothing to remove and
  // returns kOk.
  EXPECT_EQ(RemGivenZeroVarCol(fresh.get(), 'u', 0, dir_.c_str()), kErrReadData);
  EXPECT_EQ(Values(fresh.get()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}
