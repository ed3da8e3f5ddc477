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
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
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

// The run's molecules go through in tasks, each a quarter of a batch's share
// for one thread but at least kTaskEntries records (the whole batch on one
// thread), converted and estimated on that thread from its first step to its
// last, so that no thread waits for the others between the steps of a batch;
// the reading, one batch at a time, is a task of its own, and the run's
// thread takes the batches' results in input order as they are complete.
// Batch k uses the reader's set k % 2 (free again once all its records are
// converted) and the molecules of slot k % kSlots (free again once its
// results are taken). Large tasks keep each step's data at hand for many
// molecules in a row (on one thread, tasks of 25 cost 13 % more than whole
// batches, of 100 still 7.5 %); small ones share out the batches' ends
// evenly on a busy machine.
const uint32_t kTaskEntries = 25;
const uint32_t kSlots = 3;

// One batch of the pipeline: its molecules and what its read found, its
// estimates as its tasks leave them, and how far the tasks have come.
struct BatchSlot {
  ChunkWork work;
  std::vector<Estimate> est;
  std::vector<MoleculeIn> in;
  ChunkRead read;
  uint32_t taskEntries = kTaskEntries;  // records of each task but the last
  uint32_t tasks = 0, taken = 0, converted = 0, done = 0;
  ErrCode failed = kOk;  // the code of the batch's first task that failed
  uint32_t failedTask = 0;
};

class Pipeline {
 public:
  Pipeline(const Model *model, const RecordReader &reader, uint32_t firstCap, uint32_t batchCap, bool oneBatch)
      : model_(model), reader_(reader), firstCap_(firstCap), batchCap_(batchCap), oneBatch_(oneBatch) {
    hooks_.context = this;
    hooks_.stopRequested = [](void *p) { return static_cast<Pipeline *>(p)->stop_.load(std::memory_order_relaxed); };
  }

  bool Init() {
    for (uint32_t k = 0; k < (oneBatch_ ? 1u : kSlots); k++) {
      if (!InitChunkWork(&slots_[k].work, oneBatch_ ? firstCap_ : batchCap_, 0)) return false;
      slots_[k].est.resize(slots_[k].work.mols.size());
      slots_[k].in.resize(slots_[k].work.mols.size());
    }
    return true;
  }

  // Runs the batches through on `threads` threads, this one among them:
  // take(slot) is called here for every batch in input order once it is
  // complete; its code other than kOk ends the run with it. Returns kOk, or
  // that code.
  template <typename Take> ErrCode Run(unsigned threads, Take take) {
    ErrCode result = kOk;
    const std::function<void(unsigned)> lane = [&](unsigned slot) {
      if (slot == 0)
        result = Coordinate(take);
      else
        Help();
    };
    WorkerPool &pool = WorkerPool::Get();
    std::unique_lock<std::mutex> turn(pool.Turn(), std::defer_lock);
    if (threads > 1 && !WorkerPool::InWorker() && pool.Usable()) turn.try_lock();
    if (!turn.owns_lock()) return Coordinate(take);
    threads_ = threads;
    pool.Run(threads - 1, lane);
    return result;
  }

 private:
  BatchSlot &SlotOf(uint64_t k) { return slots_[k % kSlots]; }

  // Whether batch next_ may be read now: no read is running, the reader's set
  // is converted and the molecules' slot taken.
  bool CanRead() {
    if (reading_ || readEnded_ || stop_ || failedBatch_ < read_) return false;
    if (read_ >= 2) {
      const BatchSlot &two = SlotOf(read_ - 2);
      if (reader_.convert && two.converted < two.read.count) return false;
    }
    return read_ < kSlots || taken_ + kSlots > read_;
  }

