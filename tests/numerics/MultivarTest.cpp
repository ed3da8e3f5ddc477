// PLS extraction, its stored weights and loadings, the local models per
// cluster and the projection of new molecules onto stored components.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Parallel.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "numerics/ClusterCorr.h"
#include "numerics/Matrix.h"
#include "numerics/Multivar.h"
#include "store/Files.h"
#include "store/ModelWrites.h"
#include "store/ModelReads.h"
#include "support/FakeHost.h"
#include "support/Lcg.h"
#include "support/ScratchDir.h"

namespace {

double At(const Matrix *m, uint32_t r, uint32_t c) { return m->data[static_cast<size_t>(r) * m->cols + c]; }

// Sparse count-like descriptor matrix, as the descriptors are: mostly zeros,
// small integers elsewhere.
MatrixInf *Descriptors(const char *name, uint32_t rows, uint32_t cols, uint64_t seed) {
  Matrix *m = InitMatrix(name, rows, cols);
  Lcg g(seed);
  for (size_t i = 0; i < static_cast<size_t>(rows) * cols; ++i) {
    double u = g.Next();
    m->data[i] = u < 0.6 ? 0.0 : std::floor(g.Next() * 5.0);
  }
  return InitMatrixInf(m, 1);
}

// log Kow-like responses loosely related to the first columns of x.
MatrixInf *Response(const Matrix *x, uint64_t seed) {
  Matrix *y = InitMatrix("y", x->rows, 1);
  Lcg g(seed);
  for (uint32_t i = 0; i < x->rows; ++i) {
    double v = 0.5 + g.Next();
    for (uint32_t j = 0; j < x->cols && j < 5; ++j) v += 0.3 * (j + 1) * At(x, i, j);
    y->data[i] = v;
  }
  return InitMatrixInf(y, 1);
}

class PlsTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    gPrefs.runMode = kModeSingle;  // the tick never fires
  }
  size_t FileCount() const {
    size_t n = 0;
    for (auto &e : std::filesystem::directory_iterator(root)) (void)e, ++n;
    return n;
  }
  MatrixInfPtr Read(const std::string &name) {
    ErrCode err;
    MatrixInfPtr m(ReadBinMatrix((dir + name).c_str(), true, &err));
    EXPECT_EQ(err, kOk) << name;
    return m;
  }
};

TEST_F(PlsTest, ComponentCountFollowsShapeAndKindCap) {
  struct Case { uint32_t rows, cols; char kind; const char *name; uint32_t comps; };
  const Case cases[] = {
      {10, 500, 'd', "pls_2d", 10},  {100, 500, 'd', "pls_2d", 32}, {100, 500, 's', "pls_2s.1", 32},
      {100, 500, 'u', "pls_su", 16}, {40, 7, 'u', "pls_su", 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " " + c.kind);
    MatrixInfPtr x(Descriptors(c.name, c.rows, c.cols, 7));
    MatrixInfPtr y(Response(x->matrix, 8));
    ErrCode err;
    MatrixInfPtr t(PLS(&err, x.get(), y.get(), c.kind, dir.c_str()));
    ASSERT_EQ(err, kOk);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->matrix->rows, c.rows);
    EXPECT_EQ(t->matrix->cols, c.comps);
    EXPECT_EQ(std::string(t->matrix->name), std::string("t_") + c.name);
    MatrixInfPtr w = Read(std::string("w_") + c.name);
    MatrixInfPtr p = Read(std::string("p_") + c.name);
    ASSERT_TRUE(w && p);
    EXPECT_EQ(w->matrix->rows, c.comps);
    EXPECT_EQ(w->matrix->cols, c.cols);
    EXPECT_EQ(p->matrix->rows, c.comps);
    EXPECT_EQ(p->matrix->cols, c.cols);
  }
}

