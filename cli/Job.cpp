// One job in this process: the library's settings filled in host mode, the
// model selected for the use-model jobs, the run itself, and its code turned
// into the text shown. The progress display is the library's native host for
// the duration of the job.
#include "Job.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/Globals.h"
#include "control/ModelSelection.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "Input.h"
#include "Output.h"
#include "Skipped.h"
#include "Process.h"
#include "Records.h"
#include "Slice.h"
#include "runs/Calculate.h"
#include "store/Files.h"

// The options of the input library for a job.
InputArgs InputOf(const JobArgs &job) {
  InputArgs a;
  a.format = job.format;
  a.smilesColumn = job.smilesColumn;
  a.nameColumn = job.nameColumn;
  a.valueColumn = job.keyword;
  a.standardize = job.standardize;
  a.threeD = job.dimension == '3';
  return a;
}

namespace {

volatile sig_atomic_t sStopSignalled = 0;
static_assert(std::atomic<uint8_t>::is_always_lock_free, "the stop flag is set from a signal handler");

void OnStopSignal(int signo) {
  sStopSignalled = signo;
  gPrefs.abortRequested.store(1);
}

long long NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string Clock(double secs) {
  long s = static_cast<long>(secs + 0.5);
  char buf[32];
  snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

void Draw(Progress *p, bool force) {
  long long now = NowMs();
  if (!force && now - p->lastDraw < 200) return;
  p->lastDraw = now;
  double secs = static_cast<double>(now - p->start) / 1000.0;
  std::string line = "\r\033[K";
  line += "|/-\\"[p->spinner & 3];
  line += ' ';
  if (p->total > 0 && p->done > 0) {
    const long kBar = 30;
    long filled = kBar * p->done / p->total;
    if (filled > kBar) filled = kBar;
    line += '[';
    for (long i = 0; i < kBar; ++i) line += i < filled ? '#' : '.';
    char buf[96];
    double rate = static_cast<double>(p->done) / (secs > 1e-3 ? secs : 1e-3);
    snprintf(buf, sizeof buf, "] %ld/%ld structures  %.0f/s", p->done, p->total, rate);
    line += buf;
    if (p->done < p->total)
      line += "  left " + Clock(static_cast<double>(p->total - p->done) / (rate > 1e-9 ? rate : 1e-9));
  } else {
    line += p->stage;
  }
  line += "  " + Clock(secs);
  fputs(line.c_str(), p->out);
  fflush(p->out);
  p->drawn = true;
}

void HostShow(void *context, const char *text) { ShowProgress(static_cast<Progress *>(context), text); }
void HostSpin(void *context) { SpinProgress(static_cast<Progress *>(context)); }

// Copies `s` into buf of cap bytes; false when it does not fit.
bool CopyArg(const std::string &s, char *buf, size_t cap) {
  if (s.size() >= cap) return false;
  memcpy(buf, s.c_str(), s.size() + 1);
  return true;
}

ErrCode UseJob(const JobArgs &job) {
  char model[kModelNameLen], sdf[kFileNameLen], res[kFileNameLen] = "", delim[kPrefsTextLen] = "";
  if (!CopyArg(job.model, model, sizeof model) || !CopyArg(job.sdf, sdf, sizeof sdf) ||
      (job.kind != kJobTest && !CopyArg(job.res, res, sizeof res)) ||
      (job.kind != kJobTest && !CopyArg(job.delimiter, delim, sizeof delim)))
    return kErrVariableSizes;
  ConvertDelimiters(sdf);
  ConvertDelimiters(res);
  InitGlobals(kModeHost, "", "LOGKOW", job.dimension, job.method);
  if (sStopSignalled) gPrefs.abortRequested.store(1);
  ErrCode err = SetModel(model, false, true);
  if (err != kOk) return err;
  // Every format through the input library's sources.
  OpenedInputPtr input;
  err = OpenInput(sdf, InputOf(job), &input);
  if (err != kOk) return err;
  const RecordReader reader = ReaderOf(input.get());
  switch (job.kind) {
    case kJobTest:
      res[0] = '\0';
      return UseModelWith(model, reader, sdf, res, "", true, false);
    case kJobRank:
      return UseModelWith(model, reader, sdf, res, delim, false, true);
    default:
      return UseModelWith(model, reader, sdf, res, delim, true, job.ranking);
  }
}

ErrCode NewJob(const JobArgs &job) {
  char model[kFileNameLen], sdf[kFileNameLen], keyword[kPrefsTextLen], kow[kFileNameLen], db[kFileNameLen],
      delim[kPrefsTextLen];
  if (!CopyArg(job.model, model, kModelNameLen) || !CopyArg(job.sdf, sdf, sizeof sdf) ||
      !CopyArg(job.keyword, keyword, sizeof keyword) || !CopyArg(job.kow, kow, sizeof kow) ||
      !CopyArg(job.database, db, sizeof db) || !CopyArg(job.delimiter, delim, sizeof delim))
    return kErrVariableSizes;
  ConvertDelimiters(sdf);
  ConvertDelimiters(kow);
  InitGlobals(kModeHost, "", keyword, job.dimension, job.method);
  if (sStopSignalled) gPrefs.abortRequested.store(1);
  // An SD file is read by the core's reader (with a Kow text file, if any);
  // any other input, or a standardised one, through the input library.
  const InputArgs args = InputOf(job);
  NewModelRefine refine;
  refine.refine = job.refine;
  // (A compressed one is unpacked by the input library.)
  const bool gz = job.sdf.size() > 3 && job.sdf.compare(job.sdf.size() - 3, 3, ".gz") == 0;
  const bool coreReader = InputFormatOf(job.sdf, args) == kFormatSDF && !job.standardize && (!gz || !job.kow.empty());
  return NewModelOfInput(model, sdf, args, keyword, coreReader, kow, delim, db, nullptr, &refine);
}

// Makes dir and its missing parents; true when this call made dir itself.
bool MakeDirs(const std::string &dir) {
  struct stat st;
  if (dir.empty() || stat(dir.c_str(), &st) == 0) return false;
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(dir.substr(0, slash));
  return mkdir(dir.c_str(), 0777) == 0;
}

// Removes dir when it is empty (rmdir refuses any other).
void RemoveIfEmpty(const std::string &dir) {
  if (!dir.empty()) rmdir(dir.c_str());
}

// Cuts the slice of a use --slice job into a scratch directory and points
// the job at it; 0, or the exit status with its message printed. The slice's
// file is read by its own name: a CSV slice has its own header.
int CutSlice(JobArgs *job, const InputArgs &input, ScratchDir *dir, InputSlice *slice) {
  const char *tmp = getenv("TMPDIR");
  RemoveLeftByDeadRuns(tmp && tmp[0] ? tmp : "/tmp", "orvane-slice.");
  SlicePlan plan;
  if (!MakeScratchDir("orvane-slice." + std::to_string(static_cast<long>(getpid())) + ".XXXXXX", dir) ||
      !PlanSlices(job->sdf, input, job->sliceN, &plan) ||
      !WriteSlice(job->sdf, input, plan, job->sliceK, dir->path, "slice", slice)) {
    if (StopSignalled()) return kExitStopped;
    if (plan.damaged) {
      fprintf(stderr, "orvane: %s\n", FailureHint(*job, kErrDamagedInput, ".").c_str());
      return kExitFailed;
    }
    fprintf(stderr, "orvane: can't cut slice %ld/%ld of %s into a temporary directory\n", job->sliceK, job->sliceN,
            job->sdf.c_str());
    return kExitFailed;
  }
  slice->total = plan.total;
  if (slice->path.empty()) return kExitOk;
  if (!plan.byteCuts && slice->path.size() > 4 && slice->path.compare(slice->path.size() - 4, 4, ".csv") == 0) {
    job->format.clear();
    job->smilesColumn.clear();
    job->nameColumn.clear();
  } else if (!plan.byteCuts) {
    job->format = "sdf";
  }
  job->sdf = slice->path;
  return kExitOk;
}

// A slice past the records of the input: an empty table and ranking file,
// which "orvane join" passes over.
int WriteEmptySlice(const JobArgs &job) {
  for (const std::string &path : {job.res, job.res + ".rnk"}) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fclose(f) != 0) {
      fprintf(stderr, "orvane: can't write %s\n", path.c_str());
      return kExitFailed;
    }
  }
  UseCounts none;
  printf("%s\n", UseSummary(none, job.res).c_str());
  return kExitOk;
}

}  // namespace

