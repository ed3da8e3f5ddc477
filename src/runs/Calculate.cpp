// The new-model and the use-model runs. Each run owns everything it creates
// in one state record released by FreeNew / FreeUse on every way out, so a
// failure or a stop at any stage leaves nothing allocated or open behind; a
// new model is built aside and put in place only when it is complete.
#include "runs/Calculate.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/Globals.h"
#include "base/Parallel.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "molecule/MolRec.h"
#include "molecule/ReadSDF.h"
#include "numerics/ClusterCorr.h"
#include "numerics/Matrix.h"
#include "numerics/Multivar.h"
#include "store/Files.h"
#include "store/ModelWrites.h"
#include "store/Results.h"
#include "model/Model.h"
#include "base/ModelConstants.h"
#include "control/ModelSelection.h"
#include "structure/Describe.h"
#include "structure/MolStruDesc.h"
#include "structure/StruAssign.h"

namespace {

enum { kResTextLen = 512, kPathLen = kDataDirLen + 64 };

const char *const kLibraryFiles[] = {"substru.sdf", "acids.sdf", "bases.sdf"};

// The run's stop requests, as the numerics poll them: the activity tick.
bool RunStopRequested(void *) { return SpinCursorStop(); }
const StopCheck kRunStop = {RunStopRequested, nullptr};

// A callee's code, or `fallback` when it failed without saying why.
ErrCode OrCode(ErrCode err, ErrCode fallback) { return err != kOk ? err : fallback; }

// Builds a path into `out`; false when it does not fit (a cut path would name
// another file).
bool JoinPath(char *out, size_t cap, const char *a, const char *b, const char *c = "") {
  int n = snprintf(out, cap, "%s%s%s", a, b, c);
  return n >= 0 && static_cast<size_t>(n) < cap;
}

void DeliverResult(const char *text, bool useRun) {
  switch (gPrefs.runMode) {
    case kModeSingle:
      fputs(text, stdout);
      fputc('\n', stdout);
      fflush(stdout);
      break;
    case kModeHost:
      snprintf(gJNIRes, sizeof gJNIRes, "%s", text);
      break;
    default:
      if (useRun)
        ShowUseRes(text);
      else
        ShowNewRes(text);
      break;
  }
}

// Copies one file byte for byte; false on any failure (the partial copy is
// removed).
bool CopyFile(const char *from, const char *to) {
  FILE *in = OpenFile(from, "rb");
  if (!in) return false;
  FILE *out = OpenFile(to, "wb");
  if (!out) {
    fclose(in);
    return false;
  }
  char buf[8192];
  bool ok = true;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0)
    if (fwrite(buf, 1, n, out) != n) {
      ok = false;
      break;
    }
  if (ferror(in)) ok = false;
  fclose(in);
  if (fclose(out) != 0) ok = false;
  if (!ok) RemoveFile(to);
  return ok;
}

// ---------------------------------------------------------------------------
// New-model run

struct NewRun {
  FILE *sdf = nullptr;
  FILE *ctOut = nullptr;
  FILE *ctIn = nullptr;
  MatrixInf *X = nullptr;
  MatrixInf *S = nullptr;
  MatrixInf *y = nullptr;
  MatrixInf *Td = nullptr;
  MatrixInf *Tu = nullptr;
  float *kowValues = nullptr;
  uint32_t *dbIndex = nullptr;
  char *dbForms = nullptr;
  float *dbValues = nullptr;
  char *forms = nullptr;
  uint32_t *offsets = nullptr;
  char tempY[kPathLen] = "";
  char tempSub[kPathLen] = "";
  char tempStru[kPathLen] = "";
  // The model is built in a directory of its own beside the model
  // directory and exchanged with it only when it is complete: a failed,
  // stopped or killed run leaves an existing model of that name as it was,
  // and a model can take over its own database.
  char stageDir[kPathLen] = "";
  int32_t entries = 0;  // entries of the SD file
};

// Removes the files of a build directory and the directory.
void RemoveStage(const char *stageDir) {
  std::vector<std::string> names;
  if (ListFiles(stageDir, &names))
    for (const std::string &f : names) {
      char path[kPathLen];
      if (JoinPath(path, sizeof path, stageDir, f.c_str())) RemoveFile(path);
    }
  RemoveDir(stageDir);
}

// A file of a model as the runs write it (not the libraries, not files of
// the user's own).
bool IsModelFile(const std::string &name) {
  const char *fixed[] = {gPrefs.molDataName, gPrefs.molFormName, gPrefs.molCtName, gPrefs.molCtiName,
                         gPrefs.clusterAvrName, gPrefs.clusterCoordName};
  for (const char *f : fixed)
    if (name == f) return true;
  const char *matrixPrefixes[] = {gPrefs.scoresPrefix, gPrefs.loadingsPrefix, gPrefs.weightsPrefix,
                                  gPrefs.zeroPrefix};
  for (const char *p : matrixPrefixes)
    for (const char *method : {"pls_", "pca_"})
      if (name.rfind(std::string(p) + method, 0) == 0) return true;
  for (const char *p : {gPrefs.coeffPrefix, gPrefs.selectionPrefix})
    if (name.rfind(std::string(p) + gPrefs.linregName, 0) == 0) return true;
  return false;
}

// The file-by-file move, for a file system that cannot exchange two
// directories: the files of the model built before are removed (a
// per-cluster file of the old model would otherwise be read as one of the
// new), then every file of the build directory moves in. Not atomic.
template <typename Step> ErrCode MoveModelFiles(const char *modelDir, const char *stageDir, Step step) {
  std::vector<std::string> names;
  if (!ListFiles(modelDir, &names)) return kErrWriteData;
  for (const std::string &f : names) {
    char path[kPathLen];
    if (!IsModelFile(f) || !JoinPath(path, sizeof path, modelDir, f.c_str())) continue;
    step();
    RemoveFile(path);
  }
  if (!ListFiles(stageDir, &names)) return kErrWriteData;
  for (const std::string &f : names) {
    char from[kPathLen], to[kPathLen];
    step();
    if (!JoinPath(from, sizeof from, stageDir, f.c_str()) || !JoinPath(to, sizeof to, modelDir, f.c_str()) ||
        RenameFile(from, to) != 0)
      return kErrWriteData;
  }
  RemoveDir(stageDir);
  return kOk;
}

