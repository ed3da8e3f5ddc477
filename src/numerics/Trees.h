// An ensemble of regression trees and its evaluation: the value of a row of
// features is the base value plus the leaf of every tree, summed in single
// precision in the order of the trees, as the trainer predicts them, so that
// the stored ensemble gives exactly the values it was trained to give.
#ifndef ORVANE_TREES_H
#define ORVANE_TREES_H

#include <cstdint>
#include <vector>

// One node: a split (feature >= 0) sends a row whose feature is below
// `value` to `left`, any other to `right` (a missing feature, NaN, to
// `left` when defaultLeft); a leaf (feature -1) adds `value`. Children are
// indices into the tree's own nodes.
struct TreeNode {
  int32_t feature = -1;
  float value = 0;
  uint32_t left = 0, right = 0;
  bool defaultLeft = false;
};

struct TreeEnsemble {
  uint32_t features = 0;          // columns of a row
  float base = 0;                 // the value before any tree
  std::vector<uint32_t> starts;   // first node of each tree in `nodes`
  std::vector<TreeNode> nodes;    // every tree's nodes, tree after tree, root first
};

// Whether the ensemble can be evaluated safely: every tree has nodes, every
// split names a feature below `features`, every child lies later in its own
// tree (so that a walk ends), and every value is finite.
bool TreesWellFormed(const TreeEnsemble &trees);

// The value of one row of trees.features features (well-formed ensemble).
float EvaluateTrees(const TreeEnsemble &trees, const float *row);

#endif