  // Reads the next batch (the lock held on entry and exit, released meanwhile).
  void ReadNext(std::unique_lock<std::mutex> &lock) {
    reading_ = true;
    const uint64_t k = read_;
    BatchSlot &s = SlotOf(k);
    lock.unlock();
    const uint32_t cap = k == 0 ? firstCap_ : batchCap_;
    s.work.set = static_cast<int>(k % 2);
    ReadChunk(reader_, &s.work, cap, false, &s.read);
    lock.lock();
    s.taken = s.converted = s.done = 0;
    s.failed = kOk;
    const uint32_t share = (s.read.count + 4 * threads_ - 1) / (4 * threads_);
    s.taskEntries = threads_ == 1 ? s.read.count : share > kTaskEntries ? share : kTaskEntries;
    if (s.taskEntries == 0) s.taskEntries = 1;
    s.tasks = s.read.err != kOk ? 0 : (s.read.count + s.taskEntries - 1) / s.taskEntries;
    if (!reader_.convert) s.converted = s.read.count;
    reading_ = false;
    read_ = k + 1;
    // A read that found nothing ends the input, whatever it said.
    if (s.read.err == kOk && s.read.count == 0) s.read.atEnd = true;
    if (s.read.err != kOk || s.read.atEnd || oneBatch_) readEnded_ = true;
    wake_.notify_all();
  }

  // The next task, when one is ready: batch *k, task *j.
  bool TakeTask(uint64_t *k, uint32_t *j) {
    while (tasksOf_ < read_ && tasksOf_ <= failedBatch_) {
      BatchSlot &s = SlotOf(tasksOf_);
      if (s.taken < s.tasks) {
        *k = tasksOf_;
        *j = s.taken++;
        return true;
      }
      tasksOf_++;
    }
    return false;
  }

  // Converts and estimates task j of batch k (the lock held on entry and
  // exit, released meanwhile).
  void RunTask(std::unique_lock<std::mutex> &lock, uint64_t k, uint32_t j) {
    BatchSlot &s = SlotOf(k);
    const uint32_t from = j * s.taskEntries;
    const uint32_t n = s.read.count - from < s.taskEntries ? s.read.count - from : s.taskEntries;
    lock.unlock();
    ChunkWork &w = s.work;
    if (reader_.convert)
      for (uint32_t i = from; i < from + n; i++)
        w.status[i] = reader_.convert(reader_.context, w.set, i, w.mols[i].get(), &w.isotopes[i]);
    lock.lock();
    s.converted += n;
    if (s.converted == s.read.count) wake_.notify_all();
    lock.unlock();
    MoleculeIn *in = s.in.data() + from;
    for (uint32_t i = 0; i < n; i++) {
      in[i].mol = w.mols[from + i].get();
      in[i].status = w.status[from + i];
      in[i].isotopes = w.isotopes[from + i];
    }
    const ErrCode err = EstimateMolecules(model_, in, n, s.est.data() + from, 1, &hooks_);
    lock.lock();
    if (err != kOk && (s.failed == kOk || j < s.failedTask)) {
      s.failed = err;
      s.failedTask = j;
      if (k < failedBatch_) failedBatch_ = k;
    }
    if (++s.done == s.tasks) wake_.notify_all();
  }

  // A pool thread: reads and tasks until the run ends.
  void Help() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t k;
    uint32_t j;
    while (!stop_) {
      if (CanRead()) {
        ReadNext(lock);
      } else if (TakeTask(&k, &j)) {
        RunTask(lock, k, j);
      } else {
        wake_.wait(lock);
      }
    }
  }

  // The run's thread: takes the batches in order as they are complete, and
  // does tasks meanwhile, and reads when nothing else is left to do (so
  // also when the pool gave it no helpers).
  template <typename Take> ErrCode Coordinate(Take &take) {
    std::unique_lock<std::mutex> lock(mutex_);
    ErrCode err = kOk;
    uint64_t k;
    uint32_t j;
    for (;;) {
      if (taken_ < read_ && SlotOf(taken_).done == SlotOf(taken_).tasks) {
        BatchSlot &s = SlotOf(taken_);
        lock.unlock();
        bool last = false;
        err = s.read.err != kOk ? s.read.err : s.failed != kOk ? s.failed : take(s, &last);
        lock.lock();
        if (err != kOk || last) break;
        taken_++;
        wake_.notify_all();
      } else if (TakeTask(&k, &j)) {
        RunTask(lock, k, j);
      } else if (CanRead()) {
        ReadNext(lock);
      } else {
        wake_.wait(lock);
      }
    }
    stop_ = true;
    wake_.notify_all();
    return err;
  }

  const Model *model_;
  const RecordReader &reader_;
  const uint32_t firstCap_, batchCap_;
  const bool oneBatch_;
  RunHooks hooks_;
  BatchSlot slots_[kSlots];
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  unsigned threads_ = 1;      // the threads the tasks are shared out to
  bool reading_ = false;      // a read is running
  bool readEnded_ = false;    // the input has no more batches
  uint64_t read_ = 0;         // batches read
  uint64_t taken_ = 0;        // batches whose results the run has taken
  uint64_t tasksOf_ = 0;      // the batch whose tasks are handed out
  uint64_t failedBatch_ = UINT64_MAX;  // the first batch with a failed task
};

