// The use job over the writers of output/ResultWriter: the input read in
// batches of chunks, as the use-model run reads it, each batch converted,
// estimated with the opened model and written at once, so that a reader at
// the other end of a pipe gets the first rows while the rest is still read.
#include "Output.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "Input.h"
#include "Process.h"
#include "Records.h"
#include "Skipped.h"
#include "base/FileSystem.h"
#include "control/Settings.h"
#include "model/Model.h"
#include "output/ResultWriter.h"
#include "runs/Calculate.h"
#include "server/Estimates.h"
#include "server/InputRecords.h"

namespace {

// Records per batch and per chunk, and the text that ends a batch early: as
// the use-model run reads.
const int32_t kBatch = 1000, kChunk = 100;
const size_t kBatchBytes = 32u << 20;

bool StopHook(void *) { return StopSignalled(); }

// Where the summary and the job's messages go: standard error when the
// results are standard output.
FILE *TextOut(const JobArgs &job) { return job.res == "-" ? stderr : stdout; }

std::string ModelDir(const std::string &model) {
  return model[0] == '/' ? model + "/" : "Data/" + model + "/";
}

// The format the first bytes of a stream show.
std::string SniffFormat(const std::string &text, const std::string &smilesColumn) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size() && lines.size() < 5) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = nl + 1;
  }
  if (lines.size() >= 4 && (lines[3].find("V2000") != std::string::npos || lines[3].find("V3000") != std::string::npos))
    return "sdf";
  if (!lines.empty()) {
    std::string header = lines[0];
    if (header.compare(0, 3, "\xEF\xBB\xBF") == 0) header.erase(0, 3);
    for (char delim : {'\t', ','}) {
      size_t from = 0;
      for (;;) {
        size_t to = header.find(delim, from);
        std::string cell = header.substr(from, to == std::string::npos ? std::string::npos : to - from);
        while (!cell.empty() && (cell.front() == ' ' || cell.front() == '"')) cell.erase(0, 1);
        while (!cell.empty() && (cell.back() == ' ' || cell.back() == '"')) cell.pop_back();
        std::string want = smilesColumn.empty() ? "smiles" : smilesColumn;
        if (strcasecmp(cell.c_str(), want.c_str()) == 0 && header.find(delim) != std::string::npos)
          return delim == '\t' ? "tsv" : "csv";
        if (to == std::string::npos) break;
        from = to + 1;
      }
    }
  }
  return "smi";
}

