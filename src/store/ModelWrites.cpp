// The writers of a new model's files over the numerics: the zero-variance
// record of a descriptor matrix, the PLS weights and loadings, the local PLS
// scores, the regression coefficients and selections, and the cluster
// information. File names come from the model's names (ModelFiles.h) the
// caller passes. The numbers themselves are the numerics' (PLSComponents,
// BestLinReg, ClusterInfo).
#include "store/ModelWrites.h"

#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "base/FileSystem.h"
#include "base/Parallel.h"
#include "store/Files.h"

namespace {

enum { kPathLen = 768 };

// Formats a path or name; false when it does not fit (the caller then treats
// the file as one it cannot open or write).
bool Format(char *out, size_t cap, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(out, cap, fmt, ap);
  va_end(ap);
  return len >= 0 && static_cast<size_t>(len) < cap;
}

// Stores the held matrix in modelDir + its name, wrapped as a record with
// objects as rows; the holder is emptied (the record released it).
ErrCode StoreMatrix(MatrixPtr *held, const char *modelDir) {
  char path[kPathLen];
  if (!Format(path, sizeof path, "%s%s", modelDir, (*held)->name)) return kErrOpenMatrix;
  MatrixInfPtr rec(InitMatrixInf(held->get(), 1));
  if (!rec) return kErrMemory;
  held->release();
  return WriteBinMatrix(rec.get(), path);
}

// Structure-element codes in list order, with the flag position (1-based)
// each one sets in InfoHead.elemFlags.
const struct { int8_t code; int8_t flagPos; } kElemFlagTable[] = {
    {95, 1},  {122, 4}, {123, 5}, {125, 16}, {7, 2},  {8, 3},   {9, 11},
    {17, 12}, {35, 13}, {53, 14}, {96, 15},  {14, 6}, {15, 7},  {16, 8}};

// Fills the settings of the structure descriptor into a record of kind 'd'.
void RecordAtomTypes(InfoHead *h, const DescriptorLayout &l) {
  h->atomTypes = l.atomTypes;
  h->vecLen = l.vecLen;
  if (l.atomTypes <= 0) return;
  int pos = 0;  // position in the codes
  for (const auto &row : kElemFlagTable) {
    if (pos >= l.atomTypes) break;
    if (l.codes[pos] == row.code) {
      h->elemFlags[row.flagPos - 1] = '1';
      pos++;
    }
  }
}

}  // namespace

bool BuildZeroValuesName(char *path, size_t cap, char kind, int16_t index,
                         const char *modelDir, const ModelNames &names) {
  const char *tag = KindTag(names, kind);
  int n;
  if (index != 0)
    n = snprintf(path, cap, "%s%s%s%s.%hd", modelDir, kZeroPrefix, names.method, tag, index);
  else
    n = snprintf(path, cap, "%s%s%s%s", modelDir, kZeroPrefix, names.method, tag);
  return n >= 0 && static_cast<size_t>(n) < cap;
}

bool RemZeroVarCol(Matrix *m, char kind, int16_t index, const char *modelDir, const DescriptorLayout *layout,
                   const ModelNames &names, bool *writeFailed) {
  uint32_t count = 0;
  uint32_t *idx = ElimZeroVarCol(m, &count);
  if (!idx) {
    if (count != 0) return false;  // the variances could not be computed
    if (kind == 's') return true;  // a cluster without such columns needs no file
    // A descriptor matrix of a whole training set in which every column
    // varies is a good matrix, not a failure: its record, with no column
    // removed, still carries the descriptor settings that a model needs when
    // it is selected. One row cannot show variance and is refused.
    if (m->rows < 2) return false;
  }
  InfoHeadPtr h(InitInfoHead(kind == 's' ? 'c' : kind));
  if (!h) {
    free(idx);
    return false;
  }
  h->zeroCount = count;
  h->zeroCols = idx;  // the record owns the array from here on
  if (kind == 'd' && layout) RecordAtomTypes(h.get(), *layout);
  char path[kFileNameLen];
  if (!BuildZeroValuesName(path, sizeof path, kind, index, modelDir, names)) return false;
  if (WriteZeroValues(h.get(), path)) return true;
  // The file was made but not filled: the writing failed (a full disk), not
  // the directory.
  if (writeFailed && FileExists(path)) *writeFailed = true;
  return false;
}

bool GetPLSBaseName(char kind, int16_t index, char *name, size_t cap, const ModelNames &names) {
  if (index > 0) return Format(name, cap, "%s%s.%hd", names.method, KindTag(names, kind), index);
  return Format(name, cap, "%s%s", names.method, KindTag(names, kind));
}

