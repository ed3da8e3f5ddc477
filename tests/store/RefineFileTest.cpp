// The refinement's tree file and its evaluation: a hand-made ensemble comes
// back field for field and gives the values worked out by hand; files that
// are cut, grown or altered anywhere, and ensembles whose trees could loop,
// leave their tree or name a column that is not there, are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/RefineFile.h"

namespace {

// Builds a small tree ensemble by hand, writes it with its settings and figures to a file in a
// temporary directory, and reads it back. The good file must return equal fields and evaluate to
// known sums. The refusal tests work at two levels: one alters the bytes of a good file, the other
// alters the ensemble before it is written, so that the file itself is well formed and the reader
// has to judge the content.
TreeNode Split(int32_t feature, float value, uint32_t left, uint32_t right, bool defaultLeft = false) {
  TreeNode n;
  n.feature = feature;
  n.value = value;
  n.left = left;
  n.right = right;
  n.defaultLeft = defaultLeft;
  return n;
}

// Sets the value alone; the defaults of the other TreeNode fields are what tell a leaf from a
// split.
TreeNode Leaf(float value) {
  TreeNode n;
  n.value = value;
  return n;
}

// base 0.5; tree 1: x0 < 1.5 ? 0.25 : -0.5; tree 2: x1 < 0 (missing: left)
// ? 1 : (x0 < 3 ? 2 : 4).
RefineData HandMade() {
  RefineData d;
  // The column counts must agree with the trees' features: 1 + 1 with no extras gives the 2 set
  // below. A later test sets subCols to 0 and the file is refused.
  d.struCols = 1;
  d.subCols = 1;
  d.extras = 0;
  d.settings.folds = 3;
  d.settings.maxTrees = 7;
  d.settings.seed = 0x0123456789abcdefull;
  d.figures.molecules = 12;
  d.figures.bestRmse = 0.625;
  d.figures.heldRefinedMae = 0.1;
  TreeEnsemble &t = d.trees;
  t.features = 2;
  t.base = 0.5f;
  t.starts = {0, 3};
  // Children are counted from the start of their own tree, not of the whole array. The second tree
  // starts at node 3, so its root's children 1 and 2 are nodes 4 and 5, and children 3 and 4 of
  // node 5 are nodes 6 and 7.
  t.nodes = {Split(0, 1.5f, 1, 2), Leaf(0.25f), Leaf(-0.5f),
             Split(1, 0.0f, 1, 2, true), Leaf(1.0f), Split(0, 3.0f, 3, 4), Leaf(2.0f), Leaf(4.0f)};
  return d;
}

class RefineFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvane-refinefile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/refine_trees";
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  std::string Bytes() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Put(const std::string &bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  std::string dir_, path_;
};

TEST_F(RefineFile, HandMadeEnsembleComesBackAndEvaluates) {
  const RefineData d = HandMade();
  ASSERT_EQ(WriteRefineFile(path_.c_str(), d), kOk);
  RefineData back;
  ASSERT_EQ(ReadRefineFile(path_.c_str(), &back), kOk);
  EXPECT_EQ(back.struCols, 1u);
  EXPECT_EQ(back.subCols, 1u);
  EXPECT_EQ(back.settings.folds, 3);
  EXPECT_EQ(back.settings.maxTrees, 7u);
  EXPECT_EQ(back.settings.seed, d.settings.seed);
  EXPECT_EQ(back.settings.eta, d.settings.eta);
  EXPECT_EQ(back.figures.molecules, 12u);
  EXPECT_EQ(back.figures.bestRmse, 0.625);
  // 0.1 has no exact binary form, so equality holds only if the double comes back without a detour
  // through a shorter type or rounded text.
  EXPECT_EQ(back.figures.heldRefinedMae, 0.1);
  ASSERT_EQ(back.trees.features, 2u);
  ASSERT_EQ(back.trees.starts, d.trees.starts);
  ASSERT_EQ(back.trees.nodes.size(), d.trees.nodes.size());
  for (size_t i = 0; i < d.trees.nodes.size(); i++) {
    const TreeNode &a = d.trees.nodes[i], &b = back.trees.nodes[i];
    EXPECT_TRUE(a.feature == b.feature && a.value == b.value && a.left == b.left && a.right == b.right &&
                a.defaultLeft == b.defaultLeft)
        << "node " << i;
  }
  struct Row {
    float x0, x1, value;
  };
  // The result is the base plus one leaf of each tree: 0.5 + 0.25 + 1 = 1.75 in the first row, 0.5
  // - 0.5 + 2 = 2 in the second. These sums are exact in float, so they can be compared with
  // equality.
  const Row rows[] = {
      {1.0f, -1.0f, 1.75f},  // left, left
      {2.0f, 5.0f, 2.0f},    // right, right then left
      {5.0f, NAN, 1.0f},     // a missing feature takes the default side
      {3.0f, 1.0f, 4.0f},    // a value equal to the threshold goes right
  };
  for (const Row &r : rows) {
    const float x[2] = {r.x0, r.x1};
    EXPECT_EQ(EvaluateTrees(back.trees, x), r.value) << r.x0 << ", " << r.x1;
  }
}

TEST_F(RefineFile, AlteredFilesAreRefused) {
  ASSERT_EQ(WriteRefineFile(path_.c_str(), HandMade()), kOk);
  const std::string good = Bytes();
  // Keeps the cut to 40 bytes a real cut and the flip positions below inside the file.
  ASSERT_GT(good.size(), 40u);
  struct Damage {
    const char *what;
    std::string bytes;
  };
  std::vector<Damage> damages = {
      {"empty", ""},
      {"cut by one byte", good.substr(0, good.size() - 1)},
      {"cut to the header", good.substr(0, 40)},
      {"one byte more", good + "x"},
  };
  for (size_t at : {size_t(0), size_t(9), size_t(30), good.size() / 2, good.size() - 20, good.size() - 1}) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x10);
    damages.push_back({"a bit flipped", b});
  }
  for (const Damage &d : damages) {
    Put(d.bytes);
    RefineData back;
    EXPECT_EQ(ReadRefineFile(path_.c_str(), &back), kErrDamagedModel) << d.what << " (" << d.bytes.size() << " bytes)";
  }
  RefineData none;
  EXPECT_EQ(ReadRefineFile((dir_ + "/none").c_str(), &none), kErrOpenData);
}

