// The score command's results and inputs in every format the use job writes
// and reads: rows of a results file (entry, best value, class of value) and
// the measured values of an input's records.
#ifndef ORVANE_TASKS_SCOREFILES_H
#define ORVANE_TASKS_SCOREFILES_H

#include <string>
#include <vector>

#include "Input.h"
#include "Scores.h"

struct ScoredRow {
  long line = 0;   // the row's line (table, CSV), record (SD) or object (JSON), from 1
  long entry = 0;  // the input record it belongs to, from 1
  double best = 0; // NaN when the row has no value (a failed molecule)
  int cls = kClassGlobal;
  std::string name;  // the row's name ("" when it has none)
};

// The rows of a results file, its format from its name (.xls .tsv, .csv,
// .sdf, .json, .jsonl, each maybe + .gz). False with a message when it cannot
// be read or is no such file.
bool ReadScoredRows(const std::string &path, std::vector<ScoredRow> *rows, std::string *error);

// The measured values of every record of an input of any format, in entry
// order (NaN where a record has none): the data item `keyword` of an SD
// record, the column `keyword` of a table row. With `names`, also each
// record's names (RecordNames of an SD record, a table's name cell). `how`
// reads the input as the use job that made the results read it (its format,
// SMILES and name columns; its value column is `keyword`).
bool ReadMeasuredAny(const std::string &input, const std::string &keyword, std::vector<double> *values,
                     std::string *error, std::vector<std::string> *names = nullptr, const InputArgs &how = InputArgs());

// Adds a results file of any format with its input to the tally, as AddTable
// does for a table and its SD file (a row's name and its record's name, both
// given, must not differ); the entries of estimated rows without a measured
// value go to *unmeasured. The input is read as `how` says (ReadMeasuredAny).
bool AddAnyResults(Tally *t, const std::string &results, const std::string &input, const std::string &keyword,
                   std::string *error, std::vector<long> *unmeasured, const InputArgs &how = InputArgs());

#endif
