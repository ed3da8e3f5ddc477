// Scores results tables against the measured log Kow of their SD files:
// coverage, RMSE, MAE and R² overall and per class of value (database, local
// model, global model), and an SVG scatter plot of estimated against
// measured. Reads only text files, never a model.
#ifndef ORVANE_TASKS_SCORES_H
#define ORVANE_TASKS_SCORES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum ValueClass { kClassDatabase = 0, kClassLocal = 1, kClassGlobal = 2, kClassCount = 3 };

// The domain of an estimate as flags: kDomainEstimated when the entry was
// estimated, with kDomainHighLeverage and kDomainOutsideRange when it lies
// outside the model's domain that way, and kDomainNoLeverage when the model
// has no leverages (so high leverage is unknown).
enum DomainFlag : uint8_t {
  kDomainEstimated = 1, kDomainHighLeverage = 2, kDomainOutsideRange = 4, kDomainNoLeverage = 8,
  kDomainUnknownElements = 16
};

// The parts of the domain report: inside (no flag, the leverage known),
// outside (any flag), each flag alone (they may overlap), and unknown (no
// leverage, otherwise inside). A database value is the measured value
// itself: inside whatever its flags.
enum DomainPart {
  kDomainInside = 0, kDomainOutside = 1, kDomainLeverage = 2, kDomainRange = 3, kDomainUnknown = 4,
  kDomainElements = 5, kDomainParts = 6
};

struct ScorePoint {
  double measured, estimated;
  int cls;
  uint8_t domain = 0;  // DomainFlag bits; 0 when the tables came without domains
};

// Everything gathered from the tables: the points and the counts of the rest.
struct Tally {
  std::vector<ScorePoint> points;
  long records = 0;     // SD records of all inputs
  long estimated = 0;   // records with a Best value
  long unmeasured = 0;  // estimated records without a measured value (left out)
  long classCount[kClassCount] = {0, 0, 0};
  long domainCount[kDomainParts] = {0, 0, 0, 0, 0};  // estimated records per part
};

// Figures of one set of points; r2 is NaN when undefined (n < 2 or no spread).
struct Metrics {
  long n = 0;
  double rmse, mae, r2;
};

// The measured values of an SD file, one per record in file order (NaN when
// the record has no data item `keyword` or its value line is not a number).
// A record ends at its "$$$$" line; text after the last one counts as a
// record only if it is not blank. False when the file cannot be read.
// With `names`, also the name of each record as the SD reader takes it: its
// first line, and after a newline any data item name, Name, Molname or
// COMPOUND_PARENT (which the reader takes in its place).
bool ReadMeasured(const std::string &sdf, const std::string &keyword, std::vector<double> *values,
                  std::vector<std::string> *names = nullptr);

// The names of an SD record (its text) as ReadMeasured gives them.
std::string RecordNames(const std::string &record);

// Whether a results row named `result` cannot be the record named
// `reference` (its alternatives separated by newlines, as ReadMeasured gives
// them): both hold letters or digits and no alternative matches. Names are
// compared by their letters, digits and non-ASCII bytes only (the writers
// blank tabs and line ends, and the table marks a name that reads as a
// formula); a table name of 98 bytes or more may be the start of the
// reference (the table keeps 99 bytes of a name).
bool NamesDiffer(const std::string &result, const std::string &reference);

// Adds one results table and its SD file to the tally. Entry i of the table is
// record i of the file; a line's last nine tab-separated columns are Best to
// Errors. The class: an Exp value means a database match, else a Model number
// a local model, else global. `domains`, when given, holds the DomainFlag
// bits of entry i + 1 at i (those of a database value are not counted: it is
// inside). False with a message when a file cannot be read,
// an entry is not a record of the file or appears twice, an entry's name
// and its record's name both given and different (NamesDiffer: the table is
// not that of this file, or of a file reordered or filtered), or an
// estimated entry has no estimated domain.
// `values`, when given, holds the value to score of entry i + 1 at i in
// place of the table's Best (a refined value; the class stays Best's); an
// estimated entry without one (NaN) is an error.
bool AddTable(Tally *t, const std::string &results, const std::string &sdf, const std::string &keyword,
              std::string *error, const std::vector<uint8_t> *domains = nullptr,
              const std::vector<float> *values = nullptr);

// RMSE, MAE and R² = 1 - SSres/SStot of the points of class cls (-1: all).
Metrics ComputeMetrics(const std::vector<ScorePoint> &points, int cls);

// The same for the points of one DomainPart.
Metrics ComputeDomainMetrics(const std::vector<ScorePoint> &points, int part);

// The report: counts, then one line per class with n, share, RMSE, MAE, R².
void WriteReport(const Tally &t, FILE *out);

// The domain report of a tally whose tables came with domains: one line per
// DomainPart as the class lines of WriteReport (the unknown one only when
// some record has no leverage, with a line saying so first), and what
// "outside" and "inside" mean.
void WriteDomainReport(const Tally &t, FILE *out);

// The scatter plot: one circle per point in the group "points", coloured by
// class, the diagonal, both axes over the same range, a legend and the title.
bool WriteSvg(const Tally &t, const std::string &file, const std::string &title);

#endif
