// Placing new molecules among a model's clusters (ClusterMatrixAs) against a
// plain transcription of the placement as it was before the search index: a
// scan of every training row in order. Synthetic models with clusters, rows
// outside every cluster, exact duplicates, near-identical rows and NaN, with
// and without formulas and status, and with the placement cache on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "control/Settings.h"
#include "molecule/ReadSDF.h"
#include "numerics/ClusterCorr.h"
#include "numerics/Placement.h"
#include "numerics/Matrix.h"
#include "store/Files.h"
#include "store/ModelWrites.h"
#include "store/ModelReads.h"
#include "support/Clusters.h"
#include "support/Lcg.h"
#include "support/ScratchDir.h"

namespace {

// ---- The placement as it read before the search index ------------------------------

const uint32_t kNoRow = UINT32_MAX;

template <typename F> bool EachElement(const char *slot, F mark) {
  for (uint32_t k = 0; k < kFormulaLen && slot[k]; k++) {
    char ch = slot[k];
    if (ch < 'A' || ch > 'Z') continue;
    char sym[3] = {ch, 0, 0};
    if (k + 1 < kFormulaLen && slot[k + 1] >= 'a' && slot[k + 1] <= 'z') sym[1] = slot[++k];
    int16_t nr = GetElementNr(sym);
    if (nr <= 0 || nr >= kElementCount) return false;
    mark(nr);
  }
  return true;
}

struct Placed {
  ErrCode err = kOk;
  std::vector<uint32_t> rowIds;
  std::vector<uint16_t> clusterOf;
  std::vector<uint32_t> sizes;
};

// Every training row in order: a clustered row counts when it is nearer than
// every row before it, a row outside every cluster only when it is also
// nearer than kClusterSame; then identity, the distance bands and the
// element check exactly as before.
Placed OriginalPlacement(const MatrixInf *n, const MatrixInf *t, double ratio, double inner, double outer,
                         const char (*forms)[kFormulaLen], const ErrCode *status, const std::string &modelDir) {
  Placed out;
  const uint32_t nNew = n->matrix->rows, nT = t->matrix->rows, p = t->matrix->cols, nC = t->nClusters;
  auto rowOf = [](const Matrix *m, uint32_t r) { return m->data + static_cast<size_t>(r) * m->cols; };
  ErrCode err = kOk;
  MatrixInfPtr spacing(ReadBinMatrix((modelDir + gPrefs.clusterAvrName).c_str(), true, &err));
  if (!spacing) return out.err = err, out;
  MatrixInfPtr centers(ReadBinMatrix((modelDir + gPrefs.clusterCoordName).c_str(), true, &err));
  if (!centers) return out.err = err, out;
  if (spacing->matrix->rows != nC || spacing->matrix->cols != 1 || centers->matrix->rows != nC ||
      centers->matrix->cols != p)
    return out.err = kErrCluster, out;
  MallocPtr<char> trainForms;
  std::vector<uint8_t> elements;
  if (forms) {
    uint32_t nForms = 0;
    trainForms.reset(ReadAllForms(&nForms, &err, modelDir.c_str()));
    if (!trainForms) return out.err = err, out;
    if (nForms < nT) return out.err = kErrFormEntries, out;
    elements.assign(static_cast<size_t>(nC) * kElementCount, 0);
    for (uint32_t c = 1; c <= nC; c++)
      for (uint32_t k = 0; k < nT; k++) {
        if (t->clusterOf[k] != c) continue;
        uint8_t *set = &elements[static_cast<size_t>(c - 1) * kElementCount];
        if (!EachElement(trainForms.get() + static_cast<size_t>(k) * kFormRecLen, [set](int16_t nr) { set[nr] = 1; }))
          return out.err = kErrCluster, out;
      }
  }
  out.rowIds.assign(nNew, 0);
  out.clusterOf.assign(nNew, 0);
  out.sizes.assign(nC, 0);
  const double lowRatio = ratio / 2.0, lowQuot = sqrt(ratio / 2.0), highQuot = sqrt(ratio);
  for (uint32_t i = 0; i < nNew; i++) {
    if (status && status[i] != kOk) continue;
    const double *row = rowOf(n->matrix, i);
    double best = kClusterFar, dN = 0.0;
    uint32_t bestT = kNoRow, nearT = kNoRow;
    uint16_t c = 0;
    for (uint32_t k = 0; k < nT; k++) {
      double d = GetArithDist(row, rowOf(t->matrix, k), p);
      if (!(d < best)) continue;
      if (t->clusterOf[k]) {
        best = dN = d;
        bestT = nearT = k;
        c = t->clusterOf[k];
      } else if (d < kClusterSame) {
        best = d;
        bestT = k;
      }
    }
    bool same = bestT != kNoRow && best < kClusterSame &&
                (!forms || strncmp(forms[i], trainForms.get() + static_cast<size_t>(bestT) * kFormRecLen,
                                   kFormulaLen) == 0);
    if (same) {
      out.rowIds[i] = bestT + 1;
    } else if (c) {
      const double *center = rowOf(centers->matrix, c - 1u);
      double dC = GetArithDist(row, center, p);
      double dO = GetArithDist(rowOf(t->matrix, nearT), center, p);
      double sBand = dC - dO + dN;
      double r = dN / spacing->matrix->data[c - 1];
      double q = dC / dO;
      bool keep;
      if (sBand < inner)
        keep = r <= ratio;
      else if (sBand > outer)
        keep = false;
      else if (r <= lowRatio || q <= lowQuot)
        keep = true;
      else if (r > ratio)
        keep = false;
      else
        keep = q <= highQuot;
      if (!keep) c = 0;
    }
    if (forms && c) {
      const uint8_t *set = &elements[static_cast<size_t>(c - 1) * kElementCount];
      bool inCluster = true;
      if (!EachElement(forms[i], [set, &inCluster](int16_t nr) {
            if (!set[nr]) inCluster = false;
          }))
        return Placed{kErrCluster, {}, {}, {}};
      if (!inCluster) c = 0;
    }
    out.clusterOf[i] = c;
    if (c) out.sizes[c - 1]++;
  }
  return out;
}

// ---- Synthetic models -----------------------------------------------------------------

typedef std::vector<std::vector<double>> Points;
typedef std::array<char, kFormulaLen> Slot;

MatrixInfPtr MakeRecord(const Points &pts, uint32_t p) {
  Matrix *m = InitMatrix("scores", static_cast<uint32_t>(pts.size()), p);
  for (size_t r = 0; r < pts.size(); r++)
    for (uint32_t c = 0; c < p; c++) m->data[r * p + c] = pts[r][c];
  return MatrixInfPtr(InitMatrixInf(m, 1));
}

Slot MakeSlot(const char *text) {
  Slot s;
  s.fill(0);
  snprintf(s.data(), kFormulaLen, "%s", text);
  return s;
}

const char *const kFormulaPool[] = {"C6H6", "C7H8", "C2H6O", "C5H5N", "C6H5Cl", "C3H7Br", "CH4S", "C4H4O"};
const size_t kPoolSize = sizeof kFormulaPool / sizeof kFormulaPool[0];

struct Model {
  uint32_t p = 0;
  Points rows;
  std::vector<uint16_t> of;
  std::vector<Slot> forms;
};

// What a random model holds, and which queries are asked of it.
struct ModelCase {
  const char *name;
  uint64_t seed;
  uint32_t p;
  uint32_t nClusters, perCluster, nLone;
  uint32_t nDuplicates;  // extra exact copies of earlier rows, clustered or not
  uint32_t nNaN;         // training rows with one NaN or -inf (some in column 0)
  uint32_t nQueries;
  bool withForms, withStatus;
  double queryNaN;       // share of queries with a NaN or inf
  double grid = 0;       // training values rounded to this step: many rows
                         // share every value of the widest column
};

double Uniform(Lcg *g, double lo, double hi) { return lo + (hi - lo) * g->Next(); }
uint32_t Pick(Lcg *g, uint32_t n) { return static_cast<uint32_t>(g->Next() * n) % n; }

Model MakeModel(const ModelCase &s) {
  Lcg g(s.seed);
  Model m;
  m.p = s.p;
  const double scale = 60.0, spread = 4.0;
  Points centers(s.nClusters, std::vector<double>(s.p));
  for (auto &c : centers)
    for (double &v : c) v = Uniform(&g, 0, scale);
  // Members and lone rows interleaved in random order.
  std::vector<uint16_t> kinds;
  for (uint32_t c = 1; c <= s.nClusters; c++) kinds.insert(kinds.end(), s.perCluster, static_cast<uint16_t>(c));
  kinds.insert(kinds.end(), s.nLone, 0);
  for (size_t k = kinds.size(); k > 1; k--) std::swap(kinds[k - 1], kinds[Pick(&g, static_cast<uint32_t>(k))]);
  for (uint16_t c : kinds) {
    std::vector<double> row(s.p);
    for (uint32_t j = 0; j < s.p; j++)
      row[j] = c ? centers[c - 1][j] + Uniform(&g, -spread, spread) * (1.0 + j % 3) : Uniform(&g, -5, scale + 5);
    m.rows.push_back(row);
    m.of.push_back(c);
    // A cluster's members share most of their elements.
    m.forms.push_back(MakeSlot(kFormulaPool[c ? (c * 3 + Pick(&g, 2)) % kPoolSize : Pick(&g, kPoolSize)]));
  }
  if (s.grid > 0)
    for (auto &row : m.rows)
      for (double &v : row) v = s.grid * std::round(v / s.grid);
  for (uint32_t d = 0; d < s.nDuplicates && !m.rows.empty(); d++) {
    uint32_t k = Pick(&g, static_cast<uint32_t>(m.rows.size()));
    // The copy goes after its original (and sometimes before it) and is
    // clustered or not at random, sometimes into another cluster.
    uint32_t at = g.Next() < 0.3 ? k : k + 1 + Pick(&g, static_cast<uint32_t>(m.rows.size() - k));
    uint16_t c = g.Next() < 0.5 ? m.of[k] : static_cast<uint16_t>(Pick(&g, s.nClusters + 1));
    std::vector<double> row = m.rows[k];
    Slot f = g.Next() < 0.7 ? m.forms[k] : MakeSlot(kFormulaPool[Pick(&g, kPoolSize)]);
    m.rows.insert(m.rows.begin() + at, row);
    m.of.insert(m.of.begin() + at, c);
    m.forms.insert(m.forms.begin() + at, f);
  }
  for (uint32_t d = 0; d < s.nNaN && !m.rows.empty(); d++) {
    uint32_t k = Pick(&g, static_cast<uint32_t>(m.rows.size()));
    m.rows[k][d % 2 ? Pick(&g, s.p) : 0] = d % 3 == 2 ? -INFINITY : NAN;
  }
  // Every cluster keeps a member.
  for (uint32_t c = 1; c <= s.nClusters; c++)
    if (std::find(m.of.begin(), m.of.end(), c) == m.of.end()) m.of[Pick(&g, static_cast<uint32_t>(m.of.size()))] = c;
  return m;
}

struct Queries {
  Points rows;
  std::vector<Slot> forms;
  std::vector<ErrCode> status;
};

// Random points; training rows moved by nothing, by less than kClusterSame,
// by a little more, and by up to a few cluster widths; far points.
Queries MakeQueries(const ModelCase &s, const Model &m) {
  Lcg g(s.seed * 7919 + 17);
  Queries q;
  const double steps[] = {0.0, 3e-7, 9e-7, 1.5e-6, 1e-4, 0.05, 0.5, 2.0, 6.0, 15.0};
  for (uint32_t i = 0; i < s.nQueries; i++) {
    std::vector<double> row(s.p);
    Slot form = MakeSlot(kFormulaPool[Pick(&g, kPoolSize)]);
    double kind = g.Next();
    if (kind < 0.25) {
      for (double &v : row) v = Uniform(&g, -10, 70);
    } else if (kind < 0.95) {
      uint32_t k = Pick(&g, static_cast<uint32_t>(m.rows.size()));
      // Half the time a row outside every cluster, the interesting case.
      if (g.Next() < 0.5) {
        for (uint32_t tries = 0; tries < 20 && m.of[k]; tries++) k = Pick(&g, static_cast<uint32_t>(m.rows.size()));
      }
      const double step = steps[Pick(&g, sizeof steps / sizeof steps[0])];
      std::vector<double> dir(s.p);
      double len = 0;
      for (double &v : dir) {
        v = Uniform(&g, -1, 1);
        len += v * v;
      }
      len = std::sqrt(len);
      for (uint32_t j = 0; j < s.p; j++) row[j] = m.rows[k][j] + (len > 0 ? step * dir[j] / len : 0.0);
      if (g.Next() < 0.7) form = m.forms[k];
    } else {
      // Far away, some beyond the start distance kClusterFar of the search.
      const double far = g.Next() < 0.5 ? 1e13 : 500;
      for (double &v : row) v = Uniform(&g, far, 2 * far);
    }
    if (g.Next() < s.queryNaN) row[Pick(&g, s.p)] = g.Next() < 0.7 ? NAN : INFINITY;
    q.rows.push_back(row);
    q.forms.push_back(form);
    q.status.push_back(s.withStatus && g.Next() < 0.1 ? kErrCharged : kOk);
  }
  return q;
}

const char (*FormsOf(const std::vector<Slot> &v))[kFormulaLen] {
  return reinterpret_cast<const char(*)[kFormulaLen]>(v.data());
}

class PlacementTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    gPrefs.runMode = kModeSingle;  // the tick never fires
  }
  void TearDown() override { ScratchDirTest::TearDown(); }

  // A model directory of its own under the scratch directory, with the
  // cluster files (and formulas) of `t`.
  std::string WriteModel(const char *sub, const MatrixInf *t, const std::vector<Slot> &forms) {
    std::string real = root + "/" + sub;
    mkdir(real.c_str(), 0700);
    std::string logical = dir + sub + "\\";
    EXPECT_EQ(CreateCInfo(t, logical.c_str()), kOk) << sub;
    EXPECT_EQ(WriteAllForms(static_cast<uint32_t>(forms.size()), forms[0].data(), logical.c_str()), kOk) << sub;
    return logical;
  }

  // Places rows [from, to) of q both ways and compares them; counts what
  // was found so that a case cannot pass by finding nothing.
  // With `pl`, the placement prepared once is used instead of the files.
  void Compare(const std::string &what, const MatrixInf *t, const std::string &modelDir, const Queries &q,
               size_t from, size_t to, bool withForms, bool withStatus, const Placement *pl = nullptr) {
    Points part(q.rows.begin() + from, q.rows.begin() + to);
    std::vector<Slot> forms(q.forms.begin() + from, q.forms.begin() + to);
    std::vector<ErrCode> status(q.status.begin() + from, q.status.begin() + to);
    MatrixInfPtr n = MakeRecord(part, t->matrix->cols);
    MatrixInfPtr ref = MakeRecord(part, t->matrix->cols);
    const char(*f)[kFormulaLen] = withForms ? FormsOf(forms) : nullptr;
    const ErrCode *st = withStatus ? status.data() : nullptr;
    Placed want = OriginalPlacement(ref.get(), t, 1.2, 50.0 / 3.0, 100.0 / 3.0, f, st, modelDir);
    const ErrCode got = pl ? PlaceMolecules(n.get(), t, pl, 1.2, 50.0 / 3.0, 100.0 / 3.0, f, st, 4, nullptr)
                           : ClusterMatrixAs(n.get(), t, 1.2, 50.0 / 3.0, 100.0 / 3.0, f, st, modelDir.c_str());
    ASSERT_EQ(got, want.err) << what;
    if (want.err != kOk) return;
    ASSERT_EQ(n->nClusters, t->nClusters) << what;
    for (size_t i = 0; i < part.size(); i++) {
      EXPECT_EQ(n->rowIds[i], want.rowIds[i]) << what << ": rowId of query " << from + i;
      EXPECT_EQ(n->clusterOf[i], want.clusterOf[i]) << what << ": cluster of query " << from + i;
      identities += want.rowIds[i] != 0;
      placed += want.clusterOf[i] != 0;
      unplaced += want.clusterOf[i] == 0 && want.rowIds[i] == 0;
    }
    EXPECT_EQ(std::vector<uint32_t>(n->clusterSizes, n->clusterSizes + n->nClusters), want.sizes) << what;
  }

  size_t identities = 0, placed = 0, unplaced = 0;
};