MatrixInf *PLS(ErrCode *err, MatrixInf *xi, MatrixInf *yi, char kind, const char *modelDir,
               const StopCheck *stop) {
  *err = kOk;
  PLSWork work;
  if (!PLSComponents(err, xi, yi, kind, stop, &work)) return nullptr;
  const char *xName = xi->matrix->name;
  Format(work.t->name, sizeof work.t->name, "%s%s", kScoresPrefix, xName);
  Format(work.w->name, sizeof work.w->name, "%s%s", kWeightsPrefix, xName);
  Format(work.p->name, sizeof work.p->name, "%s%s", kLoadingsPrefix, xName);
  // Store W and P; a failing store ends PLS and nothing further is written.
  *err = StoreMatrix(&work.w, modelDir);
  if (*err == kOk) *err = StoreMatrix(&work.p, modelDir);
  if (*err != kOk) return nullptr;

  MatrixInf *scores = InitMatrixInf(work.t.get(), 1);
  if (!scores) {
    *err = kErrMemory;
    return nullptr;
  }
  work.t.release();
  FreePLS(&work);
  return scores;
}

ErrCode PLSloc(MatrixInf *x, MatrixInf *y, const MatrixInf *s, char kind, const char *modelDir,
               const StopCheck *stop, const ModelNames &names) {
  if (!x || !y || !s) return kErrDimensions;
  const char *tag = KindTag(names, kind);
  // The clusters side by side on the worker threads, each writing files of
  // its own (they poll no stop request there: this does, before and after;
  // on one thread they go one after the other, polling it per component);
  // the first failure in cluster order is the one returned, and the
  // clusters after it are left.
  const unsigned threads = WorkerThreads();
  const StopCheck *poll = threads <= 1 ? stop : nullptr;
  std::atomic<uint32_t> firstFailed{UINT32_MAX};
  auto cluster = [&](uint32_t c) -> ErrCode {
    if (s->clusterSizes[c - 1] == 0 || c > firstFailed.load()) return kOk;
    const int16_t index = static_cast<int16_t>(c);
    MatrixInfPtr xc(PickCluster(static_cast<uint16_t>(c), x, s, false));
    MatrixInfPtr yc(PickCluster(static_cast<uint16_t>(c), y, s, false));
    if (!xc || !yc) return kErrMemory;
    Format(xc->matrix->name, kMatrixNameLen, "%s%s.%hd", names.method, tag, index);
    // A full disk is a write failure, whichever file it stops.
    bool writeFailed = false;
    if (!RemZeroVarCol(xc->matrix, kind, index, modelDir, nullptr, names, &writeFailed))
      return writeFailed ? kErrWriteMatrix : kErrZeroColsSubstru;

    ErrCode err;
    MatrixInfPtr scores(PLS(&err, xc.get(), yc.get(), kind, modelDir, poll));
    xc.reset();
    yc.reset();
    if (!scores) return err;

    char path[kPathLen];
    if (!Format(path, sizeof path, "%s%s%s%s.%hd", modelDir, kScoresPrefix, names.method, tag, index) ||
        WriteBinMatrix(scores.get(), path) != kOk)
      return kErrWriteMatrix;
    return kOk;
  };
  if (StopRequested(stop)) return kErrStopped;
  std::vector<ErrCode> codes(s->nClusters, kOk);
  ParallelFor(s->nClusters, threads, [&](uint32_t i, unsigned) {
    codes[i] = cluster(i + 1);
    if (codes[i] == kOk) return;
    uint32_t seen = firstFailed.load();
    while (i + 1 < seen && !firstFailed.compare_exchange_weak(seen, i + 1)) {
    }
  });
  for (ErrCode err : codes)
    if (err != kOk) return err;
  if (StopRequested(stop)) return kErrStopped;
  return kOk;
}

