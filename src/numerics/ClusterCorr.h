// Clustering of score records (objects are the rows of a MatrixInf): the
// direct-link and complete-linkage passes of a new model, joining, sorting and
// filtering of clusters and the cluster information of a model (placing new
// molecules is in Placement.h). Cluster numbers are 1-based; a clusterOf
// entry of 0 means "in no cluster".
#ifndef ORVANE_CLUSTERCORR_H
#define ORVANE_CLUSTERCORR_H

#include <cstdint>
#include <memory>

#include "base/ErrorCodes.h"
#include "base/Stop.h"
#include "molecule/MolRec.h"
#include "numerics/Matrix.h"

// Start value of every closest-pair and nearest-neighbour search; a pair at
// this distance or farther never counts as close.
constexpr double kClusterFar = 1e12;
// Below this distance a new molecule is the same point as a training one.
constexpr double kClusterSame = 1e-06;

// The long passes below poll `stop` (null: never stop) and give kErrStopped
// when it asks.

// Runs one clustering step on `s` (objects as rows). `method`: 'd' direct
// link, 'c' complete linkage. `mode`: 'n' new clustering; on a clustered
// record 'k' splits every cluster by complete linkage (members left without a
// sub-cluster become unclustered), 'i' and 'j' merge the
// clusters whose centers group together ('i' then gives every unclustered
// object to the nearest merged cluster). A refining mode on a record without
// clusters changes nothing. With `sort` the clusters end up by descending
// size. Returns 0, kErrMemory, kErrStopped, or kErrCluster (unknown method or
// mode, objects not in rows, more than 65535 clusters).
ErrCode ClusterMatrix(MatrixInf *s, char method, char mode, double threshold,
                      int16_t minSize, bool sort, const StopCheck *stop = nullptr);

// Single-pass leader clustering: an object joins the first cluster (by
// number) whose running center is closer than `threshold`, else starts a new
// one. Visits the objects in spread order when s->visitOrder is 'm'. Clusters
// smaller than `minSize` are dissolved. Returns 0, kErrMemory, kErrStopped or
// kErrCluster. On failure `s` is left without clusters.
ErrCode ClusterDirLink(MatrixInf *s, double threshold, int16_t minSize, bool sort,
                       const StopCheck *stop = nullptr);

// Agglomerative complete linkage ('c' is the only linkage): the closest pair
// (the first in the order a ascending, then b ascending, of equal distances)
// is merged while its distance is below `threshold`. When no pair is closer
// than `threshold`, `s` keeps its cluster fields as they are. Otherwise every
// group (singletons included) is numbered by its smallest member, sorted
// with `sort`, and groups smaller than `minSize` are dissolved. Returns 0,
// kErrMemory, kErrStopped or kErrCluster (also more than 65535 groups); on a
// stop `s` is unchanged. Takes about n^2/2 doubles and quadratic time.
ErrCode ClusterLinkage(MatrixInf *s, char linkage, double threshold, int16_t minSize,
                       bool sort, const StopCheck *stop = nullptr);

// The packed distance triangle of the objects of `s`: a 1 x n(n-1)/2 matrix
// named "DistMatrix" whose element b(b-1)/2 + a is the distance of objects
// a < b. *smallest gets the smallest distance below kClusterFar (kClusterFar
// when there is none) and *a, *b the first such pair in the order a, then b.
// Returns the matrix (caller releases it), or null with *err kErrMemory or
// kErrStopped.
Matrix *CreateDistMatrix(const MatrixInf *s, double *smallest, uint32_t *a, uint32_t *b,
                         ErrCode *err, const StopCheck *stop = nullptr);

// Merges the clusters of `s` whose centers share a group of `ci` (one object
// per cluster of `s`, in cluster order): each cluster goes into the first
// earlier cluster of its group, the rest are renumbered consecutively. With
// `reassign`, every unclustered object then joins the cluster with the
// nearest new center. Nothing happens when `ci` has fewer than two groups.
// Returns 0, kErrMemory, kErrStopped or kErrCluster (ci does not match s).
ErrCode JoinClusters(MatrixInf *s, const MatrixInf *ci, bool reassign, const StopCheck *stop = nullptr);

// Gives the k-th member (in object order) of cluster `c` of `clusterOf` the
// number offset + subClusterOf[k] in `newClusterOf`, when subClusterOf[k] is
// not 0 (a null `subClusterOf` gives no member a number).
void AddCluster(uint16_t c, uint16_t offset, uint32_t nObjects, const uint16_t *clusterOf,
                uint16_t *newClusterOf, const uint16_t *subClusterOf);

// Renumbers the clusters of `s` by descending size (the lower number first
// among equal sizes). False when memory is exhausted (`s` unchanged).
bool SortClusters(MatrixInf *s);

// Dissolves every cluster with fewer than `minSize` members and renumbers
// the rest consecutively in their order. When none is left, `s` has no
// clusters. Returns 0 or kErrMemory (`s` unchanged).
ErrCode ModifyClustInd(MatrixInf *s, int16_t minSize);

// A new record (objects as rows, matrix "clustMatrix") with the rows of `d`
// whose clusterOf entry in `src` (or in `d` itself when `src` is null) is `c`,
// in row order. With `withRowIds` it carries row ids: d's own row id of each
// picked row when d has row ids, else the row's 1-based number in d. Null
// when memory is exhausted, when d and the source differ in rows, or when c
// is above the source's nClusters.
MatrixInf *PickCluster(uint16_t c, const MatrixInf *d, const MatrixInf *src, bool withRowIds);

// A new matrix "cCMatrix": one row per cluster of `s`, the mean of its
// members, followed with `appendUnclustered` by the rows of the unclustered
// objects in object order. Null when memory is exhausted.
Matrix *GetClusterCenters(const MatrixInf *s, bool appendUnclustered);

// Copies row `row` (0-based) of `m` into `dst` (m->cols values); false when
// the row does not exist.
bool GetMatrixRow(double *dst, const Matrix *m, uint32_t row);

// Euclidean distance of two vectors of `len` values, summed in index order.
double GetArithDist(const double *u, const double *v, uint32_t len);

// c <- (c + v) * 0.5, element by element: the running center of direct link.
void GetMeanVector(double *c, const double *v, uint32_t len);

// Visited flags for `n` objects, all clear, and *step = 100 / percent
// (integer division; percent must be 1 to 100). Null when memory is
// exhausted.
std::unique_ptr<uint8_t[]> InitArray(uint32_t n, int16_t percent, uint32_t *step);

// The first index at or after start (taken modulo n, wrapping past n - 1 to
// 0) whose flag is clear; sets that flag. Returns n when every flag is set.
uint32_t NextFromArray(uint8_t *flags, uint32_t start, uint32_t n);

// The cluster information of `s`: *spacing, an nClusters x 1 matrix of each
// cluster's mean nearest-member distance (kClusterFar for a member alone),
// and *centers, the nClusters x p centers. Returns 0, kErrCluster (no
// clusters), kErrMemory or kErrStopped.
ErrCode ClusterInfo(const MatrixInf *s, const StopCheck *stop, MatrixInfPtr *spacing, MatrixInfPtr *centers);

// Whether `s` holds objects as rows with cluster fields that agree.
bool ClusterRecordOk(const MatrixInf *s);

#endif