void InitProgress(Progress *p, FILE *out, bool terminal, long total) {
  *p = Progress();
  p->out = out;
  p->terminal = terminal;
  p->total = total;
  p->start = NowMs();
}

void ShowProgress(Progress *p, const char *message) {
  if (!p->out) return;
  long n = ParseDone(message);
  if (n >= 0)
    p->done = n;
  else
    p->stage = message;
  if (p->terminal) {
    Draw(p, true);
  } else {
    fprintf(p->out, "%s\n", message);
    fflush(p->out);
  }
}

void SpinProgress(Progress *p) {
  if (!p->out) return;
  ++p->spinner;
  if (p->terminal) Draw(p, false);
}

void FinishProgress(Progress *p) {
  if (!p->out) return;
  if (p->terminal && p->drawn) fputs("\r\033[K", p->out);
  fflush(p->out);
}

long CountRecords(const std::string &path) {
  // Through the file-system boundary, which opens regular files only: a FIFO
  // or a device would block or never end here.
  FILE *f = OpenFile(path.c_str(), "rb");
  if (!f) return 0;
  static const char kEnd[] = "$$$$";
  char buf[1 << 16];
  long n = 0;
  int matched = 0;  // characters of "$$$$" seen at the start of this line; -1: not at a line start
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < got; ++i) {
      char c = buf[i];
      if (c == '\n' || c == '\r') {
        matched = 0;
      } else if (matched >= 0 && matched < 4) {
        if (c == kEnd[matched]) {
          if (++matched == 4) ++n;
        } else {
          matched = -1;
        }
      } else {
        matched = -1;
      }
    }
  }
  fclose(f);
  return n;
}

void InstallStopHandlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a wait in progress returns to look at the flag
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

bool StopSignalled() { return sStopSignalled != 0; }

int StoppedStatus() { return sStopSignalled == SIGTERM ? kExitTerminated : kExitStopped; }

// One line at the end of a use, test or rank run that refused records
// --standardize would have read; the table keeps the reader's messages.
void NoteStandardizeHelps(const JobArgs &job) {
  if (job.kind != kJobNew) NoteStandardizeHelps(StandardizeHelps());
}

namespace {
const char kHelpsHead[] = "orvane: ";
const char kHelpsTail[] =
    " refused as several fragments or charged; --standardize keeps the largest fragment and neutralises charges";
}  // namespace

void NoteStandardizeHelps(uint64_t n) {
  if (n == 0) return;
  fprintf(stderr, "%s%llu record%s%s\n", kHelpsHead, static_cast<unsigned long long>(n), n == 1 ? " was" : "s were",
          kHelpsTail);
}

uint64_t StandardizeHelpsIn(const std::string &text) {
  uint64_t sum = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, sizeof kHelpsHead - 1, kHelpsHead) != 0) continue;
    const size_t tail = line.find(kHelpsTail);
    if (tail == std::string::npos || tail + sizeof kHelpsTail - 1 != line.size()) continue;
    char *stop = nullptr;
    const unsigned long long n = strtoull(line.c_str() + sizeof kHelpsHead - 1, &stop, 10);
    if (stop && (strncmp(stop, " record was", 11) == 0 || strncmp(stop, " records were", 13) == 0)) sum += n;
  }
  return sum;
}

ErrCode RunJob(const JobArgs &job, Progress *progress, std::string *text) {
  NativeHost host{progress, HostShow, HostSpin};
  if (progress) SetNativeHost(&host);
  gJNIRes[0] = '\0';
  ClearErrDetail();
  ErrCode err = job.kind == kJobNew ? NewJob(job) : UseJob(job);
  SetNativeHost(nullptr);
  // A failure for one entry says which; others give their code's message.
  if (err != kOk && !GetErrDetail(gJNIRes, sizeof gJNIRes)) GetErrStr(err, gJNIRes, sizeof gJNIRes);
  *text = gJNIRes;
  return err;
}

