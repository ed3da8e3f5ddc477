// Matrix records and their elementary operations: shapes and failure codes,
// names of derived matrices, and products that must match the plain
// ascending-k loop bit for bit (the stored models depend on it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "numerics/Matrix.h"
#include "support/MatrixValues.h"

namespace {

// Builds a matrix from a row-major list. The list must hold exactly rows * cols values: the size
// check only records a failure and goes on, and the copy loop runs to the length of the list, not
// to that of the storage.
MatrixPtr Make(const char *name, uint32_t rows, uint32_t cols, std::vector<double> v) {
  MatrixPtr m(InitMatrix(name, rows, cols));
  EXPECT_TRUE(m);
  EXPECT_EQ(v.size(), static_cast<size_t>(rows) * cols);
  for (size_t i = 0; i < v.size(); i++) m->data[i] = v[i];
  return m;
}

// Bit patterns, so that -0.0 and 0.0 or two NaNs are told apart exactly.
bool SameBits(const Matrix *a, const Matrix *b) {
  // Shapes are compared first, so a 1x4 and a 2x2 with equal values differ, and one byte count
  // then fits both buffers.
  if (a->rows != b->rows || a->cols != b->cols) return false;
  size_t n = static_cast<size_t>(a->rows) * a->cols;
  // A matrix without elements has null data, so the comparison must end before memcmp gets the
  // pointers.
  return n == 0 || memcmp(a->data, b->data, n * sizeof(double)) == 0;
}

// Values of widely different magnitude, so that any other order of summation
// than the prescribed one shows in the last bits.
MatrixPtr Random(uint32_t rows, uint32_t cols, unsigned seed) {
  // The expected products are computed from the same matrices, so the tests depend on the spread
  // of the values and not on the exact numbers a library's distributions draw from this seed.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-20, 20);
  MatrixPtr m(InitMatrix("r", rows, cols));
  for (size_t i = 0; i < static_cast<size_t>(rows) * cols; i++)
    m->data[i] = std::ldexp(mant(gen), expo(gen));
  return m;
}

// Zero-based, unlike the row numbers of PickRow and CopyRow. The size_t indices keep i * cols from
// being computed in 32 bits.
double At(const Matrix *m, size_t i, size_t j) { return m->data[i * m->cols + j]; }

}  // namespace

TEST(MatrixRecords, CreationGivesZeroFilledStorageOrNone) {
  MatrixPtr m(InitMatrix("x", 3, 2));
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->name, "x");
  for (double v : Values(m.get())) EXPECT_EQ(v, 0.0);

  // One zero dimension is enough for a record without storage. The record itself must still exist,
  // because a null result stands for a refused creation, as with the huge shape below.
  for (auto shape : {std::make_pair(0u, 5u), std::make_pair(5u, 0u), std::make_pair(0u, 0u)}) {
    MatrixPtr e(InitMatrix("e", shape.first, shape.second));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, nullptr);
  }
  // Element counts beyond the address space are refused, not wrapped.
  EXPECT_EQ(InitMatrix("huge", UINT32_MAX, UINT32_MAX), nullptr);
  // Nothing to assert: returning from the call is the check.
  FreeMatrix(nullptr);
}

TEST(MatrixRecords, LongNamesAreCutToTheField) {
  std::string longName(100, 'n');
  MatrixPtr m(InitMatrix(longName.c_str(), 2, 1));
  // The field length includes the terminating zero, so one character fewer than kMatrixNameLen
  // survives.
  EXPECT_EQ(std::string(m->name), longName.substr(0, kMatrixNameLen - 1));
  // The source name already fills the field, so a derived name has no room for its suffix (".mean"
  // here, ".2" for the picked row) and must be cut again rather than run over.
  MatrixPtr mean(GetColMeans(m.get()));
  EXPECT_EQ(strlen(mean->name), static_cast<size_t>(kMatrixNameLen - 1));
  ErrCode err;
  MatrixPtr row(PickRow(m.get(), 2, &err));
  EXPECT_EQ(strlen(row->name), static_cast<size_t>(kMatrixNameLen - 1));
}