ErrCode LinReg(const MatrixInf *s, const MatrixInf *y, const MatrixInf *c, double *rmsErr,
               double *maxErr, const char *modelDir, const StopCheck *stop, const ModelNames &names) {
  *rmsErr = 0.0;
  *maxErr = 0.0;
  if (!y || !y->matrix || (s == nullptr) == (c == nullptr)) return kErrLinReg;
  const bool local = c != nullptr;
  if (!local && !s->matrix) return kErrLinReg;
  const uint32_t nModels = local ? c->nClusters : 1;
  if (nModels == 0) return kErrLinReg;
  double pooledSse = 0.0;
  uint64_t pooledRows = 0;
  char path[kPathLen];

  // Each model's fit, the local ones side by side on the worker threads
  // (they poll no stop request there: the caller does between them), then
  // the figures and the files in the models' order.
  struct Fit {
    ErrCode err = kOk;
    bool empty = false;
    MatrixPtr coeff;
    std::unique_ptr<int16_t[]> selection;
    int16_t nsel = 0;
    uint32_t rows = 0;
    double sse = 0.0, maxErr = 0.0, rms = 0.0;
  };
  auto fitModel = [&](uint32_t model, Fit *out, const StopCheck *poll) {
    const int16_t index = static_cast<int16_t>(model);
    MatrixInfPtr xHeld, yHeld;
    const Matrix *xm = nullptr;
    const Matrix *ym = nullptr;
    char file[kPathLen];
    if (local) {
      // The local PLS stores nothing for an empty cluster, and no molecule is
      // ever assigned to one: there is no model to fit.
      if (c->clusterSizes[model - 1] == 0) {
        out->empty = true;
        return;
      }
      if (!Format(file, sizeof file, "%s%s%s%s.%hd", modelDir, kScoresPrefix, names.method,
                  names.scoresTag, index)) {
        out->err = kErrOpenMatrix;
        return;
      }
      xHeld.reset(ReadBinMatrix(file, true, &out->err));
      if (!xHeld) return;
      yHeld.reset(PickCluster(static_cast<uint16_t>(model), y, c, false));
      if (!yHeld) {
        out->err = kErrMemory;
        return;
      }
      xm = xHeld->matrix;
      ym = yHeld->matrix;
    } else {
      xm = s->matrix;
      ym = y->matrix;
    }

    // Keep one degree of freedom for the F test of the largest model.
    int64_t k = static_cast<int64_t>(xm->cols) + 1;
    if (k > static_cast<int64_t>(xm->rows) - 1) k = static_cast<int64_t>(xm->rows) - 1;
    if (k > INT16_MAX) k = INT16_MAX;
    const int16_t terms = static_cast<int16_t>(k < 0 ? 0 : k);
    out->selection.reset(new (std::nothrow) int16_t[terms > 0 ? terms : 1]());
    if (!out->selection) {
      out->err = kErrMemory;
      return;
    }
    out->coeff.reset(BestLinReg(terms, xm, ym, out->selection.get(), &out->nsel, &out->err, poll));
    if (!out->coeff) return;

    MatrixPtr fit(InitMatrix("linFit", xm->rows, 1));
    if (!fit) {
      out->err = kErrMemory;
      return;
    }
    for (uint32_t i = 0; i < xm->rows; ++i)
      fit->data[i] = FitLinRow(xm, i, out->selection.get(), out->nsel, out->coeff->data);
    out->rows = xm->rows;
    if (local) {
      out->sse = GetSQUErr2(ym, fit.get(), &out->err);
      if (out->err != kOk) return;
      out->maxErr = GetMaxErr2(ym, fit.get(), &out->err);
    } else {
      out->maxErr = GetMaxErr2(ym, fit.get(), &out->err);
      if (out->err != kOk) return;
      out->rms = GetRMSErr2(ym, fit.get(), &out->err);
    }
  };
  std::vector<Fit> fits(nModels);
  if (local) {
    if (StopRequested(stop)) return kErrStopped;
    ParallelFor(nModels, WorkerThreads(), [&](uint32_t i, unsigned) { fitModel(i + 1, &fits[i], nullptr); });
    if (StopRequested(stop)) return kErrStopped;
  } else {
    fitModel(1, &fits[0], stop);
  }

  for (uint32_t model = 1; model <= nModels; ++model) {
    const int16_t index = static_cast<int16_t>(model);
    Fit &f = fits[model - 1];
    if (f.empty) continue;
    if (f.err != kOk) return f.err;
    if (local) {
      pooledRows += f.rows;
      pooledSse += f.sse;
      if (std::fabs(f.maxErr) > std::fabs(*maxErr)) *maxErr = f.maxErr;
    } else {
      *maxErr = f.maxErr;
      *rmsErr = f.rms;
    }

    bool named = local ? Format(path, sizeof path, "%s%s%s.%hd", modelDir, kCoeffPrefix,
                                kLinRegName, index)
                       : Format(path, sizeof path, "%s%s%s", modelDir, kCoeffPrefix,
                                kLinRegName);
    MatrixInfPtr coeffRec(InitMatrixInf(f.coeff.get(), 1));
    if (!coeffRec) return kErrMemory;
    f.coeff.release();
    if (!named || WriteBinMatrix(coeffRec.get(), path) != kOk) return kErrLinReg;
    named = local ? Format(path, sizeof path, "%s%s%s.%hd", modelDir, kSelectionPrefix,
                           kLinRegName, index)
                  : Format(path, sizeof path, "%s%s%s", modelDir, kSelectionPrefix,
                           kLinRegName);
    if (!named || !WriteSelection(f.nsel, f.selection.get(), path)) return kErrWriteSelection;
  }

  if (local) {
    if (pooledRows == 0) return kErrLinReg;
    *rmsErr = std::sqrt(pooledSse / static_cast<double>(pooledRows));
  }
  return kOk;
}

ErrCode CreateCInfo(const MatrixInf *s, const char *modelDir, const StopCheck *stop) {
  MatrixInfPtr spacing, centers;
  ErrCode err = ClusterInfo(s, stop, &spacing, &centers);
  if (err != kOk) return err;
  char path[kFileNameLen];
  if (!Format(path, sizeof path, "%s%s", modelDir, kClusterAvrFile)) return kErrOpenMatrix;
  err = WriteBinMatrix(spacing.get(), path);
  if (err != kOk) return err;
  if (!Format(path, sizeof path, "%s%s", modelDir, kClusterCoordFile)) return kErrOpenMatrix;
  return WriteBinMatrix(centers.get(), path);
}
