// The use-model run: the input read chunk by chunk, each chunk's molecules
// estimated with the opened model on the worker threads while the next chunk
// is read, the results table and the ranking file written aside and put in
// place at the end. Everything the run holds is released by FreeUse.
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
                        static_cast<int8_t>(e.isotopes), static_cast<int16_t>(e.localModel), e.found, e.global,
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

ErrCode UseModel(const char *modelName, char *sdfName, char *resName, const char *delimiter, bool writeResults,
                 bool writeRanking) {
  UseRun r;
  UseRunGuard guard{&r};
  return UseModelStages(r, modelName, sdfName, resName, delimiter, writeResults, writeRanking);
}