// Exchanges two directories in one step; 1 when the file system cannot,
// -1 on any other failure, 0 when done.
int ExchangeDirs(const char *a, const char *b) {
  char na[kPathLen], nb[kPathLen];
  if (NativePath(a, na, sizeof na) != kOk || NativePath(b, nb, sizeof nb) != kOk) return -1;
  // The trailing separators name the same directories.
  for (char *p : {na, nb}) {
    size_t len = strlen(p);
    while (len > 1 && p[len - 1] == '/') p[--len] = '\0';
  }
  if (renameat2(AT_FDCWD, na, AT_FDCWD, nb, RENAME_EXCHANGE) == 0) return 0;
  return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP ? 1 : -1;
}

// Hard link, or else a copy, of `from` as `to`.
bool LinkOrCopy(const char *from, const char *to) {
  char nf[kPathLen], nt[kPathLen];
  if (NativePath(from, nf, sizeof nf) == kOk && NativePath(to, nt, sizeof nt) == kOk && link(nf, nt) == 0)
    return true;
  return CopyFile(from, to);
}

}  // namespace

bool StageDirFor(const char *modelDir, char *out, size_t cap) {
  const size_t len = strlen(modelDir);
  if (len < 2 || modelDir[len - 1] != '\\') return false;
  size_t start = len - 1;
  while (start > 0 && modelDir[start - 1] != '\\') start--;
  const std::string parent(modelDir, start), name(modelDir + start, len - 1 - start);
  int n = snprintf(out, cap, "%s.%s.build.%ld\\", parent.c_str(), name.c_str(), static_cast<long>(getpid()));
  return n >= 0 && static_cast<size_t>(n) < cap;
}

ErrCode CommitModel(const char *modelDir, const char *stageDir, const CommitHooks *hooks) {
  int k = 0;
  auto step = [&] {
    if (hooks && hooks->step) hooks->step(hooks->context, k);
    k++;
  };
  // The files of the user's own (libraries the model was built with, say)
  // go along with the new model.
  std::vector<std::string> names;
  if (!ListFiles(modelDir, &names)) return kErrWriteData;
  for (const std::string &f : names) {
    char from[kPathLen], to[kPathLen];
    if (IsModelFile(f)) continue;
    if (!JoinPath(from, sizeof from, modelDir, f.c_str()) || !JoinPath(to, sizeof to, stageDir, f.c_str()))
      return kErrWriteData;
    if (FileExists(to)) continue;
    step();
    if (!LinkOrCopy(from, to)) return kErrWriteData;
  }
  // One step: the directory holds the old model or the new one.
  step();
  const int swapped = ExchangeDirs(stageDir, modelDir);
  if (swapped < 0) return kErrWriteData;
  if (swapped > 0) return MoveModelFiles(modelDir, stageDir, step);
  // The build directory now holds the old model.
  step();
  RemoveStage(stageDir);
  return kOk;
}

