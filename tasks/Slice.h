// The K-th of N record ranges of an input, for "orvane use --slice K/N": the
// input cut between records as the batch command cuts it (a plain SD file
// where records read cleanly, any other input record by record), the range
// written to a file of its own that one use run estimates, and its table
// numbered through the whole file afterwards.
#ifndef ORVANE_TASKS_SLICE_H
#define ORVANE_TASKS_SLICE_H

#include <string>
#include <vector>

#include "Input.h"
#include "Records.h"

// A use run reads its input in chunks of this many records; no range but
// the first is shorter than a chunk from its end.
const long kSliceChunk = 100;

// How an input is cut into N ranges.
struct SlicePlan {
  long total = 0;         // records of the input
  long part = 0;          // records per range
  size_t ranges = 0;      // ranges that hold records (ranges past these are empty)
  bool byteCuts = false;  // a plain SD file, cut between records as it stands
  RecordIndex index;      // the records' places, when cut by bytes
  std::vector<uint64_t> starts;  // the ranges' first bytes, when cut by bytes
  bool damaged = false;   // a compressed input cut short (nothing is cut from it)
};

// Counts the records of `input` (and, for a plain SD file, finds where each
// ends). False when the input cannot be read.
bool ReadSlicePlaces(const std::string &input, const InputArgs &args, SlicePlan *plan);

// Cuts the records counted into `n` ranges of SlicePartSize records each,
// fewer where the last would be short.
void CutSlices(long n, SlicePlan *plan);

// Both of the above.
bool PlanSlices(const std::string &input, const InputArgs &args, long n, SlicePlan *plan);

// One range written out: the records before it and in it, and the file that
// holds them (SD records as they stand, any other records as a CSV table
// with a "SMILES,Name" header) or "" for an empty range.
struct InputSlice {
  long first = 0, count = 0;
  long total = 0;  // records of the whole input
  std::string path;
};

// Writes range k (from 1) of the plan into dir (named stem + ".sdf" or
// ".csv"). False when the input cannot be read or the file written.
bool WriteSlice(const std::string &input, const InputArgs &args, const SlicePlan &plan, long k,
                const std::string &dir, const std::string &stem, InputSlice *out);

// What a slice's run leaves beside its table, RESULTS.slice: "slice K/N of
// TOTAL records", so that a join can tell a missing range, the last one too.
bool WriteSliceNote(const std::string &table, long k, long n, long total);

// The total of a table's slice note; 0 where it has none (a table from
// elsewhere), -1 when the note cannot be read.
long SliceNoteTotal(const std::string &table);

#endif
