// The use-model run: the input read in batches of chunks, each batch's
// molecules estimated with the opened model on the worker threads while the
// next batch is read, the results taken, written and reported chunk by chunk,
// the results table and the ranking file written aside and put in place at
// the end. Everything the run holds is released by FreeUse.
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
  ErrCode *entryStatus = nullptr;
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
  // The results table and the ranking file are written under these names
  // beside their own and put in place when the run succeeds.
  char tempRes[kFileNameLen] = "";
  char tempRank[kFileNameLen] = "";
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
  DiscardResultFile(r->tempRes);
  DiscardResultFile(r->tempRank);
  r->tempRes[0] = r->tempRank[0] = '\0';
}

struct UseRunGuard {
  UseRun *r;
  ~UseRunGuard() { FreeUse(r); }
};

// The run's progress and stop requests, as the estimator asks for them.
bool StopOfRun(void *) { return SpinCursorStop(); }

// The per-entry work of a batch of use-model chunks: one molecule, its reader
// status and isotope count per entry, reused by every batch. `set` names the
// reader's records of the batch (0 or 1).
struct ChunkWork {
  std::vector<MolRecPtr> mols;
  std::vector<MolRec *> slots;
  std::vector<ErrCode> status;
  std::vector<uint8_t> isotopes;
  int set = 0;
};

// What reading a chunk found: the entries read, whether the input ended, and
// the code of a read that failed.
struct ChunkRead {
  uint32_t count = 0;
  bool atEnd = false;
  ErrCode err = kOk;
};

bool InitChunkWork(ChunkWork *w, uint32_t n, int set) {
  w->mols.resize(n);
  w->slots.assign(n, nullptr);
  w->status.assign(n, kOk);
  w->isotopes.assign(n, 0);
  w->set = set;
  for (uint32_t i = 0; i < n; i++) {
    w->mols[i].reset(InitMolRec());
    if (!w->mols[i]) return false;
    w->mols[i]->nRecords = 1;
    w->slots[i] = w->mols[i].get();
  }
  return true;
}

// Reads up to `cap` records of the input into w through the reader.
void ReadChunk(const RecordReader &reader, ChunkWork *w, uint32_t cap, bool poll, ChunkRead *out) {
  *out = ChunkRead();
  for (uint32_t i = 0; i < cap; i++) {
    w->status[i] = kOk;
    w->isotopes[i] = 0;
  }
  out->err = reader.read(reader.context, w->set, cap, poll, w->slots.data(), w->status.data(), w->isotopes.data(),
                         &out->count, &out->atEnd);
  if (out->count > cap) out->count = cap;
}

// Converts the n records of w that the reader left as records, on the
// worker threads.
void ConvertChunk(const RecordReader &reader, ChunkWork *w, uint32_t n) {
  if (!reader.convert) return;
  ParallelFor(n, WorkerThreads(), [&](uint32_t i, unsigned) {
    MolRec *mol = w->mols[i].get();
    w->status[i] = reader.convert(reader.context, w->set, i, mol, &w->isotopes[i]);
  });
}

// Estimates the n entries of w with the model; with `next`, the next chunk
// is read into it meanwhile on a thread of its own. The input is read by
// nobody else then, and the records are read in order, so the next chunk is
// the one the run would read after this one.
ErrCode EstimateChunk(const Model *model, const RecordReader &reader, ChunkWork *w, uint32_t n,
                      std::vector<Estimate> *est, ChunkWork *next, uint32_t cap, ChunkRead *nextRead) {
  RunHooks hooks;
  hooks.stopRequested = StopOfRun;
  std::thread thread;
  if (next) {
    try {
      thread = std::thread([=, &reader] { ReadChunk(reader, next, cap, false, nextRead); });
    } catch (...) {
      ReadChunk(reader, next, cap, false, nextRead);
    }
  }
  ConvertChunk(reader, w, n);
  std::vector<MoleculeIn> in(n);
  for (uint32_t i = 0; i < n; i++) {
    in[i].mol = w->mols[i].get();
    in[i].status = w->status[i];
    in[i].isotopes = w->isotopes[i];
  }
  ErrCode err = EstimateMolecules(model, in.data(), n, est->data(), WorkerThreads(), &hooks);
  if (thread.joinable()) thread.join();
  return err;
}

