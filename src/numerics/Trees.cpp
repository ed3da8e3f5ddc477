// Evaluation and checks of a tree ensemble.
#include "numerics/Trees.h"

#include <cmath>

bool TreesWellFormed(const TreeEnsemble &t) {
  if (!std::isfinite(t.base)) return false;
  const size_t total = t.nodes.size();
  for (size_t k = 0; k < t.starts.size(); k++) {
    const size_t begin = t.starts[k];
    // A tree ends where the next begins, the last one at the end of the nodes: starts {0, 3} with
    // 5 nodes give nodes 0-2 and 3-4.
    const size_t end = k + 1 < t.starts.size() ? t.starts[k + 1] : total;
    if (begin >= end || end > total) return false;
    const size_t size = end - begin;
    for (size_t i = begin; i < end; i++) {
      const TreeNode &n = t.nodes[i];
      if (!std::isfinite(n.value)) return false;
      if (n.feature < 0) {
        if (n.feature != -1) return false;
        continue;
      }
      if (static_cast<uint32_t>(n.feature) >= t.features) return false;
      const size_t local = i - begin;
      // Child indices that grow at each split and stay below size bring a walk to a leaf within
      // size - 1 steps.
      if (n.left <= local || n.right <= local || n.left >= size || n.right >= size) return false;
    }
  }
  return true;
}

float EvaluateTrees(const TreeEnsemble &t, const float *row) {
  float sum = t.base;
  for (size_t k = 0; k < t.starts.size(); k++) {
    const TreeNode *tree = t.nodes.data() + t.starts[k];
    const TreeNode *n = tree;
    while (n->feature >= 0) {
      const float x = row[n->feature];
      // NaN compares false and would otherwise go right, so it is tested first; a feature equal to
      // the split value goes right.
      const bool left = std::isnan(x) ? n->defaultLeft : x < n->value;
      n = tree + (left ? n->left : n->right);
    }
    sum += n->value;
  }
  return sum;
}
