// Record boundaries and cuts of batch inputs, and the join of the parts'
// tables. Everything is read line by line with a bound on what is held: one
// record's lines while scanning, one line while joining.
#include "Records.h"
#include "Slice.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Lets a unique_ptr own a FILE, so each early return in the joins and rewrites below closes what
// it opened. The result of fclose is dropped, so a writer has to check fflush and ferror itself
// before the holder goes.
struct FileCloser {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};
using FileHolder = std::unique_ptr<FILE, FileCloser>;

// Reads one line without its '\n'; false at the end of the input.
bool ReadLine(FILE *in, std::string *line, bool *newline) {
  // The caller's string is reused from line to line. `newline` tells whether the line end was
  // really there, which lets callers count bytes exactly and copy a last line without adding an
  // end to it.
  line->clear();
  *newline = false;
  int c;
  while ((c = getc_unlocked(in)) != EOF) {
    if (c == '\n') {
      *newline = true;
      return true;
    }
    *line += static_cast<char>(c);
  }
  // A last line without '\n' still counts as a line, but nothing after the final '\n' is no line.
  return !line->empty();
}

// Three characters from `at` that are blanks then at least one digit.
bool Numeric3(const std::string &s, size_t at) {
  // The test on `at` comes first because substr throws when it starts past the end. A field cut
  // short by the line's end passes if it has a digit: "12" at 0 is accepted.
  std::string f = at < s.size() ? s.substr(at, 3) : "";
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  if (i == f.size()) return false;
  // Once digits have begun no blank may follow, so " 12" passes and "1 2" does not.
  for (; i < f.size(); ++i)
    if (f[i] < '0' || f[i] > '9') return false;
  return true;
}

bool StartsLikeNumber(const std::string &s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // One sign may stand before the digit: "-5 mg" starts like a number, "-x" does not.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Fields of an atom line split at blanks, tabs and CRs.
int Fields(const std::string &s) {
  int n = 0;
  bool in = false;
  for (char c : s) {
    bool sep = c == ' ' || c == '\t' || c == '\r';
    if (!sep && !in) ++n;
    in = !sep;
  }
  return n;
}

}  // namespace

bool RecordIsClean(const std::vector<std::string> &lines) {
  size_t nl = lines.size();
  // Three header lines, the counts line and the "$$$$" line are the least a record can have; the
  // fixed indexes below rely on it.
  if (nl < 5) return false;
  for (size_t i = 0; i < 3; ++i)
    if (StartsLikeNumber(lines[i])) return false;
  const std::string &counts = lines[3];
  if (!Numeric3(counts, 0) || !Numeric3(counts, 3)) return false;
  // The counts are two columns three wide, not blank-separated words: "100105" means 100 atoms and
  // 105 bonds.
  size_t na = static_cast<size_t>(atol(counts.substr(0, 3).c_str()));
  size_t nb = static_cast<size_t>(atol(counts.substr(3, 3).c_str()));
  // The atom and bond lines must all lie before the last line. With 2 atoms and 1 bond, 4 + 2 + 1
  // = 7 must be below `nl`; this also keeps the two loops inside `lines`.
  if (na < 1 || 4 + na + nb >= nl) return false;
  size_t i = 4;
  for (; i < 4 + na; ++i)
    if (Fields(lines[i]) < 4) return false;
  for (; i < 4 + na + nb; ++i)
    if (!Numeric3(lines[i], 0) || !Numeric3(lines[i], 3)) return false;
  // The search starts after the bonds and stops before the last line. For 2 atoms and 1 bond it
  // starts at index 7, so the shortest clean record has nine lines.
  for (; i + 1 < nl; ++i)
    if (lines[i].compare(0, 6, "M  END") == 0) return true;
  return false;
}

void ScanRecords(FILE *in, RecordIndex *index) {
  *index = RecordIndex();
  std::vector<std::string> lines;
  std::string line;
  bool newline;
  uint64_t at = 0;
  while (ReadLine(in, &line, &newline)) {
    // The '\n' that ReadLine took off is added back, so `at` stays a true byte offset; a CR is
    // still part of the line.
    at += line.size() + (newline ? 1 : 0);
    // A damaged record can be long; its lines past the few checked are not kept.
    if (lines.size() < 100000) lines.push_back(line);
    // The test is on the line just read, not on the kept ones, so the end of a record is found
    // even when its lines passed the limit.
    if (line.compare(0, 4, "$$$$") == 0) {
      index->ends.push_back(at);
      index->clean.push_back(RecordIsClean(lines) ? 1 : 0);
      lines.clear();
    }
  }
  index->bytes = at;
}