// The records of an SD file, read by the core's SD reader as the records are
// read (serially): the reader needs no conversion step.
struct SdfReader {
  FILE *sdf = nullptr;
};

uint32_t CountSdfRecords(void *context, uint32_t cap) {
  const int32_t n = CountLotSDF(static_cast<SdfReader *>(context)->sdf, static_cast<int16_t>(cap));
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

ErrCode ReadSdfRecords(void *context, int, uint32_t cap, bool poll, MolRec *const *mols, ErrCode *status,
                       uint8_t *isotopes, uint32_t *got, bool *atEnd) {
  FILE *sdf = static_cast<SdfReader *>(context)->sdf;
  *got = cap;
  *atEnd = false;
  const SdfReadOptions read = ReadOptionsOfSettings();
  for (uint32_t i = 0; i < cap; i++) {
    if (poll && SpinCursorStop()) return kErrStopped;
    MolRec *mol = mols[i];
    ClearMolRec(mol);
    mol->reserved = 0;
    ErrCode rc = ReadSDF(sdf, mol, &isotopes[i], true, true, true, true, true, true, read);
    if (rc == kErrEofBeginOfMolecule) {
      *got = i;
      *atEnd = true;
      return kOk;
    }
    status[i] = rc;
  }
  return kOk;
}

// The estimates of a chunk's n molecules in the arrays and the record the
// results take.
ErrCode TakeEstimates(UseRun &r, const MolRecPtr *mols, const Estimate *est, uint32_t n) {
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
    snprintf(r.entryName[i], kMolNameLen, "%s", mols[i]->name);
    snprintf(r.entryFormula[i], kFormulaLen, "%s", mols[i]->formula);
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
  r.entryStatus = static_cast<ErrCode *>(calloc(n, sizeof(ErrCode)));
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
  if (err != kOk) return err;
  *model = r.own;
  return kOk;
}

// The checks of a results or ranking file against the input: one that is
// the input itself would be overwritten while the input is still read.
ErrCode CheckOutputs(const char *inputName, const char *resName, bool writeResults, bool writeRanking) {
  if (!resName[0] || !inputName || !inputName[0]) return kOk;
  char rankName[kFileNameLen + 8];
  snprintf(rankName, sizeof rankName, writeResults ? "%s.rnk" : "%s", resName);
  if ((writeResults && SameFile(inputName, resName)) || (writeRanking && SameFile(inputName, rankName)))
    return kErrOpenResult;
  return kOk;
}

// The file a chunk's lines go to: the temporary beside `path`, made at the
// first chunk (so that a run failing before it writes nothing).
ErrCode OutputName(const char *path, char *temp, const char **out) {
  if (!temp[0]) {
    ErrCode err = MakeTempName(path, temp, kFileNameLen);
    if (err != kOk) return err;
  }
  *out = temp;
  return kOk;
}

// The entries of the results table with a global value, a local one and a
// database match, over the chunks written so far.
struct ResultCounts {
  int32_t global = 0, local = 0, found = 0;
};

// Where a use run's results go, and how far it has come.
struct UseOutput {
  char *resName = nullptr;  // the results table ("": none)
  const char *delimiter = "";
  bool writeResults = false, writeRanking = false;
  bool single = false;      // an input of one entry: its result is the run's text
  bool firstChunk = true, lastChunk = false;
  int32_t processed = 0;    // entries taken before the current chunk
  ResultCounts counts;
  ErrCode eofCode = kOk;    // the code of an input that ended before its first entry
  char resText[kResTextLen] = "";
};

// Appends the chunk in r's arrays (n entries, numbered from o.processed + 1)
// to the ranking file and the results table as the run asks for them.
ErrCode WriteChunk(UseRun &r, UseOutput &o, uint32_t n) {
  const char *resName = o.resName, *delimiter = o.delimiter;
  const bool writeResults = o.writeResults, firstChunk = o.firstChunk;
  ErrCode err = kOk;
  if (o.writeRanking) {
    char rankName[kFileNameLen + 8];
    snprintf(rankName, sizeof rankName, writeResults ? "%s.rnk" : "%s", resName);
    const char *rankOut = nullptr;
    err = OutputName(rankName, r.tempRank, &rankOut);
    if (err != kOk) return err;
    err = SaveRankRes(rankOut, delimiter, n, r.entryStatus, r.globalValue, r.localValue, r.dbValue, r.scores,
                      firstChunk);
    if (err != kOk) return err;
  }
  if (writeResults) {
    const char *resOut = nullptr;
    err = OutputName(resName, r.tempRes, &resOut);
    if (err != kOk) return err;
    err = SaveUseRes(resOut, delimiter, n, r.entryName, r.entryFormula, r.entryStatus, r.acidCount, r.baseCount,
                     r.isotopeCount, r.globalValue, r.localValue, r.dbValue, r.scores, firstChunk, o.processed,
                     &o.counts.global, &o.counts.local, &o.counts.found);
  }
  return err;
}

// Takes one chunk of a batch: its n molecules and their estimates (atEnd:
// the input ended in it, as a chunk read on its own would have found), into
// the results and the progress messages; o.lastChunk tells when it was the
// run's last.
ErrCode TakeChunk(UseRun &r, UseOutput &o, const MolRecPtr *mols, const Estimate *est, uint32_t n, bool atEnd) {
  if (atEnd) {
    if (n == 0 && o.firstChunk) o.eofCode = kErrEofBeginOfMolecule;
    o.lastChunk = true;
  }
  // What the last entry read left, as the checks below expect it.
  const ErrCode status = n > 0 && !atEnd ? est[n - 1].status : kOk;
  if ((o.single && status != kOk) || status == kErrMemory) return status;
  // An entry that the first count saw but the reader found cut short: the
  // one-entry text would be built from values never computed.
  if (o.single && n == 0) return OrCode(o.eofCode, kErrEofBeginOfMolecule);

  if (n > 0) {
    ErrCode err = TakeEstimates(r, mols, est, n);
    if (err != kOk) return err;
    // 4. Output.
    if (o.resName[0]) {
      err = WriteChunk(r, o, n);
      if (err != kOk) return err;
    } else if (o.single && r.entryStatus[0] != kOk) {
      return r.entryStatus[0];
    }
    if (o.single) {
      // The one-entry text, built while the chunk's values are at hand.
      const Estimate &e = est[0];
      if (e.status != kOk) return e.status;
      CreateOneResStr(o.resText, static_cast<int8_t>(e.acids), static_cast<int8_t>(e.bases),
                      static_cast<uint8_t>(e.isotopes), static_cast<int16_t>(e.localModel), e.found, e.global,
                      e.local, e.dbValue, gPrefs.runMode == kModeSingle);
    }
  } else {
    o.lastChunk = true;
  }
  o.processed += static_cast<int32_t>(n);
  o.firstChunk = false;
  if (!o.lastChunk && !o.single) {
    char msg[64];
    snprintf(msg, sizeof msg, "%ld structures processed", static_cast<long>(o.processed));
    ShowCursorStop(msg);
  }
  return kOk;
}

ErrCode UseRecords(UseRun &r, const char *modelDir, const RecordReader &reader, char *resName,
                   const char *delimiter, bool writeResults, bool writeRanking) {
  ErrCode err = kOk;
  uint32_t n = reader.count(reader.context, kChunkEntries);
  if (n > kChunkEntries) n = kChunkEntries;
  if (n == 0) return kErrNoRecords;
  const bool single = n == 1;
  bool lastChunk = n < kChunkEntries;
  if (gPrefs.runMode == kModeSingle && !single) return kErrNoResultFile;
  const Model *model = nullptr;
  err = ModelOfRun(r, modelDir, &model);
  if (err != kOk) return err;
  ShowCursorStop("Calculation started");

  if (!AllocUseArrays(r, n)) return kErrMemory;
  // The chunks are estimated in batches: the first chunk alone (the count
  // read it already), then kBatchChunks at a time. Two sets of batch work:
  // the next batch is read into the one while the other's molecules are
  // estimated. The results are taken, written and reported chunk by chunk.
  const uint32_t cap = n;
  const uint32_t batchCap = lastChunk ? cap : cap * kBatchChunks;
  ChunkWork chunk, next;
  if (!InitChunkWork(&chunk, batchCap, 0) || (!lastChunk && !InitChunkWork(&next, batchCap, 1))) return kErrMemory;
  std::vector<Estimate> est(batchCap);
  bool haveNext = false;
  ChunkRead nextRead;

  UseOutput o;
  o.resName = resName;
  o.delimiter = delimiter;
  o.writeResults = writeResults;
  o.writeRanking = writeRanking;
  o.single = single;
  o.lastChunk = lastChunk;
  do {
    // 2. Reading: the batch's records are read in turn (or were read while
    // the last batch was estimated).
    ChunkRead got;
    if (haveNext) {
      std::swap(chunk, next);
      got = nextRead;
      haveNext = false;
    } else {
      ReadChunk(reader, &chunk, cap, true, &got);
    }
    if (got.err != kOk) return got.err;
    const uint32_t total = got.count;
    haveNext = !o.lastChunk && !got.atEnd;

    // 3. Estimates of the batch's molecules, then its chunks in turn: cap
    // entries each, or what the input's end left (none when it ended with a
    // whole chunk); at the batch's end without the input's, the next batch.
    err = EstimateChunk(model, reader, &chunk, total, &est, haveNext ? &next : nullptr, batchCap, &nextRead);
    if (err != kOk) return err;
    bool more = true;
    for (uint32_t from = 0; more && (from < total || got.atEnd); from += cap) {
      n = total - from < cap ? total - from : cap;
      err = TakeChunk(r, o, chunk.mols.data() + from, est.data() + from, n, n < cap);
      if (err != kOk) return err;
      more = !o.lastChunk;
    }
  } while (!o.lastChunk);

  // 5. End: the files put in place, the summary.
  if (r.tempRank[0]) {
    char rankName[kFileNameLen + 8];
    snprintf(rankName, sizeof rankName, writeResults ? "%s.rnk" : "%s", resName);
    err = CommitResultFile(r.tempRank, rankName);
    r.tempRank[0] = '\0';
    if (err != kOk) return err;
  }
  if (r.tempRes[0]) {
    err = CommitResultFile(r.tempRes, resName);
    r.tempRes[0] = '\0';
    if (err != kOk) return err;
  }
  if (single) {
    if (resName[0]) AddFileName(o.resText, resName);
  } else {
    CreateUseResStr(o.resText, resName, o.processed, o.counts.global, o.counts.local, o.counts.found);
  }
  FreeUse(&r);
  DeliverResult(o.resText, true);
  return kOk;
}

// The SD file of the older callers: prompted for in console mode, read by
// the core's SD reader.
ErrCode UseModelStages(UseRun &r, const char *modelName, char *sdfName, char *resName, const char *delimiter,
                       bool writeResults, bool writeRanking) {
  char modelDir[kFileNameLen];
  ErrCode err = GetModelPath(modelDir, modelName);
  if (err != kOk) return err;
  if (gPrefs.runMode == kModeConsole) {
    if (!GetStr("Enter the name of the SD-file to open", sdfName, "Default is:", "CS_Demo.sdf", kFileNameLen))
      return kErrNoInformation;
    char defName[kFileNameLen];
    err = CreateDefName(sdfName, defName);
    if (err != kOk) return err;
    if (!GetStr("Save results in a file", resName, "Default is:", defName, 128)) return kErrNoInformation;
  }
  r.sdf = OpenFile(sdfName, "r");
  if (!r.sdf) return kErrOpenStructure;
  err = CheckOutputs(sdfName, resName, writeResults, writeRanking);
  if (err != kOk) return err;
  SdfReader sdf;
  sdf.sdf = r.sdf;
  RecordReader reader;
  reader.context = &sdf;
  reader.count = CountSdfRecords;
  reader.read = ReadSdfRecords;
  return UseRecords(r, modelDir, reader, resName, delimiter, writeResults, writeRanking);
}

}  // namespace

ErrCode UseModel(const char *modelName, char *sdfName, char *resName, const char *delimiter, bool writeResults,
                 bool writeRanking) {
  UseRun r;
  UseRunGuard guard{&r};
  return UseModelStages(r, modelName, sdfName, resName, delimiter, writeResults, writeRanking);
}

ErrCode UseModelWith(const char *modelName, const RecordReader &reader, const char *inputName, char *resName,
                     const char *delimiter, bool writeResults, bool writeRanking) {
  UseRun r;
  UseRunGuard guard{&r};
  char modelDir[kFileNameLen];
  ErrCode err = GetModelPath(modelDir, modelName);
  if (err != kOk) return err;
  err = CheckOutputs(inputName, resName, writeResults, writeRanking);
  if (err != kOk) return err;
  return UseRecords(r, modelDir, reader, resName, delimiter, writeResults, writeRanking);
}