const ModelCase kModelCases[] = {
    // name                          seed p  nC per lone dup NaN  nQ  forms status qNaN
    {"p1 plain", 1, 1, 3, 30, 40, 0, 0, 300, false, false, 0},
    {"p2 plain", 2, 2, 4, 25, 40, 0, 0, 300, false, false, 0},
    {"p3 with formulas", 3, 3, 5, 20, 50, 0, 0, 300, true, true, 0},
    {"p4 plain", 4, 4, 5, 30, 60, 0, 0, 300, false, false, 0},
    {"p5 with formulas", 5, 5, 6, 25, 60, 0, 0, 300, true, false, 0},
    {"p7 plain", 6, 7, 6, 30, 80, 0, 0, 300, false, true, 0},
    {"p8 with formulas", 7, 8, 8, 25, 80, 0, 0, 300, true, true, 0},
    {"p13 plain", 8, 13, 8, 30, 80, 0, 0, 300, false, false, 0},
    {"p24 with formulas", 9, 24, 10, 20, 60, 0, 0, 200, true, false, 0},
    {"p2 duplicates", 10, 2, 4, 20, 30, 60, 0, 300, false, false, 0},
    {"p6 duplicates with formulas", 11, 6, 5, 20, 40, 80, 0, 300, true, true, 0},
    {"p3 duplicates, few clustered", 12, 3, 2, 5, 100, 60, 0, 300, false, false, 0},
    {"p9 duplicates", 13, 9, 7, 15, 30, 60, 0, 300, true, false, 0},
    {"p4 many lone rows", 14, 4, 3, 10, 300, 0, 0, 300, false, false, 0},
    {"p3 on a grid of 6", 21, 3, 6, 50, 150, 0, 0, 300, false, false, 0, 6.0},
    {"p5 on a grid of 8, with formulas", 22, 5, 6, 50, 150, 20, 0, 300, true, false, 0, 8.0},
    {"p2 on a grid of 4", 23, 2, 4, 60, 200, 0, 0, 300, false, false, 0, 4.0},
    {"p3 NaN in queries", 15, 3, 4, 25, 40, 0, 0, 300, false, false, 0.2},
    {"p6 NaN in queries", 16, 6, 4, 25, 40, 0, 0, 300, true, false, 0.2},
};