TEST(MatrixRecords, InfoHeadAndMatrixInfStartAsDescribed) {
  InfoHeadPtr h(InitInfoHead('u'));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, 'u');
  // The flags start as '0' characters, not as zero bytes, which would read as an empty string
  // here.
  EXPECT_STREQ(h->elemFlags, "0000000000000000000");
  EXPECT_EQ(h->vecLen, 0);
  EXPECT_EQ(h->atomTypes, 0);
  EXPECT_EQ(h->zeroCount, 0u);
  EXPECT_EQ(h->zeroCols, nullptr);

  // With flag 1 the rows are the objects and the columns the variables; with flag 0 the roles
  // swap. The 4x3 matrix thus gives 4 and 3, or 3 and 4.
  struct Case { uint8_t flag; uint32_t objects, vars; } cases[] = {{1, 4, 3}, {0, 3, 4}};
  for (const Case &c : cases) {
    // Held as a plain pointer because the record takes the matrix over: it stores this very
    // pointer and releases it with itself. An owner here as well would free it twice.
    Matrix *m = InitMatrix("m", 4, 3);
    MatrixInfPtr mi(InitMatrixInf(m, c.flag));
    ASSERT_TRUE(mi);
    EXPECT_EQ(mi->matrix, m);
    EXPECT_EQ(mi->nObjects, c.objects);
    EXPECT_EQ(mi->nVars, c.vars);
    EXPECT_EQ(mi->hasRowIds, 0);
    EXPECT_EQ(mi->fileFlag, 0);
    EXPECT_EQ(mi->visitOrder, 'm');
    EXPECT_EQ(mi->dataCode, 'o');
    EXPECT_EQ(mi->nClusters, 0);
    EXPECT_EQ(mi->clusterOf, nullptr);
    EXPECT_EQ(mi->rowIds, nullptr);
  }
  // The counts stay those of the shape at creation.
  Matrix *m = InitMatrix("m", 2, 2);
  MatrixInfPtr mi(InitMatrixInf(m, 1));
  Matrix *b = InitMatrix("b", 2, 3);
  // ConcatRight gets only the matrix, now 2x3, and cannot reach the record around it, so nVars
  // remains 2. Code that widens a matrix this way has to update the counts itself.
  EXPECT_EQ(ConcatRight(mi->matrix, b), kOk);
  // The appended matrix still belongs to the caller after the call.
  FreeMatrix(b);
  EXPECT_EQ(mi->nVars, 2u);
}

TEST(MatrixRecords, FreeMatrixInfReleasesEveryArray) {
  // Run under the leak checker: clusters, row ids and a half-built record.
  MatrixInf *mi = InitMatrixInf(InitMatrix("m", 3, 1), 1);
  // Lengths follow the record: one size per cluster (2), one cluster number and one row id per row
  // (3). The arrays come from calloc, so the release has to use free.
  mi->nClusters = 2;
  mi->clusterSizes = static_cast<uint32_t *>(calloc(2, sizeof(uint32_t)));
  mi->clusterOf = static_cast<uint16_t *>(calloc(3, sizeof(uint16_t)));
  mi->hasRowIds = 1;
  mi->rowIds = static_cast<uint32_t *>(calloc(3, sizeof(uint32_t)));
  FreeMatrixInf(mi);

  // Here clusterOf is set while nClusters is still 0. A release that went by the count instead of
  // the pointer would leak the array.
  MatrixInf *half = InitMatrixInf(InitMatrix("m", 3, 1), 1);
  half->clusterOf = static_cast<uint16_t *>(calloc(3, sizeof(uint16_t)));
  FreeMatrixInf(half);
  FreeMatrixInf(nullptr);
}