namespace {

// Releases everything the run still holds and removes its temporary files.
// The temporary files carry the process id, so no other run's files are
// touched.
void FreeNew(NewRun *r) {
  CloseFiles(r->sdf, r->ctOut, r->ctIn);
  r->sdf = r->ctOut = r->ctIn = nullptr;
  FreeMatrixInf(r->X);
  FreeMatrixInf(r->S);
  FreeMatrixInf(r->y);
  FreeMatrixInf(r->Td);
  FreeMatrixInf(r->Tu);
  r->X = r->S = r->y = r->Td = r->Tu = nullptr;
  free(r->kowValues);
  free(r->dbIndex);
  free(r->dbForms);
  free(r->dbValues);
  free(r->forms);
  free(r->offsets);
  r->kowValues = nullptr;
  r->dbIndex = nullptr;
  r->dbForms = nullptr;
  r->dbValues = nullptr;
  r->forms = nullptr;
  r->offsets = nullptr;
  if (r->tempY[0]) RemoveFile(r->tempY);
  if (r->tempSub[0]) RemoveFile(r->tempSub);
  if (r->tempStru[0]) RemoveFile(r->tempStru);
  if (r->stageDir[0]) RemoveStage(r->stageDir);
  r->stageDir[0] = '\0';
}

struct NewRunGuard {
  NewRun *r;
  ~NewRunGuard() { FreeNew(r); }
};

// Cuts the row count of a molecule matrix to `a` (its storage keeps its size)
// and keeps the record's object count in step with it.
void CutRows(MatrixInf *mi, uint32_t a) {
  mi->matrix->rows = a;
  if (mi->objectsAreRows) mi->nObjects = a;
}

// Reads a parked matrix back; the record is named "rMatrix" by the reader.
MatrixInf *ReadTemp(const char *path, ErrCode *err) {
  return ReadBinMatrix(path, true, err);
}

// The molecules of a new model from an SD file, with their values from the
// file's keyword or from a Kow text file, one entry per call.
struct SdfSourceState {
  FILE *sdf = nullptr;
  const float *kowValues = nullptr;  // null: the keyword's values
  uint32_t at = 0;
};

// kErrMeasuredValue, with a detail naming the entry (1-based) and its
// molecule, for a training value that no measurement can have.
ErrCode RefuseMeasuredValue(uint32_t entry, const MolRec *mol) {
  char text[kErrDetailLen];
  snprintf(text, sizeof text, "Error: The measured value of entry %u (%s) is not a number between %g and %g",
           entry + 1, mol->name, -kKowTextLimit, kKowTextLimit);
  SetErrDetail(text);
  return kErrMeasuredValue;
}

ErrCode NextFromSdf(void *context, MolRec *mol, bool *usable) {
  SdfSourceState *s = static_cast<SdfSourceState *>(context);
  *usable = false;
  uint8_t isotopes = 0;
  const uint32_t entry = s->at++;
  ErrCode rc = ReadSDF(s->sdf, mol, &isotopes, true, true, true, true, true, true);
  // A record cut short is skipped like any unreadable one; only the end of
  // the file ends the source.
  if (rc == kErrMemory || rc == kErrEofBeginOfMolecule) return rc;
  if (rc != kOk || isotopes > 1) return kOk;
  if (s->kowValues) {
    mol->logKow = s->kowValues[entry];  // checked by the reader of the text file
  } else {
    // A value given but unreadable ("nan", "inf") or beyond any measurement
    // (1e30) would take the whole model with it: the run stops instead.
    if (mol->logKowRefused) return RefuseMeasuredValue(entry, mol);
    if (EmptyFloat(mol->logKow)) return kOk;
    if (!std::isfinite(mol->logKow) || std::fabs(mol->logKow) > kKowTextLimit)
      return RefuseMeasuredValue(entry, mol);
  }
  *usable = true;
  return kOk;
}

// The molecules of a model's database taken over: connection tables,
// formulas and values.
struct DbSourceState {
  FILE *ct = nullptr;
  const uint32_t *index = nullptr;
  const char *forms = nullptr;
  const float *values = nullptr;
  uint32_t at = 0;
};

ErrCode NextFromDb(void *context, MolRec *mol, bool *usable) {
  DbSourceState *s = static_cast<DbSourceState *>(context);
  *usable = false;
  const uint32_t e = s->at++;
  uint32_t end = s->index[e];
  uint32_t start = e > 0 ? s->index[e - 1] : 0;
  if (end < start) return kErrReadCt;
  ErrCode err = ReadMolCTData(s->ct, end - start, mol);
  if (err) return err;
  memcpy(mol->formula, s->forms + static_cast<size_t>(e) * kFormulaLen, kFormulaLen);
  mol->formula[kFormulaLen - 1] = '\0';
  mol->logKow = s->values[e];
  *usable = true;
  return kOk;
}

// Stage 1: the temporary files' names, the model directory, the SD file
// counted and its source (with the values of the Kow text file).
ErrCode SetUpNewRun(NewRun &r, char *modelName, char *sdfName, const char *kowName, const char *delimiter,
                    const char *pid, char *modelDir, SdfSourceState *sdf, MoleculeSource *source) {
  char tag[kPrefsTextLen + 8];
  snprintf(tag, sizeof tag, "temp_%s", gPrefs.strucTag);
  if (!JoinPath(r.tempStru, sizeof r.tempStru, gPrefs.dataDir, tag, pid)) return kErrVariableSizes;
  snprintf(tag, sizeof tag, "temp_%s", gPrefs.subTag);
  if (!JoinPath(r.tempSub, sizeof r.tempSub, gPrefs.dataDir, tag, pid)) return kErrVariableSizes;
  if (!JoinPath(r.tempY, sizeof r.tempY, gPrefs.dataDir, "temp_y", pid)) return kErrVariableSizes;

  if (gPrefs.runMode == kModeConsole &&
      !GetStr("Enter the name of the model to calculate", modelName, "Default is:", "Demo", kFileNameLen))
    return kErrNoInformation;
  ErrCode err = GetModelPath(modelDir, modelName);
  if (err) return err;
  if (!DirExists(modelDir)) return kErrNoEmptyDir;
  RemoveStaleTemporaries(modelDir);
  if (gPrefs.runMode == kModeConsole &&
      !GetStr("Enter the name of the SD-file to calculate the model from", sdfName, "Default is:",
              "Model_Demo.sdf", kFileNameLen))
    return kErrNoInformation;

  ShowCursorStop("Calculation started");
  r.sdf = OpenFile(sdfName, "r");
  if (!r.sdf) return kErrOpenStructure;
  int32_t keywordCount = 0;
  r.entries = CountKowSDF(r.sdf, &keywordCount);
  if (SpinCursorStop()) return kErrStopped;

  if (kowName && kowName[0]) {
    keywordCount = r.entries;
    r.kowValues = static_cast<float *>(calloc(r.entries > 0 ? r.entries : 1, sizeof(float)));
    if (!r.kowValues) return kErrMemory;
    err = ReadKowTxt(r.entries, kowName, delimiter, r.kowValues);
    if (err) return err;
  }
  sdf->sdf = r.sdf;
  sdf->kowValues = r.kowValues;
  source->context = sdf;
  source->entries = static_cast<uint32_t>(r.entries > 0 ? r.entries : 0);
  source->withValues = static_cast<uint32_t>(keywordCount > 0 ? keywordCount : 0);
  source->next = NextFromSdf;
  if (SpinCursorStop()) return kErrStopped;
  return kOk;
}

// The descriptor layout of a new model and the libraries of its directory
// (or the shared ones); the process-wide settings are set to them too.
ErrCode LoadNewDescriptors(const char *modelDir, DescriptorLayout *layout, Libraries *libs) {
  free(gStruElem);
  gStruElem = SetStaticAtomTypes();
  if (!gStruElem) return kErrMemory;
  ErrCode err = SetSubArrays(modelDir, false, true);
  if (err) return err;
  StaticLayout(gPrefs.dimension, layout);
  *libs = LoadedLibraries();
  return kOk;
}

// The database of the model `dbModelName` as a source, taken over before
// the SD file's molecules; an empty source when there is none.
ErrCode OpenDatabaseSource(NewRun &r, const char *dbModelName, uint32_t more, DbSourceState *db,
                           MoleculeSource *source) {
  *source = MoleculeSource();
  if (!dbModelName || !dbModelName[0]) return kOk;
  char dbDir[kFileNameLen];
  ErrCode err = GetModelPath(dbDir, dbModelName);
  if (err) return err;
  uint32_t count = 0;
  r.dbIndex = ReadCtIndex(dbDir, &count, &err);
  if (!r.dbIndex) return OrCode(err, kErrReadCt);
  char ctPath[kPathLen];
  if (!JoinPath(ctPath, sizeof ctPath, dbDir, gPrefs.molCtName)) return kErrVariableSizes;
  r.ctIn = OpenFile(ctPath, "rb");
  if (!r.ctIn) return kErrOpenCt;
  uint32_t formCount = 0;
  r.dbForms = ReadAllForms(&formCount, &err, dbDir);
  if (!r.dbForms) return OrCode(err, kErrReadData);
  if (formCount != count) return kErrFormEntries;
  if (count > 0x7fffffffu - more) return kErrMemory;
  r.dbValues = static_cast<float *>(calloc(count > 0 ? count : 1, sizeof(float)));
  if (!r.dbValues) return kErrMemory;
  err = ReadFloatData(count, nullptr, 1, r.dbValues, dbDir);
  if (err) return err;
  db->ct = r.ctIn;
  db->index = r.dbIndex;
  db->forms = r.dbForms;
  db->values = r.dbValues;
  source->context = db;
  source->entries = source->withValues = count;
  source->next = NextFromDb;
  return kOk;
}

// A new record owning a new rows x cols matrix named `name`.
MatrixInf *NewMatrixInf(const char *name, uint32_t rows, uint32_t cols) {
  MatrixPtr m(InitMatrix(name, rows, cols));
  if (!m) return nullptr;
  MatrixInf *mi = InitMatrixInf(m.get(), 1);
  if (mi) m.release();
  return mi;
}

// The build directory beside the model directory, the connection-table file
// in it, and the arrays of up to n molecules.
ErrCode PrepareBuild(NewRun &r, const char *modelDir, const char *pid, uint32_t n, const DescriptorLayout &layout,
                     const Libraries &libs) {
  if (!StageDirFor(modelDir, r.stageDir, sizeof r.stageDir)) return kErrVariableSizes;
  if (MakeDir(r.stageDir) != 0) {
    r.stageDir[0] = '\0';
    return kErrNoEmptyDir;
  }
  // The new model takes the place of the directory: it must be one that
  // can be written.
  char probe[kPathLen];
  if (!JoinPath(probe, sizeof probe, modelDir, ".probe", pid)) return kErrVariableSizes;
  if (MakeDir(probe) != 0) return kErrNoEmptyDir;
  RemoveDir(probe);
  char ctPath[kPathLen];
  if (!JoinPath(ctPath, sizeof ctPath, r.stageDir, gPrefs.molCtName)) return kErrVariableSizes;
  r.ctOut = OpenFile(ctPath, "wb");
  if (!r.ctOut) return kErrOpenCt;
  if (SpinCursorStop()) return kErrStopped;

  const uint32_t subCols = static_cast<uint32_t>(libs.sub ? libs.sub[0].nEntries : 0);
  char name[kMatrixNameLen];
  snprintf(name, sizeof name, "%s%s", gPrefs.methodPrefix, gPrefs.strucTag);
  r.X = NewMatrixInf(name, n, StruColumns(layout));
  snprintf(name, sizeof name, "%s%s", gPrefs.methodPrefix, gPrefs.subTag);
  if (r.X) r.S = NewMatrixInf(name, n, subCols);
  if (r.S) r.y = NewMatrixInf("temp_y", n, 1);
  if (!r.y) return kErrMemory;
  r.forms = static_cast<char *>(calloc(n, kFormulaLen));
  r.offsets = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)));
  if (!r.forms || !r.offsets) return kErrMemory;
  return kOk;
}