std::vector<uint64_t> ChooseCuts(const RecordIndex &index, long part, long chunk) {
  std::vector<uint64_t> starts{0};
  long total = index.Count();
  // Below two chunks a cut would leave one side too short, so the whole input stays one part.
  if (total < 2 * chunk || part < 1) return starts;
  // `k` is the last record before a possible cut. With 260 records, parts of 100 and a chunk of
  // 50, cuts fall after 100 and 200; 300 ends the loop because the rest is negative.
  for (long k = part; total - k >= chunk;) {
    // An unclean record k + 1 spoils the cut after k and also the one after k + 1, since it would
    // touch either, so the search moves on by two.
    if (!index.clean[k + 1]) {
      k += 2;
    } else if (!index.clean[k]) {
      k += 1;
    } else {
      starts.push_back(index.ends[k]);
      // The next part is measured from the cut really made, so a shifted cut moves the later ones
      // along.
      k += part;
    }
  }
  return starts;
}

long DefaultPartSize(long records, long jobs, long chunk) {
  // `jobs` and `chunk` must be at least 1, as both end up as divisors. For 1000 records, 4 jobs
  // and a chunk of 100: 12 parts wanted, 84 records each, rounded up to 100.
  long want = jobs * 3;
  long part = (records + want - 1) / want;
  part = (part + chunk - 1) / chunk * chunk;
  return part < chunk ? chunk : part;
}

void CountEntry(UseCounts *c, bool estimated, bool local, bool found) {
  ++c->entries;
  // An entry without an estimate raises only the entry count, whatever the other flags say.
  if (!estimated) return;
  ++c->global;
  if (local || found) ++c->local;
  if (found) ++c->found;
}

std::string UseSummary(const UseCounts &c, const std::string &resultsFile) {
  char buf[256];
  snprintf(buf, sizeof buf,
           "Entries in SD-file:       %6ld\nGlobal modeled values:    %6ld\nLocal modeled values:     %6ld\n"
           "Values found in database: %6ld\n\nResults saved in file:\n",
           c.entries, c.global, c.local, c.found);
  // The text ends with the file name and no line end. ForDisplay in RunText.cpp looks for this
  // first label and this "Results saved" line, so the wording must change in both.
  return buf + resultsFile;
}

long SlicePartSize(long records, long slices, long chunk) {
  // For 1050 records in 4 slices with a chunk of 100: 263 each, rounded up to 300, so the last
  // slice gets fewer. Without a slice count one slice takes everything.
  long part = slices < 1 ? records : (records + slices - 1) / slices;
  part = (part + chunk - 1) / chunk * chunk;
  return part < chunk ? chunk : part;
}

namespace {

// The entry number a table line starts with, and the digits' length; 0 when
// the line does not start with one.
long EntryOf(const std::string &line, size_t *digits) {
  size_t n = 0;
  while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
  *digits = n;
  // Eighteen digits fit a 64-bit long, so atol can't overflow. Entry number 0 also comes back as 0
  // and is refused like a line without a number.
  return n == 0 || n > 18 ? 0 : atol(line.substr(0, n).c_str());
}

// One part as the join reads it: its header lines and its first entry (0:
// the part holds no entry).
struct PartHead {
  std::string table, header;
  long first = 0;
};

bool ReadHead(const std::string &table, PartHead *h, std::string *error) {
  FileHolder f(fopen(table.c_str(), "rb"));
  if (!f) {
    *error = "can't read " + table;
    return false;
  }
  h->table = table;
  std::string line;
  bool newline;
  // Line ends are kept in the header, so it can be compared and written out byte for byte.
  for (int n = 0; n < 2 && ReadLine(f.get(), &line, &newline); ++n) h->header += line + (newline ? "\n" : "");
  size_t digits;
  // A table that ends after its header skips the number test and leaves `first` at 0, which
  // JoinSlices takes as an empty part.
  if (ReadLine(f.get(), &line, &newline) && (h->first = EntryOf(line, &digits)) == 0) {
    *error = "line 3 of " + table + " is not an entry line";
    return false;
  }
  return true;
}

}  // namespace

bool RenumberTable(const std::string &table, long offset, std::string *error) {
  // The new text goes to a file beside the table and replaces it by rename at the end, so a
  // failure on the way leaves the old table as it was.
  const std::string aside = table + ".renumbered";
  {
    FileHolder in(fopen(table.c_str(), "rb"));
    FileHolder out(in ? fopen(aside.c_str(), "wb") : nullptr);
    if (!in || !out) {
      *error = "can't renumber " + table;
      return false;
    }
    std::string line;
    bool newline;
    for (long n = 0; ReadLine(in.get(), &line, &newline); ++n) {
      size_t digits = 0;
      long entry = n < 2 ? 0 : EntryOf(line, &digits);
      if (n >= 2 && entry == 0) {
        *error = "line " + std::to_string(n + 1) + " of " + table + " is not an entry line";
        unlink(aside.c_str());
        return false;
      }
      // Only the digits are replaced: with offset 100, "5" and the rest of its line become "105"
      // and the same rest.
      if (entry)
        fprintf(out.get(), "%ld%s%s", entry + offset, line.c_str() + digits, newline ? "\n" : "");
      else
        fprintf(out.get(), "%s%s", line.c_str(), newline ? "\n" : "");
    }
    // Write errors may show only when the buffer is flushed, so this must come before the rename.
    if (fflush(out.get()) != 0 || ferror(out.get())) {
      *error = "can't write " + aside;
      unlink(aside.c_str());
      return false;
    }
  }
  if (rename(aside.c_str(), table.c_str()) != 0) {
    *error = "can't write " + table;
    unlink(aside.c_str());
    return false;
  }
  return true;
}