TEST(MatrixShapes, CopiesAndTransposeKeepValueOrder) {
  MatrixPtr m = Make("m", 2, 3, {1, 2, 3, 4, 5, 6});
  MatrixPtr t(TransposeMatrix("t", m.get()));
  EXPECT_EQ(t->rows, 3u);
  EXPECT_EQ(t->cols, 2u);
  EXPECT_EQ(Values(t.get()), (std::vector<double>{1, 4, 2, 5, 3, 6}));

  // Transposing a vector changes only its shape; the storage order stays the same.
  MatrixPtr v = Make("v", 1, 4, {9, 8, 7, 6});
  MatrixPtr vt(TransposeMatrix("vt", v.get()));
  EXPECT_EQ(vt->rows, 4u);
  EXPECT_EQ(vt->cols, 1u);
  EXPECT_EQ(Values(vt.get()), Values(v.get()));

  MatrixPtr d(DuplicMatrix(m->name, m.get()));
  EXPECT_STREQ(d->name, "m");
  EXPECT_TRUE(SameBits(d.get(), m.get()));
  d->data[0] = 100;
  EXPECT_EQ(m->data[0], 1);  // a copy, not shared storage

  // 3x2 holds six values just like 2x3, so a check of the element count alone would let this copy
  // through. The refusal must also leave the target as it was.
  MatrixPtr wrong = Make("w", 3, 2, {0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(CopyMatrixData(wrong.get(), m.get()));
  EXPECT_EQ(Values(wrong.get()), (std::vector<double>(6, 0.0)));
  EXPECT_TRUE(CopyMatrixData(d.get(), m.get()));
  EXPECT_TRUE(SameBits(d.get(), m.get()));

  MatrixPtr e(InitMatrix("e", 0, 3));
  MatrixPtr et(TransposeMatrix("et", e.get()));
  EXPECT_EQ(et->rows, 3u);
  EXPECT_EQ(et->cols, 0u);
}

TEST(MatrixShapes, ScalingAndByteConversion) {
  MatrixPtr m = Make("m", 2, 2, {1, -2, 0.5, 4});
  // All factors and results are exactly representable in binary, so exact comparison is justified.
  // Both functions scale in place and differ in argument order and in ScMatrix reporting success.
  ScalMult(20.0, m.get());
  EXPECT_EQ(Values(m.get()), (std::vector<double>{20, -40, 10, 80}));
  EXPECT_TRUE(ScMatrix(m.get(), 0.5));
  EXPECT_EQ(Values(m.get()), (std::vector<double>{10, -20, 5, 40}));

  // Both ends of the int8_t range are included; a conversion by way of unsigned bytes would turn
  // -1 into 255.
  const int8_t counts[] = {0, 1, -1, 127, -128, 3};
  MatrixPtr c(CtoDmatrix(counts, 2, 3));
  ASSERT_TRUE(c);
  EXPECT_STREQ(c->name, "doubleMatrix");
  EXPECT_EQ(c->rows, 2u);
  EXPECT_EQ(Values(c.get()), (std::vector<double>{0, 1, -1, 127, -128, 3}));
}

TEST(MatrixShapes, AppendChecksTheSharedDimension) {
  // Appending to the right needs equal row counts, appending below equal column counts. Each
  // refused case agrees in the other dimension, so checking the wrong one would show. An empty
  // operand is accepted if the shared dimension fits: 2x0 with 2x1 gives 2x1.
  struct Case {
    bool right;
    uint32_t ar, ac, br, bc;
    ErrCode err;
    uint32_t rows, cols;
  } cases[] = {
      {true, 2, 2, 2, 1, kOk, 2, 3},   {true, 2, 2, 3, 2, kErrDimensions, 0, 0},
      {true, 0, 2, 0, 3, kOk, 0, 5},   {true, 2, 0, 2, 1, kOk, 2, 1},   {false, 2, 2, 1, 2, kOk, 3, 2},
      {false, 2, 2, 2, 3, kErrDimensions, 0, 0}, {false, 2, 0, 3, 0, kOk, 5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.right << " " << c.ar << "x" << c.ac << " " << c.br << "x" << c.bc);
    MatrixPtr a(InitMatrix("a", c.ar, c.ac)), b(InitMatrix("b", c.br, c.bc));
    for (size_t i = 0; i < static_cast<size_t>(c.ar) * c.ac; i++) a->data[i] = 1 + i;
    for (size_t i = 0; i < static_cast<size_t>(c.br) * c.bc; i++) b->data[i] = -1.0 - i;
    // Starting from a code that is not expected shows that success writes kOk too.
    ErrCode err = ToErrCode(99);
    MatrixPtr r(c.right ? AppendRight("r", a.get(), b.get(), &err)
                        : AppendDown("r", a.get(), b.get(), &err));
    EXPECT_EQ(err, c.err);
    if (c.err != kOk) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->name, "r");
    EXPECT_EQ(r->rows, c.rows);
    EXPECT_EQ(r->cols, c.cols);
  }
  // To the right, the rows interleave in storage: 1 2 then 5, 3 4 then 6. Below, the second matrix
  // simply follows the first.
  MatrixPtr a = Make("a", 2, 2, {1, 2, 3, 4}), b = Make("b", 2, 1, {5, 6});
  ErrCode err;
  MatrixPtr r(AppendRight("r", a.get(), b.get(), &err));
  EXPECT_EQ(Values(r.get()), (std::vector<double>{1, 2, 5, 3, 4, 6}));
  MatrixPtr c = Make("c", 1, 2, {7, 8});
  MatrixPtr d(AppendDown("d", a.get(), c.get(), &err));
  EXPECT_EQ(Values(d.get()), (std::vector<double>{1, 2, 3, 4, 7, 8}));
}

TEST(MatrixShapes, ConcatReplacesInPlaceOrLeavesUnchanged) {
  MatrixPtr a = Make("first", 4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  MatrixPtr bad = Make("bad", 3, 1, {0, 0, 0});
  EXPECT_EQ(ConcatRight(a.get(), bad.get()), kErrDimensions);
  EXPECT_EQ(a->cols, 2u);
  EXPECT_EQ(Values(a.get()), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));

  MatrixPtr b = Make("second", 4, 1, {-1, -2, -3, -4});
  EXPECT_EQ(ConcatRight(a.get(), b.get()), kOk);
  EXPECT_STREQ(a->name, "first");
  EXPECT_EQ(a->rows, 4u);
  EXPECT_EQ(a->cols, 3u);
  // Widening row-major storage moves every row but the first: the last row goes from index 6 to 9,
  // and -1 lands at index 2, where 3 stood. Writing front to back in the same buffer would destroy
  // values not yet moved.
  EXPECT_EQ(Values(a.get()), (std::vector<double>{1, 2, -1, 3, 4, -2, 5, 6, -3, 7, 8, -4}));
  EXPECT_EQ(Values(b.get()), (std::vector<double>{-1, -2, -3, -4}));

  MatrixPtr down = Make("down", 1, 3, {9, 9, 9});
  EXPECT_EQ(ConcatDown(a.get(), bad.get()), kErrDimensions);
  EXPECT_EQ(a->rows, 4u);
  EXPECT_EQ(ConcatDown(a.get(), down.get()), kOk);
  EXPECT_STREQ(a->name, "first");
  EXPECT_EQ(a->rows, 5u);
  // Index 4 is the new fifth row; the next check makes sure the last value of the old fourth row
  // survived the growth.
  EXPECT_EQ(At(a.get(), 4, 2), 9);
  EXPECT_EQ(At(a.get(), 3, 2), -4);

  // Growing from nothing: an empty first matrix takes the rows of the second.
  MatrixPtr empty(InitMatrix("acc", 0, 3));
  EXPECT_EQ(ConcatDown(empty.get(), down.get()), kOk);
  EXPECT_EQ(empty->rows, 1u);
  EXPECT_EQ(Values(empty.get()), (std::vector<double>{9, 9, 9}));
}

TEST(MatrixShapes, RowsArePickedAndCopiedByOneBasedNumber) {
  MatrixPtr x = Make("x", 3, 2, {1, 2, 3, 4, 5, 6});
  ErrCode err = ToErrCode(99);
  MatrixPtr r(PickRow(x.get(), 3, &err));
  EXPECT_EQ(err, kOk);
  ASSERT_TRUE(r);
  // The name is that of the source, a dot and the one-based row number.
  EXPECT_STREQ(r->name, "x.3");
  EXPECT_EQ(r->rows, 1u);
  EXPECT_EQ(Values(r.get()), (std::vector<double>{5, 6}));
  // The numbers just outside the range 1 to 3. The code is reset each time so that an earlier
  // failure cannot satisfy the check.
  for (uint32_t bad : {0u, 4u}) {
    err = kOk;
    EXPECT_EQ(PickRow(x.get(), bad, &err), nullptr);
    EXPECT_EQ(err, kErrDimensions);
  }

  struct Case { uint32_t len, row; bool ok; } cases[] = {
      {2, 1, true}, {2, 3, true}, {2, 0, false}, {2, 4, false}, {3, 1, false}, {1, 1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " row " << c.row);
    MatrixPtr m = Make("m", 3, 2, {1, 2, 3, 4, 5, 6});
    MatrixPtr v(InitMatrix("v", 1, c.len));
    for (uint32_t i = 0; i < c.len; i++) v->data[i] = -10.0 - i;
    EXPECT_EQ(CopyRow(v.get(), m.get(), c.row), c.ok);
    std::vector<double> want{1, 2, 3, 4, 5, 6};
    // Row 3 of the two-column matrix starts at (3 - 1) * 2 = 4, so values 4 and 5 change. In the
    // refused cases the matrix must stay entirely as it was.
    if (c.ok) want[(c.row - 1) * 2] = -10, want[(c.row - 1) * 2 + 1] = -11;
    EXPECT_EQ(Values(m.get()), want);
  }
  // A column vector of the right length serves as well: same storage order.
  MatrixPtr m = Make("m", 2, 2, {0, 0, 0, 0});
  MatrixPtr col = Make("c", 2, 1, {7, 8});
  EXPECT_TRUE(CopyRow(col.get(), m.get(), 2));
  EXPECT_EQ(Values(m.get()), (std::vector<double>{0, 0, 7, 8}));
  // Four values, but not a vector.
  MatrixPtr wide(InitMatrix("w", 3, 4));
  // Its four values match the four columns of the target, so only a check that one dimension is 1
  // can refuse it.
  MatrixPtr square = Make("s", 2, 2, {1, 2, 3, 4});
  EXPECT_FALSE(CopyRow(square.get(), wide.get(), 1));
  EXPECT_EQ(Values(wide.get()), (std::vector<double>(12, 0.0)));
}

TEST(MatrixProducts, SmallProductsByHand) {
  MatrixPtr a = Make("a", 2, 3, {1, 2, 3, 4, 5, 6});
  MatrixPtr b = Make("b", 3, 2, {7, 8, 9, 10, 11, 12});
  ErrCode err = ToErrCode(99);
  MatrixPtr ab(MatrixMult("ab", a.get(), b.get(), &err));
  EXPECT_EQ(err, kOk);
  EXPECT_STREQ(ab->name, "ab");
  // First element: 1*7 + 2*9 + 3*11 = 58.
  EXPECT_EQ(Values(ab.get()), (std::vector<double>{58, 64, 139, 154}));
  // MatrixMultT takes the second factor by rows, as if transposed: 1 + 4 + 9 = 14 and 4 + 10 + 18
  // = 32. MatrixTMult does so with the first factor: 1*1 + 4*4 = 17.
  MatrixPtr aat(MatrixMultT("aat", a.get(), a.get(), &err));
  EXPECT_EQ(Values(aat.get()), (std::vector<double>{14, 32, 32, 77}));
  MatrixPtr ata(MatrixTMult("ata", a.get(), a.get(), &err));
  EXPECT_EQ(Values(ata.get()), (std::vector<double>{17, 22, 27, 22, 29, 36, 27, 36, 45}));
  MatrixPtr xtx(MatrixMultXtX("xtx", a.get(), &err));
  EXPECT_TRUE(SameBits(xtx.get(), ata.get()));

  // (1e16 + 1) - 1e16 is 0 in ascending order; any other order gives 1 or 2.
  MatrixPtr row = Make("row", 1, 3, {1e16, 1, -1e16});
  MatrixPtr ones = Make("ones", 3, 1, {1, 1, 1});
  MatrixPtr dot(MatrixMult("dot", row.get(), ones.get(), &err));
  EXPECT_EQ(dot->data[0], 0.0);
  MatrixPtr onesRow = Make("onesRow", 1, 3, {1, 1, 1});
  MatrixPtr dotT(MatrixMultT("dotT", row.get(), onesRow.get(), &err));
  EXPECT_EQ(dotT->data[0], 0.0);
  MatrixPtr col = Make("col", 3, 1, {1e16, 1, -1e16});
  MatrixPtr dotTM(MatrixTMult("dotTM", col.get(), ones.get(), &err));
  EXPECT_EQ(dotTM->data[0], 0.0);
  // The means obey the same order, down the rows. Cancelling the two large values first would give
  // 1/3.
  MatrixPtr mean(GetColMeans(col.get()));
  EXPECT_EQ(mean->data[0], 0.0);
}

TEST(MatrixProducts, MatchThePlainLoopBitForBit) {
  // With an inner dimension of 0 the 3x4 product exists and is all zeros; with 0 rows the product
  // has no elements.
  struct Shape { uint32_t m, k, n; } shapes[] = {{1, 1, 1}, {7, 13, 5}, {40, 33, 17}, {1, 50, 1}, {3, 0, 4}, {0, 3, 2}};
  unsigned seed = 1;
  for (const Shape &s : shapes) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.k << "x" << s.n);
    MatrixPtr a = Random(s.m, s.k, seed++), b = Random(s.k, s.n, seed++);
    // Given the transposed factors, MatrixMultT and MatrixTMult compute the same product as
    // MatrixMult, so one reference serves all three.
    MatrixPtr bt(TransposeMatrix("bt", b.get())), at(TransposeMatrix("at", a.get()));
    MatrixPtr want(InitMatrix("want", s.m, s.n));
    for (uint32_t i = 0; i < s.m; i++)
      for (uint32_t j = 0; j < s.n; j++) {
        // Starting at 0.0 matters for the bits, since 0.0 + -0.0 is 0.0. Each product is rounded
        // before it is added; a fused multiply-add, rounding once, could change the last bit.
        double sum = 0.0;
        for (uint32_t k = 0; k < s.k; k++) sum += At(a.get(), i, k) * At(b.get(), k, j);
        want->data[static_cast<size_t>(i) * s.n + j] = sum;
      }
    ErrCode err = ToErrCode(99);
    MatrixPtr ab(MatrixMult("p", a.get(), b.get(), &err));
    EXPECT_EQ(err, kOk);
    EXPECT_TRUE(SameBits(ab.get(), want.get()));
    MatrixPtr abt(MatrixMultT("p", a.get(), bt.get(), &err));
    EXPECT_TRUE(SameBits(abt.get(), want.get()));
    MatrixPtr atb(MatrixTMult("p", at.get(), b.get(), &err));
    EXPECT_TRUE(SameBits(atb.get(), want.get()));

    // The reference fills both halves on its own. As a * b and b * a round alike, element (i, j)
    // has the bits of (j, i), and an implementation may compute one half and mirror it.
    MatrixPtr gram(InitMatrix("gram", s.k, s.k));
    for (uint32_t i = 0; i < s.k; i++)
      for (uint32_t j = 0; j < s.k; j++) {
        double sum = 0.0;
        for (uint32_t r = 0; r < s.m; r++) sum += At(a.get(), r, i) * At(a.get(), r, j);
        gram->data[static_cast<size_t>(i) * s.k + j] = sum;
      }
    MatrixPtr xtx(MatrixMultXtX("g", a.get(), &err));
    EXPECT_EQ(err, kOk);
    EXPECT_TRUE(SameBits(xtx.get(), gram.get()));
  }
}

