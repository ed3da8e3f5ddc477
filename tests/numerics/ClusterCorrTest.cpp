// Tests of the clustering of score records: the visiting order and strict
// threshold of direct link, complete linkage against a plain one-pass-per-merge
// implementation on random and tied point sets, the cluster bookkeeping
// (sort, filter, join, split), the cluster information files and the placing
// of new molecules (identity, distance bands, element check), and stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "control/Settings.h"
#include "control/TextWindow.h"
#include "numerics/ClusterCorr.h"
#include "numerics/Matrix.h"
#include "store/Files.h"
#include "store/ModelWrites.h"
#include "store/ModelReads.h"
#include "support/Clusters.h"
#include "support/FakeHost.h"

namespace {

// One inner vector per object. All inner vectors need the same length, because MakeRecord and
// PlainLinkage take the number of columns from the first one.
typedef std::vector<std::vector<double>> Points;

// Copies the points row by row into a matrix, one object per row, and wraps it in a record that
// starts without clusters. The visit order only matters to direct link: 'm' gives the spread
// order, 'i' the index order. An empty point set gives zero columns, so pts[0] is not touched.
MatrixInfPtr MakeRecord(const Points &pts, char visitOrder = 'm') {
  uint32_t rows = static_cast<uint32_t>(pts.size());
  uint32_t cols = rows ? static_cast<uint32_t>(pts[0].size()) : 0;
  Matrix *m = InitMatrix("scores", rows, cols);
  for (uint32_t r = 0; r < rows; r++)
    for (uint32_t c = 0; c < cols; c++) m->data[r * cols + c] = pts[r][c];
  MatrixInfPtr mi(InitMatrixInf(m, 1));
  mi->visitOrder = visitOrder;
  return mi;
}

// Copies the cluster numbers so that they can be compared with a literal vector. A record without
// clusters has a null clusterOf, so it is reported as all 0 without reading the array.
std::vector<uint16_t> ClusterOf(const MatrixInf *s) {
  std::vector<uint16_t> of(s->nObjects, 0);
  if (s->nClusters)
    for (uint32_t o = 0; o < s->nObjects; o++) of[o] = s->clusterOf[o];
  return of;
}

// For a record without clusters both ends of the range are the same pointer, so the result is an
// empty vector.
std::vector<uint32_t> Sizes(const MatrixInf *s) {
  return std::vector<uint32_t>(s->clusterSizes, s->clusterSizes + s->nClusters);
}

// After every complete operation: numbers 1..nClusters, none empty, sizes
// agree with the members, and no arrays are left on an unclustered record.
void ExpectConsistent(const MatrixInf *s) {
  if (s->nClusters == 0) {
    EXPECT_EQ(s->clusterOf, nullptr);
    EXPECT_EQ(s->clusterSizes, nullptr);
    return;
  }
  std::vector<uint32_t> count(s->nClusters, 0);
  for (uint32_t o = 0; o < s->nObjects; o++) {
    // This has to be an ASSERT: a number above nClusters would index past the end of count on the
    // next line.
    ASSERT_LE(s->clusterOf[o], s->nClusters);
    // Number 0 marks an unclustered object, which belongs to no size. Number k is counted at index
    // k - 1.
    if (s->clusterOf[o]) count[s->clusterOf[o] - 1]++;
  }
  for (uint32_t c = 0; c < s->nClusters; c++) {
    EXPECT_GT(count[c], 0u) << "empty cluster " << c + 1;
    EXPECT_EQ(count[c], s->clusterSizes[c]) << "size of cluster " << c + 1;
  }
}

// Points on a line have one coordinate, so the distance between two objects is simply the
// difference of their values and the cases below can be checked by hand.
Points Line(const std::vector<double> &xs) {
  Points pts;
  for (double x : xs) pts.push_back({x});
  return pts;
}

// Gives each test freshly initialized preferences and a temporary directory of its own, so the
// cluster files written by one test cannot be read by another.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
    // Set after InitGlobals, which is given kModeHost, so that the single mode is the one in force
    // during the test.
    gPrefs.runMode = kModeSingle;  // the tick never fires
    // mkdtemp replaces the six X in place, so the template must be a writable array and not a
    // string literal. The slash added below lets the tests append a file name to dir_ directly.
    char tmpl[] = "/tmp/orvane-cluster-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// ---- Plain complete linkage, step by step as the method reads ---------------
//
// Packed triangle over the current positions, one pass per merge that both
// updates the merged row and finds the next pair, then the compaction of the
// removed row and column.

size_t PackedIndex(size_t a, size_t b) { return b * (b - 1) / 2 + a; }

// Reference for ClusterLinkage: returns the cluster number of each object, or all 0 if no pair is
// closer than the threshold. With points 0, 30, 60 and threshold 50, objects 0 and 1 merge at 30.
// Their group is then max(60, 30) = 60 from object 2, so the result is 1, 1, 2.
std::vector<uint16_t> PlainLinkage(const Points &pts, double threshold) {
  size_t n = pts.size();
  std::vector<uint16_t> of(n, 0);
  if (n < 2) return of;
  uint32_t p = static_cast<uint32_t>(pts[0].size());
  // Only pairs with a < b are stored. Four objects need 6 entries: pair (0,1) is at index 0 and
  // pair (2,3) at 3 * 2 / 2 + 2 = 5.
  std::vector<double> d(n * (n - 1) / 2);
  for (size_t b = 1; b < n; b++)
    for (size_t a = 0; a < b; a++) d[PackedIndex(a, b)] = GetArithDist(pts[a].data(), pts[b].data(), p);
  double best = kClusterFar;
  size_t bi = 0, bj = 0;
  // The scan order together with the strict comparison settles ties: the first of several equal
  // pairs is kept. For 0, 10, 20 the pairs (0,1) and (1,2) are both 10 apart, and (0,1) wins. The
  // scan after each merge must use the same order.
  for (size_t a = 0; a < n; a++)
    for (size_t b = a + 1; b < n; b++)
      if (d[PackedIndex(a, b)] < best) {
        best = d[PackedIndex(a, b)];
        bi = a;
        bj = b;
      }
  // A distance equal to the threshold does not link. Without a first merge the objects stay at 0;
  // they are not numbered as clusters of one.
  if (!(best < threshold)) return of;

  // members[g] holds the original object indexes of the group now at position g. It must shrink in
  // step with the triangle d, since both are indexed by position.
  std::vector<std::vector<size_t>> members(n);
  for (size_t o = 0; o < n; o++) members[o] = {o};
  size_t m = n;
  for (;;) {
    // i is smaller than j, because both scans only look at pairs with a < b. Removing position j
    // therefore leaves i where it is.
    size_t i = bi, j = bj;
    // Puts the two positions in order before the lookup, as the triangle holds each pair once. The
    // two must differ, since there is no diagonal.
    auto at = [&](size_t a, size_t b) -> double & { return a < b ? d[PackedIndex(a, b)] : d[PackedIndex(b, a)]; };
    // In complete linkage the distance from the merged group to x is the larger of the two old
    // distances. Only the entries of i are updated; those of j are skipped from here on and then
    // dropped.
    for (size_t x = 0; x < m; x++)
      if (x != i && x != j && at(x, j) > at(x, i)) at(x, i) = at(x, j);
    best = kClusterFar;
    bool found = false;
    for (size_t a = 0; a < m; a++) {
      if (a == j) continue;
      for (size_t b = a + 1; b < m; b++) {
        if (b == j) continue;
        if (at(a, b) < best) {
          best = at(a, b);
          // The scan still runs over the old positions, while the next round uses the compacted
          // ones, so positions above j move down by one. With j = 1, the pair (0, 2) is remembered
          // as (0, 1).
          bi = a > j ? a - 1 : a;
          bj = b > j ? b - 1 : b;
          found = true;
        }
      }
    }
    // The merge is recorded before the test that ends the loop, so the last merge counts too. The
    // members of j must be appended before its entry is erased.
    members[i].insert(members[i].end(), members[j].begin(), members[j].end());
    members.erase(members.begin() + static_cast<long>(j));
    // found stays false when only two groups were left, as every remaining pair then involves j.
    if (!found || !(best < threshold)) break;
    // Room for the pairs of the m - 1 remaining positions. na and nb count the kept positions, so
    // the groups keep their relative order and ties are settled in the same way in the next round.
    std::vector<double> packed((m - 1) * (m - 2) / 2);
    for (size_t b = 0, nb = 0; b < m; b++) {
      if (b == j) continue;
      for (size_t a = 0, na = 0; a < b; a++) {
        if (a == j) continue;
        packed[PackedIndex(na, nb)] = at(a, b);
        na++;
      }
      nb++;
    }
    d.swap(packed);
    m--;
  }
  // Number the groups by first appearance in object order.
  std::vector<size_t> groupOf(n);
  for (size_t g = 0; g < members.size(); g++)
    for (size_t o : members[g]) groupOf[o] = g;
  // 0 marks a group that has not been met yet, so next advances once per group. For 100, 0, 101, 1
  // with threshold 5 the groups {0, 2} and {1, 3} give 1, 2, 1, 2.
  std::vector<uint16_t> number(members.size(), 0);
  uint16_t next = 0;
  for (size_t o = 0; o < n; o++) {
    if (!number[groupOf[o]]) number[groupOf[o]] = ++next;
    of[o] = number[groupOf[o]];
  }
  return of;
}

// ---- Direct link ----------------------------------------------------------------

TEST(ClusterHelpers, SpreadOrderOfTenObjects) {
  uint32_t step = 0;
  std::unique_ptr<uint8_t[]> flags = InitArray(10, 25, &step);
  ASSERT_TRUE(flags);
  EXPECT_EQ(step, 4u);
  std::vector<uint32_t> order;
  // The first visit starts the search at step, not at object 0. Each call also marks the object it
  // returns, so the calls cannot be repeated or reordered.
  uint32_t o = NextFromArray(flags.get(), step, 10);
  order.push_back(o);
  for (int k = 1; k < 10; k++) order.push_back(o = NextFromArray(flags.get(), o + step, 10));
  // Each search starts 4 past the last object, wraps at 10 and moves on to the next free one.
  // After 4 and 8 it starts at 12, which is 2; then come 6 and 0. From 0 it lands on 4, which is
  // taken, so 5 is next.
  EXPECT_EQ(order, (std::vector<uint32_t>{4, 8, 2, 6, 0, 5, 9, 3, 7, 1}));
  // With nothing left to visit the result is the number of objects, which is not a valid index and
  // so marks the end.
  EXPECT_EQ(NextFromArray(flags.get(), 3, 10), 10u) << "every flag set";
}

TEST_F(ClusterTest, DirectLinkVisitsInSpreadOrder) {
  // Ten objects far apart: each starts its own cluster, numbered in the order
  // of the visits.
  Points pts;
  // Neighbors are 1000 apart against a threshold of 50, so nothing links and each cluster number
  // shows when its object was visited. For 'm', object 4 is visited first and gets 1, object 8
  // gets 2, and object 0, visited fifth, gets 5.
  for (int k = 0; k < 10; k++) pts.push_back({1000.0 * k, 0.0});
  struct Case {
    char visitOrder;
    std::vector<uint16_t> expected;
  } cases[] = {
      {'m', {5, 10, 3, 8, 1, 6, 4, 9, 2, 7}},  // visits 4, 8, 2, 6, 0, 5, 9, 3, 7, 1
      {'i', {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case &c : cases) {
    MatrixInfPtr s = MakeRecord(pts, c.visitOrder);
    ASSERT_EQ(ClusterDirLink(s.get(), 50.0, 1, false), kOk);
    EXPECT_EQ(ClusterOf(s.get()), c.expected) << "visit order " << c.visitOrder;
    ExpectConsistent(s.get());
  }
}

TEST_F(ClusterTest, DirectLinkThresholdRunningCenterAndMinimumSize) {
  struct Case {
    const char *what;
    std::vector<double> xs;
    int16_t minSize;
    std::vector<uint16_t> expected;
  } cases[] = {
      {"distance exactly 50 is not linked", {0, 50}, 1, {1, 2}},
      {"just below 50 is linked", {0, 49.999999}, 1, {1, 1}},
      // The center moves to 20 after 40 joins, so 65 is within 50 of it.
      {"running center moves halfway", {0, 40, 65}, 1, {1, 1, 1}},
      // 30 is within 50 of both; the lower-numbered cluster takes it.
      {"first cluster in number order wins", {0, 60, 30}, 1, {1, 2, 1}},
      {"small clusters dissolved", {0, 40, 200}, 2, {1, 1, 0}},
      {"all dissolved", {0, 100, 200}, 2, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    // Visiting in index order makes the running centers follow the order in which the values are
    // listed; with the spread order the traces above would not hold.
    MatrixInfPtr s = MakeRecord(Line(c.xs), 'i');
    ASSERT_EQ(ClusterDirLink(s.get(), 50.0, c.minSize, false), kOk) << c.what;
    EXPECT_EQ(ClusterOf(s.get()), c.expected) << c.what;
    ExpectConsistent(s.get());
  }
}

// ---- Complete linkage ---------------------------------------------------------------

TEST_F(ClusterTest, CompleteLinkageSmallCases) {
  // If no pair links, the whole record stays unclustered, so the first case expects 0, 0 where
  // direct link gives 1, 2. Once one pair has merged, objects left alone are numbered as well, as
  // in 1, 1, 2.
  struct Case {
    const char *what;
    Points pts;
    double threshold;
    std::vector<uint16_t> expected;  // all 0: left unclustered
  } cases[] = {
      {"distance exactly 50 is not linked", {{0, 0}, {30, 40}}, 50.0, {0, 0}},
      {"just above 50 links", {{0, 0}, {30, 40}}, 50.000001, {1, 1}},
      // Single linkage would chain all three; complete linkage sees 60.
      {"farthest member decides", Line({0, 30, 60}), 50.0, {1, 1, 2}},
      // (0,1) and (1,2) are both 10 apart: the first pair in scan order merges.
      {"first of equal pairs", Line({0, 10, 20}), 15.0, {1, 1, 2}},
      {"first of equal pairs, mirrored", Line({20, 10, 0}), 15.0, {1, 1, 2}},
      // Groups are numbered by their smallest member.
      {"numbered by smallest member", Line({100, 0, 101, 1}), 5.0, {1, 2, 1, 2}},
      {"duplicates", Line({7, 7, 7, 7}), 1.0, {1, 1, 1, 1}},
  };
  for (const Case &c : cases) {
    MatrixInfPtr s = MakeRecord(c.pts);
    ASSERT_EQ(ClusterLinkage(s.get(), 'c', c.threshold, 1, false), kOk) << c.what;
    EXPECT_EQ(ClusterOf(s.get()), c.expected) << c.what;
    ExpectConsistent(s.get());
  }
}

TEST_F(ClusterTest, CompleteLinkageLeavesFieldsWhenNothingIsClose) {
  MatrixInfPtr s = MakeRecord(Line({0, 100, 200}));
  // These numbers differ from what the linkage would assign itself, so finding them again shows
  // that a run without a merge leaves earlier clusters alone and still returns kOk.
  SetClusters(s.get(), {2, 1, 1});
  ASSERT_EQ(ClusterLinkage(s.get(), 'c', 50.0, 1, false), kOk);
  EXPECT_EQ(ClusterOf(s.get()), (std::vector<uint16_t>{2, 1, 1}));
  EXPECT_EQ(ClusterLinkage(s.get(), 'a', 50.0, 1, false), kErrCluster) << "only 'c' is a linkage";
}

TEST_F(ClusterTest, CompleteLinkageMatchesPlainMethod) {
  // The fixed seed repeats the same generator sequence in every run, so a failure can be found
  // again from the set number in its message.
  std::mt19937 rng(20261218);
  struct Family {
    const char *what;
    int sets;
    int maxN;
    int maxDims;
    int gridSize;  // 0: continuous coordinates in [0, 100)
  } families[] = {
      {"integer grid, many ties and duplicates", 150, 70, 3, 4},
      {"tiny grid, mostly duplicates", 60, 60, 2, 2},
      {"continuous", 80, 140, 5, 0},
  };
  int compared = 0;
  for (const Family &f : families) {
    for (int set = 0; set < f.sets; set++) {
      // Gives n from 2 to maxN: with maxN = 70 the remainder is 0 to 68. PlainLinkage needs at
      // least two objects to have a pair. The dimensions run from 1 to maxDims in the same way.
      int n = 2 + static_cast<int>(rng() % static_cast<unsigned>(f.maxN - 1));
      int dims = 1 + static_cast<int>(rng() % static_cast<unsigned>(f.maxDims));
      Points pts(n, std::vector<double>(dims));
      for (auto &pt : pts)
        for (double &v : pt)
          v = f.gridSize ? static_cast<double>(rng() % static_cast<unsigned>(f.gridSize))
                         : std::uniform_real_distribution<double>(0.0, 100.0)(rng);
      // Thresholds: exactly an occurring distance (strictness), between
      // distances, and above all of them.
      double occurring = GetArithDist(pts[rng() % n].data(), pts[rng() % n].data(), dims);
      // The two objects drawn for occurring may coincide, which gives threshold 0, and then
      // nothing can link. At 1e9 everything ends up in one cluster.
      for (double threshold : {occurring, occurring + 0.5, 1e9}) {
        std::vector<uint16_t> plain = PlainLinkage(pts, threshold);
        MatrixInfPtr s = MakeRecord(pts);
        ASSERT_EQ(ClusterLinkage(s.get(), 'c', threshold, 1, false), kOk);
        // Compares the numbers themselves and not just the grouping, so a change in how ties are
        // settled or groups are numbered also fails here.
        ASSERT_EQ(ClusterOf(s.get()), plain) << f.what << ", set " << set << ", n " << n
                                             << ", threshold " << threshold;
        ExpectConsistent(s.get());
        compared++;
      }
    }
  }
  // Guards against a loop that silently skips sets: 290 sets with three thresholds each make 870
  // comparisons.
  EXPECT_EQ(compared, 3 * (150 + 60 + 80));
}

// ---- Bookkeeping ------------------------------------------------------------------------

TEST_F(ClusterTest, SortClustersBySizeKeepsOrderOfEqualSizes) {
  // All objects lie at the same place, since only the cluster numbers and sizes matter to the
  // sort.
  MatrixInfPtr s = MakeRecord(Points(14, {0.0}));
  // Sizes (3, 5, 5); the last object is unclustered.
  SetClusters(s.get(), {1, 2, 1, 3, 2, 2, 3, 3, 2, 3, 1, 2, 3, 0});
  ASSERT_TRUE(SortClusters(s.get()));
  EXPECT_EQ(Sizes(s.get()), (std::vector<uint32_t>{5, 5, 3}));
  // Old 2 -> 1, old 3 -> 2, old 1 -> 3.
  EXPECT_EQ(ClusterOf(s.get()), (std::vector<uint16_t>{3, 1, 3, 2, 1, 1, 2, 2, 1, 2, 3, 1, 2, 0}));
  ExpectConsistent(s.get());
}

TEST_F(ClusterTest, ModifyClustIndDissolvesSmallClusters) {
  // A cluster of exactly the minimum size is kept, and the survivors keep their order but close
  // the gaps. With sizes 9, 3, 8 and minimum 8, old cluster 2 becomes 0 and old cluster 3 becomes
  // 2.
  struct Case {
    const char *what;
    std::vector<uint32_t> sizes;
    int16_t minSize;
    std::vector<uint32_t> expectedSizes;
    std::vector<uint16_t> expectedNumber;  // new number of each old cluster
  } cases[] = {
      {"(9, 3, 8) at 8", {9, 3, 8}, 8, {9, 8}, {1, 0, 2}},
      {"nothing dissolved", {9, 3, 8}, 3, {9, 3, 8}, {1, 2, 3}},
      {"everything dissolved", {2, 3}, 8, {}, {0, 0}},
  };
  for (const Case &c : cases) {
    std::vector<uint16_t> of;
    // Lays the clusters out in blocks: sizes 2 and 3 give 1, 1, 2, 2, 2. The extra object with
    // number 0 checks that an unclustered object stays so.
    for (size_t k = 0; k < c.sizes.size(); k++) of.insert(of.end(), c.sizes[k], static_cast<uint16_t>(k + 1));
    of.push_back(0);
    MatrixInfPtr s = MakeRecord(Points(of.size(), {0.0}));
    SetClusters(s.get(), of);
    ASSERT_EQ(ModifyClustInd(s.get(), c.minSize), kOk) << c.what;
    EXPECT_EQ(Sizes(s.get()), c.expectedSizes) << c.what;
    std::vector<uint16_t> got = ClusterOf(s.get());
    for (size_t o = 0; o < of.size(); o++)
      EXPECT_EQ(got[o], of[o] ? c.expectedNumber[of[o] - 1] : 0) << c.what << ", object " << o;
    ExpectConsistent(s.get());
  }
}

TEST_F(ClusterTest, PickClusterAndCenters) {
  MatrixInfPtr s = MakeRecord({{0, 0}, {10, 10}, {2, 4}, {50, 50}, {12, 14}});
  SetClusters(s.get(), {1, 2, 1, 0, 2});

  // Cluster 2 holds the objects at index 1 and 4. Row ids count from 1, so they are 2 and 5, and 0
  // remains free to mean no row.
  MatrixInfPtr picked(PickCluster(2, s.get(), nullptr, true));
  ASSERT_TRUE(picked);
  EXPECT_STREQ(picked->matrix->name, "clustMatrix");
  ASSERT_EQ(picked->matrix->rows, 2u);
  EXPECT_EQ(std::vector<double>(picked->matrix->data, picked->matrix->data + 4),
            (std::vector<double>{10, 10, 12, 14}));
  ASSERT_TRUE(picked->hasRowIds);
  EXPECT_EQ(std::vector<uint32_t>(picked->rowIds, picked->rowIds + 2), (std::vector<uint32_t>{2, 5}));

  // A cut-out record passes on its own row ids; a y column cut by another
  // record's clusters.
  MatrixInfPtr again(PickCluster(0, picked.get(), picked.get(), true));
  // Cluster number 0 takes both rows of picked here. Their ids are still 2 and 5, the positions in
  // s, and not 1 and 2 within picked, so an id stays meaningful through repeated cuts.
  ASSERT_TRUE(again);
  EXPECT_EQ(std::vector<uint32_t>(again->rowIds, again->rowIds + 2), (std::vector<uint32_t>{2, 5}));
  MatrixInfPtr y = MakeRecord(Line({1, 2, 3, 4, 5}));
  MatrixInfPtr yPicked(PickCluster(1, y.get(), s.get(), false));
  ASSERT_TRUE(yPicked);
  EXPECT_EQ(std::vector<double>(yPicked->matrix->data, yPicked->matrix->data + 2), (std::vector<double>{1, 3}));
  EXPECT_FALSE(yPicked->hasRowIds);

  MatrixInfPtr shortY = MakeRecord(Line({1, 2}));
  EXPECT_EQ(PickCluster(1, shortY.get(), s.get(), false), nullptr) << "rows differ";
  EXPECT_EQ(PickCluster(3, s.get(), nullptr, false), nullptr) << "no cluster 3";

  // The rows are the means of clusters 1 and 2, (1, 2) and (11, 12), followed by the unclustered
  // object (50, 50) as a center of its own.
  MatrixPtr centers(GetClusterCenters(s.get(), true));
  ASSERT_TRUE(centers);
  EXPECT_STREQ(centers->name, "cCMatrix");
  ASSERT_EQ(centers->rows, 3u);
  EXPECT_EQ(std::vector<double>(centers->data, centers->data + 6), (std::vector<double>{1, 2, 11, 12, 50, 50}));
}

// Clusters of S, joined by the grouping of their centers.
TEST_F(ClusterTest, JoinModesMergeByCenterGroups) {
  // Cluster centers at 0, 30 and 300; object 6 (at 100) and object 7 (at 250)
  // are unclustered.
  Points pts = Line({-1, 1, 29, 31, 299, 301, 100, 250});
  struct Case {
    const char *what;
    char mode;
    std::vector<uint16_t> start;
    std::vector<uint16_t> expected;
  } cases[] = {
      // Centers 0 and 30 group; the unclustered objects join the nearest.
      {"i merges and reassigns", 'i', {1, 1, 2, 2, 3, 3, 0, 0}, {1, 1, 1, 1, 2, 2, 1, 2}},
      {"j merges only", 'j', {1, 1, 2, 2, 3, 3, 0, 0}, {1, 1, 1, 1, 2, 2, 0, 0}},
      // A later cluster goes into the first earlier one of its group.
      {"merge into first earlier", 'j', {2, 2, 3, 3, 1, 1, 0, 0}, {2, 2, 2, 2, 1, 1, 0, 0}},
      // Only two clusters, both in one group: nothing merged, nobody reassigned.
      {"single group", 'i', {1, 1, 2, 2, 0, 0, 0, 0}, {1, 1, 2, 2, 0, 0, 0, 0}},
      // No centers close: no groups at all, nobody reassigned either.
      {"no group", 'i', {1, 1, 0, 0, 2, 2, 0, 0}, {1, 1, 0, 0, 2, 2, 0, 0}},
  };
  // In the first case the merged cluster has its center at 15, so the object at 100 is 85 away and
  // still joins it: the threshold of 50 limits the merging of centers, not the reassignment. The
  // object at 250 is nearer to 300 and goes to cluster 2.
  for (const Case &c : cases) {
    MatrixInfPtr s = MakeRecord(pts);
    SetClusters(s.get(), c.start);
    ASSERT_EQ(ClusterMatrix(s.get(), 'c', c.mode, 50.0, 1, false), kOk) << c.what;
    EXPECT_EQ(ClusterOf(s.get()), c.expected) << c.what;
    ExpectConsistent(s.get());
  }
}

TEST_F(ClusterTest, SplitModeCutsClustersByCompleteLinkage) {
  // Cluster 1: two tight groups 500 apart (split in two); cluster 2: four
  // members at least 100 apart (dissolved); cluster 3: one tight group.
  Points pts = Line({0, 1, 2, 3, 500, 501, 502, 503, 1000, 1100, 1200, 1300, 2000, 2001, 2002, 2003, 5000});
  // The members of cluster 2 are exactly 100 apart, which is not below the threshold, so they fall
  // into single pieces under the minimum size of 4. The pieces of cluster 1 have four members each
  // and are kept, and old cluster 3 keeps number 3 only because one cluster was added and one
  // removed.
  MatrixInfPtr s = MakeRecord(pts);
  SetClusters(s.get(), {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 0});
  ASSERT_EQ(ClusterMatrix(s.get(), 'c', 'k', 100.0, 4, false), kOk);
  EXPECT_EQ(ClusterOf(s.get()), (std::vector<uint16_t>{1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 3, 3, 3, 3, 0}));
  ExpectConsistent(s.get());

  MatrixInfPtr apart = MakeRecord(Line({0, 100, 200, 300}));
  SetClusters(apart.get(), {1, 1, 1, 1});
  ASSERT_EQ(ClusterMatrix(apart.get(), 'c', 'k', 100.0, 4, false), kOk);
  EXPECT_EQ(apart->nClusters, 0) << "all members at least 100 apart";
  ExpectConsistent(apart.get());
}

TEST_F(ClusterTest, ModelSequenceFindsBlobs) {
  // Five blobs of 20 points (within 10 per coordinate of their centers, which
  // are 300 apart) and three isolated points, in shuffled order.
  std::mt19937 rng(7);
  // Two points of a blob differ by at most 20 in each of four coordinates, so they are at most
  // sqrt(4 * 400) = 40 apart, below the threshold of 50. Different blobs are at least 280 apart,
  // so the expected grouping does not depend on the values drawn.
  std::uniform_real_distribution<double> jitter(-10.0, 10.0);
  Points pts;
  std::vector<int> blobOf;
  for (int b = 0; b < 5; b++)
    for (int k = 0; k < 20; k++) {
      pts.push_back({300.0 * b + jitter(rng), jitter(rng), jitter(rng), jitter(rng)});
      blobOf.push_back(b);
    }
  for (int k = 0; k < 3; k++) {
    pts.push_back({150.0 + 300.0 * k, 1000.0, 0, 0});
    blobOf.push_back(-1);
  }
  std::vector<size_t> perm(pts.size());
  for (size_t k = 0; k < perm.size(); k++) perm[k] = k;
  std::shuffle(perm.begin(), perm.end(), rng);
  Points shuffled;
  std::vector<int> shuffledBlob;
  for (size_t k : perm) {
    shuffled.push_back(pts[k]);
    shuffledBlob.push_back(blobOf[k]);
  }

  MatrixInfPtr s = MakeRecord(shuffled);
  // Mode 'n' has to come first: the modes 'i', 'k' and 'j' refine the clusters already on the
  // record and change nothing on one without clusters. Each call works on the result of the one
  // before.
  ASSERT_EQ(ClusterMatrix(s.get(), 'd', 'n', 50.0, 4, false), kOk);
  ASSERT_EQ(ClusterMatrix(s.get(), 'c', 'i', 50.0, 1, false), kOk);
  ASSERT_EQ(ClusterMatrix(s.get(), 'c', 'k', 100.0, 4, false), kOk);
  ASSERT_EQ(ClusterMatrix(s.get(), 'c', 'j', 50.0, 1, true), kOk);
  ASSERT_EQ(ModifyClustInd(s.get(), 8), kOk);
  ExpectConsistent(s.get());
  ASSERT_EQ(s->nClusters, 5);
  EXPECT_EQ(Sizes(s.get()), (std::vector<uint32_t>(5, 20)));
  // The first member met fixes the number of its blob and the others must agree, so the test does
  // not depend on how the blobs are numbered. Two blobs sharing a number would already fail the
  // size check.
  std::vector<int> clusterOfBlob(5, -1);
  for (size_t o = 0; o < shuffled.size(); o++) {
    int b = shuffledBlob[o];
    if (b < 0) {
      EXPECT_EQ(s->clusterOf[o], 0) << "isolated point " << o;
      continue;
    }
    if (clusterOfBlob[b] < 0) clusterOfBlob[b] = s->clusterOf[o];
    EXPECT_EQ(s->clusterOf[o], clusterOfBlob[b]) << "blob " << b;
  }
}

TEST_F(ClusterTest, ClusterMatrixRejectsBadArguments) {
  MatrixInfPtr s = MakeRecord(Line({0, 1, 2}));
  EXPECT_EQ(ClusterMatrix(s.get(), 'c', 'x', 50.0, 1, false), kErrCluster);
  EXPECT_EQ(ClusterMatrix(s.get(), 'q', 'n', 50.0, 1, false), kErrCluster);
  // Refining a record without clusters changes nothing.
  for (char mode : {'i', 'j', 'k'}) {
    EXPECT_EQ(ClusterMatrix(s.get(), 'c', mode, 50.0, 1, true), kOk);
    EXPECT_EQ(s->nClusters, 0);
  }
  // Done last because it changes the record itself: clustering is refused when the objects are not
  // the rows.
  s->objectsAreRows = 0;
  EXPECT_EQ(ClusterMatrix(s.get(), 'd', 'n', 50.0, 1, false), kErrCluster);
}

// ---- Cluster information ----------------------------------------------------------------

TEST_F(ClusterTest, CreateCInfoWritesSpacingsAndCenters) {
  // Cluster 1: 0, 3, 4, 10 (nearest distances 3, 1, 1, 6: mean 2.75);
  // cluster 2: a member alone.
  MatrixInfPtr s = MakeRecord({{0, 0}, {3, 0}, {100, 100}, {4, 0}, {10, 0}, {-50, 0}});
  // The unclustered object at -50 must not count: the center of cluster 1 is (0 + 3 + 4 + 10) / 4
  // = 4.25. Cluster 2 has no second member to measure to, so its spacing is kClusterFar.
  SetClusters(s.get(), {1, 1, 2, 1, 1, 0});
  ASSERT_EQ(CreateCInfo(s.get(), dir_.c_str()), kOk);
  ErrCode err;
  MatrixInfPtr spacing(ReadBinMatrix((dir_ + gPrefs.clusterAvrName).c_str(), true, &err));
  ASSERT_TRUE(spacing) << err;
  ASSERT_EQ(spacing->matrix->rows, 2u);
  ASSERT_EQ(spacing->matrix->cols, 1u);
  EXPECT_DOUBLE_EQ(spacing->matrix->data[0], 2.75);
  EXPECT_EQ(spacing->matrix->data[1], kClusterFar);
  MatrixInfPtr centers(ReadBinMatrix((dir_ + gPrefs.clusterCoordName).c_str(), true, &err));
  ASSERT_TRUE(centers) << err;
  ASSERT_EQ(centers->matrix->rows, 2u);
  EXPECT_EQ(std::vector<double>(centers->matrix->data, centers->matrix->data + 4),
            (std::vector<double>{4.25, 0, 100, 100}));

  MatrixInfPtr none = MakeRecord(Line({0, 1}));
  EXPECT_EQ(CreateCInfo(none.get(), dir_.c_str()), kErrCluster);
  EXPECT_EQ(CreateCInfo(s.get(), (dir_ + "missing/").c_str()), kErrOpenMatrix);
}

// ---- Placing new molecules ---------------------------------------------------------------

class AssignTest : public ClusterTest {
 protected:
  // Writes the cluster information files straight from the given values.
  void WriteInfo(const std::vector<double> &spacings, const Points &centers) {
    // Row c of both files belongs to cluster c + 1, so the spacings and the centers must be given
    // in the same order and number.
    MatrixInfPtr sp = MakeRecord(Line(spacings));
    ASSERT_EQ(WriteBinMatrix(sp.get(), (dir_ + gPrefs.clusterAvrName).c_str()), kOk);
    MatrixInfPtr ce = MakeRecord(centers);
    ASSERT_EQ(WriteBinMatrix(ce.get(), (dir_ + gPrefs.clusterCoordName).c_str()), kOk);
  }
  // Writes one slot of kFormulaLen characters per training molecule, in object order. Shorter
  // formulas are padded with zeros.
  void WriteForms(const std::vector<std::string> &forms) {
    std::vector<char> buf(forms.size() * kFormulaLen, 0);
    for (size_t k = 0; k < forms.size(); k++)
      snprintf(&buf[k * kFormulaLen], kFormulaLen, "%s", forms[k].c_str());
    ASSERT_EQ(WriteAllForms(static_cast<uint32_t>(forms.size()), buf.data(), dir_.c_str()), kOk);
  }
  // The arrays lie one after the other in the vector, which is what lets callers pass data() as a
  // pointer to rows of kFormulaLen characters. The vector must outlive that call.
  static std::vector<std::array<char, kFormulaLen>> Slots(const std::vector<std::string> &forms) {
    std::vector<std::array<char, kFormulaLen>> slots(forms.size());
    for (size_t k = 0; k < forms.size(); k++) {
      slots[k].fill(0);
      snprintf(slots[k].data(), kFormulaLen, "%s", forms[k].c_str());
    }
    return slots;
  }
};

TEST_F(AssignTest, DistanceBands) {
  // One training molecule A, alone in cluster 1, at distance dO from the
  // cluster's center C; the new molecule at dC from C and dN from A, so that
  // s = dC - dO + dN, r = dN / spacing, q = dC / dO.
  const double L = 50.0 / 3.0, U = 100.0 / 3.0;
  // Below L, r = 9 / 7.5 = 1.2 is still accepted and 1.21 is not. Above U even r = 0.2 does not
  // help. Between them q counts as well: r = 1 is kept with q = 1 but not with q = 1.5, while r =
  // 0.5 is kept with q = 1.5.
  struct Case {
    const char *what;
    double dO, s, dN, spacing;
    bool kept;
  } cases[] = {
      {"s just below L, r = 1.2", 10, L - 1e-6, 9, 7.5, true},
      {"s just below L, r = 1.21", 10, L - 1e-6, 9.075, 7.5, false},
      {"s just above U, r = 0.2", 10, U + 1e-6, 20, 100, false},
      {"band, r = 0.5, q = 1.5", 10, 20, 15, 30, true},
      {"band, r = 1, q = 2/3", 30, 30, 40, 40, true},
      {"band, r = 1.5, q = 1.5", 10, 20, 15, 10, false},
      {"band, r = 1, q = 1", 20, 20, 20, 20, true},
      {"band, r = 1, q = 1.5", 10, 20, 15, 15, false},
  };
  for (const Case &c : cases) {
    double dC = c.s - c.dN + c.dO;
    // C at the origin, A on the x axis, N where the two distances meet.
    double x = (c.dO * c.dO + dC * dC - c.dN * c.dN) / (2 * c.dO);
    // The three distances must be able to form a triangle, or the root would be of a negative
    // number. For dO = 10, dC = 15, dN = 15, x is 100 / 20 = 5 and y is sqrt(200), about 14.14.
    double y = std::sqrt(dC * dC - x * x);
    Points center = {{0, 0}}, train = {{c.dO, 0}}, fresh = {{x, y}};
    // Measured again from the placed points, because the cases at the band edges are only 1e-6
    // away from L or U and rounding must not carry them across.
    double s = GetArithDist(fresh[0].data(), center[0].data(), 2) - c.dO +
               GetArithDist(fresh[0].data(), train[0].data(), 2);
    ASSERT_NEAR(s, c.s, 1e-9) << c.what;
    if (c.s < L) {
      ASSERT_LT(s, L) << c.what;
    }
    if (c.s > U) {
      ASSERT_GT(s, U) << c.what;
    }

    WriteInfo({c.spacing}, center);
    MatrixInfPtr t = MakeRecord(train);
    SetClusters(t.get(), {1});
    MatrixInfPtr n = MakeRecord(fresh);
    ASSERT_EQ(ClusterMatrixAs(n.get(), t.get(), 1.2, L, U, nullptr, nullptr, dir_.c_str()), kOk) << c.what;
    EXPECT_EQ(n->clusterOf[0], c.kept ? 1 : 0) << c.what;
    // A cluster that receives nobody stays in the record with size 0, so nClusters is still 1.
    // ExpectConsistent, which forbids empty clusters, does not apply to an assigned record.
    EXPECT_EQ(n->clusterSizes[0], c.kept ? 1u : 0u) << c.what;
    EXPECT_EQ(n->rowIds[0], 0u) << c.what;
    EXPECT_EQ(n->nClusters, 1);
    EXPECT_TRUE(n->hasRowIds);
  }
}

TEST_F(AssignTest, IdentityAndElements) {
  // Cluster 1: A (0,0) C6H6 and B (3,0) C7H8; cluster 2: D (100,0) C2H6O;
  // E (50,50) C5H5N is in no cluster.
  MatrixInfPtr t = MakeRecord({{0, 0}, {3, 0}, {100, 0}, {50, 50}});
  SetClusters(t.get(), {1, 1, 2, 0});
  // The molecule at (0.5, 0) is 1 from the center and 0.5 from A, which is 1.5 from the center.
  // That makes s = 1 - 1.5 + 0.5 = 0 and r = 0.5 / 3, well inside the limits, so only its elements
  // can keep it out.
  WriteInfo({3, 5}, {{1.5, 0}, {100, 0}});
  WriteForms({"C6H6", "C7H8", "C2H6O", "C5H5N"});

  // rowId is the position, counted from 1, of the identical training molecule, or 0 if there is
  // none. It is independent of the cluster: a molecule can have either one without the other.
  struct Case {
    const char *what;
    std::vector<double> at;
    const char *formula;
    ErrCode status;
    uint32_t rowId;
    uint16_t cluster;
  } cases[] = {
      {"identical, same formula", {0, 0}, "C6H6", kOk, 1, 1},
      {"below 1e-6, same formula", {5e-7, 0}, "C6H6", kOk, 1, 1},
      {"2e-6 away is not identical", {2e-6, 0}, "C6H6", kOk, 0, 1},
      // Not identical; its cluster lacks chlorine.
      {"same place, other formula", {0, 0}, "C6H5Cl", kOk, 0, 0},
      {"near, elements of the cluster", {0.5, 0}, "C6H6", kOk, 0, 1},
      {"near, element missing from cluster", {0.5, 0}, "C5H5N", kOk, 0, 0},
      {"near cluster 2", {101, 0}, "C3H8O", kOk, 0, 2},
      // Identical to the unclustered E; the candidate cluster is that of
      // the nearest clustered molecule met before, and lacks nitrogen.
      {"identical to unclustered", {50, 50}, "C5H5N", kOk, 4, 0},
      {"skipped by status", {0, 0}, "C6H6", kErrCharged, 0, 0},
  };
  std::vector<std::string> forms;
  Points at;
  std::vector<ErrCode> status;
  for (const Case &c : cases) {
    forms.push_back(c.formula);
    at.push_back(c.at);
    status.push_back(c.status);
  }
  auto slots = Slots(forms);
  MatrixInfPtr n = MakeRecord(at);
  ASSERT_EQ(ClusterMatrixAs(n.get(), t.get(), 1.2, 50.0 / 3.0, 100.0 / 3.0,
                            reinterpret_cast<const char(*)[kFormulaLen]>(slots.data()), status.data(),
                            dir_.c_str()),
            kOk);
  // The sizes count the new molecules placed, not the training molecules: four for cluster 1 and
  // one for cluster 2.
  std::vector<uint32_t> perCluster(2, 0);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(n->rowIds[i], cases[i].rowId) << cases[i].what;
    EXPECT_EQ(n->clusterOf[i], cases[i].cluster) << cases[i].what;
    if (cases[i].cluster) perCluster[cases[i].cluster - 1]++;
  }
  EXPECT_EQ(Sizes(n.get()), perCluster);

  // Without formulas position alone decides identity and nothing is checked.
  MatrixInfPtr plain = MakeRecord({{0, 0}, {50, 50}});
  ASSERT_EQ(ClusterMatrixAs(plain.get(), t.get(), 1.2, 50.0 / 3.0, 100.0 / 3.0, nullptr, nullptr, dir_.c_str()),
            kOk);
  EXPECT_EQ(plain->rowIds[0], 1u);
  EXPECT_EQ(plain->clusterOf[0], 1);
  EXPECT_EQ(plain->rowIds[1], 4u);
  // This place is about 69.7 from the center of cluster 1 and 68.6 from B, so s is far above U.
  // The number 1 shows that the distance bands do not decide for an identical molecule.
  EXPECT_EQ(plain->clusterOf[1], 1);
}

TEST_F(AssignTest, Failures) {
  MatrixInfPtr t = MakeRecord({{0, 0}, {3, 0}});
  SetClusters(t.get(), {1, 1});
  // Without a formula a null pointer is passed and the formula file is not needed. With one there
  // is a single slot, so n must hold a single molecule. slots lives until the call has returned.
  auto assign = [&](MatrixInf *n, const MatrixInf *tr, const char *formula) {
    auto slots = Slots({formula ? formula : ""});
    return ClusterMatrixAs(n, tr, 1.2, 50.0 / 3.0, 100.0 / 3.0,
                           formula ? reinterpret_cast<const char(*)[kFormulaLen]>(slots.data()) : nullptr,
                           nullptr, dir_.c_str());
  };
  // The same record goes through the failing calls one after another. This works only because a
  // failure leaves it unassigned, as a record already assigned is refused with kErrCluster.
  MatrixInfPtr n = MakeRecord({{1, 0}});
  EXPECT_EQ(assign(n.get(), t.get(), nullptr), kErrOpenMatrix) << "no cluster files";

  // Each step from here on replaces the files that caused the previous error, so the next call
  // gets as far as the next check. The order of the steps matters.
  WriteInfo({3, 3}, {{1.5, 0}, {9, 9}});
  EXPECT_EQ(assign(n.get(), t.get(), nullptr), kErrCluster) << "files for two clusters, model has one";
  WriteInfo({3}, {{1.5, 0}});
  EXPECT_EQ(assign(n.get(), t.get(), "C6H6"), kErrOpenData) << "no formula file";
  WriteForms({"C6H6"});
  EXPECT_EQ(assign(n.get(), t.get(), "C6H6"), kErrFormEntries) << "fewer formulas than molecules";
  WriteForms({"C6H6", "C6Qz"});
  EXPECT_EQ(assign(n.get(), t.get(), "C6H6"), kErrCluster) << "unknown element in the model";
  WriteForms({"C6H6", "C7H8"});
  EXPECT_EQ(assign(n.get(), t.get(), "C6Qz"), kErrCluster) << "unknown element in a new molecule";
  EXPECT_EQ(n->nClusters, 0) << "left as it was on failure";
  EXPECT_FALSE(n->hasRowIds);

  MatrixInfPtr wide = MakeRecord({{1, 0, 0}});
  EXPECT_EQ(assign(wide.get(), t.get(), nullptr), kErrCluster) << "columns differ";
  MatrixInfPtr unclustered = MakeRecord({{0, 0}});
  EXPECT_EQ(assign(n.get(), unclustered.get(), nullptr), kErrCluster) << "model not clustered";
  // The first success assigns n, which is what the refusal on the next line depends on.
  ASSERT_EQ(assign(n.get(), t.get(), nullptr), kOk);
  EXPECT_EQ(assign(n.get(), t.get(), nullptr), kErrCluster) << "already assigned";
}

// ---- Stopping ----------------------------------------------------------------------------

// A stop request seen at every poll: host mode, abortRequested set, a host
// context present (JNISpin also needs gJNIo, which stays null) and no tick
// interval.
class StopTest : public AssignTest {
 protected:
  void SetUp() override {
    // Must run first, since the base class sets the single run mode, which is replaced below.
    AssignTest::SetUp();
#ifdef ORVANE_HAVE_JNI
    gPrefs.runMode = kModeHost;
    gPrefs.abortRequested = 1;
    savedInterval_ = gTickInterval;
    gTickInterval = 0;
    // Only a non-null address is wanted. It points to an int, so nothing may call through it.
    gJNIj = reinterpret_cast<JNIEnv *>(&fakeEnv_);
#else
    GTEST_SKIP() << "built without the host interface";
#endif
  }
  void TearDown() override {
#ifdef ORVANE_HAVE_JNI
    // These are globals shared by all tests in the program. Left as they are, they would make
    // later tests stop as well.
    gJNIj = nullptr;
    gTickInterval = savedInterval_;
    gPrefs.abortRequested = 0;
    gPrefs.runMode = kModeSingle;
#endif
    AssignTest::TearDown();
  }
  int fakeEnv_ = 0;
  int16_t savedInterval_ = 64;
};

TEST_F(StopTest, EveryPassStopsWith104) {
  Points pts = Line({0, 1, 2, 3, 100, 101, 102});
  struct Case {
    const char *what;
    char method, mode;
    std::vector<uint16_t> start;
  } cases[] = {
      {"direct link", 'd', 'n', {}},
      {"complete linkage", 'c', 'n', {}},
      {"split", 'c', 'k', {1, 1, 1, 1, 2, 2, 2}},
      {"join", 'c', 'i', {1, 1, 2, 2, 3, 3, 0}},
  };
  for (const Case &c : cases) {
    MatrixInfPtr s = MakeRecord(pts);
    // The refining modes need clusters to work on: without them they return kOk at once and no
    // stop would be seen.
    if (!c.start.empty()) SetClusters(s.get(), c.start);
    EXPECT_EQ(ClusterMatrix(s.get(), c.method, c.mode, 50.0, 1, false, HostStop()), kErrStopped) << c.what;
    // A stopped pass must not leave half-updated numbers behind: the record is either without
    // clusters or has sizes that agree with its members.
    ExpectConsistent(s.get());
  }

  MatrixInfPtr s = MakeRecord(pts);
  SetClusters(s.get(), {1, 1, 1, 1, 2, 2, 2});
  EXPECT_EQ(CreateCInfo(s.get(), dir_.c_str(), HostStop()), kErrStopped);

  // With valid files for both clusters, the stop is the only reason left for the call to fail. The
  // record n must then be untouched, without clusters and row ids.
  WriteInfo({1, 1}, {{1.5}, {101}});
  MatrixInfPtr n = MakeRecord(Line({0.5}));
  EXPECT_EQ(ClusterMatrixAs(n.get(), s.get(), 1.2, 50.0 / 3.0, 100.0 / 3.0, nullptr, nullptr, dir_.c_str(),
                            HostStop()),
            kErrStopped);
  EXPECT_EQ(n->nClusters, 0);
  EXPECT_FALSE(n->hasRowIds);
}

}  // namespace