int JobCommand(const std::string &cmd, const std::vector<std::string> &args) {
  InstallStopHandlers();  // a stop from the start on ends the job cleanly
  char cwd[4096];
  std::string caller = getcwd(cwd, sizeof cwd) ? cwd : "";
  JobArgs job;
  std::string error;
  if (!ParseJob(cmd, args, caller, &job, &error)) {
    fprintf(stderr, "orvane: %s\n", error.c_str());
    return kExitUsage;
  }
  const char *home = getenv("ORVANE_HOME");
  if (home && home[0] && chdir(home) != 0) {
    fprintf(stderr, "orvane: can't enter the working directory %s\n", home);
    return kExitFailed;
  }
  if (job.sdf == "-") {
    if (!PrepareStdin(&job, &error)) {
      fprintf(stderr, "orvane: %s\n", error.c_str());
      return kExitFailed;
    }
    // A new job reads a kept copy, as any file; a use job the stream.
    job.stdinInput = job.kind != kJobNew;
  }
  bool writer = false;
  if (job.kind == kJobUse && !WantsWriter(job, &writer, &error)) {
    fprintf(stderr, "orvane: %s\n", error.c_str());
    return kExitUsage;
  }
  // The library builds a model only in a directory that exists: make it, and
  // take it away again when the run leaves it empty.
  // An input that no run could read is refused before any: a table without
  // its column, SMILES for a 3D model (status 2); an unreadable or empty
  // file fails as the run would (status 1).
  const InputArgs input = InputOf(job);
  if (job.kind == kJobNew && !job.kow.empty() && (InputFormatOf(job.sdf, input) != kFormatSDF || job.standardize)) {
    fprintf(stderr, "orvane: --kow takes the values of an SD file's entries; a table has its own column\n");
    return kExitUsage;
  }
  if (InputFormatOf(job.sdf, input) == kFormatAuto) {
    fprintf(stderr, "orvane: %s: unknown input format (.sdf .sd .mol .smi .smiles .csv .tsv, maybe + .gz; or --format)\n",
            job.sdf.c_str());
    return kExitUsage;
  }
  std::string why;
  // Standard input is read once, by the run.
  ErrCode bad = job.stdinInput ? kOk : CheckInput(job.sdf, input, &why);
  if (bad == kErrReadSmiles) {
    fprintf(stderr, "orvane: %s\n", why.c_str());
    return kExitUsage;
  }
  if (bad == kErrOpenStructure && why.find("not a gzip file") != std::string::npos) {
    fprintf(stderr, "orvane: %s\n", why.c_str());
    return kExitFailed;
  }
  if (bad == kErrNoRecords) {
    char text[256];
    GetErrStr(bad, text, sizeof text);
    fprintf(stderr, "%s\n", text);
    return kExitFailed;
  }
  // A training table without its column of values is refused at once.
  if (job.kind == kJobNew && bad == kOk && !TableHasValues(job, &why)) {
    fprintf(stderr, "orvane: %s\n", why.c_str());
    return kExitUsage;
  }
  // A slice: its records cut into a file of their own, estimated by the run
  // below and numbered through the whole file after it.
  ScratchDir sliceDir;
  InputSlice slice;
  if (job.sliceN > 0) {
    if (int rc = CutSlice(&job, input, &sliceDir, &slice)) return rc;
    if (slice.path.empty()) {
      const int rc = WriteEmptySlice(job);
      if (rc == kExitOk && !WriteSliceNote(job.res, job.sliceK, job.sliceN, slice.total)) {
        fprintf(stderr, "orvane: can't write %s.slice\n", job.res.c_str());
        return kExitFailed;
      }
      return rc;
    }
  }
  std::string madeDir = job.kind == kJobNew && MakeDirs(job.modelDir) ? job.modelDir : "";
  Progress progress;
  // The record count feeds only the bar drawn on a terminal; elsewhere the
  // input is not read an extra time for it.
  const bool terminal = isatty(2) != 0;
  long total = 0;
  if (job.kind != kJobNew && terminal && !job.stdinInput)
    total = InputFormatOf(job.sdf, input) == kFormatSDF && FormatFromName(job.sdf.c_str()) == kFormatSDF &&
                    job.sdf.size() > 3 && job.sdf.compare(job.sdf.size() - 3, 3, ".gz") != 0
                ? CountRecords(job.sdf)
                : CountInputRecords(job.sdf, input);
  InitProgress(&progress, stderr, terminal, total);
  ResetStandardizeHelps();
  if (writer) {
    const int rc = UseWithWriter(job, &progress);
    NoteStandardizeHelps(job);
    return rc;
  }
  std::string text;
  ErrCode err = RunJob(job, &progress, &text);
  FinishProgress(&progress);
  // A stop that ended a read ends the run as a stop, whatever the run made
  // of the input it had.
  if (err != kOk && StopSignalled() && err != kErrStopped) {
    err = kErrStopped;
    char stopped[256];
    GetErrStr(err, stopped, sizeof stopped);
    text = stopped;
  }
  if (err != kOk) RemoveIfEmpty(madeDir);
  std::string renumber;
  if (err == kOk && slice.first > 0 && !RenumberTable(job.res, slice.first, &renumber)) {
    fprintf(stderr, "orvane: %s\n", renumber.c_str());
    unlink(job.res.c_str());
    unlink((job.res + ".rnk").c_str());
    return kExitFailed;
  }
  if (err == kOk && job.sliceN > 0 && !WriteSliceNote(job.res, job.sliceK, job.sliceN, slice.total)) {
    fprintf(stderr, "orvane: can't write %s.slice\n", job.res.c_str());
    return kExitFailed;
  }
  // The summary on standard output; a failure's message (a stop's too) on
  // standard error, where a caller that keeps the output apart looks for it.
  FILE *to = err != kOk ? stderr : stdout;
  fprintf(to, "%s\n", ForDisplay(cmd, text).c_str());
  // A new model's summary goes on with the records it was not built from,
  // listed in MODEL_skipped.tsv in the caller's directory.
  if (err == kOk && job.kind == kJobNew) {
    std::string base = job.model.substr(job.model.find_last_of('/') + 1);
    const std::string skipped = WriteSkipped(job, ResolvePath(caller, base + "_skipped.tsv"));
    if (!skipped.empty()) printf("\n%s", skipped.c_str());
  }
  fflush(to);
  if (err != kOk && err != kErrStopped) {
    char here[4096];
    const std::string hint = FailureHint(job, err, getcwd(here, sizeof here) ? here : ".");
    if (!hint.empty()) fprintf(stderr, "orvane: %s\n", hint.c_str());
  }
  NoteStandardizeHelps(job);
  if (StopSignalled() || err == kErrStopped) return StoppedStatus();
  return err != kOk ? kExitFailed : kExitOk;
}