// Residuals that run out before min(rows, cols) components (repeated rows,
// as a model built with its own molecules twice has, or y fitted exactly):
// PLS keeps the components found, and what it stores reads back finite, with
// a projection that gives back the scores. With not even one component (y
// all zero) it fails with its quotient code instead of storing NaNs.
TEST_F(PlsTest, ResidualsThatRunOutEndTheComponents) {
  struct Case {
    const char *what;
    std::vector<double> x;  // rows x 3
    std::vector<double> y;
    uint32_t comps;
    ErrCode want;
  };
  const Case cases[] = {
      {"one row twice", {1, 0, 0, 1, 0, 0}, {1, 1}, 1, kOk},
      {"y fitted by the first", {1, 0, 0, 1, 0, 0, 0, 2, 0, 0, 2, 0}, {1, 1, 0, 0}, 1, kOk},
      {"y all zero", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}, 0, kErrPlsQuotient},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t rows = static_cast<uint32_t>(c.y.size());
    Matrix *xm = InitMatrix("pls_2s.1", rows, 3);
    Matrix *ym = InitMatrix("y", rows, 1);
    for (size_t i = 0; i < c.x.size(); ++i) xm->data[i] = c.x[i];
    for (size_t i = 0; i < c.y.size(); ++i) ym->data[i] = c.y[i];
    MatrixInfPtr x(InitMatrixInf(xm, 1)), y(InitMatrixInf(ym, 1));
    Matrix *keep = InitMatrix("x", rows, 3);
    for (size_t i = 0; i < c.x.size(); ++i) keep->data[i] = c.x[i];
    MatrixPtr xCopy(keep);
    ErrCode err;
    MatrixInfPtr t(PLS(&err, x.get(), y.get(), 's', dir.c_str()));
    EXPECT_EQ(err, c.want);
    if (c.want != kOk) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t);
    ASSERT_EQ(t->matrix->cols, c.comps);
    MatrixInfPtr w = Read("w_pls_2s.1");
    MatrixInfPtr p = Read("p_pls_2s.1");
    ASSERT_TRUE(w && p);
    EXPECT_EQ(w->matrix->rows, c.comps);
    EXPECT_EQ(p->matrix->rows, c.comps);
    EXPECT_EQ(WriteBinMatrix(t.get(), (dir + "t_back").c_str()), kOk);
    MatrixInfPtr back = Read("t_back");
    ASSERT_TRUE(back);
    MatrixPtr projected(AdaptPLSt(xCopy.get(), w->matrix, p->matrix, &err));
    ASSERT_TRUE(projected);
    for (uint32_t i = 0; i < rows; ++i)
      for (uint32_t a = 0; a < c.comps; ++a) EXPECT_DOUBLE_EQ(At(projected.get(), i, a), At(t->matrix, i, a));
  }
}

