// The new-model run: one function per stage (set-up, descriptors, database
// source, build directory, database pass, database files, global scores,
// clustering, scores files, fitting, finish) and a short driver. Everything
// the run creates is held in one record released by FreeNew on every way
// out; the model is built aside and put in place only when it is complete.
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

#include "base/ModelConstants.h"
#include "base/Parallel.h"
#include "control/Globals.h"
#include "control/ModelSelection.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "model/Model.h"
#include "molecule/MolRec.h"
#include "molecule/ReadSDF.h"
#include "numerics/ClusterCorr.h"
#include "numerics/Matrix.h"
#include "numerics/Multivar.h"
#include "runs/RunFiles.h"
#include "store/Files.h"
#include "store/ModelWrites.h"
#include "store/Results.h"
#include "structure/Describe.h"
#include "structure/MolStruDesc.h"
#include "structure/StruAssign.h"

namespace {

const char *const kLibraryFiles[] = {"substru.sdf", "acids.sdf", "bases.sdf"};

// The run's stop requests, as the numerics poll them: the activity tick.
bool RunStopRequested(void *) { return SpinCursorStop(); }
const StopCheck kRunStop = {RunStopRequested, nullptr};

// The file names of the model the run builds: those of its two letters.
ModelNames RunNames() {
  const ModelOptions o = OptionsOfSettings();
  return NamesFor(o.dimension, o.method);
}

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
  ErrCode rc = ReadSDF(s->sdf, mol, &isotopes, true, true, true, true, true, true, ReadOptionsOfSettings());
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
  if (err != kOk) return err;
  memcpy(mol->formula, s->forms + static_cast<size_t>(e) * kFormulaLen, kFormulaLen);
  mol->formula[kFormulaLen - 1] = '\0';
  mol->logKow = s->values[e];
  *usable = true;
  return kOk;
}

// Stage 1: the temporary files' names, the model directory, the SD file
// counted and its source (with the values of the Kow text file).
// With `given`, the molecules come from it instead (no SD file, no prompt).
ErrCode SetUpNewRun(NewRun &r, char *modelName, char *sdfName, const char *kowName, const char *delimiter,
                    const char *pid, char *modelDir, SdfSourceState *sdf, MoleculeSource *source,
                    const MoleculeSource *given) {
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
  if (err != kOk) return err;
  if (!DirExists(modelDir)) return kErrNoEmptyDir;
  RemoveStaleTemporaries(modelDir);
  if (given) {
    ShowCursorStop("Calculation started");
    *source = *given;
    r.entries = static_cast<int32_t>(given->entries);
    if (given->entries == 0) return kErrNoRecords;
    if (SpinCursorStop()) return kErrStopped;
    return kOk;
  }
  if (gPrefs.runMode == kModeConsole &&
      !GetStr("Enter the name of the SD-file to calculate the model from", sdfName, "Default is:",
              "Model_Demo.sdf", kFileNameLen))
    return kErrNoInformation;

  ShowCursorStop("Calculation started");
  r.sdf = OpenFile(sdfName, "r");
  if (!r.sdf) return kErrOpenStructure;
  int32_t keywordCount = 0;
  r.entries = CountKowSDF(r.sdf, &keywordCount, gPrefs.keyword);
  if (r.entries <= 0) return kErrNoRecords;
  if (SpinCursorStop()) return kErrStopped;

  if (kowName && kowName[0]) {
    keywordCount = r.entries;
    r.kowValues = static_cast<float *>(calloc(r.entries > 0 ? r.entries : 1, sizeof(float)));
    if (!r.kowValues) return kErrMemory;
    err = ReadKowTxt(r.entries, kowName, delimiter, r.kowValues);
    if (err != kOk) return err;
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
  if (err != kOk) return err;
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
  if (err != kOk) return err;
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
  if (err != kOk) return err;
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
      if (err != kOk) return err;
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
      if (err != kOk) return err;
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
  if (err == kOk) err = WriteAllForms(a, r.forms, outDir);
  free(r.forms);
  r.forms = nullptr;
  if (err == kOk) err = WriteFloatData(r.y->matrix, outDir);
  if (err != kOk) return err;

  if (SpinCursorStop()) return kErrStopped;
  if (!RemZeroVarCol(r.X->matrix, 'd', 0, outDir, &layout, RunNames())) return kErrZeroColsStru;
  if (SpinCursorStop()) return kErrStopped;
  if (!RemZeroVarCol(r.S->matrix, 'u', 0, outDir, nullptr, RunNames())) return kErrZeroColsSubstru;
  if (SpinCursorStop()) return kErrStopped;

  err = WriteBinMatrix(r.X, r.tempStru);
  if (err == kOk) err = WriteBinMatrix(r.S, r.tempSub);
  if (err == kOk) err = WriteBinMatrix(r.y, r.tempY);
  if (err != kOk) return err;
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
  if (err != kOk) return err;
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
    if (err != kOk) return err;
  }
  ErrCode err = ModifyClustInd(gScoresInf, 8);
  if (err != kOk) return err;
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
  if (err == kOk) err = CreateCInfo(gScoresInf, outDir, &kRunStop);
  if (err != kOk) return err;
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
  if (err != kOk) return err;
  r.X->nVars = r.X->matrix->cols;
  if (SpinCursorStop()) return kErrStopped;
  FreeMatrixInf(r.S);
  r.S = nullptr;
  r.y = ReadTemp(r.tempY, &err);
  if (!r.y) return OrCode(err, kErrReadMatrix);

  ShowCursorStop("Calculating local PLS components");
  err = PLSloc(r.X, r.y, gScoresInf, 's', outDir, &kRunStop, RunNames());
  if (err != kOk) return err;
  FreeMatrixInf(r.X);
  r.X = nullptr;

  ShowCursorStop("Calculating global model");
  err = LinReg(gScoresInf, r.y, nullptr, &fit->globalRms, &fit->globalMax, outDir, &kRunStop, RunNames());
  if (err != kOk) return err;
  ShowCursorStop("Calculating local models");
  return LinReg(nullptr, r.y, gScoresInf, &fit->localRms, &fit->localMax, outDir, &kRunStop, RunNames());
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
  if (err != kOk) return err;
  r.stageDir[0] = '\0';
  return kOk;
}

