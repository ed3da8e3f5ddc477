// The batch command: a large input cut between records into parts, each
// part estimated by its own "use --slice K/N" process of this program run by
// GNU parallel (on this computer or on ssh logins), and the parts' tables
// joined into the table and summary one use run gives; and the join command
// that does the joining for slices run any other way (a job array).
// RESULTS appears only when every part succeeded; the scratch directory goes
// on every way out.
#include "Batch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Args.h"
#include "Job.h"
#include "Process.h"
#include "Input.h"
#include "Records.h"
#include "output/ResultWriter.h"
#include "Slice.h"

namespace {

// A use run reads its input in chunks of this many records.
const long kChunk = kSliceChunk;

const char kUsageLine[] =
    "usage: orvane batch MODEL INPUT.sdf RESULTS [--jobs N] [--hosts FILE] [--part N] [--slurm [SBATCH OPTIONS]]";

const char kHelp[] =
    "usage: orvane batch MODEL INPUT.sdf RESULTS [--jobs N] [--hosts FILE] [--part N]\n"
    "                    [--slurm [SBATCH OPTIONS]]\n"
    "                    [--delimiter D] [--dimension 2|3] [--method l|a]\n"
    "\n"
    "Estimates log Kow for every molecule of INPUT.sdf with the model MODEL, as\n"
    "\"orvane use MODEL INPUT.sdf RESULTS\" does, but in parts run side by side by\n"
    "GNU parallel. The input is cut between records into parts of about N records\n"
    "(default: about three parts per job, N a multiple of 100, at least 100);\n"
    "each part is estimated by its own \"orvane use --slice K/PARTS\" process and\n"
    "the parts' tables are joined as \"orvane join\" joins them into RESULTS, byte\n"
    "for byte the table one \"use\" run writes\n"
    "(entries numbered through the whole file). Prints the summary of \"use\" with\n"
    "the counts of the whole file.\n"
    "  --jobs N      parts estimated at the same time (default: the number of cores)\n"
    "  --hosts FILE  run the parts on the ssh logins of FILE (GNU parallel's\n"
    "                --sshloginfile format, e.g. \"4/user@host\"; \":\" is this\n"
    "                computer). Every host needs the project, its build, the\n"
    "                model and INPUT at the same paths as here (and the same\n"
    "                ORVANE_HOME), and rsync; parallel copies each part's table\n"
    "                and text back, and removes them there.\n"
    "  --slurm ...   submit the parts to Slurm as a job array (one task a part:\n"
    "                --jobs N parts, default parts of about 10,000 records) and\n"
    "                their join as a job that waits for them, and wait for both\n"
    "                (polling squeue); every word after --slurm goes to sbatch\n"
    "                (e.g. --partition=P --cpus-per-task=4 --time=1:00:00). The\n"
    "                parts' files are kept beside RESULTS meanwhile: its\n"
    "                directory, the project, its build, the model and INPUT must\n"
    "                be at the same paths on the nodes.\n"
    "  --delimiter, --dimension, --method  passed to every \"use\" run\n"
    "  --output F    tsv (the table, joined from the parts), or csv, sdf, json,\n"
    "                jsonl (maybe + .gz; also from RESULTS's name), or RESULTS \"-\",\n"
    "                written by one \"use\" run on this computer\n"
    "  --format, --smiles-column, --name-column, --standardize  how INPUT is read\n"
    "                (any input format; SMILES lists, tables and compressed files\n"
    "                are cut by records into CSV parts, each with its header)\n"
    "A file of fewer than 200 records is estimated by one \"use\" run. Exit status 0 on\n"
    "success, 1 when a part fails (RESULTS is then not written), 2 for a wrong\n"
    "argument, 130 when stopped.\n";

struct BatchArgs {
  std::string model, input, results, hosts;
  std::string output;  // --output: the results format ("": from the name)
  long jobs = 0, part = 0;
  bool jobsGiven = false;
  bool slurm = false;                // the parts as a Slurm job array
  std::vector<std::string> sbatch;   // the options after --slurm, for sbatch
  std::vector<std::string> useOptions;  // option, value, ...
  std::vector<std::string> inputOptions;  // how the input is read: option, value, ...
  bool standardize = false;
  // Every use run's options: those of the input when it reads the input itself.
  std::vector<std::string> Options(bool withInput) const {
    std::vector<std::string> o = useOptions;
    if (withInput) o.insert(o.end(), inputOptions.begin(), inputOptions.end());
    if (standardize) o.push_back("--standardize");
    return o;
  }
};

int Usage(const std::string &message) {
  fprintf(stderr, "orvane: %s\n", message.c_str());
  return kExitUsage;
}

int Fail(const std::string &message) {
  fprintf(stderr, "orvane: %s\n", message.c_str());
  return kExitFailed;
}

int Stopped() {
  fprintf(stderr, "orvane: batch stopped\n");
  return kExitStopped;
}

// Reads the arguments; 0 when they are right, else the exit status (the
// message is printed).
int ParseBatch(const std::vector<std::string> &args, BatchArgs *b) {
  std::vector<std::string> positional;
  std::string jobs, part;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--slurm") {
      b->slurm = true;
      b->sbatch.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a == "--standardize") {
      b->standardize = true;
    } else if (a == "--jobs" || a == "--hosts" || a == "--part" || a == "--delimiter" || a == "--dimension" ||
        a == "--method" || a == "--format" || a == "--smiles-column" || a == "--name-column" || a == "--output") {
      if (i + 1 >= args.size()) return Usage(a + " needs a value (" + kUsageLine + ")");
      const std::string &v = args[++i];
      if (a == "--jobs")
        jobs = v.empty() ? std::string(1, '\0') : v;
      else if (a == "--hosts")
        b->hosts = v;
      else if (a == "--part")
        part = v.empty() ? std::string(1, '\0') : v;
      else if (a == "--output")
        b->output = v;
      else if (a == "--format" || a == "--smiles-column" || a == "--name-column") {
        b->inputOptions.push_back(a);
        b->inputOptions.push_back(v);
      } else {
        b->useOptions.push_back(a);
        b->useOptions.push_back(v);
      }
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option " + a + " (see 'orvane batch --help')");
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 3) return Usage(kUsageLine);
  b->model = positional[0];
  b->input = positional[1];
  b->results = positional[2];
  if (b->model.empty() || b->input.empty() || b->results.empty()) return Usage(kUsageLine);
  auto whole = [](const char *name, const std::string &v, long min, long *out) {
    std::string shown = v.size() == 1 && v[0] == '\0' ? "" : v;
    if (!ParseWholeNumber(shown, out) || *out < min) {
      Usage(std::string(name) + " needs a whole number of at least " + std::to_string(min) + ", not '" + shown +
            "'");
      return false;
    }
    return true;
  };
  if (b->slurm && !b->hosts.empty()) return Usage("--slurm and --hosts do not go together");
  if (!jobs.empty()) {
    if (!whole("--jobs", jobs, 1, &b->jobs)) return kExitUsage;
    b->jobsGiven = true;
  } else {
    b->jobs = Processors();
  }
  if (!part.empty() && !whole("--part", part, kChunk, &b->part)) return kExitUsage;
  if (b->model.size() > 31) return Usage("model name is longer than 31 bytes: " + b->model);
  for (size_t i = 0; i < b->useOptions.size(); i += 2) {
    const std::string &o = b->useOptions[i], &v = b->useOptions[i + 1];
    if (o == "--dimension" && v != "2" && v != "3") return Usage("--dimension must be 2 or 3");
    if (o == "--method" && v != "l" && v != "a") return Usage("--method must be l or a");
    if (o == "--delimiter" && (v.empty() || v.size() > 31))
      return Usage("--delimiter needs a text of 1 to 31 bytes");
  }
  if (!b->hosts.empty()) {
    char real[4096];
    if (access(b->hosts.c_str(), R_OK) != 0 || !realpath(b->hosts.c_str(), real))
      return Usage("--hosts: can't read the login file '" + b->hosts + "'");
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISREG(st.st_mode))
      return Usage("--hosts: can't read the login file '" + b->hosts + "'");
    b->hosts = real;
  }
  return 0;
}