TEST(MatrixProducts, MismatchedShapesGiveCode33) {
  MatrixPtr a(InitMatrix("a", 2, 3)), b(InitMatrix("b", 2, 3));
  ErrCode err = kOk;
  EXPECT_EQ(MatrixMult("p", a.get(), b.get(), &err), nullptr);
  EXPECT_EQ(err, kErrDimensions);
  // 2x3 times 3x2 would suit the plain product, but MatrixMultT needs equal columns (3 against 2)
  // and MatrixTMult equal rows (2 against 3). Each function has to check its own shared dimension.
  MatrixPtr c(InitMatrix("c", 3, 2));
  err = kOk;
  EXPECT_EQ(MatrixMultT("p", a.get(), c.get(), &err), nullptr);
  EXPECT_EQ(err, kErrDimensions);
  err = kOk;
  EXPECT_EQ(MatrixTMult("p", a.get(), c.get(), &err), nullptr);
  EXPECT_EQ(err, kErrDimensions);
}

TEST(MatrixStatistics, ColumnMeansVariancesAndCentring) {
  MatrixPtr m = Make("desc", 4, 3, {1, 5, -2, 2, 5, 0, 3, 5, 2, 6, 5, 4});
  MatrixPtr mean(GetColMeans(m.get()));
  ASSERT_TRUE(mean);
  EXPECT_STREQ(mean->name, "desc.mean");
  EXPECT_EQ(mean->rows, 1u);
  EXPECT_EQ(Values(mean.get()), (std::vector<double>{3, 5, 1}));

  ErrCode err = ToErrCode(99);  // only a failure writes the code
  MatrixPtr vars(GetColVariances(m.get(), &err));
  ASSERT_TRUE(vars);
  // Success leaves the code untouched, so a caller must judge by the returned pointer or set the
  // code beforehand.
  EXPECT_EQ(err, ToErrCode(99));
  EXPECT_STREQ(vars->name, "desc.vars");
  // (4 + 1 + 0 + 9) / 3, 0, (9 + 1 + 1 + 9) / 3
  EXPECT_EQ(Values(vars.get()), (std::vector<double>{14.0 / 3, 0, 20.0 / 3}));

  MatrixPtr c(CenterMatrix(m.get()));
  EXPECT_STREQ(c->name, "centered");
  // Each value less its column mean; the first row is 1 - 3, 5 - 5 and -2 - 1.
  EXPECT_EQ(Values(c.get()), (std::vector<double>{-2, 0, -3, -1, 0, -1, 0, 0, 1, 3, 0, 3}));
  EXPECT_EQ(At(m.get(), 0, 0), 1);  // the input is untouched

  // The sample variance divides by rows - 1, and the sums run in row order.
  MatrixPtr two = Make("two", 2, 1, {0.1, 0.7});
  MatrixPtr v2(GetColVariances(two.get(), &err));
  // Written with the same steps as the function, starting zero and divisions included, so that the
  // comparison can be exact although 0.1 and 0.7 are not representable.
  const double mu = (0.0 + 0.1 + 0.7) / 2.0, d0 = 0.1 - mu, d1 = 0.7 - mu;
  EXPECT_EQ(v2->data[0], (0.0 + d0 * d0 + d1 * d1) / 1.0);
}