// The defining properties of the components: unit weights, orthogonal
// scores, X = T P when every component is taken, a first weight along X'y,
// and a projection of the training data that gives back its scores.
TEST_F(PlsTest, ComponentsAreConsistentAndProjectionReproducesScores) {
  const uint32_t n = 30, m = 12;
  MatrixInfPtr x(Descriptors("pls_2d", n, m, 21));
  MatrixInfPtr y(Response(x->matrix, 22));
  MatrixPtr x0(DuplicMatrix("x0", x->matrix));
  MatrixPtr y0(DuplicMatrix("y0", y->matrix));
  ErrCode err;
  MatrixInfPtr t(PLS(&err, x.get(), y.get(), 'd', dir.c_str()));
  ASSERT_EQ(err, kOk);
  ASSERT_EQ(t->matrix->cols, m);
  const Matrix *T = t->matrix;
  MatrixInfPtr w = Read("w_pls_2d"), p = Read("p_pls_2d");
  ASSERT_TRUE(w && p);
  const Matrix *W = w->matrix, *P = p->matrix;

  for (uint32_t a = 0; a < m; ++a) {
    double len = 0.0;
    for (uint32_t j = 0; j < m; ++j) len += At(W, a, j) * At(W, a, j);
    EXPECT_NEAR(len, 1.0, 1e-12) << "weight row " << a;
    double taa = 0.0;
    for (uint32_t i = 0; i < n; ++i) taa += At(T, i, a) * At(T, i, a);
    for (uint32_t b = a + 1; b < m; ++b) {
      double tab = 0.0, tbb = 0.0;
      for (uint32_t i = 0; i < n; ++i) {
        tab += At(T, i, a) * At(T, i, b);
        tbb += At(T, i, b) * At(T, i, b);
      }
      EXPECT_NEAR(tab / std::sqrt(taa * tbb), 0.0, 1e-9) << a << "," << b;
    }
  }
  // With all m components the residual is gone: X = T P, and x holds ~0.
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = 0; j < m; ++j) {
      double sum = 0.0;
      for (uint32_t a = 0; a < m; ++a) sum += At(T, i, a) * At(P, a, j);
      EXPECT_NEAR(sum, At(x0.get(), i, j), 1e-9);
      EXPECT_NEAR(At(x->matrix, i, j), 0.0, 1e-9);
    }
  // ... and y holds the least-squares residual: X'y_rest = 0 (PLS with every
  // component is ordinary regression on X).
  for (uint32_t j = 0; j < m; ++j) {
    double dot = 0.0, scale = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      dot += At(x0.get(), i, j) * y->matrix->data[i];
      scale += std::fabs(At(x0.get(), i, j) * y0->data[i]);
    }
    EXPECT_NEAR(dot / scale, 0.0, 1e-10) << "column " << j;
  }
  // First weight: X'y normalised; first score column X w.
  std::vector<double> xty(m, 0.0);
  double norm = 0.0;
  for (uint32_t j = 0; j < m; ++j) {
    for (uint32_t i = 0; i < n; ++i) xty[j] += At(x0.get(), i, j) * y0->data[i];
    norm += xty[j] * xty[j];
  }
  norm = std::sqrt(norm);
  for (uint32_t j = 0; j < m; ++j) EXPECT_NEAR(At(W, 0, j), xty[j] / norm, 1e-12);
  for (uint32_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (uint32_t j = 0; j < m; ++j) s += At(x0.get(), i, j) * xty[j] / norm;
    EXPECT_NEAR(At(T, i, 0), s, 1e-10);
  }

  // Projection of the training molecules, directly and through the files.
  MatrixPtr direct(AdaptPLSt(x0.get(), W, P, &err));
  ASSERT_EQ(err, kOk);
  MatrixInfPtr wrap(InitMatrixInf(DuplicMatrix("new", x0.get()), 1));
  MatrixInfPtr related(CreateRelatedScores(0, 'd', wrap.get(), &err, dir.c_str()));
  ASSERT_EQ(err, kOk);
  ASSERT_TRUE(related);
  EXPECT_STREQ(direct->name, "tAdapt");
  for (const Matrix *proj : {direct.get(), related->matrix}) {
    ASSERT_EQ(proj->rows, n);
    ASSERT_EQ(proj->cols, m);
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t a = 0; a < m; ++a)
        EXPECT_NEAR(At(proj, i, a), At(T, i, a), 1e-9 * (1.0 + std::fabs(At(T, i, a))));
  }
  // The projection leaves its input alone.
  for (uint32_t i = 0; i < n * m; ++i) ASSERT_EQ(wrap->matrix->data[i], x0->data[i]);
}

