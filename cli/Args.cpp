// Argument checking of the job commands and the display adjustments of their
// texts. The messages and their order are those users already know from the
// command line: the argument count first, then the options, then each value.
#include "Args.h"

#include <algorithm>
#include <cstring>

#include "control/Settings.h"

namespace {

// Capacities of the library's argument buffers, terminator included.
const size_t kModelNameCap = 32, kFileNameCap = 256, kWordCap = 32;

// Holds what Split sorts the words into. A valued option given twice is kept twice, in
// command-line order, and the values are still unchecked.
struct Parsed {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> flags;
  // True for a valued option and for a bare flag alike, so callers need not know which list a name
  // went to.
  bool Has(const std::string &o) const {
    for (const auto &p : options)
      if (p.first == o) return true;
    return std::find(flags.begin(), flags.end(), o) != flags.end();
  }
  // With "--method a --method l" the loop runs to the end and gives "l"; def comes back only when
  // the option was not given at all.
  std::string Get(const std::string &o, const std::string &def) const {
    std::string v = def;
    for (const auto &p : options)
      if (p.first == o) v = p.second;  // the last one counts
    return v;
  }
};

bool In(const std::string &s, const std::vector<std::string> &list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Splits the arguments: a "--" word is a flag of `bare` or takes the next
// word when it is in `valued`; anything else is positional.
bool Split(const std::string &cmd, const std::vector<std::string> &args, const std::vector<std::string> &valued,
           const std::vector<std::string> &bare, Parsed *p, std::string *error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &s = args[i];
    // A lone "-" is shorter than the prefix and so falls through to the positional words, where it
    // can stand for standard input.
    if (s.compare(0, 2, "--") == 0) {
      if (In(s, bare)) {
        p->flags.push_back(s);
      } else if (In(s, valued) && i + 1 < args.size()) {
        // The next word is taken whatever it looks like: "--delimiter --ranking" makes "--ranking"
        // the delimiter and sets no flag.
        p->options.emplace_back(s, args[i + 1]);
        ++i;
      } else {
        *error = "unknown or incomplete option " + s + " (see 'orvane " + cmd + " --help')";
        return false;
      }
    } else {
      p->positional.push_back(s);
    }
  }
  return true;
}

// Refuses an empty text or one that does not fit a buffer of cap bytes. The cap counts the
// terminator, so the message names cap - 1, such as 255 bytes for a file name.
bool Checked(const std::string &what, const std::string &text, size_t cap, std::string *error) {
  if (text.empty()) {
    *error = what + " is empty";
    return false;
  }
  if (!FitsBuffer(text, cap)) {
    *error = what + " is longer than " + std::to_string(cap - 1) + " bytes: " + text;
    return false;
  }
  return true;
}

// A model name that fits the library's buffer and names a model: no
// separator in a plain name, not ".", "..", "Global", no control character.
bool ModelNameArg(const std::string &name, std::string *error) {
  if (!Checked("model name", name, kModelNameCap, error)) return false;
  // Stays null if CheckModelName refuses without giving a reason; the fixed text below then serves
  // as the message.
  const char *why = nullptr;
  if (CheckModelName(name.c_str(), &why) != kOk) {
    *error = why ? why : "the model name is no model name";
    return false;
  }
  return true;
}

// Checks the name twice: as typed, so that an empty name is refused before it is joined to a
// directory, and again as resolved, because the joining makes it longer. A 60 byte name under a
// 200 byte callerDir passes the first check and fails the second at 261 bytes. By then *out is
// already written, so it counts only when the result is true.
bool FileArg(const std::string &what, const std::string &name, const std::string &callerDir, std::string *out,
             std::string *error) {
  if (!Checked(what + " name", name, kFileNameCap, error)) return false;
  *out = ResolvePath(callerDir, name);
  return Checked(what + " name", *out, kFileNameCap, error);
}

// A command's valued options with those of the input.
std::vector<std::string> WithInput(std::vector<std::string> valued) {
  valued.insert(valued.end(), kInputOptions.begin(), kInputOptions.end());
  return valued;
}

// Reads the two one-letter settings, "2" and "l" unless given. The whole words are compared first,
// so taking just their first characters afterwards loses nothing: "2d" is refused, not cut to '2'.
bool Letters(const Parsed &p, JobArgs *job, std::string *error) {
  std::string dim = p.Get("--dimension", "2"), method = p.Get("--method", "l");
  if (dim != "2" && dim != "3") {
    *error = "--dimension must be 2 or 3";
    return false;
  }
  if (method != "l" && method != "a") {
    *error = "--method must be l or a";
    return false;
  }
  job->dimension = dim[0];
  job->method = method[0];
  return true;
}

// The bare words of new: the input's, and --refine.
std::vector<std::string> NewFlags() {
  std::vector<std::string> flags = kInputFlags;
  flags.push_back("--refine");
  return flags;
}

// Fills a job for building a model. The first failing check decides the message the user sees, so
// moving a check changes which error is reported. The kind is set last, once all has passed.
bool NewJob(const std::vector<std::string> &args, const std::string &callerDir, JobArgs *job,
            std::string *error) {
  const char *usage = "usage: orvane new MODEL TRAINING.sdf [options]";
  // Here the model must come first, before the options; the other three commands take their
  // options in any place.
  if (args.size() < 2 || args[0].compare(0, 1, "-") == 0) {
    *error = usage;
    return false;
  }
  Parsed p;
  if (!Split("new", args,
             WithInput({"--keyword", "--kow", "--delimiter", "--database", "--dimension", "--method"}), NewFlags(),
             &p, error) ||
      !InputOptions(p.options, p.flags, job, error))
    return false;
  // The count at the top included options and their values. Only now, with those taken out, are
  // the true positional words known: "MODEL --keyword K" passes the first test and fails here.
  if (p.positional.size() != 2) {
    *error = usage;
    return false;
  }
  if (!Letters(p, job, error)) return false;
  if (p.Has("--kow")) {
    if (!FileArg("Kow file", p.Get("--kow", ""), callerDir, &job->kow, error)) return false;
    // Only the presence of --delimiter is tested here; its value is checked further down with the
    // other words.
    if (!p.Has("--delimiter")) {
      *error = "--kow needs --delimiter";
      return false;
    }
  }
  if (p.Has("--database")) {
    job->database = p.Get("--database", "");
    if (!ModelNameArg(job->database, error)) return false;
  }
  job->model = p.positional[0];
  if (!ModelNameArg(job->model, error)) return false;
  // A name starting with a slash is itself the model's directory; a plain name such as "m1"
  // becomes "Data/m1".
  job->modelDir = job->model[0] == '/' ? job->model : "Data/" + job->model;
  if (p.positional[1] == "-")
    job->sdf = "-";  // standard input
  else if (!FileArg("SD file", p.positional[1], callerDir, &job->sdf, error))
    return false;
  job->keyword = p.Get("--keyword", "LOGKOW");
  if (!Checked("keyword", job->keyword, kWordCap, error)) return false;
  if (p.Has("--delimiter")) {
    job->delimiter = p.Get("--delimiter", "");
    if (!Checked("delimiter", job->delimiter, kWordCap, error)) return false;
  }
  job->refine = p.Has("--refine");
  job->kind = kJobNew;
  return true;
}

// Fills a job for estimating with a model. The slice is read before the ranking and the results
// name, since both follow other rules for a slice.
bool UseJob(const std::string &cmd, const std::vector<std::string> &args, const std::string &callerDir,
            JobArgs *job, std::string *error) {
  const char *usage = "usage: orvane use MODEL INPUT.sdf [RESULTS] [--delimiter D] [--ranking] [--slice K/N]";
  if (args.size() < 2) {
    *error = usage;
    return false;
  }
  Parsed p;
  std::vector<std::string> bare = kInputFlags;
  bare.push_back("--ranking");
  if (!Split(cmd, args, WithInput({"--delimiter", "--dimension", "--method", "--output", "--slice"}), bare, &p, error) ||
      !InputOptions(p.options, p.flags, job, error))
    return false;
  if (p.positional.size() < 2 || p.positional.size() > 3) {
    *error = usage;
    return false;
  }
  if (!Letters(p, job, error)) return false;
  // ParseSlice never accepts an N below 1, so the tests below can read sliceN == 0 as "no slice".
  if (p.Has("--slice") && !ParseSlice(p.Get("--slice", ""), &job->sliceK, &job->sliceN)) {
    *error = "--slice needs K/N with 1 <= K <= N <= 100000, not '" + p.Get("--slice", "") + "'";
    return false;
  }
  // A slice's table is joined by its ranking file, whatever the method.
  job->ranking = job->sliceN > 0 || p.Has("--ranking");
  // A slice is exempt, because its ranking was switched on above for the joining and not by the
  // user's choice.
  if (job->sliceN == 0 && job->method != 'l' && job->ranking) {
    *error = "--ranking works only with --method l";
    return false;
  }
  // "-": standard input, and standard output for the results (also their
  // default when the input is standard input).
  if (p.positional[1] == "-")
    job->sdf = "-";
  else if (!FileArg("SD file", p.positional[1], callerDir, &job->sdf, error))
    return false;
  // The default is built from the input name as typed and then resolved like a given one: "in.sdf"
  // leads to "in_res_1.xls" under callerDir.
  std::string res = p.positional.size() == 3 ? p.positional[2]
                    : p.positional[1] == "-" ? "-"
                                             : DefaultResultName(p.positional[1]);
  if (res == "-")
    job->res = "-";
  else if (!FileArg("results file", res, callerDir, &job->res, error))
    return false;
  job->output = p.Get("--output", "");
  if (job->sliceN > 0) {
    // A slice is joined as a table with its ranking file: no other format.
    const std::string &r = job->res;
    bool other = job->output != "" && job->output != "tsv";
    // The ending of the file name counts as a choice of format too, so "part1.json" is refused
    // even without --output.
    for (const char *ext : {".csv", ".sdf", ".json", ".jsonl", ".gz"})
      if (r.size() > strlen(ext) && r.compare(r.size() - strlen(ext), strlen(ext), ext) == 0) other = true;
    if (r == "-" || other) {
      *error = "--slice writes the results table and its ranking file to a file name: no --output, - or format name";
      return false;
    }
  }
  // A slice with "-" was already refused above, so this concerns a plain --ranking, whose file is
  // named after the results file.
  if (job->res == "-" && job->ranking && cmd == "use") {
    *error = "--ranking needs a results file name (RESULTS.rnk), not -";
    return false;
  }
  job->model = p.positional[0];
  if (!ModelNameArg(job->model, error)) return false;
  job->delimiter = p.Get("--delimiter", "Tab");
  if (!Checked("delimiter", job->delimiter, kWordCap, error)) return false;
  job->kind = kJobUse;
  return true;
}

// Fills a job for testing a model. Unlike in new and use, "-" has no special meaning here and
// resolves to a file of that name under callerDir.
bool TestJob(const std::vector<std::string> &args, const std::string &callerDir, JobArgs *job,
             std::string *error) {
  const char *usage = "usage: orvane test MODEL INPUT.sdf";
  if (args.size() < 2) {
    *error = usage;
    return false;
  }
  Parsed p;
  if (!Split("test", args, WithInput({"--dimension", "--method"}), kInputFlags, &p, error) ||
      !InputOptions(p.options, p.flags, job, error))
    return false;
  if (p.positional.size() != 2) {
    *error = usage;
    return false;
  }
  if (!Letters(p, job, error)) return false;
  job->model = p.positional[0];
  if (!ModelNameArg(job->model, error)) return false;
  if (!FileArg("SD file", p.positional[1], callerDir, &job->sdf, error)) return false;
  job->kind = kJobTest;
  return true;
}

// Fills a job that writes only a ranking. The ranking file's name goes into job->res, the field
// that use fills with its results file, so the kind tells which of the two it is.
bool RankJob(const std::vector<std::string> &args, const std::string &callerDir, JobArgs *job,
             std::string *error) {
  const char *usage = "usage: orvane rank MODEL INPUT.sdf RANKFILE [--delimiter D]";
  if (args.size() < 3) {
    *error = usage;
    return false;
  }
  Parsed p;
  if (!Split("rank", args, WithInput({"--delimiter", "--dimension", "--method"}), kInputFlags, &p, error) ||
      !InputOptions(p.options, p.flags, job, error))
    return false;
  if (p.positional.size() != 3) {
    *error = usage;
    return false;
  }
  if (!Letters(p, job, error)) return false;
  job->model = p.positional[0];
  if (!ModelNameArg(job->model, error)) return false;
  if (!FileArg("SD file", p.positional[1], callerDir, &job->sdf, error)) return false;
  if (!FileArg("ranking file", p.positional[2], callerDir, &job->res, error)) return false;
  job->delimiter = p.Get("--delimiter", "Tab");
  if (!Checked("delimiter", job->delimiter, kWordCap, error)) return false;
  job->kind = kJobRank;
  return true;
}

}  // namespace

