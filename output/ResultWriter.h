// The results files other than the results table: CSV, SD, JSON and JSON
// lines, each maybe gzip-compressed, written from the API's result object
// (ResultToJson), so that every field an answer of the server carries is a
// column, a data item or a member here under the same name. Shared by the
// command line and the Python module. Also where a results path leads: a
// plain file written aside and put in place, a stream (standard output, a
// FIFO, a device), or a refusal that names the path.
#ifndef ORVANE_OUTPUT_RESULTWRITER_H
#define ORVANE_OUTPUT_RESULTWRITER_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "input/RecordSource.h"
#include "server/Api.h"

enum class OutputFormat { kTable, kCsv, kSdf, kJson, kJsonl };

struct OutputChoice {
  OutputFormat format = OutputFormat::kTable;
  bool gz = false;
};

// The format of a results file: `option` (--output: tsv, csv, sdf, json,
// jsonl, each maybe + .gz; "" for none) or else the name (.xls and .tsv the
// table, .csv, .sdf/.sd, .json, .jsonl, each maybe + .gz; any other name the
// table, compressed when it ends in .gz). False with a message for an
// unknown option word.
bool OutputFormatOf(const std::string &option, const std::string &path, OutputChoice *out, std::string *error);

// The SMILES RDKit writes for an SD record's molfile; "" when it cannot read it.
std::string SmilesOfMolfile(const std::string &record);

// The SMILES of the SD records among raw[0..n-1] whose (*smiles)[i] is
// empty, written by RDKit, on the worker threads; smiles holds n entries.
void SmilesOfRecords(const RawRecord *raw, size_t n, std::vector<std::string> *smiles);

// Where a results file goes. Open() decides; Commit() puts a plain file in
// place (a no-op for a stream); the destructor removes an uncommitted
// temporary file.
class ResultTarget {
 public:
  ~ResultTarget();
  // `path` as given ("-" standard output); `input` the input path (refused
  // when the results would overwrite it, also through a link; "" none).
  // False with a message naming the path.
  bool Open(const std::string &path, const std::string &input, std::string *error);
  FILE *file() const { return file_; }
  bool stream() const { return stream_; }
  // The plain file finally written ("" for a stream).
  const std::string &final_path() const { return final_; }
  // Flushes and closes; renames a plain file into place. False with a message.
  bool Commit(std::string *error);
  // Closes without putting anything in place.
  void Abandon();

 private:
  FILE *file_ = nullptr;
  bool stream_ = false, ownsFile_ = false;
  std::string shown_, final_, temp_;
};

// Writes the results one by one to an open FILE (through zlib when gz).
class ResultWriter {
 public:
  ResultWriter(OutputFormat format, bool gz, FILE *out);
  ~ResultWriter();
  // One result; `raw` is the record it was read from (its SD text is the
  // molfile of an SD output). False once a write failed.
  bool Add(const MoleculeResult &r, const RawRecord &raw);
  // n results with their records, in order.
  bool AddBatch(const MoleculeResult *r, const RawRecord *raw, size_t n);
  // Pushes what was written out (to a reader at the other end of a pipe).
  bool Flush();
  // Ends the file (the closing bracket of a JSON array, the gzip trailer).
  bool Finish();
  // errno of the first failed write (0 none).
  int error() const { return errno_; }

 private:
  bool Put(const std::string &text);
  std::string TextOf(const MoleculeResult &r, const RawRecord &raw, bool first) const;
  OutputFormat format_;
  FILE *out_;
  void *gz_ = nullptr;
  bool first_ = true, failed_ = false, finished_ = false;
  int errno_ = 0;
};

#endif