// Stage 2: every entry of the sources in turn; each usable one goes into the
// database file and is described. *accepted gets their number (at most n).
ErrCode DatabasePass(NewRun &r, MoleculeSource *const *sources, int nSources, uint32_t n,
                     const DescriptorLayout &layout, const Libraries &libs, uint32_t *accepted) {
  ShowCursorStop("Calculating topological structure description");
  if (SpinCursorStop()) return kErrStopped;
  uint32_t a = 0;
  bool first = true;
  for (int k = 0; k < nSources && a < n; k++) {
    MoleculeSource *src = sources[k];
    for (uint32_t e = 0; e < src->entries; e++) {
      // Checked for every entry, so that a long run of skipped entries can
      // be stopped too.
      if (!first && SpinCursorStop()) return kErrStopped;
      first = false;
      MolRecPtr mol(InitMolRec());
      if (!mol) return kErrMemory;
      mol->nRecords = 1;
      bool usable = false;
      ErrCode err = src->next(src->context, mol.get(), &usable);
      if (err) return err;
      if (!usable) continue;
      // Accept the molecule; the arrays hold n, as many as were counted.
      if (a >= n) break;
      memcpy(r.forms + static_cast<size_t>(a) * kFormulaLen, mol->formula, kFormulaLen);
      r.y->matrix->data[a] = static_cast<double>(mol->logKow);
      const uint32_t size = CtRecordSize(mol->nAtoms, mol->nBonds);
      r.offsets[a] = size + (a > 0 ? r.offsets[a - 1] : 0);
      if (WriteMolCTData(r.ctOut, size, mol.get()) != kOk) return kErrWriteCt;
      Description d;
      err = DescribeMolecule(mol.get(), layout, libs, false, &d);
      if (err) return err;
      a++;
      if (!CopyRow(d.stru.get(), r.X->matrix, a) || !CopyRow(d.sub.get(), r.S->matrix, a)) return kErrDimensions;
    }
  }
  *accepted = a;
  // The last of the file is written when it is closed: a full disk shows here.
  const bool ctWritten = fclose(r.ctOut) == 0;
  r.ctOut = nullptr;
  CloseFiles(r.sdf, nullptr, r.ctIn);
  r.sdf = r.ctIn = nullptr;
  if (!ctWritten) return kErrWriteCt;
  free(r.kowValues);
  free(r.dbIndex);
  free(r.dbForms);
  free(r.dbValues);
  r.kowValues = nullptr;
  r.dbIndex = nullptr;
  r.dbForms = nullptr;
  r.dbValues = nullptr;
  if (a != n) {
    CutRows(r.X, a);
    CutRows(r.S, a);
    CutRows(r.y, a);
  }
  if (a < kMinModelEntries) return kErrTooFewEntries;
  return kOk;
}