// Models with a NaN or -inf in a few training rows (half of them in column 0).
const ModelCase kNaNModelCases[] = {
    {"p3 NaN in training rows", 17, 3, 4, 25, 40, 0, 6, 300, false, false, 0.05},
    {"p5 NaN in training rows", 18, 5, 4, 25, 40, 0, 6, 300, true, false, 0.05},
    {"p1 NaN in training rows", 19, 1, 3, 25, 40, 0, 3, 300, false, false, 0},
    {"p8 NaN in training rows and duplicates", 20, 8, 5, 20, 40, 40, 6, 300, false, true, 0.05},
};

TEST_F(PlacementTest, RandomModelsAsTheOrderedScan) {
  for (const ModelCase &s : kModelCases) {
    Model m = MakeModel(s);
    Queries q = MakeQueries(s, m);
    MatrixInfPtr t = MakeRecord(m.rows, s.p);
    SetClusters(t.get(), m.of);
    std::string modelDir = WriteModel("model", t.get(), m.forms);
    Compare(s.name, t.get(), modelDir, q, 0, q.rows.size(), s.withForms, s.withStatus);
  }
  // Every kind of outcome occurred often enough to mean something.
  EXPECT_GT(identities, 500u);
  EXPECT_GT(placed, 1000u);
  EXPECT_GT(unplaced, 1000u);
}