// All four commands accept these names, by way of WithInput. A name added here also needs a branch
// in InputOptions, or it is accepted and then ignored.
const std::vector<std::string> kInputOptions = {"--format", "--smiles-column", "--name-column"};
const std::vector<std::string> kInputFlags = {"--standardize"};

// Takes a command's whole option list and passes over names that are not the input's. Every
// occurrence is checked, even one that a later repeat replaces, so "--format xls --format sdf"
// fails although Get would see just the last.
bool InputOptions(const std::vector<std::pair<std::string, std::string>> &valued,
                  const std::vector<std::string> &flags, JobArgs *job, std::string *error) {
  for (const auto &o : valued) {
    if (o.first == "--format") {
      if (o.second != "sdf" && o.second != "smi" && o.second != "csv" && o.second != "tsv") {
        *error = "--format must be sdf, smi, csv or tsv";
        return false;
      }
      job->format = o.second;
    } else if (o.first == "--smiles-column" || o.first == "--name-column") {
      // The input library keeps column names of up to 63 bytes.
      if (!Checked(o.first.substr(2), o.second, 64, error)) return false;
      (o.first == "--smiles-column" ? job->smilesColumn : job->nameColumn) = o.second;
    }
  }
  job->standardize = In("--standardize", flags);
  return true;
}

