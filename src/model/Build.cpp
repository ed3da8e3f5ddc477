// Building a model: the molecules of the sources described, the database
// files written, the global scores computed and clustered, the local and
// global models fitted, every file into one directory the caller gives.
// One function per stage over one record of the build's own; nothing here
// reads a run setting or any process-wide state, so that two builds may run
// at once in one process. Progress and stop requests go through the hooks.
#include "model/Model.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/FileSystem.h"
#include "base/Parallel.h"
#include "base/ModelConstants.h"
#include "numerics/ClusterCorr.h"
#include "numerics/Matrix.h"
#include "numerics/Multivar.h"
#include "store/Files.h"
#include "store/Manifest.h"
#include "store/ModelFiles.h"
#include "store/ModelWrites.h"
#include "store/NameFile.h"
#include "structure/Describe.h"
#include "structure/MolStruDesc.h"
#include "structure/StruAssign.h"

namespace {

enum { kPathCap = 1024 };

const char *const kLibraryFiles[] = {"substru.sdf", "acids.sdf", "bases.sdf"};

ErrCode OrCode(ErrCode err, ErrCode fallback) { return err != kOk ? err : fallback; }

// a + b + c into out; false when it does not fit.
bool Join(char *out, size_t cap, const char *a, const char *b, const char *c = "") {
  const int n = snprintf(out, cap, "%s%s%s", a, b, c);
  return n >= 0 && static_cast<size_t>(n) < cap;
}

// The hooks as the stages and the numerics poll them: a tick, then the
// question whether to stop.
bool HooksStop(void *context) {
  const RunHooks *h = static_cast<const RunHooks *>(context);
  if (!h) return false;
  if (h->tick) h->tick(h->context);
  return h->stopRequested && h->stopRequested(h->context);
}

void HooksShow(const RunHooks *h, const char *text) {
  if (h && h->show) h->show(h->context, text);
}

// Everything a build holds; released on every way out.
struct Build {
  const char *outDir = nullptr;
  const RunHooks *hooks = nullptr;
  StopCheck stop;
  ModelNames names = StandardNames();
  DescriptorLayout layout;
  Libraries libs;
  SubRecPtr sub, acids, bases;  // the libraries when the build loads them
  LibraryNeedsPtr subNeeds, acidNeeds, baseNeeds;
  FILE *ctOut = nullptr;
  MatrixInfPtr X, S, y, Td, Tu;
  MatrixInfPtr scores;  // the global combined scores and their clusters
  MallocPtr<char> forms;
  MallocPtr<uint32_t> offsets;
  std::vector<char> molNames;  // kMolNameLen per accepted molecule
  char tempY[kPathCap] = "";
  char tempSub[kPathCap] = "";
  char tempStru[kPathCap] = "";