// Quotes a word for the shell that parallel runs the command with.
std::string Quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string PartName(const std::string &stem, size_t k) {
  char buf[24];  // any size_t
  snprintf(buf, sizeof buf, "%04zu", k);
  return stem + buf;
}

// Replaces every `from` in text by `to`.
std::string ReplaceAll(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = 0; !from.empty() && (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The last line of `text` starting with "orvane: ".
std::string LastUsageLine(const std::string &text) {
  std::string found;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    if (line.compare(0, 8, "orvane: ") == 0) found = line;
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return found;
}

// The staged table beside RESULTS, removed unless it was moved over RESULTS.
struct Staged {
  std::string path;
  ~Staged() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// A part that failed by itself (not stopped by parallel after another), or
// else any failed part: its number and exit status; 0 when none is listed.
size_t FailedPart(const std::string &joblog, int *code) {
  std::string log = ReadFileText(joblog);
  size_t any = 0, at = log.find('\n');
  int anyCode = 0;
  while (at != std::string::npos && at + 1 < log.size()) {
    size_t eol = log.find('\n', at + 1);
    std::string line = log.substr(at + 1, eol == std::string::npos ? std::string::npos : eol - at - 1);
    at = eol;
    std::vector<std::string> f;
    for (size_t from = 0;;) {
      size_t tab = line.find('\t', from);
      f.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (f.size() < 8) continue;
    long seq = atol(f[0].c_str());
    int exitval = atoi(f[6].c_str()), sig = atoi(f[7].c_str());
    if (exitval == 0 || seq < 1) continue;
    if (sig == 0) {
      *code = exitval;
      return static_cast<size_t>(seq);
    }
    if (!any) {
      any = static_cast<size_t>(seq);
      anyCode = exitval;
    }
  }
  *code = anyCode;
  return any;
}

std::string Tail(const std::string &text, int lines) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (int n = 0; n < lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

// One part: the use job in this process, its table staged beside RESULTS.
int RunWhole(const BatchArgs &b, const std::string &inputAbs, const std::string &caller, const std::string &shown,
             long total, Staged *staged) {
  fprintf(stderr, "orvane: estimating %s: %ld records in one part\n", b.input.c_str(), total);
  std::vector<std::string> useArgs{b.model, inputAbs, staged->path};
  const std::vector<std::string> options = b.Options(true);
  useArgs.insert(useArgs.end(), options.begin(), options.end());
  JobArgs job;
  std::string error, text;
  if (!ParseJob("use", useArgs, caller, &job, &error)) return Usage(error);
  Progress quiet;
  InitProgress(&quiet, nullptr, false, 0);
  ErrCode err = RunJob(job, &quiet, &text);
  if (StopSignalled() || err == kErrStopped) return Stopped();
  if (err != kOk) {
    fprintf(stderr, "orvane: estimating %s failed:\n%s\n", b.input.c_str(), text.c_str());
    return kExitFailed;
  }
  if (rename(staged->path.c_str(), shown.c_str()) != 0) return Fail("can't write " + b.results);
  std::string shownText = ReplaceAll(ForDisplay("use", text), job.res, shown);
  staged->path.clear();
  printf("%s\n", shownText.c_str());
  fflush(stdout);
  NoteStandardizeHelps(job);
  return kExitOk;
}

// The input options of the batch as the input library takes them.
InputArgs InputArgsOf(const BatchArgs &b) {
  InputArgs a;
  for (size_t i = 0; i + 1 < b.inputOptions.size(); i += 2) {
    const std::string &o = b.inputOptions[i], &v = b.inputOptions[i + 1];
    (o == "--format" ? a.format : o == "--smiles-column" ? a.smilesColumn : a.nameColumn) = v;
  }
  return a;
}

// Where a batch reads, writes and works, and how its input is cut. Every
// path is absolute: the jobs run in the working directory of $ORVANE_HOME.
struct BatchPlan {
  std::string caller;    // the working directory the command was given in
  std::string shown;     // the results path as use resolves it
  std::string resdir;    // the results' directory
  std::string inputAbs;  // the input
  std::string home;      // the jobs' working directory
  std::string stem;      // part K is stem + K of four digits
  InputArgs inputArgs;
  SlicePlan slices;      // the input's records cut into slices
  long total = 0, part = 0, n = 0;  // records, records per part, slices asked for
  size_t nparts = 0;     // slices that hold records
};

// Checks the input and the results' place; fills the plan's paths.
int CheckPaths(const BatchArgs &b, BatchPlan *p) {
  char cwd[4096];
  p->caller = getcwd(cwd, sizeof cwd) ? cwd : ".";
  struct stat st, rst;
  if (access(b.input.c_str(), R_OK) != 0 || stat(b.input.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail("can't read " + b.input);
  // A use run refuses a results file that is its input: the table would
  // overwrite the records still to be read.
  if (stat(b.results.c_str(), &rst) == 0) {
    if (rst.st_dev == st.st_dev && rst.st_ino == st.st_ino)
      return Fail("the results file " + b.results + " is the input file");
    if (S_ISDIR(rst.st_mode)) return Fail("the results file " + b.results + " is a directory");
  }
  size_t slash = b.results.find_last_of('/');
  std::string resdir = slash == std::string::npos ? "." : slash == 0 ? "/" : b.results.substr(0, slash);
  if (stat(resdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(resdir.c_str(), W_OK) != 0)
    return Fail("can't write into " + resdir);
  // The name the summary shows: the results path as use resolves it. The
  // jobs run in the working directory of $ORVANE_HOME, so every path from
  // here on is absolute.
  p->shown = ResolvePath(p->caller, b.results);
  p->resdir = ResolvePath(p->caller, resdir);
  char real[4096];
  p->inputAbs = realpath(b.input.c_str(), real) ? real : ResolvePath(p->caller, b.input);
  return kExitOk;
}

// Makes the scratch directory and the staged results file beside RESULTS,
// after removing what killed batches left.
int PrepareScratch(BatchPlan *p, ScratchDir *scratch, Staged *staged) {
  // The names carry the process id, so that what a killed batch left is
  // known as such and removed by the next one.
  const std::string pidTag = "orvane-batch." + std::to_string(static_cast<long>(getpid())) + ".";
  const char *tmp = getenv("TMPDIR");
  RemoveLeftByDeadRuns(tmp && tmp[0] ? tmp : "/tmp", "orvane-batch.");
  RemoveLeftByDeadRuns(p->resdir, ".orvane-batch.");
  if (!MakeScratchDir(pidTag + "XXXXXX", scratch)) return Fail("can't make a temporary directory");
  // Part K is ${stem}K.sdf (K of four digits), its table, ranking and texts
  // beside it; the names are unique also in a remote login's home.
  p->stem = "part" + scratch->path.substr(scratch->path.rfind('.') + 1) + "_";
  std::string templ = p->resdir + "/." + pidTag + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) return Fail("can't write into " + p->resdir);
  close(fd);
  staged->path = buf.data();
  const char *homeEnv = getenv("ORVANE_HOME");
  p->home = homeEnv && homeEnv[0] ? ResolvePath(p->caller, homeEnv) : p->caller;
  return kExitOk;
}

// Counts the records and chooses the parts: the slices of "use --slice",
// as many as give parts of about the part size.
int PlanParts(const BatchArgs &b, BatchPlan *p) {
  p->inputArgs = InputArgsOf(b);
  std::string why;
  if (CheckInput(p->inputAbs, p->inputArgs, &why) == kErrReadSmiles) return Usage(why);
  if (!ReadSlicePlaces(p->inputAbs, p->inputArgs, &p->slices)) return Fail("can't read " + b.input);
  if (StopSignalled()) return Stopped();
  p->total = p->slices.total;
  // A job array has one task a part: --jobs tasks, or parts of about 10,000
  // records.
  const long part = b.part             ? b.part
                    : !b.slurm         ? DefaultPartSize(p->total, b.jobs, kChunk)
                    : b.jobsGiven      ? SlicePartSize(p->total, b.jobs, kChunk)
                                       : 10000;
  p->n = p->total < 1 ? 1 : (p->total + part - 1) / part;
  if (p->n > 100000) p->n = 100000;
  CutSlices(p->n, &p->slices);
  p->part = p->slices.part;
  p->nparts = p->slices.ranges;
  return kExitOk;
}

// Writes the parts' names (dir/parts), one a line.
int WriteParts(const BatchPlan &p, const std::string &dir) {
  FILE *list = fopen((dir + "/parts").c_str(), "wb");
  bool ok = list != nullptr;
  for (size_t k = 1; k <= p.nparts && ok; ++k) ok = fprintf(list, "%s\n", PartName(p.stem, k).c_str()) > 0;
  if (!list || fclose(list) != 0 || !ok) return Fail("can't write the parts' list into " + dir);
  return kExitOk;
}

// The command line of GNU parallel that runs every part of dir/parts: slice
// K (the job's sequence number) of the input by "use --slice K/N".
std::vector<std::string> ParallelArgv(const BatchArgs &b, const BatchPlan &p, const std::string &dir) {
  // Each part run shares its chunks out among threads; with several parts at
  // a time the cores are shared out among the parts instead.
  std::string threads;
  if (const char *t = getenv("ORVANE_THREADS")) {
    threads = t;
  } else {
    long n = Processors() / b.jobs;
    threads = std::to_string(n < 1 ? 1 : n > 8 ? 8 : n);
  }
  std::string command = "ORVANE_HOME=" + Quote(p.home) + " ORVANE_THREADS=" + Quote(threads) + " " +
                        Quote(SelfPath()) + " use " + Quote(b.model) + " " + Quote(p.inputAbs) +
                        " {}.xls --slice {#}/" + std::to_string(p.n);
  for (const std::string &o : b.Options(true)) command += " " + Quote(o);
  command += " >{}.out 2>{}.err";
  std::vector<std::string> argv{"parallel", "--will-cite", "-j", std::to_string(b.jobs), "--halt", "now,fail=1",
                                "--joblog", dir + "/joblog"};
  if (!b.hosts.empty()) {
    for (const char *a : {"--sshloginfile", b.hosts.c_str(), "--return", "{}.xls", "--return", "{}.xls.rnk",
                          "--return", "{}.out", "--return", "{}.err", "--cleanup"})
      argv.push_back(a);
  }
  argv.push_back(command);
  argv.push_back("::::");
  argv.push_back(dir + "/parts");
  return argv;
}

// Parallel ended with a failure: tells which part failed and how.
int ReportFailedPart(const BatchArgs &b, const BatchPlan &p, const std::string &dir, const std::string &parallelLog) {
  int code = 0;
  size_t k = FailedPart(dir + "/joblog", &code);
  if (k == 0) {
    fprintf(stderr, "orvane: running the parts failed (nothing written to %s):\n%s", b.results.c_str(),
            Tail(ReadFileText(parallelLog), 5).c_str());
    return kExitFailed;
  }
  std::string base = dir + "/" + PartName(p.stem, k);
  if (code == kExitStopped) return Stopped();
  std::string out = ReadFileText(base + ".out"), err = ReadFileText(base + ".err");
  if (code == kExitUsage && !LastUsageLine(err).empty()) {
    fprintf(stderr, "%s\n", LastUsageLine(err).c_str());
    return kExitUsage;
  }
  fprintf(stderr, "orvane: part %zu of %zu of %s failed (nothing written to %s):\n", k, p.nparts, b.input.c_str(),
          b.results.c_str());
  // The part's message is the end of its standard error from its last
  // "Error: " line (the stage lines come before it, a hint may follow), or
  // its last line.
  size_t from = err.rfind("\nError: ");
  from = err.compare(0, 7, "Error: ") == 0 && from == std::string::npos ? 0 : from;
  const std::string said = !out.empty() ? out : from != std::string::npos ? err.substr(from + (err[from] == '\n'))
                                                                           : Tail(err, 1);
  fputs(!said.empty() ? said.c_str() : Tail(ReadFileText(parallelLog), 5).c_str(), stderr);
  return kExitFailed;
}

// Runs the parts side by side and waits for them.
int RunParts(const BatchArgs &b, const BatchPlan &p, const std::string &dir) {
  const std::vector<std::string> argv = ParallelArgv(b, p, dir);
  fprintf(stderr, "orvane: estimating %s: %ld records in %zu parts of about %ld, %ld at a time\n", b.input.c_str(),
          p.total, p.nparts, p.part, b.jobs);
  std::string parallelLog = dir + "/parallel.log";
  // Parallel's own temporary files (the jobs' output while they run), and
  // the parts', go into the scratch directory, so that they go with it also
  // when parallel is stopped before it could remove them.
  const std::string tmp = dir + "/tmp";
  if (mkdir(tmp.c_str(), 0700) != 0) return Fail("can't make a temporary directory in " + dir);
  // Parallel stops its jobs when it stops or a part fails, but a job it was
  // starting just then can escape it and still write into the scratch
  // directory: when parallel was stopped or a part failed, what is left
  // below this process once parallel has ended is stopped before the
  // directory goes. (A batch that ran to its end leaves nothing: parallel
  // waits for every job then.)
  const std::vector<pid_t> before = AdoptOrphans();
  pid_t runner = StartProcess(argv, {"TMPDIR=" + tmp}, dir, parallelLog, parallelLog);
  if (runner < 0) return Fail("can't start GNU parallel");
  int rc = 0;
  if (WaitAny({runner}, &rc) == 0) {
    // Some versions of parallel wait for their running jobs on a first TERM
    // and pass a second one on to them; each job stops cleanly.
    kill(runner, SIGTERM);
    usleep(200 * 1000);
    StopProcesses({runner});
    StopDescendants(before, 2000);
    return Stopped();
  }
  if (rc != 0) {
    StopDescendants(before, 2000);
    return ReportFailedPart(b, p, dir, parallelLog);
  }
  return kExitOk;
}

// Joins the parts' tables into the staged file, then moves it to RESULTS and
// prints the summary.
int JoinParts(const BatchArgs &b, const BatchPlan &p, const std::string &dir, Staged *staged) {
  std::vector<std::string> tables;
  for (size_t k = 1; k <= p.nparts; ++k) tables.push_back(dir + "/" + PartName(p.stem, k) + ".xls");
  UseCounts counts;
  std::string error;
  FILE *out = fopen(staged->path.c_str(), "wb");
  if (!out) return Fail("can't write " + b.results);
  bool ok = JoinSlices(tables, out, nullptr, &counts, &error);
  if (fclose(out) != 0 && ok) {
    ok = false;
    error = "can't write " + b.results;
  }
  if (!ok) return Fail("can't join the parts' results: " + error);
  if (rename(staged->path.c_str(), p.shown.c_str()) != 0) return Fail("can't write " + b.results);
  staged->path.clear();
  printf("%s\n", UseSummary(counts, p.shown).c_str());
  fflush(stdout);
  // The parts' counts of records --standardize would have read, as one line.
  uint64_t helps = 0;
  for (size_t k = 1; k <= p.nparts; ++k)
    helps += StandardizeHelpsIn(ReadFileText(dir + "/" + PartName(p.stem, k) + ".err"));
  NoteStandardizeHelps(helps);
  return kExitOk;
}

// ---- On Slurm --------------------------------------------------------------

// Runs argv in dir with its output (both streams) into the file `out` and
// waits for it; its exit status, or -1 when it could not be started or a
// stop came first (it is then stopped).
int RunCaptured(const std::vector<std::string> &argv, const std::string &dir, const std::string &out) {
  pid_t pid = StartProcess(argv, {}, dir, out, out);
  if (pid < 0) return -1;
  int rc = 0;
  if (WaitAny({pid}, &rc) == 0) {
    StopProcesses({pid});
    return -1;
  }
  return rc;
}

// The first line of `text`, trimmed.
std::string FirstLineOf(const std::string &text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Submits a job with sbatch; its id, or "" with the message printed.
std::string Submit(const BatchArgs &b, const std::string &dir, const std::vector<std::string> &options,
                   const std::string &command, const std::string &what) {
  std::vector<std::string> argv{"sbatch", "--parsable", "--chdir=" + dir};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), b.sbatch.begin(), b.sbatch.end());
  argv.push_back("--wrap=" + command);
  const std::string log = dir + "/sbatch.log";
  int rc = RunCaptured(argv, dir, log);
  std::string text = ReadFileText(log), id = FirstLineOf(text);
  id = id.substr(0, id.find(';'));  // "ID;CLUSTER" on a federation
  if (rc != 0 || id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    if (rc >= 0) fprintf(stderr, "orvane: sbatch refused the %s:\n%s", what.c_str(), Tail(text, 5).c_str());
    return "";
  }
  return id;
}

void Cancel(const std::vector<std::string> &ids, const std::string &dir) {
  std::vector<std::string> argv{"scancel"};
  argv.insert(argv.end(), ids.begin(), ids.end());
  RunCaptured(argv, dir, dir + "/scancel.log");
}

// Waits until none of the jobs is in the queue, polling squeue every second.
// 0 when they left it; else the exit status (stopped, or squeue failing for
// a minute: the controller is gone).
int WaitForJobs(const std::vector<std::string> &ids, const std::string &dir) {
  std::string list;
  for (const std::string &id : ids) list += (list.empty() ? "" : ",") + id;
  const std::string log = dir + "/squeue.log";
  for (int failures = 0;;) {
    int rc = RunCaptured({"squeue", "--noheader", "--jobs=" + list, "--format=%i %T"}, dir, log);
    if (rc < 0 || StopSignalled()) return kExitStopped;
    const std::string text = ReadFileText(log);
    if (rc != 0) {
      // squeue refuses ids that have left the queue with "Invalid job id".
      if (text.find("nvalid job id") != std::string::npos) return 0;
      if (++failures >= 60) {
        fprintf(stderr, "orvane: squeue keeps failing, the jobs are left to Slurm:\n%s", Tail(text, 3).c_str());
        return kExitFailed;
      }
    } else {
      failures = 0;
      if (text.find_first_not_of(" \n") == std::string::npos) return 0;
    }
    for (int i = 0; i < 10 && !StopSignalled(); ++i) usleep(100 * 1000);
  }
}

// The parts as a job array and their join as a job that waits for them
// (afterok), both submitted with the user's sbatch options; this process
// polls the queue until both are gone, then puts the joined table in place.
// The parts' files live beside RESULTS (a directory every node is expected
// to see) and go when the batch ends.
int RunOnSlurm(const BatchArgs &b, const BatchPlan &p) {
  for (const char *program : {"sbatch", "squeue", "scancel"})
    if (!InPath(program)) return Fail(std::string(program) + " is missing (the Slurm client commands)");
  const std::string templ = p.resdir + "/.orvane-batch." + std::to_string(static_cast<long>(getpid())) + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return Fail("can't make a directory in " + p.resdir);
  ScratchDir dir;  // removed on every way out
  char real[4096];
  dir.path = realpath(buf.data(), real) ? real : buf.data();
  const size_t nparts = p.nparts;
  std::string command = "ORVANE_HOME=" + Quote(p.home) + " exec " + Quote(SelfPath()) + " use " + Quote(b.model) +
                        " " + Quote(p.inputAbs) + " part_${SLURM_ARRAY_TASK_ID}.xls --slice ${SLURM_ARRAY_TASK_ID}/" +
                        std::to_string(p.n);
  for (const std::string &o : b.Options(true)) command += " " + Quote(o);
  std::string join = Quote(SelfPath()) + " join joined.xls";
  for (size_t k = 1; k <= nparts; ++k) join += " part_" + std::to_string(k) + ".xls";
  join += " && touch joined.ok";
  fprintf(stderr, "orvane: estimating %s: %ld records in %zu parts of about %ld as a Slurm job array\n",
          b.input.c_str(), p.total, nparts, p.part);
  std::string array = Submit(b, dir.path,
                             {"--array=1-" + std::to_string(nparts), "--job-name=orvane-use", "--output=part_%a.out",
                              "--error=part_%a.err"},
                             command, "job array");
  if (array.empty()) return StopSignalled() ? Stopped() : kExitFailed;
  std::string joinJob = Submit(b, dir.path,
                               {"--dependency=afterok:" + array, "--kill-on-invalid-dep=yes", "--job-name=orvane-join",
                                "--output=join.out", "--error=join.err", "--ntasks=1"},
                               join, "join");
  if (joinJob.empty()) {
    Cancel({array}, dir.path);
    return StopSignalled() ? Stopped() : kExitFailed;
  }
  fprintf(stderr, "orvane: submitted job array %s and its join %s; waiting for them\n", array.c_str(),
          joinJob.c_str());
  int rc = WaitForJobs({array, joinJob}, dir.path);
  if (rc == kExitStopped) {
    Cancel({array, joinJob}, dir.path);
    return Stopped();
  }
  if (rc != 0) return rc;
  struct stat st;
  if (stat((dir.path + "/joined.ok").c_str(), &st) != 0) {
    // The first part without its table says why; else the join does.
    for (size_t k = 1; k <= nparts; ++k) {
      const std::string base = dir.path + "/part_" + std::to_string(k);
      if (stat((base + ".xls").c_str(), &st) == 0) continue;
      std::string out = ReadFileText(base + ".out"), err = ReadFileText(base + ".err");
      fprintf(stderr, "orvane: part %zu of %zu of %s failed (nothing written to %s):\n%s", k, nparts,
              b.input.c_str(), b.results.c_str(),
              Tail(!out.empty() ? out : !err.empty() ? err : "(no output: cancelled or never run)\n", 5).c_str());
      return kExitFailed;
    }
    fprintf(stderr, "orvane: joining the parts failed (nothing written to %s):\n%s", b.results.c_str(),
            Tail(ReadFileText(dir.path + "/join.err") + ReadFileText(dir.path + "/join.out"), 5).c_str());
    return kExitFailed;
  }
  if (rename((dir.path + "/joined.xls").c_str(), p.shown.c_str()) != 0) return Fail("can't write " + b.results);
  std::string text = ReplaceAll(ReadFileText(dir.path + "/join.out"), dir.path + "/joined.xls", p.shown);
  fputs(text.c_str(), stdout);
  fflush(stdout);
  uint64_t helps = 0;
  for (size_t k = 1; k <= nparts; ++k)
    helps += StandardizeHelpsIn(ReadFileText(dir.path + "/part_" + std::to_string(k) + ".err"));
  NoteStandardizeHelps(helps);
  return kExitOk;
}

}  // namespace

int BatchCommand(const std::vector<std::string> &args) {
  for (const std::string &a : args)
    if (a == "-h" || a == "--help") {
      fputs(kHelp, stdout);
      return kExitOk;
    }
  BatchArgs b;
  if (int rc = ParseBatch(args, &b)) return rc;
  // The parts' tables are joined into a table in a plain file; any other
  // format or destination is written by one use run, which estimates on
  // every core of this computer.
  OutputChoice choice;
  std::string why;
  if (!OutputFormatOf(b.output, b.results, &choice, &why)) return Usage(why);
  struct stat rst;
  if (choice.format != OutputFormat::kTable || choice.gz || b.results == "-" || b.input == "-" ||
      (lstat(b.results.c_str(), &rst) == 0 && !S_ISREG(rst.st_mode) && !S_ISDIR(rst.st_mode))) {
    fprintf(stderr, "orvane: estimating %s in one run (parts are joined for a results table only)\n",
            b.input.c_str());
    std::vector<std::string> useArgs{b.model, b.input, b.results};
    const std::vector<std::string> options = b.Options(true);
    useArgs.insert(useArgs.end(), options.begin(), options.end());
    if (!b.output.empty()) {
      useArgs.push_back("--output");
      useArgs.push_back(b.output);
    }
    return JobCommand("use", useArgs);
  }
  BatchPlan p;
  if (int rc = CheckPaths(b, &p)) return rc;

  InstallStopHandlers();
  ScratchDir scratch;  // both removed on every way out
  Staged staged;
  if (int rc = PrepareScratch(&p, &scratch, &staged)) return rc;
  if (int rc = PlanParts(b, &p)) return rc;
  if (b.slurm) return RunOnSlurm(b, p);
  if (p.nparts == 1) {
    if (chdir(p.home.c_str()) != 0) return Fail("can't enter the working directory " + p.home);
    return RunWhole(b, p.inputAbs, p.caller, p.shown, p.total, &staged);
  }

  if (!InPath("parallel"))
    return Fail("GNU parallel is missing (apt-get install parallel)");
  if (int rc = WriteParts(p, scratch.path)) return rc;
  if (int rc = RunParts(b, p, scratch.path)) return rc;
  return JoinParts(b, p, scratch.path, &staged);
}

namespace {

const char kJoinUsage[] = "usage: orvane join RESULTS PART... [--ranking]";

const char kJoinHelp[] =
    "usage: orvane join RESULTS PART... [--ranking]\n"
    "\n"
    "Joins the tables of \"orvane use MODEL INPUT PART --slice K/N\" runs, given in\n"
    "any order (each with its PART.rnk), into RESULTS: byte for byte the table one\n"
    "\"use\" run of INPUT writes. The parts' entries must run from 1 without a gap\n"
    "or an overlap; an empty part (a slice past the input's records) adds nothing.\n"
    "--ranking also writes RESULTS.rnk. Prints the summary of \"use\" with the\n"
    "counts of the whole file. RESULTS is written aside and put in place when the\n"
    "join succeeds. Exit status 0 on success, 1 on failure, 2 for a wrong argument.\n";

}  // namespace

int JoinCommand(const std::vector<std::string> &args) {
  std::vector<std::string> positional;
  bool ranking = false;
  for (const std::string &a : args) {
    if (a == "-h" || a == "--help") {
      fputs(kJoinHelp, stdout);
      return kExitOk;
    }
    if (a == "--ranking")
      ranking = true;
    else if (!a.empty() && a[0] == '-')
      return Usage("unknown option " + a + " (see 'orvane join --help')");
    else
      positional.push_back(a);
  }
  if (positional.size() < 2) return Usage(kJoinUsage);
  char cwd[4096];
  const std::string caller = getcwd(cwd, sizeof cwd) ? cwd : ".";
  const std::string shown = ResolvePath(caller, positional[0]);
  std::vector<std::string> parts;
  struct stat rst;
  const bool resultsExist = stat(shown.c_str(), &rst) == 0;
  for (size_t i = 1; i < positional.size(); ++i) {
    parts.push_back(ResolvePath(caller, positional[i]));
    struct stat pst;
    if (resultsExist && stat(parts.back().c_str(), &pst) == 0 && pst.st_dev == rst.st_dev && pst.st_ino == rst.st_ino)
      return Fail("the results file " + positional[0] + " is one of the parts");
  }
  Staged table, rnk;
  table.path = shown + ".joining";
  rnk.path = ranking ? shown + ".rnk.joining" : "";
  FILE *out = fopen(table.path.c_str(), "wb");
  FILE *rout = ranking ? fopen(rnk.path.c_str(), "wb") : nullptr;
  if (!out || (ranking && !rout)) {
    if (out) fclose(out);
    if (rout) fclose(rout);
    return Fail("can't write " + positional[0]);
  }
  UseCounts counts;
  std::string error;
  bool ok = JoinSlices(parts, out, rout, &counts, &error);
  if ((fclose(out) != 0 || (rout && fclose(rout) != 0)) && ok) {
    ok = false;
    error = "can't write " + positional[0];
  }
  if (!ok) return Fail("can't join the parts: " + error);
  if ((ranking && rename(rnk.path.c_str(), (shown + ".rnk").c_str()) != 0) ||
      rename(table.path.c_str(), shown.c_str()) != 0)
    return Fail("can't write " + positional[0]);
  rnk.path.clear();
  table.path.clear();
  printf("%s\n", UseSummary(counts, shown).c_str());
  return kExitOk;
}
