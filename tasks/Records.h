// The records of an SD file as a sliced use run cuts it: where each record
// ends, whether it reads cleanly enough to cut beside it, the choice of the
// cuts between slices, and the joining of the slices' results tables into
// the table and summary one use run gives for the whole file.
#ifndef ORVANE_TASKS_RECORDS_H
#define ORVANE_TASKS_RECORDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ends[r] is the byte just after the "$$$$" line of record r (from 1; ends[0]
// is 0); clean[r] tells whether record r reads cleanly (see RecordIsClean).
// Text after the last "$$$$" line is not counted: a use run reads it as a
// record of its own only at the end of its input, where a cut never falls.
struct RecordIndex {
  std::vector<uint64_t> ends{0};
  std::vector<char> clean{0};
  uint64_t bytes = 0;  // size of the whole input
  long Count() const { return static_cast<long>(ends.size()) - 1; }
};

// A record (its lines, the "$$$$" line last, line ends removed but a CR kept)
// reads cleanly when nothing can make the reader run past its end or take
// another record's line for its own: no name or comment line starting like
// a number, the counts line fourth, the announced atom and bond lines, then
// "M  END" before the last line.
bool RecordIsClean(const std::vector<std::string> &lines);

// Reads the records of `in` from its current position to its end.
void ScanRecords(FILE *in, RecordIndex *index);

// The first byte of every part: 0, then a cut after every `part` records or
// a record or two later where a record near the cut does not read cleanly.
// No part but the first is shorter than `chunk` records from its end, and a
// file of fewer than 2 * chunk records is one part.
std::vector<uint64_t> ChooseCuts(const RecordIndex &index, long part, long chunk);

// Records per part when none is given: about three parts per job, rounded up
// to a multiple of `chunk`, at least `chunk`.
long DefaultPartSize(long records, long jobs, long chunk);

// Counts of a use run's summary.
struct UseCounts {
  long entries = 0, global = 0, local = 0, found = 0;
};

// Counts one entry as a use run's summary does: every value has a global
// one, a local or database value also counts as local.
void CountEntry(UseCounts *counts, bool estimated, bool local, bool found);

// The summary text a use run gives for these counts and results file.
std::string UseSummary(const UseCounts &counts, const std::string &resultsFile);

// Records per slice of `slices`: the records shared out evenly, rounded up
// to a multiple of `chunk`, at least `chunk`.
long SlicePartSize(long records, long slices, long chunk);

// Adds `offset` to the entry number of every entry line of the results table
// `table` (the lines after its two header lines), in place. False with a
// message when a line is no entry line or the file cannot be rewritten.
bool RenumberTable(const std::string &table, long offset, std::string *error);

// Joins the tables of slices (each TABLE with its ranking file TABLE.rnk, one
// line per entry, the class of the value first: 0 database, 1 local, 2
// global, 44 error), given in any order, into the table one use run writes
// for the whole file: the header once, then every entry line in the order of
// the entry numbers, which must run from 1 through the parts without a gap
// or an overlap. A table without entry lines (an empty slice) adds nothing.
// Writes the ranking lines in the same order to rankingOut (may be null) and
// counts the values by class. False with a message for an unreadable part,
// a part with another header, entries out of order, missing or held twice,
// or a ranking file that does not match its table line for line.
bool JoinSlices(const std::vector<std::string> &tables, FILE *out, FILE *rankingOut, UseCounts *counts,
                std::string *error);

#endif