TEST_F(RefineFile, EnsemblesThatCannotBeWalkedAreRefused) {
  struct Fault {
    const char *what;
    void (*apply)(RefineData *);
  };
  // Node 5 is index 2 of the second tree, so a left child of 0 leads back to that tree's root and
  // a walk would never end. The first tree has indexes 0 to 2, which makes child 3 the first one
  // outside it; likewise column 2 is the first outside a row of two.
  const Fault faults[] = {
      {"child before its node (a loop)", [](RefineData *d) { d->trees.nodes[5].left = 0; }},
      {"child beyond its tree", [](RefineData *d) { d->trees.nodes[0].right = 3; }},
      {"column beyond the row", [](RefineData *d) { d->trees.nodes[3].feature = 2; }},
      {"negative column", [](RefineData *d) { d->trees.nodes[0].feature = -2; }},
      {"leaf not a number", [](RefineData *d) { d->trees.nodes[7].value = NAN; }},
      {"infinite base", [](RefineData *d) { d->trees.base = INFINITY; }},
      {"trees out of order", [](RefineData *d) { d->trees.starts = {3, 0}; }},
      {"columns disagree with the trees", [](RefineData *d) { d->subCols = 0; }},
  };
  for (const Fault &f : faults) {
    RefineData d = HandMade();
    f.apply(&d);
    // The writer takes the faulty ensemble without complaint, so the refusal has to come from the
    // reader.
    ASSERT_EQ(WriteRefineFile(path_.c_str(), d), kOk) << f.what;
    RefineData back;
    EXPECT_EQ(ReadRefineFile(path_.c_str(), &back), kErrDamagedModel) << f.what;
  }
}

}  // namespace