// The records of an SD file, cut from it serially a batch at a time (whole
// chunks) and read by the core's SD reader on the worker threads, each as
// the reader would have read it from the file.
struct SdfReader {
  FILE *sdf = nullptr;
  SdfReadOptions read;
  SdfCutter cut;
  struct Set {
    std::string text;
    std::vector<size_t> ends;
  } sets[2];
};

uint32_t CountSdfRecords(void *context, uint32_t cap) {
  const int32_t n = CountLotSDF(static_cast<SdfReader *>(context)->sdf, static_cast<int16_t>(cap));
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

ErrCode CutSdfSet(void *context, int set, uint32_t cap, bool poll, MolRec *const *, ErrCode *, uint8_t *,
                  uint32_t *got, bool *atEnd) {
  SdfReader *s = static_cast<SdfReader *>(context);
  if (poll && SpinCursorStop()) return kErrStopped;
  CutSdfRecords(s->sdf, cap, kBatchBytes, kChunkEntries, &s->cut);
  SdfReader::Set &to = s->sets[set];
  std::swap(to.text, s->cut.text);
  std::swap(to.ends, s->cut.ends);
  *got = static_cast<uint32_t>(to.ends.size());
  *atEnd = s->cut.atEnd && *got < cap;
  return kOk;
}

ErrCode ReadSdfRecord(void *context, int set, uint32_t i, MolRec *mol, uint8_t *isotopes) {
  const SdfReader *s = static_cast<SdfReader *>(context);
  const SdfReader::Set &from = s->sets[set];
  const size_t start = i > 0 ? from.ends[i - 1] : 0;
  ClearMolRec(mol);
  mol->reserved = 0;
  FILE *f = fmemopen(const_cast<char *>(from.text.data()) + start, from.ends[i] - start, "rb");
  if (!f) return kErrMemory;
  const ErrCode rc = ReadSDF(f, mol, isotopes, true, true, true, true, true, true, s->read);
  fclose(f);
  return rc;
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
  // read it already), then kBatchChunks at a time, read while the batches
  // before are estimated. The results are taken, written and reported chunk
  // by chunk, in input order.
  const uint32_t cap = n;
  Pipeline pipeline(model, reader, cap, cap * kBatchChunks, lastChunk);
  if (!pipeline.Init()) return kErrMemory;

  UseOutput o;
  o.resName = resName;
  o.delimiter = delimiter;
  o.writeResults = writeResults;
  o.writeRanking = writeRanking;
  o.single = single;
  o.lastChunk = lastChunk;
  // 3. A batch's chunks in turn: cap entries each, or what the input's end
  // left (none when it ended with a whole chunk). The run looks for a stop
  // once for every entry it takes.
  err = pipeline.Run(WorkerThreads(), [&](BatchSlot &s, bool *last) {
    const ChunkRead &got = s.read;
    const uint32_t total = got.count;
    bool more = true;
    for (uint32_t from = 0; more && (from < total || got.atEnd); from += cap) {
      const uint32_t m = total - from < cap ? total - from : cap;
      for (uint32_t i = 0; i <= m; i++)
        if (SpinCursorStop()) return kErrStopped;
      const ErrCode e = TakeChunk(r, o, s.work.mols.data() + from, s.est.data() + from, m, m < cap);
      if (e != kOk) return e;
      more = !o.lastChunk;
    }
    *last = o.lastChunk;
    return kOk;
  });
  if (err != kOk) return err;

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
  sdf.read = ReadOptionsOfSettings();
  RecordReader reader;
  reader.context = &sdf;
  reader.count = CountSdfRecords;
  reader.read = CutSdfSet;
  reader.convert = ReadSdfRecord;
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