// Stage 3: the database files, the zero-variance columns, the matrices
// parked for the later stages.
ErrCode StoreDatabase(NewRun &r, uint32_t a, const DescriptorLayout &layout) {
  const char *outDir = r.stageDir;
  ErrCode err = WriteCtIndex(outDir, a, r.offsets);
  free(r.offsets);
  r.offsets = nullptr;
  if (!err) err = WriteAllForms(a, r.forms, outDir);
  free(r.forms);
  r.forms = nullptr;
  if (!err) err = WriteFloatData(r.y->matrix, outDir);
  if (err) return err;

  if (SpinCursorStop()) return kErrStopped;
  if (!RemZeroVarCol(r.X->matrix, 'd', 0, outDir, &layout)) return kErrZeroColsStru;
  if (SpinCursorStop()) return kErrStopped;
  if (!RemZeroVarCol(r.S->matrix, 'u', 0, outDir)) return kErrZeroColsSubstru;
  if (SpinCursorStop()) return kErrStopped;

  err = WriteBinMatrix(r.X, r.tempStru);
  if (!err) err = WriteBinMatrix(r.S, r.tempSub);
  if (!err) err = WriteBinMatrix(r.y, r.tempY);
  if (err) return err;
  FreeMatrixInf(r.S);
  r.S = nullptr;
  return kOk;
}

// Stage 4: global PLS of both descriptors and the combined scores, which
// become the selected model's scores (also when a later stage fails).
ErrCode GlobalScores(NewRun &r) {
  const char *outDir = r.stageDir;
  ErrCode err = kOk;
  ShowCursorStop("Calculating global PLS components");
  if (SpinCursorStop()) return kErrStopped;
  r.Td = PLS(&err, r.X, r.y, 'd', outDir, &kRunStop);
  if (!r.Td) return OrCode(err, kErrPlsQuotient);
  FreeMatrixInf(r.X);
  FreeMatrixInf(r.y);
  r.X = r.y = nullptr;

  r.S = ReadTemp(r.tempSub, &err);
  if (!r.S) return OrCode(err, kErrReadMatrix);
  r.y = ReadTemp(r.tempY, &err);
  if (!r.y) return OrCode(err, kErrReadMatrix);
  snprintf(r.S->matrix->name, sizeof r.S->matrix->name, "%s%s", gPrefs.methodPrefix, gPrefs.subTag);
  if (SpinCursorStop()) return kErrStopped;

  r.Tu = PLS(&err, r.S, r.y, 'u', outDir, &kRunStop);
  if (!r.Tu) return OrCode(err, kErrPlsQuotient);
  FreeMatrixInf(r.S);
  FreeMatrixInf(r.y);
  r.S = r.y = nullptr;

  ScMatrix(r.Tu->matrix, kSubstructureWeight);
  if (SpinCursorStop()) return kErrStopped;
  err = ConcatRight(r.Td->matrix, r.Tu->matrix);
  if (err) return err;
  FreeMatrixInf(r.Tu);
  r.Tu = nullptr;
  FreeMatrixInf(gScoresInf);
  gScoresInf = r.Td;
  r.Td = nullptr;
  gScoresInf->nVars = gScoresInf->matrix->cols;
  return kOk;
}

// Stage 5: clustering of the combined scores, stored with the cluster
// information.
ErrCode ClusterScores() {
  ShowCursorStop("Clustering global PLS scores");
  if (SpinCursorStop()) return kErrStopped;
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
    ErrCode err = ClusterMatrix(gScoresInf, c.method, c.mode, c.threshold, c.minSize, c.sort, &kRunStop);
    if (err) return err;
  }
  ErrCode err = ModifyClustInd(gScoresInf, 8);
  if (err) return err;
  if (SpinCursorStop()) return kErrStopped;
  return kOk;
}

ErrCode StoreScores(NewRun &r) {
  const char *outDir = r.stageDir;
  ShowCursorStop("Creating extended cluster information");
  char scoresPath[kPathLen];
  char scoresName[3 * kPrefsTextLen];
  snprintf(scoresName, sizeof scoresName, "%s%s%s", gPrefs.scoresPrefix, gPrefs.methodPrefix, gPrefs.scoresTag);
  if (!JoinPath(scoresPath, sizeof scoresPath, outDir, scoresName)) return kErrVariableSizes;
  ErrCode err = WriteBinMatrix(gScoresInf, scoresPath);
  if (!err) err = CreateCInfo(gScoresInf, outDir, &kRunStop);
  if (err) return err;
  if (SpinCursorStop()) return kErrStopped;
  return kOk;
}

// The fit of the global and the local regression models.
struct Fit {
  double globalRms = 0, globalMax = 0, localRms = 0, localMax = 0;
};

// Stage 6: local PLS per cluster, then the global and the local regression.
ErrCode FitModels(NewRun &r, Fit *fit) {
  const char *outDir = r.stageDir;
  ErrCode err = kOk;
  r.X = ReadTemp(r.tempStru, &err);
  if (!r.X) return OrCode(err, kErrReadMatrix);
  r.S = ReadTemp(r.tempSub, &err);
  if (!r.S) return OrCode(err, kErrReadMatrix);
  err = ConcatRight(r.X->matrix, r.S->matrix);
  if (err) return err;
  r.X->nVars = r.X->matrix->cols;
  if (SpinCursorStop()) return kErrStopped;
  FreeMatrixInf(r.S);
  r.S = nullptr;
  r.y = ReadTemp(r.tempY, &err);
  if (!r.y) return OrCode(err, kErrReadMatrix);

  ShowCursorStop("Calculating local PLS components");
  err = PLSloc(r.X, r.y, gScoresInf, 's', outDir, &kRunStop);
  if (err) return err;
  FreeMatrixInf(r.X);
  r.X = nullptr;

  ShowCursorStop("Calculating global model");
  err = LinReg(gScoresInf, r.y, nullptr, &fit->globalRms, &fit->globalMax, outDir, &kRunStop);
  if (err) return err;
  ShowCursorStop("Calculating local models");
  return LinReg(nullptr, r.y, gScoresInf, &fit->localRms, &fit->localMax, outDir, &kRunStop);
}

