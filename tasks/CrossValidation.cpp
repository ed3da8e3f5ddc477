// The steps of a cross-validation that the command line's validate and the
// Python module's validate share (CrossValidation.h). The folds' files,
// homes and tables live in one scratch directory the front end holds; a
// fold run here goes through the same run settings, readers and runs as the
// command line's new and use jobs, so that its table is theirs byte for byte.
#include "CrossValidation.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Domain.h"
#include "RunText.h"
#include "Scratch.h"
#include "control/Globals.h"
#include "control/ModelSelection.h"
#include "control/Settings.h"
#include "runs/Calculate.h"

namespace {

const char *const kLibraries[] = {"substru.sdf", "acids.sdf", "bases.sdf"};
const char kFoldModel[] = "cv";  // each fold's model, in the fold's home

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};
using FileHolder = std::unique_ptr<FILE, FileCloser>;

// A number as a measured value is written: sign, digits with an optional
// point (or a point and digits), an optional exponent.
bool IsNumber(const std::string &v) {
  size_t i = 0, n = v.size();
  if (i < n && (v[i] == '-' || v[i] == '+')) ++i;
  size_t digits = 0;
  while (i < n && isdigit(static_cast<unsigned char>(v[i]))) ++i, ++digits;
  if (digits > 0) {
    if (i < n && v[i] == '.') ++i;
    while (i < n && isdigit(static_cast<unsigned char>(v[i]))) ++i;
  } else {
    if (i >= n || v[i] != '.') return false;
    ++i;
    size_t frac = 0;
    while (i < n && isdigit(static_cast<unsigned char>(v[i]))) ++i, ++frac;
    if (frac == 0) return false;
  }
  if (i < n && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < n && (v[i] == '-' || v[i] == '+')) ++i;
    size_t exp = 0;
    while (i < n && isdigit(static_cast<unsigned char>(v[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == n;
}

// A CSV cell, quoted.
std::string CsvQuote(const std::string &text) {
  std::string q = "\"";
  for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string TrimBlanks(const std::string &s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

struct GzCloser {
  void operator()(gzFile gz) const {
    if (gz) gzclose(gz);
  }
};
using GzHolder = std::unique_ptr<gzFile_s, GzCloser>;

// Splits `input` (an SD file, plain or gzip-compressed: the same bytes give
// the same folds) into test_f.sdf (the records of fold f) and train_f.sdf
// (the others' records in file order) in dir. A record ends at its "$$$$"
// line; text after the last one is a record when it is not blank (it gets a
// "$$$$" line). Gives the number of records and per fold the records with a
// measured value of `keyword`. False, with *damaged, for a file that ends
// inside its compressed data or is named .gz and is not gzip.
bool SplitFolds(const std::string &input, long folds, const std::string &keyword, const std::string &dir,
                long *records, std::vector<long> *measured, bool *damaged) {
  *damaged = false;
  GzHolder in(gzopen(input.c_str(), "rb"));
  if (!in) return false;
  gzbuffer(in.get(), 1 << 17);
  std::vector<FileHolder> test, train;
  for (long f = 0; f < folds; ++f) {
    test.emplace_back(fopen((dir + "/test_" + std::to_string(f) + ".sdf").c_str(), "wb"));
    train.emplace_back(fopen((dir + "/train_" + std::to_string(f) + ".sdf").c_str(), "wb"));
    if (!test.back() || !train.back()) return false;
  }
  measured->assign(static_cast<size_t>(folds), 0);
  *records = 0;
  std::string rec, line, tag = "<" + keyword + ">";
  bool content = false, hasValue = false, want = false, ok = true;
  auto emit = [&]() {
    long f = *records % folds;
    ok = ok && fwrite(rec.data(), 1, rec.size(), test[static_cast<size_t>(f)].get()) == rec.size();
    for (long g = 0; g < folds; ++g)
      if (g != f) ok = ok && fwrite(rec.data(), 1, rec.size(), train[static_cast<size_t>(g)].get()) == rec.size();
    if (hasValue) ++(*measured)[static_cast<size_t>(f)];
    ++*records;
    rec.clear();
    content = hasValue = false;
  };
  int c = 0;
  while (c != EOF) {
    std::string raw;
    while ((c = gzgetc(in.get())) != EOF && c != '\n') raw += static_cast<char>(c);
    if (c == EOF && raw.empty()) break;
    line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    rec += raw + "\n";
    if (want) {
      if (IsNumber(TrimBlanks(line))) hasValue = true;
      want = false;
    } else if (line.compare(0, 4, "$$$$") == 0) {
      emit();
      continue;
    } else if (line.compare(0, 1, ">") == 0 && line.find(tag) != std::string::npos) {
      want = true;
    }
    if (line.find_first_not_of(" \t") != std::string::npos) content = true;
  }
  if (content) {
    rec += "$$$$\n";
    emit();
  }
  int zerr = Z_OK;
  gzerror(in.get(), &zerr);
  const size_t n = input.size();
  const bool gzName = n > 3 && strcasecmp(input.c_str() + n - 3, ".gz") == 0;
  if (zerr == Z_ERRNO) ok = false;  // a read error, not the data
  else if ((zerr != Z_OK && zerr != Z_STREAM_END) || (gzName && gzdirect(in.get()) && *records > 0)) *damaged = true;
  for (auto &f : test) ok = fclose(f.release()) == 0 && ok;
  for (auto &f : train) ok = fclose(f.release()) == 0 && ok;
  return ok && !*damaged;
}

// SplitFolds for an input that is not an SD file, read by the input
// library: test_f.csv and train_f.csv hold the rows (SMILES, name and the
// value of `keyword`; a row that could not be read gets an empty SMILES, so
// it stays an error), and test_f.sdf holds, for the scoring, one record per
// row of fold f with only its name and value.
bool SplitTableFolds(const std::string &input, const InputArgs &args, long folds, const std::string &keyword,
                     const std::string &dir, long *records, std::vector<long> *measured, bool *damaged) {
  *damaged = false;
  SourceOptions options;
  options.format = InputFormatOf(input, args);
  snprintf(options.smilesColumn, sizeof options.smilesColumn, "%s", args.smilesColumn.c_str());
  snprintf(options.nameColumn, sizeof options.nameColumn, "%s", args.nameColumn.c_str());
  snprintf(options.valueColumn, sizeof options.valueColumn, "%s", keyword.c_str());
  RecordSourcePtr src(OpenRecordSource(input.c_str(), options, nullptr, nullptr, 0));
  if (!src) return false;
  std::vector<FileHolder> test, train, values;
  const std::string header = "SMILES,Name," + CsvQuote(keyword) + "\n";
  bool ok = true;
  for (long f = 0; f < folds; ++f) {
    test.emplace_back(fopen((dir + "/test_" + std::to_string(f) + ".csv").c_str(), "wb"));
    train.emplace_back(fopen((dir + "/train_" + std::to_string(f) + ".csv").c_str(), "wb"));
    values.emplace_back(fopen((dir + "/test_" + std::to_string(f) + ".sdf").c_str(), "wb"));
    if (!test.back() || !train.back() || !values.back()) return false;
    ok = ok && fputs(header.c_str(), test.back().get()) >= 0 && fputs(header.c_str(), train.back().get()) >= 0;
  }
  measured->assign(static_cast<size_t>(folds), 0);
  *records = 0;
  RawRecord r;
  while (ok && NextRecords(src.get(), &r, 1) == 1) {
    const long f = *records % folds;
    const std::string value = TrimBlanks(r.value);
    const bool hasValue = r.status == kOk && IsNumber(value);
    const std::string row = CsvQuote(r.status == kOk ? r.text : std::string()) + "," + CsvQuote(r.name) + "," +
                            CsvQuote(r.value) + "\n";
    ok = fputs(row.c_str(), test[static_cast<size_t>(f)].get()) >= 0;
    for (long g = 0; g < folds && ok; ++g)
      if (g != f) ok = fputs(row.c_str(), train[static_cast<size_t>(g)].get()) >= 0;
    std::string name = r.name;
    for (char &c : name)
      if (c == '\r' || c == '\n') c = ' ';
    ok = ok && fprintf(values[static_cast<size_t>(f)].get(),
                       "%s\n  values\n\n  0  0  0  0  0  0  0  0  0  0999 V2000\nM  END\n> <%s>\n%s\n\n$$$$\n",
                       name.c_str(), keyword.c_str(), hasValue ? value.c_str() : "") > 0;
    if (hasValue) ++(*measured)[static_cast<size_t>(f)];
    ++*records;
  }
  // A compressed input cut short: no folds of the records before the cut.
  if (SourceDamaged(src.get())) {
    *damaged = true;
    ok = false;
  }
  for (auto &f : test) ok = fclose(f.release()) == 0 && ok;
  for (auto &f : train) ok = fclose(f.release()) == 0 && ok;
  for (auto &f : values) ok = fclose(f.release()) == 0 && ok;
  return ok;
}


// The run settings of a job in the fold's home, with a stop asked for
// already passed on.
bool StartFoldRun(const std::string &home, const char *keyword, const RunHooks *hooks) {
  if (!InitGlobals(kModeHost, "", keyword, '2', 'l') || !SetRunHome(home)) return false;
  if (hooks && hooks->stopRequested && hooks->stopRequested(hooks->context)) gPrefs.abortRequested.store(1);
  return true;
}

// `orvane new cv train_F --keyword K [--standardize] [--refine]`: an SD fold
// through the core's reader, a fold of rows or a standardised one through
// the input library.
ErrCode BuildFold(const CrossValidation &v, const std::string &train) {
  char model[kFileNameLen], sdf[kFileNameLen], keyword[kPrefsTextLen], none[] = "";
  if (train.size() >= sizeof sdf || v.keyword.size() >= sizeof keyword) return kErrVariableSizes;
  snprintf(model, sizeof model, "%s", kFoldModel);
  snprintf(sdf, sizeof sdf, "%s", train.c_str());
  snprintf(keyword, sizeof keyword, "%s", v.keyword.c_str());
  ConvertDelimiters(sdf);
  InputArgs args;
  args.valueColumn = v.keyword;
  args.standardize = v.inputArgs.standardize;
  NewModelRefine refine;
  refine.refine = v.refine;
  const bool coreReader = InputFormatOf(train, args) == kFormatSDF && !args.standardize;
  return NewModelOfInput(model, sdf, args, keyword, coreReader, none, none, none, nullptr, &refine);
}

// `orvane use cv test_F test_F.xls [--standardize]`.
ErrCode EstimateFold(const CrossValidation &v, const std::string &test, const std::string &table) {
  char model[kFileNameLen], sdf[kFileNameLen], res[kFileNameLen], delimiter[] = "Tab";  // use's default
  if (test.size() >= sizeof sdf || table.size() >= sizeof res) return kErrVariableSizes;
  snprintf(model, sizeof model, "%s", kFoldModel);
  snprintf(sdf, sizeof sdf, "%s", test.c_str());
  snprintf(res, sizeof res, "%s", table.c_str());
  ConvertDelimiters(sdf);
  ConvertDelimiters(res);
  ErrCode err = SetModel(model, false, true);
  if (err != kOk) return err;
  InputArgs args;
  args.valueColumn = "LOGKOW";  // a use job's own keyword
  args.standardize = v.inputArgs.standardize;
  OpenedInputPtr input;
  err = OpenInput(sdf, args, &input);
  if (err != kOk) return err;
  err = UseModelWith(model, ReaderOf(input.get()), sdf, res, delimiter, true, false);
  ReleaseSelectedModel();  // its files go with the fold's home
  return err;
}

}  // namespace

bool SetRunHome(const std::string &home) {
  const std::string data = home + "/Data/", global = data + "Global/";
  if (data.size() >= sizeof gPrefs.dataDir || global.size() >= sizeof gPrefs.globalDir) return false;
  memcpy(gPrefs.dataDir, data.c_str(), data.size() + 1);
  memcpy(gPrefs.globalDir, global.c_str(), global.size() + 1);
  ConvertDelimiters(gPrefs.dataDir);
  ConvertDelimiters(gPrefs.globalDir);
  return true;
}

void PlanFolds(CrossValidation *v) {
  const std::string &input = v->input;
  // An SD file, plain or compressed, is split record by record as it
  // stands; any other input is split row by row through the input library
  // into CSV folds.
  v->sdFolds = InputFormatOf(input, v->inputArgs) == kFormatSDF;
  v->foldExt = v->sdFolds ? ".sdf" : ".csv";
  std::string name = input.substr(input.find_last_of('/') + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
  if (name.size() >= 5 && name[name.size() - 4] == '.') name.resize(name.size() - 4);
  v->name = name;
}

std::string FoldFile(const std::string &dir, const char *what, long f, const char *ext) {
  return dir + "/" + what + "_" + std::to_string(f) + ext;
}

bool CopyFoldLibraries(const std::string &libraries, const std::string &dir, std::string *error) {
  if (mkdir((dir + "/Global").c_str(), 0777) != 0) {
    *error = "can't write into " + dir;
    return false;
  }
  for (const char *lib : kLibraries)
    if (!CopyFile(libraries + "/" + lib, dir + "/Global/" + lib)) {
      *error = std::string("can't copy the library ") + lib;
      return false;
    }
  return true;
}

ErrCode SplitInput(const CrossValidation &v, const std::string &dir, long *records, std::string *error) {
  const std::string &input = v.input;
  std::vector<long> measured;
  bool damaged = false;
  if (v.sdFolds ? !SplitFolds(input, v.folds, v.keyword, dir, records, &measured, &damaged)
                : !SplitTableFolds(input, v.inputArgs, v.folds, v.keyword, dir, records, &measured, &damaged)) {
    if (damaged) {
      *error = DamagedInputMessage(input);
      return kErrDamagedInput;
    }
    *error = "can't split " + input + " into " + dir;
    return kErrWriteData;
  }
  long totalMeasured = 0;
  for (long m : measured) totalMeasured += m;
  if (*records < v.folds) {
    *error = input + " has " + std::to_string(*records) + " records, too few for " + std::to_string(v.folds) +
             " folds";
    return kErrTooFewEntries;
  }
  long smallest = totalMeasured;
  for (long m : measured)
    if (totalMeasured - m < smallest) smallest = totalMeasured - m;
  if (smallest < kMinTraining) {
    *error = input + " has " + std::to_string(*records) + " records, " + std::to_string(totalMeasured) +
             " with a " + v.keyword + " value: with " + std::to_string(v.folds) +
             " folds the smallest training part has " + std::to_string(smallest) + ", at least " +
             std::to_string(kMinTraining) + " are needed";
    return kErrTooFewEntries;
  }
  return kOk;
}

bool MakeFoldHome(const std::string &dir, long f, std::string *home) {
  *home = FoldFile(dir, "home", f, "");
  if (mkdir(home->c_str(), 0777) != 0 || mkdir((*home + "/Data").c_str(), 0777) != 0 ||
      mkdir((*home + "/Data/Global").c_str(), 0777) != 0)
    return false;
  for (const char *lib : kLibraries)
    if (!CopyFile(dir + "/Global/" + lib, *home + "/Data/Global/" + lib)) return false;
  return true;
}

ErrCode RunFoldHere(const CrossValidation &v, FoldRuns *r, long f, const RunHooks *hooks) {
  Fold &fold = r->runs[static_cast<size_t>(f)];
  std::string home;
  fold.step = 1;
  // The runs build only into a directory that exists, as `orvane new` makes it.
  if (!MakeFoldHome(r->dir, f, &home) || mkdir((home + "/Data/" + kFoldModel).c_str(), 0777) != 0) {
    fold.step = -1;
    return kErrWriteData;
  }
  ErrCode err = StartFoldRun(home, v.keyword.c_str(), hooks) ? BuildFold(v, FoldFile(r->dir, "train", f, v.foldExt))
                                                              : static_cast<ErrCode>(kErrVariableSizes);
  if (err != kOk) {
    fold.step = -1;
    return err;
  }
  fold.step = 2;
  err = StartFoldRun(home, "LOGKOW", hooks)
            ? EstimateFold(v, FoldFile(r->dir, "test", f, v.foldExt), FoldFile(r->dir, "test", f, ".xls"))
            : static_cast<ErrCode>(kErrVariableSizes);
  if (err != kOk) {
    fold.step = -2;
    return err;
  }
  return kOk;
}

void FinishFold(const CrossValidation &v, FoldRuns *r, long f) {
  Fold &fold = r->runs[static_cast<size_t>(f)];
  fold.step = 3;
  const std::string home = FoldFile(r->dir, "home", f, "");
  if (!EstimateDomains(home + "/Data/cv/", home + "/Data/Global/", FoldFile(r->dir, "test", f, v.foldExt),
                       r->domainArgs, &fold.domains, &fold.domainError, v.refine ? &fold.refined : nullptr))
    fold.step = -3;
  RemoveTree(home);
}

// Joins the folds' tables: record i of the input is fold i mod K's entry
// i div K + 1, renumbered i + 1. Each table is read once in entry order.
bool JoinFolds(const std::string &dir, long folds, long records, const std::string &outPath, std::string *error) {
  std::vector<FileHolder> tables;
  for (long f = 0; f < folds; ++f) {
    tables.emplace_back(fopen((dir + "/test_" + std::to_string(f) + ".xls").c_str(), "rb"));
    if (!tables.back()) {
      *error = "fold " + std::to_string(f + 1) + " wrote no results";
      return false;
    }
  }
  FileHolder out(fopen(outPath.c_str(), "wb"));
  if (!out) {
    *error = "can't write " + outPath;
    return false;
  }
  auto readLine = [](FILE *in, std::string *line) {
    line->clear();
    int c;
    while ((c = getc_unlocked(in)) != EOF && c != '\n') *line += static_cast<char>(c);
    return c != EOF || !line->empty();
  };
  std::string line;
  for (long f = 0; f < folds; ++f) {
    if (!readLine(tables[static_cast<size_t>(f)].get(), &line)) line.clear();
    if (f == 0) fprintf(out.get(), "%s\n\n", line.c_str());
  }
  for (long i = 0; i < records; ++i) {
    FILE *t = tables[static_cast<size_t>(i % folds)].get();
    bool found = false;
    while (readLine(t, &line)) {
      size_t tab = line.find('\t');
      std::string first = line.substr(0, tab);
      long entry;
      if (!ParseWholeNumber(first, &entry)) continue;  // the empty line after the header
      if (entry != i / folds + 1) break;
      fprintf(out.get(), "%ld%s\n", i + 1, tab == std::string::npos ? "" : line.c_str() + tab);
      found = true;
      break;
    }
    if (!found) {
      *error = "entry " + std::to_string(i + 1) + " is missing from the held-out results";
      return false;
    }
  }
  if (fclose(out.release()) != 0) {
    *error = "can't write " + outPath;
    return false;
  }
  return true;
}

bool ScoreFolds(const CrossValidation &v, const FoldRuns &r, Tally *tally, Tally *refined, std::string *error) {
  const std::string &dir = r.dir;
  for (long f = 0; f < v.folds; ++f)
    if (!AddTable(tally, FoldFile(dir, "test", f, ".xls"), FoldFile(dir, "test", f, ".sdf"), v.keyword, error,
                  &r.runs[static_cast<size_t>(f)].domains))
      return false;
  if (!v.refine || !refined) return true;
  for (long f = 0; f < v.folds; ++f) {
    const Fold &fold = r.runs[static_cast<size_t>(f)];
    if (!AddTable(refined, FoldFile(dir, "test", f, ".xls"), FoldFile(dir, "test", f, ".sdf"), v.keyword, error,
                  &fold.domains, &fold.refined))
      return false;
  }
  return true;
}

bool WriteFoldOutputs(const CrossValidation &v, const FoldRuns &r, const Tally &tally, const std::string &table,
                      const std::string &plot, std::string *error) {
  const std::string &dir = r.dir;
  if (!WriteSvg(tally, dir + "/plot.svg", v.name + ": " + std::to_string(v.folds) + "-fold cross-validation")) {
    *error = "scoring failed";
    return false;
  }
  if (rename((dir + "/joined.xls").c_str(), table.c_str()) != 0 && !CopyFile(dir + "/joined.xls", table)) {
    *error = "can't write " + table;
    return false;
  }
  if (rename((dir + "/plot.svg").c_str(), plot.c_str()) != 0 && !CopyFile(dir + "/plot.svg", plot)) {
    *error = "can't write " + plot;
    return false;
  }
  return true;
}
