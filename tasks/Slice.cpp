/*
 * Plans how an input is cut into ranges of records and writes one range to a file of its own.
 * ReadSlicePlaces counts the records and chooses the way of cutting, CutSlices turns the count
 * into ranges, and WriteSlice relies on a plan that both have filled for the same input. A file
 * named as SD and not as .gz is copied byte for byte between record places; any other input is
 * read again from its start, passing over the records before the range. The note functions keep a
 * slice's numbers and the whole total in a small file beside a table.
 */
#include "Slice.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "input/RecordSource.h"

namespace {

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};
using FileHolder = std::unique_ptr<FILE, FileCloser>;

bool EndsWith(const std::string &s, const char *tail) {
  const std::string t = tail;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// A CSV cell, quoted.
std::string CsvCell(const std::string &text) {
  std::string q = "\"";
  // A quote inside the text is doubled, so a"b becomes "a""b".
  for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// Copies bytes [from, from + len) of `in` into the file `to`.
bool CopyBytes(FILE *in, uint64_t from, uint64_t len, const std::string &to) {
  if (fseeko(in, static_cast<off_t>(from), SEEK_SET) != 0) return false;
  FileHolder out(fopen(to.c_str(), "wb"));
  if (!out) return false;
  char buf[1 << 16];
  while (len > 0) {
    size_t want = len < sizeof buf ? static_cast<size_t>(len) : sizeof buf;
    size_t got = fread(buf, 1, want, in);
    // A short read fails the copy, so a file that shrank after it was planned is not taken for a
    // complete range.
    if (got != want || fwrite(buf, 1, got, out.get()) != got) return false;
    len -= got;
  }
  // Buffered bytes may fail only at fclose, so its result counts; release() keeps the holder from
  // closing the file a second time.
  return fclose(out.release()) == 0;
}

SourceOptions SourceOptionsOf(const std::string &input, const InputArgs &args) {
  SourceOptions options;
  options.format = InputFormatOf(input, args);
  snprintf(options.smilesColumn, sizeof options.smilesColumn, "%s", args.smilesColumn.c_str());
  snprintf(options.nameColumn, sizeof options.nameColumn, "%s", args.nameColumn.c_str());
  return options;
}

}  // namespace

bool ReadSlicePlaces(const std::string &input, const InputArgs &args, SlicePlan *plan) {
  *plan = SlicePlan();
  const bool sd = InputFormatOf(input, args) == kFormatSDF;
  plan->byteCuts = sd && FormatFromName(input.c_str()) == kFormatSDF && !EndsWith(input, ".gz");
  if (plan->byteCuts) {
    FileHolder in(fopen(input.c_str(), "rb"));
    if (!in) return false;
    ScanRecords(in.get(), &plan->index);
    plan->total = plan->index.Count();
  } else {
    plan->total = CountInputRecords(input, args, &plan->damaged);
  }
  return !plan->damaged;
}

void CutSlices(long n, SlicePlan *plan) {
  plan->part = SlicePartSize(plan->total, n, kSliceChunk);
  if (plan->byteCuts) {
    plan->starts = ChooseCuts(plan->index, plan->part, kSliceChunk);
    plan->ranges = plan->starts.size();
  } else {
    // Rounded up: 1050 records in parts of 300 give (1050 + 299) / 300 = 4 ranges. Below 200
    // records there is one range and no division by part.
    plan->ranges = plan->total < 2 * kSliceChunk ? 1 : static_cast<size_t>((plan->total + plan->part - 1) / plan->part);
  }
  // Ranges past n are dropped without losing records, as WriteSlice lets the last range run to the
  // end of the input.
  if (plan->ranges > static_cast<size_t>(n)) plan->ranges = static_cast<size_t>(n);
}

bool PlanSlices(const std::string &input, const InputArgs &args, long n, SlicePlan *plan) {
  if (!ReadSlicePlaces(input, args, plan)) return false;
  CutSlices(n, plan);
  return true;
}

bool WriteSlice(const std::string &input, const InputArgs &args, const SlicePlan &plan, long k,
                const std::string &dir, const std::string &stem, InputSlice *out) {
  *out = InputSlice();
  if (k < 1 || static_cast<size_t>(k) > plan.ranges) return true;
  const bool last = static_cast<size_t>(k) == plan.ranges;
  if (plan.byteCuts) {
    const uint64_t from = plan.starts[k - 1], to = last ? plan.index.bytes : plan.starts[k];
    const std::vector<uint64_t> &ends = plan.index.ends;
    // The place of the first record end not below `from` serves as the count of records before the
    // range: with ends 40, 90 and 150, a range from byte 100 has first = 2.
    out->first = std::lower_bound(ends.begin(), ends.end(), from) - ends.begin();
    out->count = (last ? plan.total : std::lower_bound(ends.begin(), ends.end(), to) - ends.begin()) - out->first;
    out->path = dir + "/" + stem + ".sdf";
    FileHolder in(fopen(input.c_str(), "rb"));
    return in && CopyBytes(in.get(), from, to - from, out->path);
  }
  out->first = (k - 1) * plan.part;
  out->count = last ? plan.total - out->first : plan.part;
  ErrCode err = kOk;
  RecordSourcePtr src(OpenRecordSource(input.c_str(), SourceOptionsOf(input, args), &err, nullptr, 0));
  if (!src) return false;
  const bool sd = SourceFormat(src.get()) == kFormatSDF;
  out->path = dir + "/" + stem + (sd ? ".sdf" : ".csv");
  FileHolder file(fopen(out->path.c_str(), "wb"));
  if (!file || (!sd && fputs("SMILES,Name\n", file.get()) < 0)) return false;
  RawRecord r;
  for (long at = 0; at < out->first; ++at)
    if (NextRecords(src.get(), &r, 1) != 1) return false;
  // The last range takes every record left, as a run of the whole file reads them.
  for (long n = 0; (last || n < out->count) && NextRecords(src.get(), &r, 1) == 1; ++n) {
    // A record that could not be read still gets its row, with an empty SMILES cell, so that the
    // rows after it keep their numbers.
    bool ok = sd ? fwrite(r.text.data(), 1, r.text.size(), file.get()) == r.text.size()
                 : fprintf(file.get(), "%s,%s\n", CsvCell(r.status == kOk ? r.text : std::string()).c_str(),
                           CsvCell(r.name).c_str()) > 0;
    if (!ok) return false;
  }
  // A compressed input cut short: the range that reaches the cut fails
  // (and a join of the parts then misses it).
  if (SourceDamaged(src.get())) return false;
  return fclose(file.release()) == 0;
}

bool WriteSliceNote(const std::string &table, long k, long n, long total) {
  FILE *f = fopen((table + ".slice").c_str(), "wb");
  if (!f) return false;
  const bool ok = fprintf(f, "slice %ld/%ld of %ld records\n", k, n, total) > 0;
  // fclose stands first so that the file is closed even when the printing failed.
  return fclose(f) == 0 && ok;
}

long SliceNoteTotal(const std::string &table) {
  FILE *f = fopen((table + ".slice").c_str(), "rb");
  if (!f) return 0;
  long k = 0, n = 0, total = -1;
  const bool ok = fscanf(f, "slice %ld/%ld of %ld records", &k, &n, &total) == 3 && total >= 0;
  fclose(f);
  return ok ? total : -1;
}