// Clears *job first, so nothing of an earlier job remains, then hands over to the command's own
// function. After a false result *job may be partly filled and only *error is meant for use.
bool ParseJob(const std::string &cmd, const std::vector<std::string> &args, const std::string &callerDir,
              JobArgs *job, std::string *error) {
  *job = JobArgs();
  if (cmd == "new") return NewJob(args, callerDir, job, error);
  if (cmd == "use") return UseJob(cmd, args, callerDir, job, error);
  if (cmd == "test") return TestJob(args, callerDir, job, error);
  if (cmd == "rank") return RankJob(args, callerDir, job, error);
  *error = "unknown command '" + cmd + "'";
  return false;
}

// Joins and tidies by text alone, without looking at the disk; "." and ".." stay as they are.
// "/home/u/" with "a//b.sdf" gives "/home/u/a/b.sdf", and an absolute name ignores dir.
std::string ResolvePath(const std::string &dir, const std::string &name) {
  if (name.empty()) return name;
  std::string joined = name[0] == '/' || dir.empty() ? name : dir + "/" + name;
  std::string out;
  for (char c : joined)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
  // The size test keeps the root directory "/" from becoming an empty string.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string DefaultResultName(const std::string &sdf) {
  std::string base = sdf;
  // A compressed file is named after the file inside.
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".gz") == 0) base.resize(base.size() - 3);
  // Cuts only a dot with exactly three characters after it. "mols.sdf.gz" has become "mols.sdf"
  // and now "mols", giving "mols_res_1.xls", while "data.smiles" keeps its ending.
  if (base.size() > 4 && base[base.size() - 4] == '.') base.resize(base.size() - 4);
  return base + "_res_1.xls";
}

// Reads K/N, such as "3/8", and refuses "0/4" and "5/4". *k and *n are written only on success.
// The missing slash must be tested first: without it both substr calls would return the whole
// text, and "5" would pass as 5/5.
bool ParseSlice(const std::string &text, long *k, long *n) {
  size_t slash = text.find('/');
  long a = 0, b = 0;
  if (slash == std::string::npos || !ParseWholeNumber(text.substr(0, slash), &a) ||
      !ParseWholeNumber(text.substr(slash + 1), &b) || a < 1 || a > b || b > 100000)
    return false;
  *k = a;
  *n = b;
  return true;
}