// Stored models are only reproducible if the arithmetic is the documented
// one: every quotient taken as a product with a reciprocal formed first, the
// products of the matrix operations, X deflated by the outer product t p and
// y by b t. Built here from the elementary operations, the components must
// agree bit for bit, and so must the projection with its residual copy of X.
TEST_F(PlsTest, ArithmeticIsThatOfTheMatrixOperationsBitForBit) {
  const uint32_t n = 37, m = 23;
  MatrixInfPtr x(Descriptors("pls_2d", n, m, 81));
  MatrixInfPtr y(Response(x->matrix, 82));
  MatrixPtr xr(DuplicMatrix("x", x->matrix)), yr(DuplicMatrix("y", y->matrix));
  MatrixPtr x0(DuplicMatrix("x0", x->matrix));
  ErrCode err;
  MatrixPtr T(InitMatrix("T", n, m)), W(InitMatrix("W", m, m)), P(InitMatrix("P", m, m));
  for (uint32_t a = 0; a < m; ++a) {
    const double fy = 1.0 / VectorSquLength(yr.get());
    MatrixPtr w(MatrixTMult("w", yr.get(), xr.get(), &err));
    ScalMult(fy, w.get());
    ScalMult(1.0 / VectorLength(w.get()), w.get());
    const double fw = 1.0 / VectorSquLength(w.get());
    MatrixPtr t(MatrixMultT("t", xr.get(), w.get(), &err));
    ScalMult(fw, t.get());
    const double ft = 1.0 / VectorSquLength(t.get());
    MatrixPtr p(MatrixTMult("p", t.get(), xr.get(), &err));
    ScalMult(ft, p.get());
    MatrixPtr yt(MatrixTMult("yt", yr.get(), t.get(), &err));
    const double b = yt->data[0] * ft;
    MatrixPtr tp(MatrixMult("tp", t.get(), p.get(), &err));
    ASSERT_TRUE(MakeSubst(xr.get(), tp.get()));
    MatrixPtr bt(DuplicMatrix("bt", t.get()));
    ScalMult(b, bt.get());
    ASSERT_TRUE(MakeSubst(yr.get(), bt.get()));
    for (uint32_t i = 0; i < n; ++i) T->data[i * m + a] = t->data[i];
    ASSERT_TRUE(CopyRow(w.get(), W.get(), a + 1));
    ASSERT_TRUE(CopyRow(p.get(), P.get(), a + 1));
  }
  MatrixInfPtr t(PLS(&err, x.get(), y.get(), 'd', dir.c_str()));
  ASSERT_EQ(err, kOk);
  MatrixInfPtr w = Read("w_pls_2d"), p = Read("p_pls_2d");
  ASSERT_TRUE(t && w && p);
  const std::pair<const Matrix *, const Matrix *> pairs[] = {
      {t->matrix, T.get()}, {w->matrix, W.get()}, {p->matrix, P.get()},
      {x->matrix, xr.get()}, {y->matrix, yr.get()}};
  for (auto &pr : pairs) {
    SCOPED_TRACE(pr.second->name);
    ASSERT_EQ(pr.first->rows * pr.first->cols, pr.second->rows * pr.second->cols);
    for (uint32_t i = 0; i < pr.second->rows * pr.second->cols; ++i)
      ASSERT_EQ(pr.first->data[i], pr.second->data[i]) << i;
  }

  MatrixPtr rest(DuplicMatrix("xUrest", x0.get())), tRef(InitMatrix("tRef", n, m));
  for (uint32_t a = 1; a <= m; ++a) {
    MatrixPtr wa(PickRow(W.get(), a, &err)), pa(PickRow(P.get(), a, &err));
    MatrixPtr ta(MatrixMultT("t", rest.get(), wa.get(), &err));  // R w_a as a column
    MatrixPtr tp(MatrixMult("tp", ta.get(), pa.get(), &err));
    ASSERT_TRUE(MakeSubst(rest.get(), tp.get()));
    for (uint32_t i = 0; i < n; ++i) tRef->data[i * m + a - 1] = ta->data[i];
  }
  MatrixPtr proj(AdaptPLSt(x0.get(), W.get(), P.get(), &err));
  ASSERT_EQ(err, kOk);
  for (uint32_t i = 0; i < n * m; ++i) ASSERT_EQ(proj->data[i], tRef->data[i]) << i;
}

// A molecule projected on its own gets the same scores, to the bit, as
// inside a chunk of any size: in blocks of eight, of four or two of the
// rows left, or alone.
TEST_F(PlsTest, ProjectionOfOneRowMatchesItsRowInTheChunk) {
  MatrixInfPtr x(Descriptors("pls_su", 25, 9, 31));
  MatrixInfPtr y(Response(x->matrix, 32));
  ErrCode err;
  MatrixInfPtr t(PLS(&err, x.get(), y.get(), 'u', dir.c_str()));
  ASSERT_EQ(err, kOk);
  const uint32_t most = 23;
  MatrixInfPtr rows(Descriptors("chunk", most, 9, 99));
  std::vector<MatrixInfPtr> alone;
  for (uint32_t r = 1; r <= most; ++r) {
    MatrixInfPtr one(InitMatrixInf(PickRow(rows->matrix, r, &err), 1));
    alone.emplace_back(CreateRelatedScores(0, 'u', one.get(), &err, dir.c_str()));
    ASSERT_EQ(err, kOk);
  }
  for (uint32_t size : {2u, 3u, 5u, 6u, 7u, 8u, 14u, 15u, 23u}) {
    MatrixPtr part(InitMatrix("chunk", size, 9));
    memcpy(part->data, rows->matrix->data, sizeof(double) * size * 9);
    MatrixInfPtr chunk(InitMatrixInf(part.release(), 1));
    MatrixInfPtr all(CreateRelatedScores(0, 'u', chunk.get(), &err, dir.c_str()));
    ASSERT_EQ(err, kOk);
    for (uint32_t r = 0; r < size; ++r)
      for (uint32_t a = 0; a < 9; ++a) {
        const double one = At(alone[r]->matrix, 0, a), in = At(all->matrix, r, a);
        EXPECT_EQ(memcmp(&one, &in, sizeof one), 0) << "chunk of " << size << ", row " << r << ", component " << a;
      }
  }
}