  bool Stopped() { return StopRequested(&stop); }
  ~Build() {
    if (ctOut) fclose(ctOut);
    if (tempY[0]) RemoveFile(tempY);
    if (tempSub[0]) RemoveFile(tempSub);
    if (tempStru[0]) RemoveFile(tempStru);
  }
};

// Cuts the row count of a molecule matrix to `a` (its storage keeps its size)
// and keeps the record's object count in step with it.
void CutRows(MatrixInf *mi, uint32_t a) {
  mi->matrix->rows = a;
  if (mi->objectsAreRows) mi->nObjects = a;
}

// Reads a parked matrix back; the record is named "rMatrix" by the reader.
ErrCode ReadTemp(const char *path, MatrixInfPtr *out) {
  ErrCode err = kOk;
  out->reset(ReadBinMatrix(path, true, &err));
  return *out ? kOk : OrCode(err, kErrReadMatrix);
}

// A new record owning a new rows x cols matrix named `name`.
MatrixInf *NewMatrixInf(const char *name, uint32_t rows, uint32_t cols) {
  MatrixPtr m(InitMatrix(name, rows, cols));
  if (!m) return nullptr;
  MatrixInf *mi = InitMatrixInf(m.get(), 1);
  if (mi) m.release();
  return mi;
}

// The libraries: the caller's, or loaded from its own directory (where a
// file is there) and the shared one; the needs of each worked out here
// where the caller gave none (the same counts, found faster).
ErrCode TakeLibraries(Build &b, const BuildOptions &o) {
  if (o.libraries) {
    b.libs = *o.libraries;
    const SubRec *arrays[] = {b.libs.sub, b.libs.acids, b.libs.bases};
    LibraryNeedsPtr *own[] = {&b.subNeeds, &b.acidNeeds, &b.baseNeeds};
    const LibraryNeeds **given[] = {&b.libs.subNeeds, &b.libs.acidNeeds, &b.libs.baseNeeds};
    for (int k = 0; k < 3; k++) {
      if (*given[k] || !arrays[k]) continue;
      own[k]->reset(ComputeLibraryNeeds(arrays[k]));
      if (!*own[k]) return kErrMemory;
      *given[k] = own[k]->get();
    }
    return kOk;
  }
  const char *own = o.libraryDir ? o.libraryDir : o.sharedLibraryDir;
  SubRecPtr *arrays[] = {&b.sub, &b.acids, &b.bases};
  for (int k = 0; k < 3; k++) {
    ErrCode err = kOk;
    arrays[k]->reset(LoadLibrary(own, o.sharedLibraryDir, kLibraryFiles[k], false, true,
                                 o.model.keepHydrogenCounts, &err));
    if (!*arrays[k]) return OrCode(err, kErrOpenSubstru);
  }
  b.subNeeds.reset(ComputeLibraryNeeds(b.sub.get()));
  b.acidNeeds.reset(ComputeLibraryNeeds(b.acids.get()));
  b.baseNeeds.reset(ComputeLibraryNeeds(b.bases.get()));
  if (!b.subNeeds || !b.acidNeeds || !b.baseNeeds) return kErrMemory;
  b.libs.sub = b.sub.get();
  b.libs.acids = b.acids.get();
  b.libs.bases = b.bases.get();
  b.libs.subNeeds = b.subNeeds.get();
  b.libs.acidNeeds = b.acidNeeds.get();
  b.libs.baseNeeds = b.baseNeeds.get();
  return kOk;
}

// The connection-table file, the scratch names and the arrays of up to n
// molecules.
ErrCode PrepareBuild(Build &b, const BuildOptions &o, uint32_t n) {
  const char *scratch = o.scratchDir && o.scratchDir[0] ? o.scratchDir : b.outDir;
  // The scratch names carry the process id: a build killed in a shared
  // scratch directory leaves files that say whose they were.
  const long pid = static_cast<long>(getpid());
  char tag[48];
  snprintf(tag, sizeof tag, "temp_%s.%ld", b.names.strucTag, pid);
  if (!Join(b.tempStru, sizeof b.tempStru, scratch, tag)) return kErrVariableSizes;
  snprintf(tag, sizeof tag, "temp_%s.%ld", b.names.subTag, pid);
  if (!Join(b.tempSub, sizeof b.tempSub, scratch, tag)) return kErrVariableSizes;
  snprintf(tag, sizeof tag, "temp_y.%ld", pid);
  if (!Join(b.tempY, sizeof b.tempY, scratch, tag)) return kErrVariableSizes;

  char ctPath[kPathCap];
  if (!Join(ctPath, sizeof ctPath, b.outDir, kMolCtFile)) return kErrVariableSizes;
  b.ctOut = OpenFile(ctPath, "wb");
  if (!b.ctOut) return kErrOpenCt;
  if (b.Stopped()) return kErrStopped;

  const uint32_t subCols = static_cast<uint32_t>(b.libs.sub ? b.libs.sub[0].nEntries : 0);
  char name[kMatrixNameLen];
  snprintf(name, sizeof name, "%s%s", b.names.method, b.names.strucTag);
  b.X.reset(NewMatrixInf(name, n, StruColumns(b.layout)));
  snprintf(name, sizeof name, "%s%s", b.names.method, b.names.subTag);
  if (b.X) b.S.reset(NewMatrixInf(name, n, subCols));
  if (b.S) b.y.reset(NewMatrixInf("temp_y", n, 1));
  if (!b.y) return kErrMemory;
  b.forms.reset(static_cast<char *>(calloc(n, kFormulaLen)));
  b.offsets.reset(static_cast<uint32_t *>(calloc(n, sizeof(uint32_t))));
  if (!b.forms || !b.offsets) return kErrMemory;
  return kOk;
}

// The name of accepted molecule a (from 0), for the names file.
bool NoteName(Build &b, uint32_t a, const char *name) {
  try {
    b.molNames.resize((static_cast<size_t>(a) + 1) * kMolNameLen);
  } catch (const std::bad_alloc &) {
    return false;
  }
  snprintf(b.molNames.data() + static_cast<size_t>(a) * kMolNameLen, kMolNameLen, "%s", name);
  return true;
}

// The names of the `a` accepted molecules, into the model's names file.
ErrCode StoreNames(Build &b, uint32_t a) {
  ErrCode err = WriteNameFile(b.outDir, a, b.molNames.data(), kMolNameLen);
  std::vector<char>().swap(b.molNames);
  return err;
}

// Describes molecules [0, n) of `mols` on the worker threads into rows
// first..first+n-1 (from 1) of X and S; the first failure in entry order is
// the code, as describing them one after the other would give it.
ErrCode DescribeBatch(Build &b, const std::vector<MolRecPtr> &mols, uint32_t n, uint32_t first) {
  std::vector<Description> d(n);
  std::vector<ErrCode> codes(n, kOk);
  ParallelFor(n, WorkerThreads(), [&](uint32_t i, unsigned) {
    codes[i] = DescribeMolecule(mols[i].get(), b.layout, b.libs, false, &d[i]);
  });
  for (uint32_t i = 0; i < n; i++) {
    if (codes[i] != kOk) return codes[i];
    if (!CopyRow(d[i].stru.get(), b.X->matrix, first + i) || !CopyRow(d[i].sub.get(), b.S->matrix, first + i))
      return kErrDimensions;
  }
  return kOk;
}

// Every entry of the sources in turn; each usable one goes into the
// database file and is described. *accepted gets their number (at most n).
// The entries are read one after the other and described a batch at a time
// on the worker threads.
ErrCode DatabasePass(Build &b, const MoleculeSource *sources, int nSources, uint32_t n, uint32_t *accepted) {
  HooksShow(b.hooks, "Calculating topological structure description");
  if (b.Stopped()) return kErrStopped;
  uint32_t a = 0;
  bool first = true;
  const uint32_t kBatch = 1000;
  std::vector<MolRecPtr> batch;
  uint32_t inBatch = 0, batchFirst = 1;
  for (int k = 0; k < nSources && a < n; k++) {
    const MoleculeSource &src = sources[k];
    for (uint32_t e = 0; e < src.entries; e++) {
      // Checked for every entry, so that a long run of skipped entries can
      // be stopped too.
      if (!first && b.Stopped()) return kErrStopped;
      first = false;
      MolRecPtr mol(InitMolRec());
      if (!mol) return kErrMemory;
      mol->nRecords = 1;
      bool usable = false;
      ErrCode err = src.next(src.context, mol.get(), &usable);
      if (err != kOk) return err;
      if (!usable) continue;
      // Accept the molecule; the arrays hold n, as many as were counted.
      if (a >= n) break;
      memcpy(b.forms.get() + static_cast<size_t>(a) * kFormulaLen, mol->formula, kFormulaLen);
      if (!NoteName(b, a, mol->name)) return kErrMemory;
      b.y->matrix->data[a] = static_cast<double>(mol->logKow);
      const uint32_t size = CtRecordSize(mol->nAtoms, mol->nBonds);
      b.offsets.get()[a] = size + (a > 0 ? b.offsets.get()[a - 1] : 0);
      if (WriteMolCTData(b.ctOut, size, mol.get()) != kOk) return kErrWriteCt;
      a++;
      if (batch.size() <= inBatch) batch.emplace_back();
      batch[inBatch++] = std::move(mol);
      if (inBatch == kBatch) {
        err = DescribeBatch(b, batch, inBatch, batchFirst);
        if (err != kOk) return err;
        batchFirst += inBatch;
        inBatch = 0;
      }
    }
  }
  if (inBatch > 0) {
    ErrCode err = DescribeBatch(b, batch, inBatch, batchFirst);
    if (err != kOk) return err;
  }
  batch.clear();
  *accepted = a;
  // The last of the file is written when it is closed: a full disk shows here.
  const bool ctWritten = fclose(b.ctOut) == 0;
  b.ctOut = nullptr;
  if (!ctWritten) return kErrWriteCt;
  if (a != n) {
    CutRows(b.X.get(), a);
    CutRows(b.S.get(), a);
    CutRows(b.y.get(), a);
  }
  if (a < kMinModelEntries) return kErrTooFewEntries;
  return kOk;
}

// The database files, the zero-variance columns, the matrices parked for
// the later stages.
ErrCode StoreDatabase(Build &b, uint32_t a) {
  ErrCode err = WriteCtIndex(b.outDir, a, b.offsets.get());
  b.offsets.reset();
  if (err == kOk) err = WriteAllForms(a, b.forms.get(), b.outDir);
  b.forms.reset();
  if (err == kOk) err = WriteFloatData(b.y->matrix, b.outDir);
  if (err == kOk) err = StoreNames(b, a);
  if (err != kOk) return err;

  if (b.Stopped()) return kErrStopped;
  // A full disk is a write failure, whichever file it stops.
  bool writeFailed = false;
  if (!RemZeroVarCol(b.X->matrix, 'd', 0, b.outDir, &b.layout, b.names, &writeFailed))
    return writeFailed ? kErrWriteMatrix : kErrZeroColsStru;
  if (b.Stopped()) return kErrStopped;
  if (!RemZeroVarCol(b.S->matrix, 'u', 0, b.outDir, nullptr, b.names, &writeFailed))
    return writeFailed ? kErrWriteMatrix : kErrZeroColsSubstru;
  if (b.Stopped()) return kErrStopped;

  err = WriteBinMatrix(b.X.get(), b.tempStru);
  if (err == kOk) err = WriteBinMatrix(b.S.get(), b.tempSub);
  if (err == kOk) err = WriteBinMatrix(b.y.get(), b.tempY);
  if (err != kOk) return err;
  // On several threads the substructure matrix stays for its PLS, which
  // runs beside the other one.
  if (WorkerThreads() <= 1) b.S.reset();
  return kOk;
}

// The substructure PLS on a thread of its own (polling no stop request,
// with a copy of y), while the caller's thread does the structure PLS; the
// first failure in that order is the code. False when no thread could be
// started: nothing was done then.
bool BesidePLS(Build &b, ErrCode *err) {
  const uint32_t n = b.y->matrix->rows;
  MatrixInfPtr yu(NewMatrixInf("rMatrix", n, 1));
  if (!yu) return false;
  if (n) memcpy(yu->matrix->data, b.y->matrix->data, sizeof(double) * n);
  ErrCode errU = kOk;
  const unsigned threads = CallThreads();
  std::thread beside;
  try {
    beside = std::thread([&] {
      ThreadsForCalls same(threads);
      b.Tu.reset(PLS(&errU, b.S.get(), yu.get(), 'u', b.outDir, nullptr));
    });
  } catch (...) {
    return false;
  }
  b.Td.reset(PLS(err, b.X.get(), b.y.get(), 'd', b.outDir, &b.stop));
  beside.join();
  b.S.reset();
  if (!b.Td) {
    *err = OrCode(*err, kErrPlsQuotient);
  } else if (!b.Tu) {
    *err = OrCode(errU, kErrPlsQuotient);
  }
  return true;
}

// Global PLS of both descriptors and the combined scores.
ErrCode GlobalScores(Build &b) {
  ErrCode err = kOk;
  HooksShow(b.hooks, "Calculating global PLS components");
  if (b.Stopped()) return kErrStopped;
  if (b.S && BesidePLS(b, &err)) {
    if (err != kOk) return err;
    b.X.reset();
    b.y.reset();
    if (b.Stopped()) return kErrStopped;
  } else {
    b.S.reset();
    b.Td.reset(PLS(&err, b.X.get(), b.y.get(), 'd', b.outDir, &b.stop));
    if (!b.Td) return OrCode(err, kErrPlsQuotient);
    b.X.reset();
    b.y.reset();

    err = ReadTemp(b.tempSub, &b.S);
    if (err == kOk) err = ReadTemp(b.tempY, &b.y);
    if (err != kOk) return err;
    snprintf(b.S->matrix->name, sizeof b.S->matrix->name, "%s%s", b.names.method, b.names.subTag);
    if (b.Stopped()) return kErrStopped;

    b.Tu.reset(PLS(&err, b.S.get(), b.y.get(), 'u', b.outDir, &b.stop));
    if (!b.Tu) return OrCode(err, kErrPlsQuotient);
    b.S.reset();
    b.y.reset();
  }

  ScMatrix(b.Tu->matrix, kSubstructureWeight);
  if (b.Stopped()) return kErrStopped;
  err = ConcatRight(b.Td->matrix, b.Tu->matrix);
  if (err != kOk) return err;
  b.Tu.reset();
  b.scores = std::move(b.Td);
  b.scores->nVars = b.scores->matrix->cols;
  return kOk;
}

// Clustering of the combined scores.
ErrCode ClusterScores(Build &b) {
  HooksShow(b.hooks, "Clustering global PLS scores");
  if (b.Stopped()) return kErrStopped;
  struct ClusterCall {
    char method, mode;
    double threshold;
    int16_t minSize;
    bool sort;
  };
  static const ClusterCall calls[] = {
      {'d', 'n', 50.0, 4, false},
      {'c', 'i', 50.0, 1, false},
      {'c', 'k', 100.0, 4, false},
      {'c', 'j', 50.0, 1, true},
  };
  for (const ClusterCall &c : calls) {
    ErrCode err = ClusterMatrix(b.scores.get(), c.method, c.mode, c.threshold, c.minSize, c.sort, &b.stop);
    if (err != kOk) return err;
  }
  ErrCode err = ModifyClustInd(b.scores.get(), 8);
  if (err != kOk) return err;
  if (b.Stopped()) return kErrStopped;
  return kOk;
}

// The scores with their clusters, and the cluster information.
ErrCode StoreScores(Build &b) {
  HooksShow(b.hooks, "Creating extended cluster information");
  char scoresPath[kPathCap];
  if (!ModelMatrixPath(scoresPath, sizeof scoresPath, b.outDir, kScoresPrefix, b.names, 's', 0))
    return kErrVariableSizes;
  ErrCode err = WriteBinMatrix(b.scores.get(), scoresPath);
  if (err == kOk) err = CreateCInfo(b.scores.get(), b.outDir, &b.stop);
  if (err != kOk) return err;
  if (b.Stopped()) return kErrStopped;
  return kOk;
}

// Local PLS per cluster, then the global and the local regression.
ErrCode FitModels(Build &b, BuildFigures *fit) {
  ErrCode err = ReadTemp(b.tempStru, &b.X);
  if (err == kOk) err = ReadTemp(b.tempSub, &b.S);
  if (err != kOk) return err;
  err = ConcatRight(b.X->matrix, b.S->matrix);
  if (err != kOk) return err;
  b.X->nVars = b.X->matrix->cols;
  if (b.Stopped()) return kErrStopped;
  b.S.reset();
  err = ReadTemp(b.tempY, &b.y);
  if (err != kOk) return err;

  HooksShow(b.hooks, "Calculating local PLS components");
  err = PLSloc(b.X.get(), b.y.get(), b.scores.get(), 's', b.outDir, &b.stop, b.names);
  if (err != kOk) return err;
  b.X.reset();

  HooksShow(b.hooks, "Calculating global model");
  err = LinReg(b.scores.get(), b.y.get(), nullptr, &fit->globalRms, &fit->globalMax, b.outDir, &b.stop, b.names);
  if (err != kOk) return err;
  HooksShow(b.hooks, "Calculating local models");
  return LinReg(nullptr, b.y.get(), b.scores.get(), &fit->localRms, &fit->localMax, b.outDir, &b.stop,
                b.names);
}

// The scratch files and the clusters' score files removed, the libraries
// added.
ErrCode FinishModel(Build &b, const BuildOptions &o) {
  HooksShow(b.hooks, "Removing temporary files");
  RemoveFile(b.tempY);
  RemoveFile(b.tempSub);
  RemoveFile(b.tempStru);
  b.tempY[0] = b.tempSub[0] = b.tempStru[0] = '\0';
  for (long c = 1; c <= b.scores->nClusters; c++) {
    char path[kPathCap];
    if (ModelMatrixPath(path, sizeof path, b.outDir, kScoresPrefix, b.names, 's', static_cast<int16_t>(c)))
      RemoveFile(path);
  }
  // A model carries the libraries it was built with, so that later changes
  // of the shared files cannot change the columns it computes; one of the
  // caller's own directory stays there (the caller keeps it with the model).
  for (const char *lib : kLibraryFiles) {
    char own[kPathCap], shared[kPathCap], copy[kPathCap];
    if (!Join(shared, sizeof shared, o.sharedLibraryDir ? o.sharedLibraryDir : "", lib) ||
        !Join(copy, sizeof copy, b.outDir, lib))
      return kErrVariableSizes;
    if (o.libraryDir) {
      if (!Join(own, sizeof own, o.libraryDir, lib)) return kErrVariableSizes;
      if (FileExists(own)) continue;
    }
    if (!CopyFile(shared, copy)) return kErrWriteData;
  }
  return kOk;
}

// Removes every file of the build directory (empty when the build began,
// so that each of them is the build's own).
void EmptyDir(const char *dir) {
  std::vector<std::string> names;
  if (!ListFiles(dir, &names)) return;
  for (const std::string &f : names) {
    char path[kPathCap];
    if (Join(path, sizeof path, dir, f.c_str())) RemoveFile(path);
  }
}

ErrCode BuildStages(Build &b, const MoleculeSource *sources, int nSources, const BuildOptions &options,
                    BuildFigures *figures) {
  uint64_t n64 = 0;
  for (int k = 0; k < nSources; k++) n64 += sources[k].withValues;
  if (n64 > 0x7fffffffu) return kErrMemory;
  const uint32_t n = static_cast<uint32_t>(n64);
  if (n < kMinModelEntries) return kErrTooFewEntries;
  ErrCode err = TakeLibraries(b, options);
  if (err == kOk) err = PrepareBuild(b, options, n);
  uint32_t a = 0;
  if (err == kOk) err = DatabasePass(b, sources, nSources, n, &a);
  if (err == kOk) err = StoreDatabase(b, a);
  if (err == kOk) err = GlobalScores(b);
  if (err == kOk) err = ClusterScores(b);
  if (err == kOk) err = StoreScores(b);
  if (err == kOk) err = FitModels(b, figures);
  if (err == kOk) err = FinishModel(b, options);
  // Last, over every file written and the caller's own libraries that the
  // model keeps: what opening the model checks them by.
  if (err == kOk) err = WriteModelManifest(b.outDir, options.libraryDir);
  if (err != kOk) return err;
  figures->used = a;
  figures->localModels = static_cast<int16_t>(b.scores->nClusters);
  return kOk;
}

}  // namespace