TEST_F(PlacementTest, NaNInTrainingScoresAsTheOrderedScan) {
  for (const ModelCase &s : kNaNModelCases) {
    Model m = MakeModel(s);
    Queries q = MakeQueries(s, m);
    MatrixInfPtr t = MakeRecord(m.rows, s.p);
    SetClusters(t.get(), m.of);
    std::string modelDir = WriteModel("model", t.get(), m.forms);
    Compare(s.name, t.get(), modelDir, q, 0, q.rows.size(), s.withForms, s.withStatus);
  }
}

TEST_F(PlacementTest, AnyNumberOfThreadsAsTheOrderedScan) {
  const char *was = getenv("ORVANE_THREADS");
  const std::string saved = was ? was : "";
  for (const char *threads : {"1", "3", "8"}) {
    setenv("ORVANE_THREADS", threads, 1);
    for (const ModelCase *s : {&kModelCases[4], &kModelCases[10], &kNaNModelCases[3]}) {
      Model m = MakeModel(*s);
      Queries q = MakeQueries(*s, m);
      MatrixInfPtr t = MakeRecord(m.rows, s->p);
      SetClusters(t.get(), m.of);
      std::string modelDir = WriteModel("model", t.get(), m.forms);
      Compare(std::string(s->name) + ", " + threads + " threads", t.get(), modelDir, q, 0, q.rows.size(),
              s->withForms, s->withStatus);
    }
  }
  if (was)
    setenv("ORVANE_THREADS", saved.c_str(), 1);
  else
    unsetenv("ORVANE_THREADS");
}

