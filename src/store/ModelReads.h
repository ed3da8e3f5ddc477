// The readers of model files that feed the numerics, one file set at a
// time: the zero-variance columns a model removed, the projection onto its
// stored components, the evaluation of a stored regression model, and the
// placing among its stored clusters. File names come from the run settings.
// An opened model (model/Model.h) reads all of them once instead.
#ifndef ORVANE_MODELREADS_H
#define ORVANE_MODELREADS_H

#include <cstdint>

#include "base/ErrorCodes.h"
#include "base/Stop.h"
#include "molecule/MolRec.h"
#include "numerics/ClusterCorr.h"
#include "numerics/Placement.h"
#include "numerics/Matrix.h"
#include "numerics/Multivar.h"
#include "store/ModelFiles.h"

// Removes from m the columns the model recorded for this kind and index.
// 0 also when the model stored no record; else the reader's code (74, 82, 1)
// or kErrDimensions when the record does not fit m; m is unchanged on failure.
ErrCode RemGivenZeroVarCol(Matrix *m, char kind, int16_t index, const char *modelDir,
                           const ModelNames &names = StandardNames());

// Projects the new molecules x (already freed of the model's zero-variance
// columns) onto the stored components of the model named by kind and index
// (0 global, else the cluster number). x is not changed. Returns a new record
// of scores, one row per molecule, owned by the caller; null with *err set:
// the reader's code (kErrOpenMatrix, kErrReadMatrix, kErrMemory) or
// kErrDimensions when the column counts do not line up.
MatrixInf *CreateRelatedScores(int16_t index, char kind, const MatrixInf *x, ErrCode *err,
                               const char *modelDir, const ModelNames &names = StandardNames());

// Evaluates the stored model of index (0 global, else a cluster number) for
// the score rows of x: one single-precision estimate per row into estimates.
// Returns kOk, a reader's code, kErrDimensions (stored model and x do not
// fit together) or kErrMemory.
ErrCode CalculateResults(const Matrix *x, uint16_t index, float *estimates, const char *modelDir);

// Places the new molecules `n` (projected scores, objects as rows, neither
// clustered nor with row ids) among the clustered training scores `t`:
// n->rowIds[i] becomes the 1-based number of the training molecule that
// molecule i is identical to (0: none), n->clusterOf[i] the cluster whose
// local model applies to it (0: none), n->clusterSizes counts them, and
// n->nClusters = t->nClusters. `ratio`, `inner` and `outer` are the ratio
// factor and the two limits of the distance bands (1.2, 50/3, 100/3).
// `forms` (or null) holds one formula slot per new molecule; with it, the
// training formulas are read from `modelDir` and identity needs equal
// formulas and a cluster must contain every element of the molecule.
// Molecules whose `status` entry is not 0 are skipped (a null `status` skips
// none). Reads the cluster information files from `modelDir`. Returns 0,
// kErrCluster (shapes or clustering do not fit, cluster files that disagree
// with `t`, an unknown element symbol), kErrFormEntries (fewer formulas than
// training molecules), kErrStopped, kErrMemory, or the code of a file read.
// On failure `n` is unchanged.
ErrCode ClusterMatrixAs(MatrixInf *n, const MatrixInf *t, double ratio, double inner,
                        double outer, const char (*forms)[kFormulaLen], const ErrCode *status,
                        const char *modelDir, const StopCheck *stop = nullptr);

// The cluster information files and, with `withForms`, the training
// formulas of the model in modelDir, prepared for placing among the
// clustered scores `t`; null with *err (a reader's code, kErrOpenMatrix for
// a path too long, or the code of PreparePlacement).
PlacementPtr ReadPlacement(const MatrixInf *t, bool withForms, const char *modelDir, const StopCheck *stop,
                           ErrCode *err);

#endif