// The text of a gzip stream's first bytes, as far as they go.
std::string Inflated(const std::string &bytes) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Passes the bytes already read, then the rest of standard input, into the
// pipe the input library reads; ends when either side does.
void Relay(std::string head, int to) {
  size_t at = 0;
  while (at < head.size()) {
    ssize_t n = write(to, head.data() + at, head.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(to);
      return;
    }
    at += static_cast<size_t>(n);
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t got = read(0, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ssize_t off = 0;
    while (off < got) {
      ssize_t n = write(to, buf.data() + off, static_cast<size_t>(got - off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(to);
        return;
      }
      off += n;
    }
  }
  close(to);
}

// Copies a finished file to the target's stream, gzip-compressed with gz.
bool CopyTo(const std::string &from, FILE *to, bool gz) {
  FILE *f = fopen(from.c_str(), "rb");
  if (!f) return false;
  gzFile z = nullptr;
  if (gz) {
    fflush(to);
    const int fd = dup(fileno(to));
    z = fd >= 0 ? gzdopen(fd, "wb") : nullptr;
    if (!z) {
      if (fd >= 0) close(fd);
      fclose(f);
      return false;
    }
  }
  char buf[1 << 16];
  size_t got;
  bool ok = true;
  while (ok && (got = fread(buf, 1, sizeof buf, f)) > 0)
    ok = z ? gzwrite(z, buf, static_cast<unsigned>(got)) == static_cast<int>(got) : fwrite(buf, 1, got, to) == got;
  fclose(f);
  if (z && gzclose(z) != Z_OK) ok = false;
  return ok && fflush(to) == 0;
}

// The exit of a job whose results file could not be written: quiet for a
// reader that went away (as a pipeline cut short by head expects), else the
// message.
int WriteFailed(int err, const std::string &message) {
  if (err == EPIPE || message.empty()) return 141;
  fprintf(stderr, "orvane: %s\n", message.c_str());
  return kExitFailed;
}

std::string WriteError(const JobArgs &job, int err) {
  return "can't write the results file " + (job.res == "-" ? std::string("(standard output)") : job.res) + ": " +
         strerror(err);
}

// The table through a link, to a stream or compressed: the use-model run
// writes it into a scratch file of its own, which is then copied to the
// target (and the ranking file put beside the table a link leads to).
int TableThroughScratch(const JobArgs &job, Progress *progress, bool gz, ResultTarget *target, FILE *text) {
  std::string error;
  // The use-model run writes the table into a file of its own; it is then
  // copied to the stream, or put in place of the link's target.
  std::string tmpRoot = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  std::string pattern = tmpRoot + "/orvane-table-XXXXXX";
  std::vector<char> d(pattern.begin(), pattern.end());
  d.push_back('\0');
  if (!mkdtemp(d.data())) {
    fprintf(stderr, "orvane: can't make a scratch directory in %s: %s\n", tmpRoot.c_str(), strerror(errno));
    return kExitFailed;
  }
  JobArgs inner = job;
  inner.res = std::string(d.data()) + "/results.xls";
  std::string out;
  ErrCode err = RunJob(inner, progress, &out);
  FinishProgress(progress);
  int status = kExitOk;
  if (err == kOk) {
    if (!CopyTo(inner.res, target->file(), gz)) {
      status = WriteFailed(errno, errno == EPIPE ? "" : WriteError(job, errno));
    } else if (!target->Commit(&error)) {
      status = WriteFailed(EIO, error);
    } else if (job.ranking) {
      // The ranking file beside the table actually written.
      const std::string rank = target->final_path() + ".rnk", staged = rank + ".part";
      if (!CopyFile(inner.res + ".rnk", staged) || rename(staged.c_str(), rank.c_str()) != 0) {
        remove(staged.c_str());
        status = WriteFailed(EIO, "can't write the ranking file " + rank);
      }
    }
    std::string shown = job.res;
    std::string summary = ForDisplay("use", out);
    size_t at = summary.find(inner.res);
    if (at != std::string::npos) summary.replace(at, inner.res.size(), shown);
    if (status == kExitOk) fprintf(text, "%s\n", summary.c_str());
  } else {
    fprintf(text, "%s\n", out.c_str());
    char here[4096];
    const std::string hint = FailureHint(job, err, getcwd(here, sizeof here) ? here : ".");
    if (!hint.empty() && err != kErrStopped) fprintf(stderr, "orvane: %s\n", hint.c_str());
    status = StopSignalled() || err == kErrStopped ? kExitStopped : kExitFailed;
  }
  unlink(inner.res.c_str());
  unlink((inner.res + ".rnk").c_str());
  rmdir(d.data());
  return status;
}

// Opens the job's model as an immutable value; false with the line said.
bool OpenJobModel(const JobArgs &job, ModelPtr *model) {
  InitGlobals(kModeHost, "", "LOGKOW", job.dimension, job.method);
  ModelOptions options;
  options.dimension = job.dimension;
  options.method = job.method;
  const std::string dir = ModelDir(job.model);
  const Model *opened = nullptr;
  ErrCode err = OpenModel(dir.c_str(), "Data/Global/", options, &opened);
  if (err != kOk) {
    struct stat st;
    char cwd[4096];
    if (stat(dir.c_str(), &st) != 0) {
      fprintf(stderr, "orvane: %s\n", FailureHint(job, kErrOpenMatrix, getcwd(cwd, sizeof cwd) ? cwd : ".").c_str());
    } else {
      char msg[kMessageLen];
      GetErrStr(err, msg, sizeof msg);
      fprintf(stderr, "orvane: model %s (%s): %s; build it again with `orvane new %s FILE`\n", job.model.c_str(),
              dir.c_str(), msg, job.model.c_str());
    }
    return false;
  }
  model->reset(opened);
  return true;
}

// Reads the input batch by batch, estimates each batch with the model and
// writes it at once (flushed to a stream); puts a plain file in place at the
// end and prints the summary.
int WriteEstimates(const JobArgs &job, Progress *progress, const Model *model, const OutputChoice &choice,
                   ResultTarget *target, FILE *text) {
  const std::string input = job.stdinInput ? "-" : job.sdf;
  std::string error;
  ErrCode err = kOk;
  SourceOptions so;
  InputArgs args;
  args.format = job.format;
  so.format = InputFormatOf(job.sdf, args);
  snprintf(so.smilesColumn, sizeof so.smilesColumn, "%s", job.smilesColumn.c_str());
  snprintf(so.nameColumn, sizeof so.nameColumn, "%s", job.nameColumn.c_str());
  char msg[kSourceMsgLen] = "";
  RecordSourcePtr src(OpenRecordSource(job.sdf.c_str(), so, &err, msg, sizeof msg));
  if (!src) {
    fprintf(stderr, "orvane: %s\n", msg[0] ? msg : ("can't read the input " + input).c_str());
    return kExitFailed;
  }
  ConvertOptions convert;
  convert.standardize = job.standardize;
  convert.threeD = job.dimension == '3';
  convert.read = ReadOptionsOfSettings();

  ResultWriter writer(choice.format, choice.gz, target->file());
  RunHooks hooks;
  hooks.stopRequested = StopHook;
  std::vector<RawRecord> raw(kBatch);
  UseCounts counts;
  bool ended = false;
  ShowProgress(progress, "Calculating");
  for (int32_t got; !ended && (got = NextRecordsWithin(src.get(), raw.data(), kBatch, kChunk, kBatchBytes, &ended)) > 0;) {
    InputMolecules read;
    err = ReadRawRecords(raw.data(), static_cast<size_t>(got), convert, 0, &read);
    if (err != kOk) break;
    SmilesOfRecords(raw.data(), static_cast<size_t>(got), &read.smiles);
    std::vector<MoleculeResult> results;
    err = EstimateRead(model, read, static_cast<uint32_t>(counts.entries + 1), 0, &hooks, &results);
    if (err != kOk) break;
    for (const MoleculeResult &r : results) {
      CountEntry(&counts, r.status == kOk, r.localModel != 0, r.found != 0);
      CountStandardizeHelp(r.standardizeHelps);
    }
    writer.AddBatch(results.data(), raw.data(), results.size());
    if (target->stream()) writer.Flush();
    if (writer.error()) break;
    char line[64];
    snprintf(line, sizeof line, "%ld structures processed", counts.entries);
    ShowProgress(progress, line);
    if (StopSignalled()) err = kErrStopped;
  }
  // A compressed input cut short: what was read is not the whole file.
  if (err == kOk && SourceDamaged(src.get())) err = kErrDamagedInput;
  if (err == kOk && counts.entries == 0 && !writer.error()) err = kErrNoRecords;
  if (err == kOk && writer.error() == 0) writer.Finish();
  FinishProgress(progress);
  if (writer.error()) {
    target->Abandon();
    return WriteFailed(writer.error(), WriteError(job, writer.error()));
  }
  if (err != kOk) {
    target->Abandon();
    char m[kMessageLen];
    GetErrStr(err, m, sizeof m);
    fprintf(text, "%s\n", m);
    const std::string hint = err == kErrStopped ? "" : FailureHint(job, err, ".");
    if (!hint.empty()) fprintf(stderr, "orvane: %s\n", hint.c_str());
    return StopSignalled() || err == kErrStopped ? kExitStopped : kExitFailed;
  }
  if (!target->Commit(&error)) return WriteFailed(EIO, error);
  fprintf(text, "%s\n", UseSummary(counts, job.res).c_str());
  fflush(text);
  return kExitOk;
}

}  // namespace

bool WantsWriter(const JobArgs &job, bool *wants, std::string *error) {
  OutputChoice choice;
  if (!OutputFormatOf(job.output, job.res, &choice, error)) return false;
  struct stat st;
  // The run writes the table itself into a plain file whose directory it
  // may write; anything else, and the results path that is the input, take
  // the writers' way, which names what is wrong.
  const size_t slash = job.res.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : job.res.substr(0, slash + 1);
  struct stat in;
  std::string probe = dir + "/.orvane-probe." + std::to_string(getpid()) + ".XXXXXX";
  std::vector<char> name(probe.begin(), probe.end());
  name.push_back('\0');
  int fd = job.res == "-" ? -1 : mkstemp(name.data());
  if (fd >= 0) {
    close(fd);
    unlink(name.data());
  }
  *wants = fd < 0 || choice.format != OutputFormat::kTable || choice.gz || job.res == "-" ||
           (lstat(job.res.c_str(), &st) == 0 &&
            (!S_ISREG(st.st_mode) || (stat(job.sdf.c_str(), &in) == 0 && in.st_ino == st.st_ino && in.st_dev == st.st_dev)));
  return true;
}

bool PrepareStdin(JobArgs *job, std::string *error) {
  signal(SIGPIPE, SIG_IGN);
  const bool spool = job->kind == kJobNew;
  std::string head;
  std::vector<char> buf(1 << 14);
  while (head.size() < (1u << 14)) {
    ssize_t got = read(0, buf.data(), buf.size() - head.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = std::string("can't read standard input: ") + strerror(errno);
      return false;
    }
    if (got == 0) break;
    head.append(buf.data(), static_cast<size_t>(got));
  }
  const bool gz = head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
                  static_cast<unsigned char>(head[1]) == 0x8b;
  if (job->format.empty()) job->format = SniffFormat(gz ? Inflated(head) : head, job->smilesColumn);
  if (spool) {
    // A new model reads its input more than once: standard input is kept in
    // a file of the scratch directory, removed when the program ends.
    static ScratchDir dir;
    if (!MakeScratchDir("orvane-stdin." + std::to_string(getpid()) + ".XXXXXX", &dir)) {
      *error = "can't make a scratch directory for standard input";
      return false;
    }
    const std::string path = dir.path + "/stdin." + job->format + (gz ? ".gz" : "");
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(head.data(), 1, head.size(), f) == head.size();
    for (ssize_t got; ok && (got = read(0, buf.data(), buf.size())) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      ok = got > 0 && fwrite(buf.data(), 1, static_cast<size_t>(got), f) == static_cast<size_t>(got);
    }
    if (f && fclose(f) != 0) ok = false;
    if (!ok) {
      *error = "can't keep standard input in " + path + ": " + strerror(errno);
      return false;
    }
    job->sdf = path;
    return true;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    *error = std::string("can't read standard input: ") + strerror(errno);
    return false;
  }
  std::thread(Relay, std::move(head), fds[1]).detach();
  job->sdf = "/dev/fd/" + std::to_string(fds[0]);
  return true;
}

int UseWithWriter(const JobArgs &job, Progress *progress) {
  signal(SIGPIPE, SIG_IGN);
  OutputChoice choice;
  std::string error;
  OutputFormatOf(job.output, job.res, &choice, &error);
  ResultTarget target;
  if (!target.Open(job.res, job.stdinInput ? "" : job.sdf, &error)) {
    fprintf(stderr, "orvane: %s\n", error.c_str());
    return kExitFailed;
  }
  FILE *text = TextOut(job);
  if (job.ranking && (target.stream() || choice.format != OutputFormat::kTable)) {
    fprintf(stderr, "orvane: --ranking writes RESULTS.rnk beside a results table in a file, not beside %s\n",
            job.res.c_str());
    return kExitUsage;
  }
  if (choice.format == OutputFormat::kTable) return TableThroughScratch(job, progress, choice.gz, &target, text);
  ModelPtr model;
  if (!OpenJobModel(job, &model)) return kExitFailed;
  return WriteEstimates(job, progress, model.get(), choice, &target, text);
}
