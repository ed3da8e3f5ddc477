// Model.estimate_file: a file in any input format of the command line,
// estimated into Results, a results table (through the use-model run) or a
// CSV, SD or JSON file (through the shared result writers).
#include <cstdio>
#include <cstring>
#include <string>

#include "Module.h"
#include "base/ModelConstants.h"
#include "base/Parallel.h"
#include "output/ResultWriter.h"
#include "runs/Calculate.h"
#include "tasks/Records.h"
#include "tasks/RunText.h"

namespace orvanepy {

// ---- Files -------------------------------------------------------------------

InputArgs InputArgsOf(const py::object &format, const py::object &smilesColumn, const py::object &nameColumn,
                      const py::object &valueColumn, bool standardize) {
  InputArgs a;
  if (!format.is_none()) {
    a.format = format.cast<std::string>();
    if (a.format != "sdf" && a.format != "smi" && a.format != "csv" && a.format != "tsv")
      throw py::value_error("format must be 'sdf', 'smi', 'csv' or 'tsv'");
  }
  // None gives an empty string, meaning no column was named, while an explicit "" is refused. The
  // length test is >= so that the terminating null still fits in kColumnNameLen characters.
  auto column = [](const py::object &v, const char *what) {
    if (v.is_none()) return std::string();
    std::string s = v.cast<std::string>();
    if (s.empty() || s.size() >= kColumnNameLen)
      throw py::value_error(std::string(what) + " must be a column name of 1 to 63 characters");
    return s;
  };
  a.smilesColumn = column(smilesColumn, "smiles_column");
  a.nameColumn = column(nameColumn, "name_column");
  // The value column is the one that has a default: None falls back to kKeyword, as estimating a
  // file does, while building a model passes its own keyword through here.
  a.valueColumn = valueColumn.is_none() ? std::string(kKeyword) : column(valueColumn, "keyword");
  a.standardize = standardize;
  return a;
}

// Copies the checked arguments into the fixed character arrays of SourceOptions. snprintf would
// cut a longer name silently, so the length limit in InputArgsOf has to hold before this is
// called.
SourceOptions SourceOf(const std::string &path, const InputArgs &a) {
  SourceOptions o;
  o.format = InputFormatOf(path, a);
  snprintf(o.smilesColumn, sizeof o.smilesColumn, "%s", a.smilesColumn.c_str());
  snprintf(o.nameColumn, sizeof o.nameColumn, "%s", a.nameColumn.c_str());
  snprintf(o.valueColumn, sizeof o.valueColumn, "%s", a.valueColumn.c_str());
  return o;
}

// What the commands check of an input before any run; raises on a failure.
void CheckFile(const std::string &path, const InputArgs &args) {
  // kFormatAuto at this point means that neither format= nor the file name settled the format, so
  // the call ends before the input is checked.
  if (InputFormatOf(path, args) == kFormatAuto)
    Fail(kErrOpenStructure, path + ": unknown input format (.sdf .sd .mol .smi .smiles .csv .tsv, maybe + .gz; "
                                   "or format=)");
  std::string why;
  ErrCode err;
  {
    py::gil_scoped_release release;
    err = CheckInput(path, args, &why);
  }
  // Raised only after the block above has closed, when this thread holds the GIL again; the check
  // itself works on plain C++ data and needs none.
  if (err != kOk) Fail(err, why);
}

namespace {

// Estimates the file batch by batch and keeps all the results in memory, then turns them into
// Python objects once the GIL is back. An error at any batch discards the results gathered so far.
py::list EstimateFileRows(const PyModel &m, const std::string &path, const InputArgs &args, unsigned threads,
                          const py::object &progress, uint32_t firstEntry) {
  const SourceOptions options = SourceOf(path, args);
  ConvertOptions convert = ConvertOf(m, args.standardize);
  Poll poll{progress};
  std::vector<MoleculeResult> results;
  std::vector<ResultTexts> texts;
  ErrCode err = kOk;
  std::string message;
  {
    py::gil_scoped_release release;
    // Taken after the GIL is released, so that waiting for the lock does not hold up other Python
    // threads. Being shared, it lets several estimates run side by side.
    std::shared_lock<std::shared_mutex> lock(gRunLock);
    char msg[kSourceMsgLen] = "";
    RecordSourcePtr src(OpenRecordSource(path.c_str(), options, &err, msg, sizeof msg));
    if (!src) {
      message = msg;
    } else {
      std::vector<RawRecord> raw(kBatchEntries);
      uint32_t done = 0;
      // Batches end early, after a whole chunk, once their text reaches kBatchBytes.
      bool ended = false;
      // done counts the records of earlier batches and grows only after the body has run. With
      // firstEntry 1 and a first batch of 500, that batch is numbered from 1 and the next from
      // 501; the progress report inside the body therefore adds got itself.
      for (int32_t got; err == kOk && (got = NextRecordsWithin(src.get(), raw.data(), kBatchEntries, kChunkEntries,
                                                               kBatchBytes, &ended)) > 0;
           done += got) {
        err = EstimateChunk(m, raw.data(), static_cast<size_t>(got), convert, threads, &poll, firstEntry + done,
                            &results);
        // raw is reused for the whole file, and clear() could keep each string's buffer. Swapping
        // with an empty string gives the memory back before the next batch is read.
        for (int32_t i = 0; i < got; i++) std::string().swap(raw[static_cast<size_t>(i)].text);
        if (err == kOk && !progress.is_none() && poll.ReportCount(static_cast<long>(done) + got)) err = kErrStopped;
      }
      // A damaged source also ends the loop with no more records, just as a complete one does, so
      // the two are told apart here.
      if (err == kOk && SourceDamaged(src.get())) err = kErrDamagedInput;  // cut short
    }
    if (err == kOk) texts = ResultTextsOf(results);
  }
  // Comes before Fail, so that a stopped call is raised through the poll and not as a plain
  // kErrStopped.
  poll.RaiseIfStopped();
  if (err != kOk) Fail(err, message);
  return ResultsOf(results, texts);
}

std::string EstimateFileTable(const PyModel &m, const std::string &path, const InputArgs &args,
                              const std::string &results, const std::string &delimiter, bool ranking,
                              unsigned threads, const py::object &progress) {
  // These limits keep the snprintf calls below from cutting a path short, which would make the run
  // read or write a different file.
  if (m.dir.size() >= kFileNameLen - 1 || results.size() >= kFileNameLen || path.size() >= kFileNameLen ||
      delimiter.size() >= kPrefsTextLen)
    Fail(kErrVariableSizes);
  Poll poll{progress};
  std::string text;
  ErrCode err;
  {
    py::gil_scoped_release release;
    err = RunAlone(&poll, true, kKeyword, m.info.options, &text, [&]() -> ErrCode {
      ThreadsForCalls own(threads);
      char model[kFileNameLen], res[kFileNameLen], input[kFileNameLen], delim[kPrefsTextLen];
      // The last character of m.dir is left off, so a directory kept as "/m/logp/" is passed as
      // "/m/logp".
      snprintf(model, sizeof model, "%s", m.dir.substr(0, m.dir.size() - 1).c_str());
      snprintf(res, sizeof res, "%s", results.c_str());
      snprintf(input, sizeof input, "%s", path.c_str());
      snprintf(delim, sizeof delim, "%s", delimiter.c_str());
      ConvertDelimiters(res);
      ConvertDelimiters(input);
      // Owns the opened input while UseModelWith reads through the pointer taken from it, so it
      // must live until that call returns.
      OpenedInputPtr opened;
      ErrCode e = OpenInput(input, args, &opened);
      if (e != kOk) return e;
      return UseModelWith(model, ReaderOf(opened.get()), input, res, delim, true, ranking);
    });
  }
  poll.RaiseIfStopped();
  if (err != kOk) Fail(err, text);
  return ForDisplay("use", text);
}

// results= of a CSV, SD or JSON name: the writer of that format over the
// estimates, batch by batch, as the command line writes it.
std::string EstimateFileWritten(const PyModel &m, const std::string &path, const InputArgs &args,
                                const std::string &results, const OutputChoice &choice, unsigned threads,
                                const py::object &progress) {
  const SourceOptions options = SourceOf(path, args);
  ConvertOptions convert = ConvertOf(m, args.standardize);
  Poll poll{progress};
  ErrCode err = kOk;
  std::string message;
  UseCounts counts;
  {
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(gRunLock);
    ResultTarget target;
    // Opened before the input, so a results path that is refused costs no estimating. Every later
    // failure skips Commit, and the target's destructor then removes the temporary file.
    if (!target.Open(results, path, &message)) {
      err = kErrOpenResult;
    } else {
      char msg[kSourceMsgLen] = "";
      RecordSourcePtr src(OpenRecordSource(path.c_str(), options, &err, msg, sizeof msg));
      if (!src) message = msg;
      ResultWriter writer(choice.format, choice.gz, target.file());
      std::vector<RawRecord> raw(kBatchEntries);
      bool ended = false;
      for (int32_t got; src && err == kOk &&
                        (got = NextRecordsWithin(src.get(), raw.data(), kBatchEntries, kChunkEntries, kBatchBytes,
                                                 &ended)) > 0;) {
        std::vector<MoleculeResult> chunk;
        // The SMILES RDKit writes for SD records, given as RDKit molecules' are.
        std::vector<std::string> smiles(static_cast<size_t>(got));
        // SmilesOfRecords fills only the empty entries, so a value that a record already has
        // survives the copy out and back. This must come before the estimate and the writer, which
        // both take raw.
        for (int32_t i = 0; i < got; i++) smiles[i] = raw[i].value;
        SmilesOfRecords(raw.data(), smiles.size(), &smiles);
        for (int32_t i = 0; i < got; i++) raw[i].value = smiles[i];
        // The entries counted so far give the number of the next one: after 500 entries this batch
        // starts at 501.
        err = EstimateChunk(m, raw.data(), static_cast<size_t>(got), convert, threads, &poll,
                            static_cast<uint32_t>(counts.entries + 1), &chunk);
        for (const MoleculeResult &r : chunk) CountEntry(&counts, r.status == kOk, r.localModel != 0, r.found != 0);
        // The records keep their text until here because an SD output writes it as the molfile.
        // The return value is not needed, since writer.error() is tested next.
        if (err == kOk) writer.AddBatch(chunk.data(), raw.data(), chunk.size());
        if (writer.error()) {
          message = "can't write the results file " + results + ": " + strerror(writer.error());
          err = kErrOpenResult;
        }
        if (err == kOk && !progress.is_none() && poll.ReportCount(counts.entries)) err = kErrStopped;
      }
      // Damage is tested before emptiness, so an input cut short ahead of its first record is
      // reported as damaged and not as having no records.
      if (err == kOk && src && SourceDamaged(src.get())) err = kErrDamagedInput;  // cut short
      if (err == kOk && counts.entries == 0) err = kErrNoRecords;
      if (err == kOk && !writer.Finish()) {
        message = "can't write the results file " + results + ": " + strerror(writer.error());
        err = kErrOpenResult;
      }
      // Finish must come first: it writes the closing bracket or gzip trailer, and Commit then
      // closes the file and renames it into place.
      if (err == kOk && !target.Commit(&message)) err = kErrOpenResult;
    }
  }
  poll.RaiseIfStopped();
  if (err != kOk) Fail(err, message);
  return UseSummary(counts, results);
}

}  // namespace

// The results argument picks one of three ways: None returns the rows, a CSV, SD or JSON name goes
// through the result writer, and any other name becomes a table written by the use-model run. The
// last two return a summary text.
py::object EstimateFile(const PyModel &m, const py::object &pathArg, const py::object &format,
                        const py::object &smilesColumn, const py::object &nameColumn, bool standardize,
                        unsigned threads, const py::object &progress, const py::object &results,
                        const std::string &delimiter, bool ranking, uint32_t firstEntry) {
  CallGuard guard("Model.estimate_file");
  if (firstEntry < 1) throw py::value_error("first_entry must be 1 or more");
  const std::string path = Absolute(PathArg(pathArg));
  const InputArgs args = InputArgsOf(format, smilesColumn, nameColumn, py::none(), standardize);
  InputArgs checked = args;
  checked.threeD = m.info.options.dimension == '3';
  CheckFile(path, checked);
  if (results.is_none()) return EstimateFileRows(m, path, checked, threads, progress, firstEntry);
  const std::string written = Absolute(PathArg(results));
  OutputChoice choice;
  std::string why;
  // With no option word the name alone decides, and an unknown word is the one thing that can
  // fail, so the return value is not tested.
  OutputFormatOf("", written, &choice, &why);
  if (choice.format != OutputFormat::kTable)
    return py::str(EstimateFileWritten(m, path, checked, written, choice, threads, progress));
  // A name such as "out.tsv.gz" counts as a compressed table and is refused here, before anything
  // is estimated.
  if (choice.gz) throw py::value_error("results= writes the table uncompressed: give a name without .gz");
  const std::string table = Absolute(PathArg(results));
  py::str summary(EstimateFileTable(m, path, checked, table, delimiter, ranking, threads, progress));
  // The table's entries numbered on from first_entry, as a slice's are.
  std::string error;
  // RenumberTable takes an offset, not a first number: first_entry 101 passes 100, which turns
  // entry 1 into 101. With first_entry 1 the table stays as the run wrote it.
  if (firstEntry > 1 && !RenumberTable(table, firstEntry - 1, &error)) Fail(kErrOpenResult, error);
  return std::move(summary);
}

}  // namespace orvanepy