// Stage 7: the temporaries removed, the libraries added, the model put in
// place.
ErrCode FinishModel(NewRun &r, const char *modelDir) {
  const char *outDir = r.stageDir;
  ShowCursorStop("Removing temporary files");
  RemoveFile(r.tempY);
  RemoveFile(r.tempSub);
  RemoveFile(r.tempStru);
  r.tempY[0] = r.tempSub[0] = r.tempStru[0] = '\0';
  for (long c = 1; c <= gScoresInf->nClusters; c++) {
    char path[kPathLen];
    int len = snprintf(path, sizeof path, "%s%s%s%s.%ld", outDir, gPrefs.scoresPrefix, gPrefs.methodPrefix,
                       gPrefs.scoresTag, c);
    if (len > 0 && static_cast<size_t>(len) < sizeof path) RemoveFile(path);
  }
  // A model carries the libraries it was built with, so that later changes
  // of the shared files cannot change the columns it computes. Copied only
  // now: a failed run must not freeze the libraries of later builds.
  for (const char *lib : kLibraryFiles) {
    char own[kPathLen], shared[kPathLen];
    char copy[kPathLen];
    if (!JoinPath(own, sizeof own, modelDir, lib) || !JoinPath(shared, sizeof shared, gPrefs.globalDir, lib) ||
        !JoinPath(copy, sizeof copy, outDir, lib))
      return kErrVariableSizes;
    if (!FileExists(own) && !CopyFile(shared, copy)) return kErrWriteData;
  }
  ErrCode err = CommitModel(modelDir, r.stageDir, nullptr);
  if (err) return err;
  r.stageDir[0] = '\0';
  return kOk;
}

ErrCode NewModelStages(NewRun &r, char *modelName, char *sdfName, const char *kowName,
                       const char *delimiter, const char *dbModelName) {
  char pid[24];
  snprintf(pid, sizeof pid, ".%ld", static_cast<long>(getpid()));
  char modelDir[kFileNameLen];
  SdfSourceState sdfState;
  DbSourceState dbState;
  MoleculeSource sdf, db;
  DescriptorLayout layout;
  Libraries libs;
  ErrCode err = SetUpNewRun(r, modelName, sdfName, kowName, delimiter, pid, modelDir, &sdfState, &sdf);
  if (!err) err = LoadNewDescriptors(modelDir, &layout, &libs);
  if (!err) err = OpenDatabaseSource(r, dbModelName, sdf.withValues, &dbState, &db);
  if (err) return err;
  const uint32_t n = sdf.withValues + db.entries;
  if (n < kMinModelEntries) return kErrTooFewEntries;
  err = PrepareBuild(r, modelDir, pid, n, layout, libs);
  if (err) return err;

  MoleculeSource *sources[] = {&db, &sdf};
  uint32_t a = 0;
  Fit fit;
  err = DatabasePass(r, sources, 2, n, layout, libs, &a);
  if (!err) err = StoreDatabase(r, a, layout);
  if (!err) err = GlobalScores(r);
  if (!err) err = ClusterScores();
  if (!err) err = StoreScores(r);
  if (!err) err = FitModels(r, &fit);
  if (!err) err = FinishModel(r, modelDir);
  if (err) return err;
  const int16_t nClusters = static_cast<int16_t>(gScoresInf->nClusters);
  const int32_t entries = r.entries;
  FreeNew(&r);

  char text[kResTextLen];
  text[0] = '\0';
  CreateNewResStr(text, entries, static_cast<int32_t>(sdf.withValues), static_cast<int32_t>(a), nClusters,
                  fit.globalRms, fit.globalMax, fit.localRms, fit.localMax);
  DeliverResult(text, false);
  return kOk;
}

// ---------------------------------------------------------------------------
// Use-model run

struct UseRun {
  FILE *sdf = nullptr;
  int8_t *entryStatus = nullptr;
  char (*entryName)[kMolNameLen] = nullptr;
  char (*entryFormula)[kFormulaLen] = nullptr;
  uint8_t *acidCount = nullptr;
  uint8_t *baseCount = nullptr;
  uint8_t *isotopeCount = nullptr;
  float *globalValue = nullptr;
  float *localValue = nullptr;
  float *dbValue = nullptr;
  MatrixInf *scores = nullptr;  // the chunk's found molecules and local models, as the results take them
  const Model *own = nullptr;   // the model, when the run opened it itself
};

// Releases, each only when present, everything a use-model run holds.
void FreeUse(UseRun *r) {
  if (r->sdf) fclose(r->sdf);
  r->sdf = nullptr;
  free(r->entryStatus);
  free(r->entryName);
  free(r->entryFormula);
  free(r->acidCount);
  free(r->baseCount);
  free(r->isotopeCount);
  free(r->globalValue);
  free(r->localValue);
  free(r->dbValue);
  r->entryStatus = nullptr;
  r->entryName = nullptr;
  r->entryFormula = nullptr;
  r->acidCount = r->baseCount = r->isotopeCount = nullptr;
  r->globalValue = r->localValue = r->dbValue = nullptr;
  FreeMatrixInf(r->scores);
  r->scores = nullptr;
  FreeModel(r->own);
  r->own = nullptr;
}

struct UseRunGuard {
  UseRun *r;
  ~UseRunGuard() { FreeUse(r); }
};

// The run's progress and stop requests, as the estimator asks for them.
bool StopOfRun(void *) { return SpinCursorStop(); }

// The per-entry work of a use-model chunk: one molecule, its reader status
// and isotope count per entry, reused by every chunk.
struct ChunkWork {
  std::vector<MolRecPtr> mols;
  std::vector<ErrCode> status;
  std::vector<uint8_t> isotopes;
};

