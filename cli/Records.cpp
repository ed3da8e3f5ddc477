// Record boundaries and cuts of batch inputs, and the join of the parts'
// tables. Everything is read line by line with a bound on what is held: one
// record's lines while scanning, one line while joining.
#include "Records.h"

#include <cstring>
#include <memory>

namespace {

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};
using FileHolder = std::unique_ptr<FILE, FileCloser>;

// Reads one line without its '\n'; false at the end of the input.
bool ReadLine(FILE *in, std::string *line, bool *newline) {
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
  // A last line without '\n' is still returned, with *newline false, so that callers can count and
  // copy its bytes exactly. A '\r' stays in the line.
  return !line->empty();
}

// Three characters from `at` that are blanks then at least one digit.
bool Numeric3(const std::string &s, size_t at) {
  // A field cut short by the end of the line is accepted: " 12" and "7" pass, while "1 2", "12 "
  // and blanks alone fail.
  std::string f = at < s.size() ? s.substr(at, 3) : "";
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  if (i == f.size()) return false;
  for (; i < f.size(); ++i)
    if (f[i] < '0' || f[i] > '9') return false;
  return true;
}

bool StartsLikeNumber(const std::string &s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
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

// `lines` is a whole record including its closing "$$$$" line. A false result doesn't drop the
// record; it only keeps ChooseCuts from cutting beside it. A header line that begins with a
// number, such as a title "123", is enough for false.
bool RecordIsClean(const std::vector<std::string> &lines) {
  size_t nl = lines.size();
  if (nl < 5) return false;
  for (size_t i = 0; i < 3; ++i)
    if (StartsLikeNumber(lines[i])) return false;
  const std::string &counts = lines[3];
  if (!Numeric3(counts, 0) || !Numeric3(counts, 3)) return false;
  size_t na = static_cast<size_t>(atol(counts.substr(0, 3).c_str()));
  size_t nb = static_cast<size_t>(atol(counts.substr(3, 3).c_str()));
  // Keeps the loops below inside `lines`. With 3 atoms and 2 bonds they read up to index 8, so 9
  // lines or fewer are refused here.
  if (na < 1 || 4 + na + nb >= nl) return false;
  size_t i = 4;
  for (; i < 4 + na; ++i)
    if (Fields(lines[i]) < 4) return false;
  for (; i < 4 + na + nb; ++i)
    if (!Numeric3(lines[i], 0) || !Numeric3(lines[i], 3)) return false;
  // The last line is left out of the search, so "M  END" must come before the record's terminator.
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
    // Offsets count the '\n' only where there was one, so they match the bytes of the input and
    // can serve as cut positions.
    at += line.size() + (newline ? 1 : 0);
    // A damaged record can be long; its lines past the few checked are not kept.
    if (lines.size() < 100000) lines.push_back(line);
    if (line.compare(0, 4, "$$$$") == 0) {
      index->ends.push_back(at);
      index->clean.push_back(RecordIsClean(lines) ? 1 : 0);
      lines.clear();
    }
  }
  // Text after the last "$$$$" is counted in the bytes but makes no record.
  index->bytes = at;
}

std::vector<uint64_t> ChooseCuts(const RecordIndex &index, long part, long chunk) {
  std::vector<uint64_t> starts{0};
  long total = index.Count();
  // Fewer than two chunks of records stay in one piece. A `part` below 1 must stop here, because
  // the loop would not advance.
  if (total < 2 * chunk || part < 1) return starts;
  for (long k = part; total - k >= chunk;) {
    // A cut at ends[k] needs both clean[k] and clean[k+1]. If clean[k+1] is unset, position k+1
    // would fail as well, so the search skips to k+2: with clean[101] unset, 100 is followed by
    // 102. If only clean[k] is unset, k+1 may do.
    if (!index.clean[k + 1]) {
      k += 2;
    } else if (!index.clean[k]) {
      k += 1;
    } else {
      starts.push_back(index.ends[k]);
      k += part;
    }
  }
  return starts;
}

// Aims at about three parts for each job, rounded up to whole chunks; `jobs` and `chunk` must be
// at least 1. For 1000 records, 4 jobs and chunk 50: 12 parts wanted, 84 records each, rounded up
// to 100.
long DefaultPartSize(long records, long jobs, long chunk) {
  long want = jobs * 3;
  long part = (records + want - 1) / want;
  part = (part + chunk - 1) / chunk * chunk;
  return part < chunk ? chunk : part;
}

// The counts nest: a found entry is also local and global, and one without an estimate adds to the
// entries alone.
void CountEntry(UseCounts *c, bool estimated, bool local, bool found) {
  ++c->entries;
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
  // The file name is appended outside the fixed buffer, so its length has no limit here.
  return buf + resultsFile;
}

// Rows are written while the parts are still being checked, so after a false return `out` may hold
// a partial table and `counts` partial sums.
bool JoinTables(const std::vector<PartTables> &parts, FILE *out, UseCounts *counts, std::string *error) {
  *counts = UseCounts();
  for (size_t k = 0; k < parts.size(); ++k) {
    FileHolder table(fopen(parts[k].table.c_str(), "rb"));
    FileHolder ranking(fopen(parts[k].ranking.c_str(), "rb"));
    if (!table || !ranking) {
      *error = "can't read the results of part " + std::to_string(k + 1);
      return false;
    }
    std::string line, rank;
    bool newline, rankNewline;
    long got = 0;
    // The two heading lines are read from every part but copied from the first only.
    for (int n = 0; n < 2 && ReadLine(table.get(), &line, &newline); ++n)
      if (k == 0) fprintf(out, "%s%s", line.c_str(), newline ? "\n" : "");
    while (ReadLine(table.get(), &line, &newline)) {
      size_t digits = 0;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      // Each part numbers its entries from 1 without gaps, which exposes lost or repeated rows.
      // The 18-digit bound keeps atol within a 64-bit long. The message adds 3 for the two heading
      // lines and counting from 1.
      if (digits == 0 || digits > 18 || atol(line.substr(0, digits).c_str()) != got + 1) {
        *error = "entry line " + std::to_string(got + 3) + " of " + parts[k].table + " is not entry " +
                 std::to_string(got + 1);
        return false;
      }
      if (!ReadLine(ranking.get(), &rank, &rankNewline)) {
        *error = parts[k].ranking + " has fewer lines than " + parts[k].table + " has entries";
        return false;
      }
      ++got;
      // The part's number is replaced by a running one: after 40 entries in earlier parts, row 3
      // becomes 43, and the rest of the line is copied unchanged.
      fprintf(out, "%ld%s%s", counts->entries + got, line.c_str() + digits, newline ? "\n" : "");
      long cls = atol(rank.c_str());
      // The class that starts the ranking line gives the same nested counts as CountEntry: 0 adds
      // to all three, 1 to global and local, 44 to none, other values to global only.
      if (cls != 44) ++counts->global;
      if (cls == 0 || cls == 1) ++counts->local;
      if (cls == 0) ++counts->found;
    }
    if (ReadLine(ranking.get(), &rank, &rankNewline)) {
      *error = parts[k].ranking + " has more lines than " + parts[k].table + " has entries";
      return false;
    }
    counts->entries += got;
  }
  // The fprintf results above are not tested one by one; the stream's error flag keeps an earlier
  // failure until here.
  if (fflush(out) != 0 || ferror(out)) {
    *error = "can't write the joined table";
    return false;
  }
  return true;
}