bool JoinSlices(const std::vector<std::string> &tables, FILE *out, FILE *rankingOut, UseCounts *counts,
                std::string *error) {
  *counts = UseCounts();
  std::vector<PartHead> parts;
  // The slices' notes say how many records the whole input holds: all
  // notes given must agree, and the join must reach that count (a missing
  // last slice leaves no gap between the parts given).
  long total = 0;
  for (const std::string &t : tables) {
    PartHead h;
    if (!ReadHead(t, &h, error)) return false;
    if (h.first) parts.push_back(h);
    // The note is read for an empty part too, since its total still helps to find a missing slice.
    // A total of 0 takes no part in the comparison.
    const long noted = SliceNoteTotal(t);
    if (noted < 0) {
      *error = "can't read " + t + ".slice";
      return false;
    }
    if (noted > 0 && total > 0 && noted != total) {
      *error = t + " is a slice of an input of " + std::to_string(noted) + " records, another part of " +
               std::to_string(total);
      return false;
    }
    if (noted > 0) total = noted;
  }
  if (parts.empty()) {
    *error = "no part holds an entry";
    return false;
  }
  // Sorting by first entry makes the order of the arguments irrelevant and lets one running count
  // find gaps and overlaps.
  std::sort(parts.begin(), parts.end(), [](const PartHead &a, const PartHead &b) { return a.first < b.first; });
  // Output starts before the later parts are checked, so after a false return `out`, `rankingOut`
  // and `counts` hold an unfinished join.
  fputs(parts[0].header.c_str(), out);
  for (const PartHead &part : parts) {
    if (part.header != parts[0].header) {
      *error = part.table + " has another header than " + parts[0].table;
      return false;
    }
    // `entries` is also the number of the last entry written. After 100 entries a part must start
    // at 101: 151 reports 101 to 150 as missing, 90 reports an overlap.
    if (part.first != counts->entries + 1) {
      *error = part.first > counts->entries + 1
                   ? "entries " + std::to_string(counts->entries + 1) + " to " + std::to_string(part.first - 1) +
                         " are in no part"
                   : part.table + " starts at entry " + std::to_string(part.first) + ", which another part holds";
      return false;
    }
    const std::string ranking = part.table + ".rnk";
    FileHolder table(fopen(part.table.c_str(), "rb"));
    FileHolder rnk(fopen(ranking.c_str(), "rb"));
    if (!table || !rnk) {
      *error = "can't read " + (table ? ranking : part.table);
      return false;
    }
    std::string line, rank;
    bool newline, rankNewline;
    for (int n = 0; n < 2; ++n) ReadLine(table.get(), &line, &newline);
    for (long at = 3; ReadLine(table.get(), &line, &newline); ++at) {
      size_t digits;
      // The head check saw only the first entry; this one holds every later line to the same
      // unbroken numbering.
      if (EntryOf(line, &digits) != counts->entries + 1) {
        *error = "entry line " + std::to_string(at) + " of " + part.table + " is not entry " +
                 std::to_string(counts->entries + 1);
        return false;
      }
      if (!ReadLine(rnk.get(), &rank, &rankNewline)) {
        *error = ranking + " has fewer lines than " + part.table + " has entries";
        return false;
      }
      ++counts->entries;
      fprintf(out, "%s%s", line.c_str(), newline ? "\n" : "");
      if (rankingOut) fprintf(rankingOut, "%s%s", rank.c_str(), rankNewline ? "\n" : "");
      long cls = atol(rank.c_str());
      // The classes nest: class 0 raises all three counts, 1 raises global and local, 2 only
      // global, 44 none. This matches CountEntry.
      if (cls != 44) ++counts->global;
      if (cls == 0 || cls == 1) ++counts->local;
      if (cls == 0) ++counts->found;
    }
    if (ReadLine(rnk.get(), &rank, &rankNewline)) {
      *error = ranking + " has more lines than " + part.table + " has entries";
      return false;
    }
  }
  // (A run may read one entry more than the slices counted: a last record
  // cut short is an entry of its own.)
  if (total > 0 && counts->entries < total) {
    *error = "entries " + std::to_string(counts->entries + 1) + " to " + std::to_string(total) +
             " are in no part (a slice is missing)";
    return false;
  }
  if (fflush(out) != 0 || ferror(out) || (rankingOut && (fflush(rankingOut) != 0 || ferror(rankingOut)))) {
    *error = "can't write the joined table";
    return false;
  }
  return true;
}
