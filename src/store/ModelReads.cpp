// The readers of model files that feed the numerics: the zero-variance
// columns a model removed, the projection onto stored components, the
// evaluation of a stored regression model and the placing among stored
// clusters, each reading its files and handing the numbers to the numerics'
// own functions. For callers that work with one file at a time (the tests,
// the fuzzers); an opened model reads them all once instead.
#include "store/ModelReads.h"

#include <cstdio>
#include <cstdlib>

#include "base/FileSystem.h"
#include "base/Parallel.h"
#include "store/Files.h"
#include "store/ModelFiles.h"
#include "store/ModelWrites.h"

namespace {

enum { kPathLen = 768 };

}  // namespace

ErrCode RemGivenZeroVarCol(Matrix *m, char kind, int16_t index, const char *modelDir, const ModelNames &names) {
  char path[kPathLen];
  if (!BuildZeroValuesName(path, sizeof path, kind, index, modelDir, names)) return kErrOpenData;
  if (!FileExists(path)) return kOk;  // the model removed nothing here
  ErrCode err = kOk;
  InfoHeadPtr h(ReadZeroValues(path, &err));
  if (!h) {
    if (err != kOk) return err;
    return kErrReadData;
  }
  if (h->zeroCount >= 1) return ElimGivenZeroVarCol(h->zeroCount, h->zeroCols, m);
  return kOk;
}

MatrixInf *CreateRelatedScores(int16_t index, char kind, const MatrixInf *x, ErrCode *err,
                               const char *modelDir, const ModelNames &names) {
  *err = kOk;
  if (!x || !x->matrix) {
    *err = kErrDimensions;
    return nullptr;
  }
  char base[kMatrixNameLen];
  char path[kPathLen];
  if (!GetPLSBaseName(kind, index, base, sizeof base, names) ||
      !ModelFilePath(path, sizeof path, modelDir, kWeightsPrefix, base)) {
    *err = kErrOpenMatrix;
    return nullptr;
  }
  MatrixInfPtr w(ReadBinMatrix(path, true, err));
  if (!w) return nullptr;
  if (!ModelFilePath(path, sizeof path, modelDir, kLoadingsPrefix, base)) {
    *err = kErrOpenMatrix;
    return nullptr;
  }
  MatrixInfPtr p(ReadBinMatrix(path, true, err));
  if (!p) return nullptr;

  return AdaptPLSScores(x->matrix, w->matrix, p->matrix, err);
}

ErrCode CalculateResults(const Matrix *x, uint16_t index, float *estimates, const char *modelDir) {
  if (!x || !estimates) return kErrDimensions;
  const int16_t ext = static_cast<int16_t>(index);
  char path[kPathLen];
  bool named = LinRegPath(path, sizeof path, modelDir, kCoeffPrefix, ext);
  if (!named) return kErrOpenMatrix;
  ErrCode err = kOk;
  MatrixInfPtr coeff(ReadBinMatrix(path, true, &err));
  if (!coeff) return err;

  named = LinRegPath(path, sizeof path, modelDir, kSelectionPrefix, ext);
  if (!named) return kErrOpenData;
  int16_t nsel = 0;
  MallocPtr<int16_t> selection(ReadSelection(&nsel, path, &err));
  if (err != kOk) return err;

  return EvaluateLinModel(x, coeff->matrix, selection.get(), nsel, estimates);
}

// Reads the cluster files and, with `withForms`, the training formulas of
// the model in modelDir, and prepares the placement; null with *err.
PlacementPtr ReadPlacement(const MatrixInf *t, bool withForms, const char *modelDir,
                                                const StopCheck *stop, ErrCode *err) {
  char path[kPathLen];
  if (!ModelFilePath(path, sizeof path, modelDir, kClusterAvrFile)) {
    *err = kErrOpenMatrix;
    return nullptr;
  }
  MatrixInfPtr spacing(ReadBinMatrix(path, true, err));
  if (!spacing) return nullptr;
  if (!ModelFilePath(path, sizeof path, modelDir, kClusterCoordFile)) {
    *err = kErrOpenMatrix;
    return nullptr;
  }
  MatrixInfPtr centers(ReadBinMatrix(path, true, err));
  if (!centers) return nullptr;
  const uint32_t nC = t->nClusters, p = t->matrix->cols;
  if (spacing->matrix->rows != nC || spacing->matrix->cols != 1 || centers->matrix->rows != nC ||
      centers->matrix->cols != p) {
    *err = kErrCluster;
    return nullptr;
  }
  MallocPtr<char> forms;
  uint32_t nForms = 0;
  if (withForms) {
    forms.reset(ReadAllForms(&nForms, err, modelDir));
    if (!forms) return nullptr;
  }
  PlacementPtr pl(
      PreparePlacement(t, spacing->matrix, centers->matrix, forms.get(), nForms, stop, err));
  return pl;
}

ErrCode ClusterMatrixAs(MatrixInf *n, const MatrixInf *t, double ratio, double inner,
                        double outer, const char (*forms)[kFormulaLen], const ErrCode *status,
                        const char *modelDir, const StopCheck *stop) {
  if (!n || !n->matrix || !n->objectsAreRows || n->nObjects != n->matrix->rows) return kErrCluster;
  if (!ClusterRecordOk(t) || t->nClusters == 0) return kErrCluster;
  if (n->matrix->cols != t->matrix->cols || n->nClusters || n->hasRowIds) return kErrCluster;

  ErrCode err = kOk;
  PlacementPtr pl = ReadPlacement(t, forms != nullptr, modelDir, stop, &err);
  if (!pl) return err;
  return PlaceMolecules(n, t, pl.get(), ratio, inner, outer, forms, status, WorkerThreads(), stop);
}