// Rows projected two at a time side by side, on projections whose chains
// of sums differ in length either way (more columns, more components), or
// one alone: each gets the bits AdaptPLSt gives it. A misfit is refused
// with nothing written.
TEST_F(PlsTest, RowsSideBySideMatchTheirRowsAlone) {
  ErrCode err;
  MatrixInfPtr xd(Descriptors("pls_2d", 40, 13, 51)), yd(Response(xd->matrix, 52));
  MatrixInfPtr xu(Descriptors("pls_su", 30, 19, 53)), yu(Response(xu->matrix, 54));
  MatrixInfPtr td(PLS(&err, xd.get(), yd.get(), 'd', dir.c_str()));
  ASSERT_EQ(err, kOk);
  MatrixInfPtr tu(PLS(&err, xu.get(), yu.get(), 'u', dir.c_str()));
  ASSERT_EQ(err, kOk);
  MatrixInfPtr wd = Read("w_pls_2d"), pd = Read("p_pls_2d"), wu = Read("w_pls_su"), pu = Read("p_pls_su");
  ASSERT_TRUE(wd && pd && wu && pu);
  ASSERT_EQ(wd->matrix->rows, 13u);  // 13 x 13 steps against 16 x 19
  ASSERT_EQ(wu->matrix->rows, 16u);
  MatrixInfPtr rd(Descriptors("new", 5, 13, 55)), ru(Descriptors("new", 5, 19, 56));
  MatrixPtr alone[2] = {MatrixPtr(AdaptPLSt(rd->matrix, wd->matrix, pd->matrix, &err)),
                        MatrixPtr(AdaptPLSt(ru->matrix, wu->matrix, pu->matrix, &err))};
  ASSERT_TRUE(alone[0] && alone[1]);
  struct Side { const Matrix *x, *w, *p; const Matrix *want; };
  const Side d{rd->matrix, wd->matrix, pd->matrix, alone[0].get()}, u{ru->matrix, wu->matrix, pu->matrix, alone[1].get()};
  struct Case { const char *what; Side first; const Side *second; };
  const Case cases[] = {{"fewer steps first", d, &u}, {"more steps first", u, &d}, {"alone", u, nullptr}};
  for (const Case &c : cases) {
    for (uint32_t row = 0; row < 5; ++row) {
      SCOPED_TRACE(std::string(c.what) + ", row " + std::to_string(row));
      std::vector<double> out1(c.first.w->rows, -1.0), out2(c.second ? c.second->w->rows : 0, -1.0);
      std::vector<double> work(c.first.x->cols + (c.second ? c.second->x->cols : 0));
      const Side &b = c.second ? *c.second : Side{};
      ASSERT_EQ(AdaptPLStRows(c.first.x, row, c.first.w, c.first.p, out1.data(), b.x, 4 - row, b.w, b.p,
                              out2.data(), work.data()),
                kOk);
      EXPECT_EQ(memcmp(out1.data(), c.first.want->data + row * out1.size(), out1.size() * sizeof(double)), 0);
      if (c.second) {
        EXPECT_EQ(memcmp(out2.data(), b.want->data + (4 - row) * out2.size(), out2.size() * sizeof(double)), 0);
      }
    }
  }
  // Weights wider than the row, loadings missing a row, a row past the end.
  MatrixPtr shortP(InitMatrix("p", pu->matrix->rows - 1, 19));
  struct Misfit { const char *what; const Matrix *x2, *p2; uint32_t row2; };
  const Misfit misfits[] = {{"weights wider than the row", rd->matrix, pu->matrix, 0},
                            {"loadings missing a row", ru->matrix, shortP.get(), 0},
                            {"row past the end", ru->matrix, pu->matrix, 5}};
  for (const Misfit &f : misfits) {
    SCOPED_TRACE(f.what);
    std::vector<double> out1(13, -1.0), out2(16, -1.0), work(13 + 19);
    EXPECT_EQ(AdaptPLStRows(rd->matrix, 0, wd->matrix, pd->matrix, out1.data(), f.x2, f.row2, wu->matrix, f.p2,
                            out2.data(), work.data()),
              kErrDimensions);
    for (double v : out1) EXPECT_EQ(v, -1.0);
    for (double v : out2) EXPECT_EQ(v, -1.0);
  }
}