ErrCode WriteModelManifest(const char *modelDir, const char *libraryDir) {
  return WriteManifest(modelDir, libraryDir, kLibraryFiles, sizeof kLibraryFiles / sizeof kLibraryFiles[0]);
}

ErrCode BuildModel(const MoleculeSource *sources, int nSources, const BuildOptions &options,
                   const char *targetDir, const RunHooks *hooks, BuildFigures *out) {
  if (!targetDir || (nSources > 0 && !sources) || nSources < 0) return kErrNoInformation;
  // A failed build empties the target, so it must hold nothing of anyone
  // else's: a directory that cannot be read or holds anything is refused
  // before any work.
  std::vector<std::string> present, subdirs;
  if (!ListFiles(targetDir, &present) || !ListFiles(targetDir, &subdirs, true) || !present.empty() ||
      !subdirs.empty())
    return kErrNoEmptyDir;
  BuildFigures figures;
  ErrCode err = kOk;
  {
    Build b;
    b.outDir = targetDir;
    b.hooks = hooks;
    b.stop.requested = HooksStop;
    b.stop.context = const_cast<RunHooks *>(hooks);
    b.names = NamesFor(options.model.dimension, options.model.method);
    StaticLayout(options.model.dimension, &b.layout);
    err = BuildStages(b, sources, nSources, options, &figures);
  }
  // A build that did not end leaves nothing of itself behind.
  if (err != kOk) {
    EmptyDir(targetDir);
    return err;
  }
  if (out) *out = figures;
  return kOk;
}