// Placements prepared once from the files, each used for chunks of uneven
// size; two models, so that nothing of one can leak into the other.
TEST_F(PlacementTest, PreparedOnceForEveryChunk) {
  const ModelCase &a = kModelCases[6], &b = kModelCases[10];
  Model ma = MakeModel(a), mb = MakeModel(b);
  Queries qa = MakeQueries(a, ma), qb = MakeQueries(b, mb);
  MatrixInfPtr ta = MakeRecord(ma.rows, a.p), tb = MakeRecord(mb.rows, b.p);
  SetClusters(ta.get(), ma.of);
  SetClusters(tb.get(), mb.of);
  std::string da = WriteModel("a", ta.get(), ma.forms), db = WriteModel("b", tb.get(), mb.forms);
  auto prepare = [](const MatrixInf *t, const std::string &dir, bool withForms) {
    ErrCode err = kOk;
    MatrixInfPtr spacing(ReadBinMatrix((dir + "c_avr_pd").c_str(), true, &err));
    MatrixInfPtr centers(ReadBinMatrix((dir + "c_coord").c_str(), true, &err));
    uint32_t nForms = 0;
    MallocPtr<char> forms(withForms ? ReadAllForms(&nForms, &err, dir.c_str()) : nullptr);
    EXPECT_TRUE(spacing && centers && (forms || !withForms)) << dir;
    if (!spacing || !centers) return PlacementPtr();
    PlacementPtr pl(PreparePlacement(t, spacing->matrix, centers->matrix, forms.get(), nForms, nullptr, &err));
    EXPECT_EQ(err, kOk) << dir;
    return pl;
  };
  PlacementPtr pa = prepare(ta.get(), da, true), pa0 = prepare(ta.get(), da, false), pb = prepare(tb.get(), db, true);
  ASSERT_TRUE(pa && pa0 && pb);
  const size_t cuts[] = {0, 1, 40, 41, 150, 300};
  for (size_t k = 0; k + 1 < sizeof cuts / sizeof cuts[0]; k++)
    Compare("model a, chunk " + std::to_string(k), ta.get(), da, qa, cuts[k], cuts[k + 1], true, true, pa.get());
  Compare("model a without formulas", ta.get(), da, qa, 0, 100, false, false, pa0.get());
  Compare("model b, first chunk", tb.get(), db, qb, 0, 120, true, true, pb.get());
  Compare("model b, second chunk", tb.get(), db, qb, 120, 300, true, true, pb.get());
  Compare("model a again", ta.get(), da, qa, 100, 300, true, true, pa.get());
  // Formulas asked of a placement prepared without them.
  MatrixInfPtr n = MakeRecord(Points(qa.rows.begin(), qa.rows.begin() + 3), a.p);
  std::vector<Slot> forms(qa.forms.begin(), qa.forms.begin() + 3);
  EXPECT_EQ(PlaceMolecules(n.get(), ta.get(), pa0.get(), 1.2, 50.0 / 3.0, 100.0 / 3.0, FormsOf(forms), nullptr, 1,
                           nullptr),
            kErrCluster);
}

