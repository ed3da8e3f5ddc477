// The new-model run over BuildModel: the settings, prompts and sources of a
// run (an SD file with the keyword's values or a Kow text file, a model's
// database taken over), the process-wide libraries and atom types of the
// model built, the build directory beside the model directory, the commit
// and the summary. Everything the run holds is in one record released by
// FreeNew on every way out; the model is put in place only when complete.
#include "runs/Calculate.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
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
#include "numerics/Matrix.h"
#include "runs/RunFiles.h"
#include "store/Files.h"
#include "store/NameFile.h"
#include "store/Results.h"
#include "structure/Describe.h"
#include "structure/MolStruDesc.h"
#include "structure/StruAssign.h"

namespace {

struct NewRun {
  FILE *sdf = nullptr;
  FILE *ctIn = nullptr;
  float *kowValues = nullptr;
  uint32_t *dbIndex = nullptr;
  char *dbForms = nullptr;
  float *dbValues = nullptr;
  NameTable dbNames;  // empty when the database's model keeps no names
  // The model is built in a directory of its own beside the model
  // directory and exchanged with it only when it is complete: a failed,
  // stopped or killed run leaves an existing model of that name as it was,
  // and a model can take over its own database.
  char stageDir[kPathLen] = "";
  int32_t entries = 0;  // entries of the SD file
};

// Releases everything the run still holds and removes its build directory.
void FreeNew(NewRun *r) {
  CloseFiles(r->sdf, nullptr, r->ctIn);
  r->sdf = r->ctIn = nullptr;
  free(r->kowValues);
  free(r->dbIndex);
  free(r->dbForms);
  free(r->dbValues);
  r->kowValues = nullptr;
  r->dbIndex = nullptr;
  r->dbForms = nullptr;
  r->dbValues = nullptr;
  if (r->stageDir[0]) RemoveStage(r->stageDir);
  r->stageDir[0] = '\0';
}

struct NewRunGuard {
  NewRun *r;
  ~NewRunGuard() { FreeNew(r); }
};

// The molecules of a new model from an SD file, with their values from the
// file's keyword or from a Kow text file, one entry per call. The records
// are cut from the file a batch at a time (each up to and including its
// "$$$$" line, as the reader takes them) and read on the worker threads,
// then handed out in the file's order.
struct SdfSourceState {
  FILE *sdf = nullptr;
  const float *kowValues = nullptr;  // null: the keyword's values
  uint32_t at = 0;
  SdfReadOptions read;
  SdfCutter cut;                // the batch's records
  std::vector<MolRecPtr> mols;  // as read
  std::vector<ErrCode> codes;
  std::vector<uint8_t> isotopes;
  size_t next = 0, count = 0;   // the batch's next record to hand out, its records
};

// The next batch of records: at most kBatch or, once the text reaches
// kBatchBytes, fewer, each read as ReadSDF reads it from the file.
ErrCode ReadSdfBatch(SdfSourceState *s) {
  const size_t kBatch = 1000, kBatchBytes = 32u << 20;
  CutSdfRecords(s->sdf, kBatch, kBatchBytes, 1, &s->cut);
  const std::vector<size_t> &ends = s->cut.ends;
  s->count = ends.size();
  s->next = 0;
  if (s->mols.size() < s->count) {
    s->mols.resize(s->count);
    s->codes.resize(s->count);
    s->isotopes.resize(s->count);
  }
  ParallelFor(static_cast<uint32_t>(s->count), WorkerThreads(), [&](uint32_t i, unsigned) {
    const size_t start = i > 0 ? ends[i - 1] : 0;
    s->isotopes[i] = 0;
    s->mols[i].reset(InitMolRec());
    FILE *f = s->mols[i] ? fmemopen(&s->cut.text[start], ends[i] - start, "rb") : nullptr;
    if (!f) {
      s->codes[i] = kErrMemory;
      return;
    }
    s->codes[i] = ReadSDF(f, s->mols[i].get(), &s->isotopes[i], true, true, true, true, true, true, s->read);
    fclose(f);
  });
  return kOk;
}

// The next record as ReadSDF would give it from the file into mol, with
// its code; kErrEofBeginOfMolecule when there is none.
ErrCode NextSdfRecord(SdfSourceState *s, MolRec *mol, uint8_t *isotopes) {
  if (s->next == s->count) {
    ErrCode err = ReadSdfBatch(s);
    if (err != kOk) return err;
    if (s->count == 0) return kErrEofBeginOfMolecule;
  }
  const size_t i = s->next++;
  MolRecPtr held = std::move(s->mols[i]);
  if (!held) return kErrMemory;
  const int16_t records = mol->nRecords;
  std::swap(*mol, *held);
  mol->nRecords = records;
  *isotopes = s->isotopes[i];
  return s->codes[i];
}

// kErrMeasuredValue, with a detail naming the entry (1-based) and its
// molecule, for a training value that no measurement can have.
ErrCode RefuseMeasuredValue(uint32_t entry, const MolRec *mol) {
  char text[kErrDetailLen];
  snprintf(text, sizeof text, "Error: The measured value of entry %u (%s) is not a number between %g and %g",
           entry + 1, mol->name, -kKowTextLimit, kKowTextLimit);
  SetErrDetail(text);
  return kErrMeasuredValue;
}

// The one check of a training molecule's value, whatever source read it:
// *usable when it has a measured value. A value given but unreadable
// ("nan", "inf", text) or beyond any measurement (1e30) would take the whole
// model with it: the run stops instead, naming the entry (0-based here).
ErrCode CheckMeasuredValue(uint32_t entry, MolRec *mol, bool *usable) {
  *usable = false;
  if (mol->logKowRefused) return RefuseMeasuredValue(entry, mol);
  if (EmptyFloat(mol->logKow)) return kOk;
  if (!IsMeasuredValue(mol->logKow)) return RefuseMeasuredValue(entry, mol);
  *usable = true;
  return kOk;
}

// A source given by a front end (a table, a SMILES list, the module's
// builder) with its values put through the same check, entry by entry.
struct CheckedSourceState {
  MoleculeSource given;
  uint32_t at = 0;
};

ErrCode NextChecked(void *context, MolRec *mol, bool *usable) {
  CheckedSourceState *s = static_cast<CheckedSourceState *>(context);
  const uint32_t entry = s->at++;
  ErrCode rc = s->given.next(s->given.context, mol, usable);
  if (rc != kOk || !*usable) return rc;
  return CheckMeasuredValue(entry, mol, usable);
}

ErrCode NextFromSdf(void *context, MolRec *mol, bool *usable) {
  SdfSourceState *s = static_cast<SdfSourceState *>(context);
  *usable = false;
  uint8_t isotopes = 0;
  const uint32_t entry = s->at++;
  ErrCode rc = NextSdfRecord(s, mol, &isotopes);
  // A record cut short is skipped like any unreadable one; only the end of
  // the file ends the source.
  if (rc == kErrMemory || rc == kErrEofBeginOfMolecule) return rc;
  if (rc != kOk || isotopes > 1) return kOk;
  if (s->kowValues) {
    mol->logKow = s->kowValues[entry];  // checked by the reader of the text file
    mol->logKowRefused = false;
  }
  return CheckMeasuredValue(entry, mol, usable);
}

// The molecules of a model's database taken over: connection tables,
// formulas and values.
struct DbSourceState {
  FILE *ct = nullptr;
  const uint32_t *index = nullptr;
  const char *forms = nullptr;
  const float *values = nullptr;
  const NameTable *names = nullptr;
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
  if (s->names) s->names->Get(e, mol->name, sizeof mol->name);
  *usable = true;
  return kOk;
}

// The model directory, the SD file counted and its source (with the values of the Kow text file).
// With `given`, the molecules come from it instead (no SD file, no prompt).
ErrCode SetUpNewRun(NewRun &r, char *modelName, char *sdfName, const char *kowName, const char *delimiter,
                    char *modelDir, SdfSourceState *sdf, CheckedSourceState *checked,
                    MoleculeSource *source, const MoleculeSource *given) {
  if (gPrefs.runMode == kModeConsole &&
      !GetStr("Enter the name of the model to calculate", modelName, "Default is:", "Demo", kFileNameLen))
    return kErrNoInformation;
  ErrCode err = GetModelPath(modelDir, modelName);
  if (err != kOk) return err;
  if (!DirExists(modelDir)) return kErrNoEmptyDir;
  RemoveStaleTemporaries(modelDir);
  if (given) {
    ShowCursorStop("Calculation started");
    checked->given = *given;
    *source = *given;
    source->context = checked;
    source->next = NextChecked;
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
  sdf->read = ReadOptionsOfSettings();
  source->context = sdf;
  source->entries = static_cast<uint32_t>(r.entries > 0 ? r.entries : 0);
  source->withValues = static_cast<uint32_t>(keywordCount > 0 ? keywordCount : 0);
  source->next = NextFromSdf;
  if (SpinCursorStop()) return kErrStopped;
  return kOk;
}

// The libraries of a new model's directory (or the shared ones), which the
// build takes; the process-wide atom types and libraries are set to those of
// the new model too, as the older callers read them.
ErrCode LoadNewDescriptors(const char *modelDir, Libraries *libs) {
  free(gStruElem);
  gStruElem = SetStaticAtomTypes();
  if (!gStruElem) return kErrMemory;
  ErrCode err = SetSubArrays(modelDir, false, true);
  if (err != kOk) return err;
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
  // Their names where that model keeps them, for the new model to keep.
  bool named = false;
  err = ReadNameFile(dbDir, &r.dbNames, &named);
  if (err != kOk) return err;
  if (named && r.dbNames.Count() != count) return kErrFormEntries;
  db->names = named ? &r.dbNames : nullptr;
  db->ct = r.ctIn;
  db->index = r.dbIndex;
  db->forms = r.dbForms;
  db->values = r.dbValues;
  source->context = db;
  source->entries = source->withValues = count;
  source->next = NextFromDb;
  return kOk;
}

// The build directory beside the model directory, which must be one that
// can be written: the new model takes its place.
ErrCode MakeStage(NewRun &r, const char *modelDir, const char *pid) {
  if (!StageDirFor(modelDir, r.stageDir, sizeof r.stageDir)) return kErrVariableSizes;
  if (MakeDir(r.stageDir) != 0) {
    r.stageDir[0] = '\0';
    return kErrNoEmptyDir;
  }
  char probe[kPathLen];
  if (!JoinPath(probe, sizeof probe, modelDir, ".probe", pid)) return kErrVariableSizes;
  if (MakeDir(probe) != 0) return kErrNoEmptyDir;
  RemoveDir(probe);
  return kOk;
}

// The run's progress and stop requests, as the build takes them.
void RunShow(void *, const char *text) { ShowCursorStop(text); }
bool RunStopRequested(void *) { return SpinCursorStop(); }

ErrCode NewModelStages(NewRun &r, char *modelName, char *sdfName, const char *kowName,
                       const char *delimiter, const char *dbModelName, const MoleculeSource *given,
                       NewModelFigures *figures, NewModelRefine *refine) {
  char pid[24];
  snprintf(pid, sizeof pid, ".%ld", static_cast<long>(getpid()));
  char modelDir[kFileNameLen];
  SdfSourceState sdfState;
  CheckedSourceState checkedState;
  DbSourceState dbState;
  MoleculeSource sdf, db;
  Libraries libs;
  ErrCode err = SetUpNewRun(r, modelName, sdfName, kowName, delimiter, modelDir, &sdfState, &checkedState,
                            &sdf, given);
  if (err == kOk) err = LoadNewDescriptors(modelDir, &libs);
  if (err == kOk) err = OpenDatabaseSource(r, dbModelName, sdf.withValues, &dbState, &db);
  if (err != kOk) return err;
  const uint32_t n = sdf.withValues + db.entries;
  if (n < kMinModelEntries) return kErrTooFewEntries;
  err = MakeStage(r, modelDir, pid);
  if (err != kOk) return err;

  BuildOptions options;
  options.model = OptionsOfSettings();
  options.libraries = &libs;
  options.libraryDir = modelDir;
  options.sharedLibraryDir = gPrefs.globalDir;
  RunHooks hooks;
  hooks.show = RunShow;
  hooks.stopRequested = RunStopRequested;
  const MoleculeSource sources[] = {db, sdf};
  BuildFigures fit;
  err = BuildModel(sources, 2, options, r.stageDir, &hooks, &fit);
  if (err != kOk) return err;
  if (refine && refine->refine) {
    err = RefineModel(r.stageDir, options, refine->settings, refine->threads, &hooks, &refine->figures);
    if (err != kOk) return err;
  }
  err = CommitModel(modelDir, r.stageDir, nullptr);
  if (err != kOk) return err;
  r.stageDir[0] = '\0';
  const int32_t entries = r.entries;
  FreeNew(&r);

  char text[kResTextLen];
  text[0] = '\0';
  CreateNewResStr(text, entries, static_cast<int32_t>(sdf.withValues), static_cast<int32_t>(fit.used),
                  fit.localModels, fit.globalRms, fit.globalMax, fit.localRms, fit.localMax);
  // A refined model's summary goes on with what its refinement measured.
  if (refine && refine->refine) {
    const RefineFigures &f = refine->figures;
    const size_t len = strlen(text);
    snprintf(text + len, sizeof text - len,
             "\n\nRefinement trees:          %5u\n"
             "RMS error out of fold:     %9.3f\n"
             "RMS error held out, model: %9.3f\n"
             "RMS error held out, refined:%8.3f",
             f.trees, f.bestRmse, f.heldBestRmse, f.heldRefinedRmse);
  }
  if (figures) {
    figures->entries = entries;
    figures->withValues = static_cast<int32_t>(sdf.withValues);
    figures->used = static_cast<int32_t>(fit.used);
    figures->localModels = fit.localModels;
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
                 const char *dbModelName, NewModelFigures *figures, NewModelRefine *refine) {
  NewRun r;
  NewRunGuard guard{&r};
  return NewModelStages(r, modelName, sdfName, kowName, delimiter, dbModelName, nullptr, figures, refine);
}

ErrCode NewModelFrom(char *modelName, const MoleculeSource &source, const char *dbModelName,
                     NewModelFigures *figures, NewModelRefine *refine) {
  NewRun r;
  NewRunGuard guard{&r};
  char none[1] = "";
  return NewModelStages(r, modelName, none, "", "", dbModelName, &source, figures, refine);
}