TEST_F(PlsTest, ShapeErrorsWriteNothing) {
  struct Case { const char *what; uint32_t xr, xc, yr, yc; };
  const Case cases[] = {
      {"y with two columns", 10, 6, 10, 2},
      {"row counts differ", 10, 6, 9, 1},
      {"no columns", 10, 0, 10, 1},
      {"no rows", 0, 6, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MatrixInfPtr x(InitMatrixInf(InitMatrix("pls_2d", c.xr, c.xc), 1));
    MatrixInfPtr y(InitMatrixInf(InitMatrix("y", c.yr, c.yc), 1));
    for (uint32_t i = 0; i < c.xr * c.xc; ++i) x->matrix->data[i] = i % 3;
    for (uint32_t i = 0; i < c.yr * c.yc; ++i) y->matrix->data[i] = 1.0 + i;
    ErrCode err;
    MatrixInfPtr t(PLS(&err, x.get(), y.get(), 'd', dir.c_str()));
    EXPECT_EQ(err, kErrDimensions);
    EXPECT_FALSE(t);
    EXPECT_EQ(FileCount(), 0u);
  }
}

TEST_F(PlsTest, ProjectionRefusesMissingOrMisfittingModels) {
  MatrixInfPtr x(Descriptors("pls_2d", 20, 8, 41));
  MatrixInfPtr y(Response(x->matrix, 42));
  ErrCode err;
  MatrixInfPtr t(PLS(&err, x.get(), y.get(), 'd', dir.c_str()));
  ASSERT_EQ(err, kOk);

  MatrixInfPtr wide(Descriptors("new", 3, 9, 43));
  MatrixInfPtr s(CreateRelatedScores(0, 'd', wide.get(), &err, dir.c_str()));
  EXPECT_EQ(err, kErrDimensions);
  EXPECT_FALSE(s);

  MatrixInfPtr fits(Descriptors("new", 3, 8, 44));
  s.reset(CreateRelatedScores(0, 'u', fits.get(), &err, dir.c_str()));  // no su model
  EXPECT_EQ(err, kErrOpenMatrix);
  s.reset(CreateRelatedScores(2, 'd', fits.get(), &err, dir.c_str()));  // no cluster 2
  EXPECT_EQ(err, kErrOpenMatrix);

  // Loadings missing a row, or weights wider than the data: shapes refused.
  MatrixInfPtr w = Read("w_pls_2d"), p = Read("p_pls_2d");
  MatrixPtr shortP(InitMatrix("p", p->matrix->rows - 1, 8));
  MatrixPtr r(AdaptPLSt(fits->matrix, w->matrix, shortP.get(), &err));
  EXPECT_EQ(err, kErrDimensions);
  EXPECT_FALSE(r);
}

// A model directory that cannot be written: PLS reports the writer's code;
// the local models report the zero-values file first when there is one.
TEST_F(PlsTest, UnwritableModelDirectory) {
  const std::string missing = root + "\\nodir\\";
  MatrixInfPtr x(Descriptors("pls_2d", 12, 5, 71));
  MatrixInfPtr y(Response(x->matrix, 72));
  ErrCode err;
  MatrixInfPtr t(PLS(&err, x.get(), y.get(), 'd', missing.c_str()));
  EXPECT_EQ(err, kErrOpenMatrix);
  EXPECT_FALSE(t);

  for (bool constantColumn : {false, true}) {
    SCOPED_TRACE(constantColumn);
    MatrixInfPtr xl(Descriptors("combined", 12, 5, 73));
    for (uint32_t i = 0; i < 12; ++i) {
      xl->matrix->data[i * 5 + 1] = constantColumn ? 1.0 : double(i % 3);
      xl->matrix->data[i * 5 + 2] = double(i % 4);  // no accidental constants
      xl->matrix->data[i * 5 + 3] = double(i % 5);
      xl->matrix->data[i * 5 + 0] = double(i % 2);
      xl->matrix->data[i * 5 + 4] = double(i);
    }
    MatrixInfPtr yl(Response(xl->matrix, 74));
    MatrixInfPtr s(InitMatrixInf(InitMatrix("scores", 12, 1), 1));
    s->nClusters = 1;
    s->clusterSizes = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
    s->clusterOf = static_cast<uint16_t *>(calloc(12, sizeof(uint16_t)));
    for (uint32_t i = 0; i < 12; ++i) s->clusterOf[i] = 1;
    s->clusterSizes[0] = 12;
    EXPECT_EQ(PLSloc(xl.get(), yl.get(), s.get(), 's', missing.c_str()),
              constantColumn ? kErrZeroColsSubstru : kErrOpenMatrix);
  }
}

TEST(PlsSubtract, SubstMatrixAndMakeSubst) {
  MatrixPtr a(InitMatrix("a", 2, 2)), b(InitMatrix("b", 2, 2)), c(InitMatrix("c", 2, 1));
  const double av[] = {5, 7, -1, 0.5}, bv[] = {1, 2, 3, 0.25};
  for (int i = 0; i < 4; ++i) a->data[i] = av[i], b->data[i] = bv[i];
  ErrCode err;
  MatrixPtr d(SubstMatrix("d", a.get(), b.get(), &err));
  ASSERT_EQ(err, kOk);
  const double dv[] = {4, 5, -4, 0.25};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d->data[i], dv[i]);
  MatrixPtr none(SubstMatrix("d", a.get(), c.get(), &err));
  EXPECT_EQ(err, kErrDimensions);
  EXPECT_FALSE(none);

  EXPECT_FALSE(MakeSubst(a.get(), c.get()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a->data[i], av[i]);
  EXPECT_TRUE(MakeSubst(a.get(), b.get()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a->data[i], dv[i]);
}

// Three clusters, the second one empty; cluster 1 has a column that is
// constant within it. Each non-empty cluster gets weights, loadings and
// scores under its own number; the empty one leaves no file and the numbers
// are not compacted.
TEST_F(PlsTest, LocalModelsPerNonEmptyCluster) {
  const uint32_t n = 26, m = 10;
  MatrixInfPtr x(Descriptors("combined", n, m, 51));
  MatrixInfPtr y(Response(x->matrix, 52));
  MatrixInfPtr s(InitMatrixInf(InitMatrix("scores", n, 2), 1));
  s->nClusters = 3;
  s->clusterSizes = static_cast<uint32_t *>(calloc(3, sizeof(uint32_t)));
  s->clusterOf = static_cast<uint16_t *>(calloc(n, sizeof(uint16_t)));
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t c = i % 3 == 0 ? 0 : (i % 3 == 1 ? 1 : 3);  // row 0, 3, ... unclustered
    s->clusterOf[i] = c;
    if (c) s->clusterSizes[c - 1]++;
    if (c == 1) x->matrix->data[static_cast<size_t>(i) * m + 4] = 2.0;
    // Cluster 3 varies in every column.
    if (c == 3)
      for (uint32_t j = 0; j < m; ++j) x->matrix->data[static_cast<size_t>(i) * m + j] += (i + j) % 2;
  }
  MatrixPtr x0(DuplicMatrix("x0", x->matrix)), y0(DuplicMatrix("y0", y->matrix));

  ASSERT_EQ(PLSloc(x.get(), y.get(), s.get(), 's', dir.c_str()), kOk);
  for (uint32_t i = 0; i < n * m; ++i) ASSERT_EQ(x->matrix->data[i], x0->data[i]);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(y->matrix->data[i], y0->data[i]);

  for (const char *f : {"w_pls_2s.1", "p_pls_2s.1", "t_pls_2s.1", "z_pls_2s.1", "w_pls_2s.3",
                        "p_pls_2s.3", "t_pls_2s.3"})
    EXPECT_TRUE(Exists(f)) << f;
  for (const char *f : {"w_pls_2s.2", "p_pls_2s.2", "t_pls_2s.2", "z_pls_2s.2", "z_pls_2s.3"})
    EXPECT_FALSE(Exists(f)) << f;

  // Each stored score matrix is what the projection of the cluster's rows
  // (with the cluster's zero-variance columns removed) gives.
  for (uint16_t c : {1, 3}) {
    SCOPED_TRACE(c);
    MatrixInfPtr stored = Read("t_pls_2s." + std::to_string(c));
    MatrixInfPtr rows(PickCluster(c, x.get(), s.get(), false));
    ASSERT_EQ(RemGivenZeroVarCol(rows->matrix, 's', c, dir.c_str()), kOk);
    EXPECT_EQ(rows->matrix->cols, c == 1 ? m - 1 : m);
    ErrCode err;
    MatrixInfPtr proj(CreateRelatedScores(c, 's', rows.get(), &err, dir.c_str()));
    ASSERT_EQ(err, kOk);
    ASSERT_EQ(proj->matrix->rows, s->clusterSizes[c - 1]);
    ASSERT_EQ(proj->matrix->cols, stored->matrix->cols);
    for (uint32_t i = 0; i < proj->matrix->rows * proj->matrix->cols; ++i)
      EXPECT_NEAR(proj->matrix->data[i], stored->matrix->data[i],
                  1e-9 * (1.0 + std::fabs(stored->matrix->data[i])));
  }
}

// Stops through the host tick: abortRequested set, a host context present
// and a tick due at every poll.
class PlsStopTest : public PlsTest {
 protected:
  void SetUp() override {
    PlsTest::SetUp();
#ifndef ORVANE_HAVE_JNI
    GTEST_SKIP() << "built without the host interface";
#endif
  }
};

TEST_F(PlsStopTest, StopReturns104AndWritesNoModel) {
  FakeHost host;
  // A stop at the first or the second component: no model files at all.
  for (int tick : {1, 2, 5}) {
    SCOPED_TRACE(tick);
    MatrixInfPtr x(Descriptors("pls_2d", 20, 8, 61));
    MatrixInfPtr y(Response(x->matrix, 62));
    host.StopAtTick(tick);
    ErrCode err;
    MatrixInfPtr t(PLS(&err, x.get(), y.get(), 'd', dir.c_str(), HostStop()));
    EXPECT_EQ(err, kErrStopped);
    EXPECT_FALSE(t);
    EXPECT_EQ(host.Ticks(), tick);  // one poll per component, none after the stop
    EXPECT_EQ(FileCount(), 0u);
  }

  MatrixInfPtr x(Descriptors("combined", 20, 8, 63));
  MatrixInfPtr y(Response(x->matrix, 64));
  MatrixInfPtr s(InitMatrixInf(InitMatrix("scores", 20, 1), 1));
  s->nClusters = 2;
  s->clusterSizes = static_cast<uint32_t *>(calloc(2, sizeof(uint32_t)));
  s->clusterOf = static_cast<uint16_t *>(calloc(20, sizeof(uint16_t)));
  for (uint32_t i = 0; i < 20; ++i) s->clusterOf[i] = i < 10 ? 1 : 2;
  s->clusterSizes[0] = s->clusterSizes[1] = 10;
  // On one thread the clusters go one after the other, polled per
  // component. Cluster 1 has 8 components; the stop comes inside cluster 2.
  {
    ThreadsForCalls one(1);
    host.StopAtTick(10);
    EXPECT_EQ(PLSloc(x.get(), y.get(), s.get(), 's', dir.c_str(), HostStop()), kErrStopped);
    EXPECT_TRUE(Exists("t_pls_2s.1"));
    EXPECT_FALSE(Exists("w_pls_2s.2"));
    EXPECT_FALSE(Exists("t_pls_2s.2"));
  }
  // Side by side on several threads the stop is polled before the clusters
  // and after them, never from the worker threads.
  ThreadsForCalls four(4);
  host.StopAtTick(1);
  EXPECT_EQ(PLSloc(x.get(), y.get(), s.get(), 's', dir.c_str(), HostStop()), kErrStopped);
  EXPECT_EQ(host.Ticks(), 1);
  host.StopAtTick(2);
  EXPECT_EQ(PLSloc(x.get(), y.get(), s.get(), 's', dir.c_str(), HostStop()), kErrStopped);
  EXPECT_EQ(host.Ticks(), 2);
  EXPECT_TRUE(Exists("t_pls_2s.2"));
}

}  // namespace