// A small model where a NaN among the training scores changes a result. The
// NaN in the widest (only) column leaves the rows out of order in that
// column, so the lone row at 3, identical to the query, is neither found
// among the lone rows near 3 nor among the 64 clustered rows at 100..163 that
// the first guess looks at. The ordered scan gives row 68 (1-based) and the
// cluster of the row at 0 met before it: expected rowId 68, cluster 1.
TEST_F(PlacementTest, NaNInTrainingRowsHidesAnIdenticalLoneRow) {
  Points rows;
  std::vector<uint16_t> of;
  for (int k = 0; k < 64; k++) {
    rows.push_back({100.0 + k});
    of.push_back(1);
  }
  const double tail[] = {0, 5, NAN, 3, 1};
  const uint16_t tailOf[] = {1, 0, 0, 0, 1};
  for (int k = 0; k < 5; k++) {
    rows.push_back({tail[k]});
    of.push_back(tailOf[k]);
  }
  MatrixInfPtr t = MakeRecord(rows, 1);
  SetClusters(t.get(), of);
  std::vector<Slot> forms(rows.size(), MakeSlot("C6H6"));
  std::string d = WriteModel("model", t.get(), forms);
  Queries q;
  q.rows = {{3.0}, {3.0 + 5e-7}};
  q.forms = {MakeSlot("C6H6"), MakeSlot("C6H6")};
  q.status = {kOk, kOk};
  Compare("lone row at 3 behind a NaN row", t.get(), d, q, 0, 2, false, false);
  Compare("lone row at 3 behind a NaN row, with formulas", t.get(), d, q, 0, 2, true, false);
}

// More rows than the first guess looks at share the query's value in the
// widest column but lie far away in the others; the lone row within
// kClusterSame differs from the query in that column alone (by 0.8e-6), and
// the nearest clustered rows lie in a cluster whose center is far from them.
TEST_F(PlacementTest, IdenticalRowsBehindManyRowsOfTheSameKey) {
  Points rows;
  std::vector<uint16_t> of;
  auto add = [&](std::vector<double> row, uint16_t c) {
    rows.push_back(row);
    of.push_back(c);
  };
  for (int k = 0; k < 40; k++) add({20.0, 60.0 + k, -40.0 - k}, 1);
  for (int k = 0; k < 10; k++) add({-80.0 + k, 0.0, 0.0}, 2);
  for (int k = 0; k < 10; k++) add({120.0 - k, 10.0, 5.0}, 2);
  // Cluster 3: a wide ring of members around a far center, one of them the
  // query's nearest clustered row.
  for (int k = 0; k < 12; k++) add({20.0 + 30 * std::cos(k * 0.5236), 7.0 + 30 * std::sin(k * 0.5236), 7.0}, 3);
  add({20.0 + 8e-7, 7.0, 7.0}, 0);
  add({20.0 - 3e-7, 7.0, 7.0 + 1e-6}, 0);
  MatrixInfPtr t = MakeRecord(rows, 3);
  SetClusters(t.get(), of);
  std::vector<Slot> forms(rows.size(), MakeSlot("C6H6"));
  std::string d = WriteModel("model", t.get(), forms);
  Queries q;
  const double at[][3] = {{20.0, 7.0, 7.0},        {20.0, 7.0, 7.0 + 5e-7}, {20.0 + 1.5e-6, 7.0, 7.0},
                          {20.0, 7.0, 12.0},       {20.0, 20.0, 7.0},       {21.0, 7.0, 7.0},
                          {20.0, 61.0, -41.0},     {20.0, 37.0, 7.0},       {49.0, 7.0, 7.0}};
  for (const auto &a : at) {
    q.rows.push_back({a[0], a[1], a[2]});
    q.forms.push_back(MakeSlot("C6H6"));
    q.status.push_back(kOk);
  }
  Compare("rows of the same key", t.get(), d, q, 0, q.rows.size(), false, false);
  EXPECT_GT(identities, 0u);
}