TEST(MatrixStatistics, VectorLengthsAndEmptyMarker) {
  // A matrix with more than one row and column is no vector and gives -1, which no sum of squares
  // can be. Without elements the length is 0, whatever the shape. 9 + 16 + 144 = 169, hence length
  // 13.
  struct Case { uint32_t rows, cols; std::vector<double> v; double squ; } cases[] = {
      {1, 3, {3, 4, 12}, 169}, {3, 1, {3, 4, 12}, 169}, {2, 2, {1, 1, 1, 1}, -1.0},
      {0, 0, {}, 0.0},         {0, 4, {}, 0.0},          {1, 1, {-2}, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
    MatrixPtr m = Make("v", c.rows, c.cols, c.v);
    EXPECT_EQ(VectorSquLength(m.get()), c.squ);
    // The marker is passed on as it is; its square root would be NaN, which compares unequal to
    // everything.
    EXPECT_EQ(VectorLength(m.get()), c.squ < 0 ? -1.0 : std::sqrt(c.squ));
  }

  // The cases place the limit between -999.995, which is empty, and -999.988, which is not.
  // Everything below it counts as empty, as -1000 shows, while NaN does not.
  struct Empty { float x; bool empty; } empties[] = {
      {-999.999f, true}, {-999.98f, false}, {0.0f, false}, {-999.995f, true},
      {-1000.0f, true},  {-999.988f, false}, {999.999f, false}, {std::nanf(""), false}};
  for (const Empty &e : empties) EXPECT_EQ(EmptyFloat(e.x), e.empty) << e.x;
}
