// The writers of a new model's files over the numerics: zero-variance
// records, PLS weights and loadings, local PLS scores, regression
// coefficients and selections, cluster information. File names are built
// from the model's names (store/ModelFiles.h): the runs pass those of the
// model they build; the default is the usual kind (2D descriptors, PLS).
// The numbers come from the numerics.
#ifndef ORVANE_MODELWRITES_H
#define ORVANE_MODELWRITES_H

#include <cstddef>
#include <cstdint>

#include "base/ErrorCodes.h"
#include "base/Stop.h"
#include "numerics/ClusterCorr.h"
#include "numerics/Matrix.h"
#include "numerics/Multivar.h"
#include "store/ModelFiles.h"
#include "structure/MolStruDesc.h"

// Builds the zero-values file name for kind 'd' (structure tag), 'u'
// (substructure tag) or any other kind (scores tag), with "." and the index
// when index is not 0. False when the name does not fit in cap bytes.
bool BuildZeroValuesName(char *path, size_t cap, char kind, int16_t index,
                         const char *modelDir, const ModelNames &names = StandardNames());

// Removes m's zero-variance columns and stores the record in the model
// directory (a path ending in a separator). kind 'd', 'u' or 's' (a cluster's
// matrix, stored as kind 'c'); index 0 for a global matrix, else the cluster
// number. True on success, and for kind 's' when nothing had to be removed;
// false otherwise (nothing to remove for 'd'/'u', memory, file).
// A kind 'd' record carries the atom types and path length of `layout`
// (null: none). When the record's file was made but could not be written
// (a full disk), *writeFailed (when given) becomes true.
bool RemZeroVarCol(Matrix *m, char kind, int16_t index, const char *modelDir,
                   const DescriptorLayout *layout = nullptr, const ModelNames &names = StandardNames(),
                   bool *writeFailed = nullptr);

// Model-file base name of a kind and index: method prefix + tag, then "." and
// the index when it is above 0. False when it does not fit in cap bytes.
bool GetPLSBaseName(char kind, int16_t index, char *name, size_t cap,
                    const ModelNames &names = StandardNames());

// PLSComponents, then the weights and loadings stored: PLS1 of x against y.
// Extracts min(rows, cols) components, at most 16 for kind 'u' and 32 for any
// other kind. x and y are overwritten with their residuals; the caller keeps
// owning both records. Writes the weights to modelDir + weightsPrefix + x's
// name and the loadings to modelDir + loadingsPrefix + x's name. Returns the
// scores (named scoresPrefix + x's name, objects are rows), owned by the
// caller; null with *err set on failure: kErrDimensions (row counts differ, y
// not one column, x empty), kErrPlsQuotient, kErrMemory, kErrStopped, or the
// matrix writer's code. A stop leaves no weights or loadings file.
MatrixInf *PLS(ErrCode *err, MatrixInf *x, MatrixInf *y, char kind, const char *modelDir,
               const StopCheck *stop = nullptr);

// One local PLS model per non-empty cluster of s: the cluster's rows of x and
// y are cut out, named methodPrefix + tag + "." + c, freed of zero-variance
// columns (with their zero-values file) and compressed; the scores go to
// modelDir + scoresPrefix + methodPrefix + tag + "." + c. x and y are not
// changed. Returns kOk, kErrMemory, kErrZeroColsSubstru, kErrWriteMatrix or
// the code of PLS.
ErrCode PLSloc(MatrixInf *x, MatrixInf *y, const MatrixInf *s, char kind, const char *modelDir,
               const StopCheck *stop = nullptr, const ModelNames &names = StandardNames());

// Fits the global model on s's matrix (c null) or one local model per cluster
// of c (s null; the cluster scores are read from the files PLSloc wrote) and
// stores coefficients and selections. *rmsErr is the RMS error (pooled over
// the clusters in local mode), *maxErr the signed residual of largest
// magnitude. Returns kOk, kErrLinReg (no clusters, both or neither record, or
// the coefficients could not be stored), kErrWriteSelection, kErrMemory,
// kErrDimensions, kErrSingular, kErrNoFValues, kErrStopped or a reader's code.
ErrCode LinReg(const MatrixInf *s, const MatrixInf *y, const MatrixInf *c, double *rmsErr,
               double *maxErr, const char *modelDir, const StopCheck *stop = nullptr,
               const ModelNames &names = StandardNames());

// Writes the cluster information of `s` into `modelDir`: modelDir +
// kClusterAvrFile, an nClusters x 1 matrix of each cluster's mean
// nearest-member distance (kClusterFar for a member alone), then modelDir +
// kClusterCoordFile, the nClusters x p centers. Returns 0, kErrCluster
// (no clusters), kErrMemory, kErrStopped, kErrOpenMatrix (also a path too long)
// or kErrWriteMatrix.
ErrCode CreateCInfo(const MatrixInf *s, const char *modelDir, const StopCheck *stop = nullptr);

#endif