// Rows within kClusterSame of one another, in and out of clusters, in every
// order: which of them counts decides identity and the cluster.
TEST_F(PlacementTest, NearIdenticalRowsInEveryOrder) {
  const double e = 1e-7;
  struct Case {
    const char *name;
    std::vector<double> offsets;   // along the first axis from x0
    std::vector<uint16_t> of;
  } cases[] = {
      {"clustered, then nearer lone", {5 * e, 2 * e}, {1, 0}},
      {"lone, then farther clustered", {2 * e, 5 * e}, {0, 1}},
      {"lone, then nearer clustered", {5 * e, 2 * e}, {0, 1}},
      {"far clustered, lone, nearer clustered beyond kClusterSame", {3.0, 5 * e, 2.0}, {1, 0, 2}},
      {"two lone, the second nearer", {8 * e, 3 * e, 2.0}, {0, 0, 1}},
      {"lone exact copies, then clustered copy", {0, 0, 0, 4.0}, {0, 0, 2, 1}},
      {"clustered copies in two clusters", {0, 0, 3.0}, {2, 1, 1}},
      {"lone just beyond kClusterSame before clustered", {12 * e, 15 * e, 5.0}, {0, 1, 2}},
      {"lone at the rounding edge of kClusterSame", {10 * e, 9.999999 * e, 10.000001 * e, 4.0}, {0, 0, 1, 2}},
  };
  const double queriesAt[] = {0.0, e, 2 * e, 3.5 * e, 5 * e, 8 * e, 1e-6, 1.2e-6, 1.0, 2.5};
  for (uint32_t p : {1u, 3u, 4u, 6u}) {
    for (const Case &c : cases) {
      // Background clusters so that every cluster has more than one member
      // and the search has something to skip.
      Points rows;
      std::vector<uint16_t> of;
      std::vector<Slot> forms;
      Lcg g(p * 101 + c.offsets.size());
      for (size_t k = 0; k < c.offsets.size(); k++) {
        std::vector<double> row(p, 7.0);
        row[0] = 20.0 + c.offsets[k];
        rows.push_back(row);
        of.push_back(c.of[k]);
        forms.push_back(MakeSlot(k % 2 ? "C7H8" : "C6H6"));
      }
      for (uint16_t cl = 1; cl <= 2; cl++)
        for (int k = 0; k < 6; k++) {
          std::vector<double> row(p);
          for (double &v : row) v = 7.0 + Uniform(&g, -3, 3) + (cl == 1 ? 2.0 : -2.0);
          rows.insert(rows.begin() + (k % 2 ? 0 : static_cast<long>(rows.size())), row);
          of.insert(of.begin() + (k % 2 ? 0 : static_cast<long>(of.size())), cl);
          forms.insert(forms.begin() + (k % 2 ? 0 : static_cast<long>(forms.size())), MakeSlot("C6H6"));
        }
      MatrixInfPtr t = MakeRecord(rows, p);
      SetClusters(t.get(), of);
      std::string d = WriteModel("model", t.get(), forms);
      Queries q;
      for (double at : queriesAt) {
        std::vector<double> row(p, 7.0);
        row[0] = 20.0 + at;
        for (const char *f : {"C6H6", "C7H8"}) {
          q.rows.push_back(row);
          q.forms.push_back(MakeSlot(f));
          q.status.push_back(kOk);
        }
      }
      std::string what = std::string(c.name) + ", p " + std::to_string(p);
      Compare(what, t.get(), d, q, 0, q.rows.size(), false, false);
      Compare(what + ", with formulas", t.get(), d, q, 0, q.rows.size(), true, false);
    }
  }
}