ErrCode NewModelStages(NewRun &r, char *modelName, char *sdfName, const char *kowName,
                       const char *delimiter, const char *dbModelName, const MoleculeSource *given,
                       NewModelFigures *figures) {
  char pid[24];
  snprintf(pid, sizeof pid, ".%ld", static_cast<long>(getpid()));
  char modelDir[kFileNameLen];
  SdfSourceState sdfState;
  DbSourceState dbState;
  MoleculeSource sdf, db;
  DescriptorLayout layout;
  Libraries libs;
  ErrCode err = SetUpNewRun(r, modelName, sdfName, kowName, delimiter, pid, modelDir, &sdfState, &sdf, given);
  if (err == kOk) err = LoadNewDescriptors(modelDir, &layout, &libs);
  if (err == kOk) err = OpenDatabaseSource(r, dbModelName, sdf.withValues, &dbState, &db);
  if (err != kOk) return err;
  const uint32_t n = sdf.withValues + db.entries;
  if (n < kMinModelEntries) return kErrTooFewEntries;
  err = PrepareBuild(r, modelDir, pid, n, layout, libs);
  if (err != kOk) return err;

  MoleculeSource *sources[] = {&db, &sdf};
  uint32_t a = 0;
  Fit fit;
  err = DatabasePass(r, sources, 2, n, layout, libs, &a);
  if (err == kOk) err = StoreDatabase(r, a, layout);
  if (err == kOk) err = GlobalScores(r);
  if (err == kOk) err = ClusterScores();
  if (err == kOk) err = StoreScores(r);
  if (err == kOk) err = FitModels(r, &fit);
  if (err == kOk) err = FinishModel(r, modelDir);
  if (err != kOk) return err;
  const int16_t nClusters = static_cast<int16_t>(gScoresInf->nClusters);
  const int32_t entries = r.entries;
  FreeNew(&r);

  char text[kResTextLen];
  text[0] = '\0';
  CreateNewResStr(text, entries, static_cast<int32_t>(sdf.withValues), static_cast<int32_t>(a), nClusters,
                  fit.globalRms, fit.globalMax, fit.localRms, fit.localMax);
  if (figures) {
    figures->entries = entries;
    figures->withValues = static_cast<int32_t>(sdf.withValues);
    figures->used = static_cast<int32_t>(a);
    figures->localModels = nClusters;
    figures->globalRms = fit.globalRms;
    figures->globalMax = fit.globalMax;
    figures->localRms = fit.localRms;
    figures->localMax = fit.localMax;
  }
  DeliverResult(text, false);
  return kOk;
}

}  // namespace

ErrCode NewModel(char *modelName, char *sdfName, const char *kowName, const char *delimiter,
                 const char *dbModelName, NewModelFigures *figures) {
  NewRun r;
  NewRunGuard guard{&r};
  return NewModelStages(r, modelName, sdfName, kowName, delimiter, dbModelName, nullptr, figures);
}

ErrCode NewModelFrom(char *modelName, const MoleculeSource &source, const char *dbModelName,
                     NewModelFigures *figures) {
  NewRun r;
  NewRunGuard guard{&r};
  char none[1] = "";
  return NewModelStages(r, modelName, none, "", "", dbModelName, &source, figures);
}