// What reading a chunk found: the entries read, and whether and how the
// reader met the end of the file (its code when that was at the first entry).
struct ChunkRead {
  uint32_t count = 0;
  bool atEnd = false;
  ErrCode eofCode = kOk;
};

bool InitChunkWork(ChunkWork *w, uint32_t n) {
  w->mols.resize(n);
  w->status.assign(n, kOk);
  w->isotopes.assign(n, 0);
  for (uint32_t i = 0; i < n; i++) {
    w->mols[i].reset(InitMolRec());
    if (!w->mols[i]) return false;
    w->mols[i]->nRecords = 1;
  }
  return true;
}

// Reads up to `cap` records of the SD file into w, as the use-model run reads
// them one after the other. Polls for a stop between records when `poll` is
// set (only the run's own thread may); false when stopped.
bool ReadChunk(ChunkWork *w, FILE *sdf, uint32_t cap, bool poll, ChunkRead *out) {
  *out = ChunkRead();
  out->count = cap;
  for (uint32_t i = 0; i < cap; i++) {
    if (poll && SpinCursorStop()) return false;
    w->status[i] = kOk;
    w->isotopes[i] = 0;
    MolRec *mol = w->mols[i].get();
    ClearMolRec(mol);
    mol->reserved = 0;
    ErrCode rc = ReadSDF(sdf, mol, &w->isotopes[i], true, true, true, true, true, true);
    if (rc == kErrEofBeginOfMolecule) {
      out->count = i;
      out->atEnd = true;
      if (i == 0) out->eofCode = rc;
      return true;
    }
    w->status[i] = rc;
  }
  return true;
}

// Estimates the n entries of w with the model; with `next`, the next chunk
// is read into it meanwhile on a thread of its own. The file is read by
// nobody else then, and the records are read in order, so the next chunk is
// the one the run would read after this one.
ErrCode EstimateChunk(const Model *model, ChunkWork *w, uint32_t n, std::vector<Estimate> *est, ChunkWork *next,
                      FILE *sdf, uint32_t cap, ChunkRead *nextRead) {
  std::vector<MoleculeIn> in(n);
  for (uint32_t i = 0; i < n; i++) {
    in[i].mol = w->mols[i].get();
    in[i].status = w->status[i];
    in[i].isotopes = w->isotopes[i];
  }
  RunHooks hooks;
  hooks.stopRequested = StopOfRun;
  std::thread reader;
  if (next) {
    try {
      reader = std::thread([=] { ReadChunk(next, sdf, cap, false, nextRead); });
    } catch (...) {
      ReadChunk(next, sdf, cap, false, nextRead);
    }
  }
  ErrCode err = EstimateMolecules(model, in.data(), n, est->data(), WorkerThreads(), &hooks);
  if (reader.joinable()) reader.join();
  return err;
}

// The chunk's estimates in the arrays and the record the results take.
ErrCode TakeEstimates(UseRun &r, const ChunkWork &w, const std::vector<Estimate> &est, uint32_t n) {
  FreeMatrixInf(r.scores);
  r.scores = nullptr;
  Matrix *m = InitMatrix("scores", n, 0);
  if (!m) return kErrMemory;
  r.scores = InitMatrixInf(m, 1);
  if (!r.scores) {
    FreeMatrix(m);
    return kErrMemory;
  }
  r.scores->rowIds = static_cast<uint32_t *>(calloc(n ? n : 1, sizeof(uint32_t)));
  r.scores->clusterOf = static_cast<uint16_t *>(calloc(n ? n : 1, sizeof(uint16_t)));
  if (!r.scores->rowIds || !r.scores->clusterOf) return kErrMemory;
  r.scores->hasRowIds = 1;
  for (uint32_t i = 0; i < n; i++) {
    const Estimate &e = est[i];
    r.entryStatus[i] = e.status;
    snprintf(r.entryName[i], kMolNameLen, "%s", w.mols[i]->name);
    snprintf(r.entryFormula[i], kFormulaLen, "%s", w.mols[i]->formula);
    r.acidCount[i] = e.acids;
    r.baseCount[i] = e.bases;
    r.isotopeCount[i] = e.isotopes;
    r.globalValue[i] = e.global;
    r.localValue[i] = e.local;
    r.dbValue[i] = e.dbValue;
    r.scores->rowIds[i] = e.found;
    r.scores->clusterOf[i] = e.localModel;
  }
  return kOk;
}

bool AllocUseArrays(UseRun &r, uint32_t n) {
  r.entryStatus = static_cast<int8_t *>(calloc(n, sizeof(int8_t)));
  r.entryName = static_cast<char(*)[kMolNameLen]>(calloc(n, kMolNameLen));
  r.entryFormula = static_cast<char(*)[kFormulaLen]>(calloc(n, kFormulaLen));
  r.acidCount = static_cast<uint8_t *>(calloc(n, 1));
  r.baseCount = static_cast<uint8_t *>(calloc(n, 1));
  r.isotopeCount = static_cast<uint8_t *>(calloc(n, 1));
  r.globalValue = static_cast<float *>(calloc(n, sizeof(float)));
  r.localValue = static_cast<float *>(calloc(n, sizeof(float)));
  r.dbValue = static_cast<float *>(calloc(n, sizeof(float)));
  return r.entryStatus && r.entryName && r.entryFormula && r.acidCount && r.baseCount && r.isotopeCount &&
         r.globalValue && r.localValue && r.dbValue;
}

// The model of the run: the one selected for it, else opened here.
ErrCode ModelOfRun(UseRun &r, const char *modelDir, const Model **model) {
  const ModelOptions options = OptionsOfSettings();
  *model = SelectedModel(modelDir, options);
  if (*model) return kOk;
  ErrCode err = OpenModel(modelDir, gPrefs.globalDir, options, &r.own);
  if (err) return err;
  *model = r.own;
  return kOk;
}