// Where the shortcuts of the search sit at their limits, with at least the
// head columns that are tested first (8) and a few more: equal distances
// from the query in different clusters, found in either order; the nearest
// member exactly on the edge of a cluster whose center is far; members all
// at one distance from their center, the window of distances closing on
// them from both sides; equal head columns with the difference in the last
// column alone; a tie that only the scan's order of summing makes. (The
// coordinates below are scaled by 1/8, exactly, so that the nearest
// cluster is taken: its band is then the inner one.)
TEST_F(PlacementTest, ShortcutsAtTheirLimits) {
  const double scale = 0.125;
  for (uint32_t p : {8u, 9u, 12u}) {
    Points rows;
    std::vector<uint16_t> of;
    auto add = [&](std::vector<std::pair<uint32_t, double>> at, uint16_t c) {
      std::vector<double> row(p, 0.0);
      for (const auto &v : at) row[v.first % p] = v.second * scale;
      rows.push_back(row);
      of.push_back(c);
    };
    // Cluster 1: a cross of radius 10 around (20, 0, ...): its member
    // (10, 0, ...) is 10 from the origin, its center 20.
    add({{0, 30}}, 1);
    add({{0, 10}}, 1);
    add({{0, 20}, {1, 10}}, 1);
    add({{0, 20}, {1, -10}}, 1);
    // Cluster 2: members 10 from the origin as well (the same squares in
    // other columns and orders), one before the edge member of cluster 1 in
    // row order, one after; the rest farther.
    add({{p - 1, 8}, {p - 2, 6}}, 2);
    add({{0, -6}, {p - 1, -8}}, 2);
    add({{0, -30}, {2, 3}}, 2);
    add({{0, -25}, {3, -4}}, 2);
    // Cluster 3: four members at exactly 5 from their center (-40, 40, ...).
    add({{0, -45}, {1, 40}}, 3);
    add({{0, -35}, {1, 40}}, 3);
    add({{0, -40}, {1, 45}}, 3);
    add({{0, -40}, {1, 35}}, 3);
    // Cluster 4: the head columns of the query at (0, 70, ...) exactly, the
    // difference in the last column alone, equal for two of them.
    add({{1, 70}, {p - 1, 2}}, 4);
    add({{1, 70}, {p - 1, -2}}, 4);
    add({{1, 70}, {p - 1, 3}}, 4);
    add({{1, 76}}, 4);
    // Cluster 5, far out in column 0, makes that column the widest: the
    // search meets cluster 2's members at 10 from the origin (0 in that
    // column) before the lower row of cluster 1 (10 in it).
    add({{0, 400}, {1, 5}}, 5);
    add({{0, 420}, {1, -5}}, 5);
    add({{0, -400}}, 5);
    // Clusters 6 and 7: two members 1 from (0, -60, ...) when their squares
    // are added in column order, 1 + 2^-54 six times over being 1, but not
    // in the opposite order (6 * 2^-54 first, 1 + 2^-52 in the end): a
    // distance summed in another order than the scan's would break the tie
    // the other way.
    const double s = std::ldexp(1.0, -27);
    add({{0, 1}, {1, -60}, {2, s}, {3, s}, {4, s}, {5, s}, {6, s}, {7, s}}, 6);
    add({{0, 3}, {1, -60}}, 6);
    add({{0, -1}, {1, -60}}, 7);
    add({{0, -3}, {1, -60}}, 7);
    MatrixInfPtr t = MakeRecord(rows, p);
    SetClusters(t.get(), of);
    std::vector<Slot> forms(rows.size(), MakeSlot("C6H6"));
    std::string d = WriteModel("model", t.get(), forms);
    Queries q;
    auto ask = [&](std::vector<std::pair<uint32_t, double>> at) {
      std::vector<double> row(p, 0.0);
      for (const auto &v : at) row[v.first % p] = v.second * scale;
      q.rows.push_back(row);
      q.forms.push_back(MakeSlot("C6H6"));
      q.status.push_back(kOk);
    };
    ask({});                              // 10 from four members of two clusters
    ask({{0, 1e-3}});                     // the edge member of cluster 1 just nearer
    ask({{0, -1e-3}});                    // those of cluster 2 just nearer
    ask({{0, -40}, {1, 40}});             // the center of cluster 3: all four at 5
    ask({{0, -40}, {1, 50}});             // 5 from one, on the far side of the window
    ask({{0, -40}, {1, 40}, {p - 1, 5}}); // all four at one distance, off the plane
    ask({{1, 70}});                       // two at 2 in the last column
    ask({{1, 70}, {p - 1, 2.5}});         // between two of them
    ask({{0, 15}, {1, 35}});              // between clusters 1 and 4
    ask({{1, -60}});                      // 1 from clusters 6 and 7, in column order
    const std::string what = "p " + std::to_string(p);
    Compare(what, t.get(), d, q, 0, q.rows.size(), false, false);
    Compare(what + ", with formulas", t.get(), d, q, 0, q.rows.size(), true, false);
  }
  // Most queries are placed: the cluster chosen is what is compared.
  EXPECT_GT(placed, 3 * 2 * 10 / 2u);
}

}  // namespace
