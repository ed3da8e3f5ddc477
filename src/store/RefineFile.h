// The refinement of a model: a tree ensemble that corrects the model's value,
// trained on the model's own out-of-fold errors, with the settings it was
// trained with and what cross-validation measured. It is a file of its own in
// the model directory, big-endian and encoded field by field, beside a small
// text file that says the model has one (so that a model whose ensemble is
// lost fails instead of quietly giving its plain values).
#ifndef ORVANE_REFINEFILE_H
#define ORVANE_REFINEFILE_H

#include <cstdint>

#include "base/ErrorCodes.h"
#include "numerics/Trees.h"

constexpr const char kRefineTreesFile[] = "refine_trees";
constexpr const char kRefineClaimFile[] = "refine_claim";

// How a refinement is trained: `folds` out-of-fold models give the errors
// the trees learn; gradient boosting of squared error with trees of at most
// `maxDepth` levels, shrinkage `eta`, each tree on a share `subsample` of the
// rows and `colsample` of the features, at most `maxTrees` trees, stopped
// `patience` trees after the last that improved the error on a share
// `holdout` of the rows kept aside; `seed` fixes the folds and the samples;
// `threads` of the trainer (the trained trees do not depend on it).
struct RefineSettings {
  uint16_t folds = 5;
  uint16_t maxDepth = 6;
  float eta = 0.1f;
  float subsample = 0.8f;
  float colsample = 0.4f;
  float holdout = 0.1f;
  uint32_t maxTrees = 1500;
  uint32_t patience = 50;
  uint64_t seed = 20231;
};

// What the training measured: over the `molecules` out-of-fold estimates,
// the RMSE and MAE of the model's value (best); over the `held` molecules
// kept aside for stopping, those of best and of the refined value (clamped
// as estimates are). `trees` kept.
struct RefineFigures {
  uint32_t molecules = 0, held = 0, trees = 0;
  double bestRmse = 0, bestMae = 0;
  double heldBestRmse = 0, heldBestMae = 0, heldRefinedRmse = 0, heldRefinedMae = 0;
};

// The features of a row: the structure descriptor columns, the substructure
// columns, then `extras` values of the model's estimate (see the model).
struct RefineData {
  uint32_t struCols = 0, subCols = 0, extras = 0;
  RefineSettings settings;
  RefineFigures figures;
  TreeEnsemble trees;
};

// Writes `path`. Returns 0, kErrOpenData, kErrWriteData or kErrMemory.
ErrCode WriteRefineFile(const char *path, const RefineData &data);

// Reads `path` into *out. Returns 0, kErrOpenData (no such file), kErrMemory,
// or kErrDamagedModel for a file that is cut, too long, fails its check sum,
// holds sizes that do not add up or trees that are not well formed.
ErrCode ReadRefineFile(const char *path, RefineData *out);

#endif