ErrCode UseModelStages(UseRun &r, const char *modelName, char *sdfName, char *resName, const char *delimiter,
                       bool writeResults, bool writeRanking) {
  // 1. Set-up.
  char modelDir[kFileNameLen];
  ErrCode err = GetModelPath(modelDir, modelName);
  if (err) return err;
  if (gPrefs.runMode == kModeConsole) {
    if (!GetStr("Enter the name of the SD-file to open", sdfName, "Default is:", "CS_Demo.sdf", kFileNameLen))
      return kErrNoInformation;
    char defName[kFileNameLen];
    err = CreateDefName(sdfName, defName);
    if (err) return err;
    if (!GetStr("Save results in a file", resName, "Default is:", defName, 128)) return kErrNoInformation;
  }
  r.sdf = OpenFile(sdfName, "r");
  if (!r.sdf) return kErrOpenStructure;
  // A results or ranking file that is the input itself would be truncated by
  // the first chunk while the rest of the input is still to be read.
  if (resName[0]) {
    char rankName[kFileNameLen + 8];
    snprintf(rankName, sizeof rankName, writeResults ? "%s.rnk" : "%s", resName);
    if ((writeResults && SameFile(sdfName, resName)) || (writeRanking && SameFile(sdfName, rankName)))
      return kErrOpenResult;
  }
  uint32_t n = static_cast<uint32_t>(CountLotSDF(r.sdf, kChunkEntries));
  if (n == 0) return kErrAtomBlock;
  const bool single = n == 1;
  bool lastChunk = n < kChunkEntries;
  if (gPrefs.runMode == kModeSingle && !single) return kErrNoResultFile;
  const Model *model = nullptr;
  err = ModelOfRun(r, modelDir, &model);
  if (err) return err;
  ShowCursorStop("Calculation started");

  if (!AllocUseArrays(r, n)) return kErrMemory;
  // Two sets of chunk work: the next chunk is read into the one while the
  // other's molecules are estimated.
  ChunkWork chunk, next;
  if (!InitChunkWork(&chunk, n) || (!lastChunk && !InitChunkWork(&next, n))) return kErrMemory;
  std::vector<Estimate> est(n);
  const uint32_t cap = n;
  bool haveNext = false;
  ChunkRead nextRead;

  bool firstChunk = true;
  int32_t processedCount = 0, globalCount = 0, localCount = 0, foundCount = 0;
  ErrCode eofCode = kOk;
  char resText[kResTextLen];
  resText[0] = '\0';

  for (;;) {
    // 2. Reading: the chunk's records are read in turn (or were read while
    // the last chunk was estimated).
    ChunkRead got;
    if (haveNext) {
      std::swap(chunk, next);
      got = nextRead;
      haveNext = false;
    } else if (!ReadChunk(&chunk, r.sdf, cap, true, &got)) {
      return kErrStopped;
    }
    if (got.atEnd) {
      if (got.count == 0 && firstChunk) eofCode = got.eofCode;
      n = got.count;
      lastChunk = true;
    }
    haveNext = !lastChunk;

    // 3. Estimates of the chunk's molecules.
    err = EstimateChunk(model, &chunk, n, &est, haveNext ? &next : nullptr, r.sdf, cap, &nextRead);
    if (err) return err;
    // What the last entry read left, as the checks below expect it.
    const ErrCode status = n > 0 && !got.atEnd ? est[n - 1].status : static_cast<ErrCode>(kOk);
    if ((single && status != kOk) || status == kErrMemory) return status;
    // An entry that the first count saw but the reader found cut short: the
    // one-entry text would be built from values never computed.
    if (single && n == 0) return OrCode(eofCode, kErrEofBeginOfMolecule);

    if (n > 0) {
      err = TakeEstimates(r, chunk, est, n);
      if (err) return err;
      // 4. Output.
      if (resName[0]) {
        if (writeRanking) {
          char rankName[kFileNameLen + 8];
          snprintf(rankName, sizeof rankName, writeResults ? "%s.rnk" : "%s", resName);
          err = SaveRankRes(rankName, delimiter, n, r.entryStatus, r.globalValue, r.localValue, r.dbValue, r.scores,
                            firstChunk);
          if (err) return err;
        }
        if (writeResults) {
          err = SaveUseRes(resName, delimiter, n, r.entryName, r.entryFormula, r.entryStatus, r.acidCount,
                           r.baseCount, r.isotopeCount, r.globalValue, r.localValue, r.dbValue, r.scores, firstChunk,
                           processedCount, &globalCount, &localCount, &foundCount);
          if (err) return err;
        }
      } else if (single && r.entryStatus[0] != kOk) {
        return r.entryStatus[0];
      }
      if (single) {
        // The one-entry text, built while the chunk's values are at hand.
        const Estimate &e = est[0];
        if (e.status != kOk) return e.status;
        CreateOneResStr(resText, static_cast<int8_t>(e.acids), static_cast<int8_t>(e.bases),
                        static_cast<uint8_t>(e.isotopes), static_cast<int16_t>(e.localModel), e.found, e.global,
                        e.local, e.dbValue);
      }
    } else {
      lastChunk = true;
    }
    processedCount += static_cast<int32_t>(n);
    firstChunk = false;
    if (lastChunk) break;
    if (!single) {
      char msg[64];
      snprintf(msg, sizeof msg, "%ld structures processed", static_cast<long>(processedCount));
      ShowCursorStop(msg);
    }
  }

  // 5. End.
  if (single) {
    if (resName[0]) AddFileName(resText, resName);
  } else {
    CreateUseResStr(resText, resName, processedCount, globalCount, localCount, foundCount);
  }
  FreeUse(&r);
  DeliverResult(resText, true);
  return kOk;
}

}  // namespace

ErrCode NewModel(char *modelName, char *sdfName, const char *kowName, const char *delimiter,
                 const char *dbModelName) {
  NewRun r;
  NewRunGuard guard{&r};
  return NewModelStages(r, modelName, sdfName, kowName, delimiter, dbModelName);
}

ErrCode UseModel(const char *modelName, char *sdfName, char *resName, const char *delimiter, bool writeResults,
                 bool writeRanking) {
  UseRun r;
  UseRunGuard guard{&r};
  return UseModelStages(r, modelName, sdfName, resName, delimiter, writeResults, writeRanking);
}
