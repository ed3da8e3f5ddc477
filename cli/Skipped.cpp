// The records a new job left out, the column check of training tables, and
// the hints after a failed job.
#include "Skipped.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "Input.h"
#include "Job.h"
#include "base/Messages.h"
#include "control/Settings.h"
#include "input/ConvertRecord.h"
#include "input/RecordSource.h"
#include "molecule/MolRec.h"
#include "numerics/Matrix.h"
#include "server/InputRecords.h"

namespace {

// A cell of the skipped table: one line, no tabs.
std::string Cell(const std::string &s) {
  // Each tab or line break turns into one blank, so "a\tb" becomes "a b". Left in place, such a
  // character would add a column or split the row of the table.
  std::string out = s;
  for (char &c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

// Strips blanks and double quotes from both ends, in whatever mix and number, and carriage returns
// from the back, so the last header cell of a file with CRLF line ends still compares equal to its
// name. Quotes inside the cell stay. A cell of nothing but quotes ends up empty, which the empty()
// tests allow for.
std::string Unquoted(std::string cell) {
  while (!cell.empty() && (cell.front() == ' ' || cell.front() == '"')) cell.erase(0, 1);
  while (!cell.empty() && (cell.back() == ' ' || cell.back() == '"' || cell.back() == '\r')) cell.pop_back();
  return cell;
}

}  // namespace

// Reads the input in batches, keeps the finished rows in memory and touches `path` only after the
// last batch. An input that can't be opened, or a batch that fails, returns "" with the file at
// `path` left as it was.
std::string WriteSkipped(const JobArgs &job, const std::string &path) {
  const InputArgs args = InputOf(job);
  SourceOptions options;
  options.format = InputFormatOf(job.sdf, args);
  snprintf(options.smilesColumn, sizeof options.smilesColumn, "%s", job.smilesColumn.c_str());
  snprintf(options.nameColumn, sizeof options.nameColumn, "%s", job.nameColumn.c_str());
  snprintf(options.valueColumn, sizeof options.valueColumn, "%s", job.keyword.c_str());
  ErrCode err = kOk;
  RecordSourcePtr src(OpenRecordSource(job.sdf.c_str(), options, &err, nullptr, 0));
  if (!src) return "";
  ConvertOptions convert;
  convert.standardize = job.standardize;
  convert.threeD = job.dimension == '3';
  convert.read = ReadOptionsOfSettings();
  const std::string noValue = "no measured value " + job.keyword;
  std::vector<std::string> lines;
  std::map<std::string, long> byReason;
  // The map sorts its reasons by text; this list keeps them in the order they first occurred,
  // which is the order of the summary.
  std::vector<std::string> order;
  std::vector<RawRecord> raw(1000);
  // The buffer is reused, so a batch's records are dealt with before the next call. The last batch
  // may be shorter than 1000, hence the bound `got` and not raw.size() below.
  for (int32_t got; (got = NextRecords(src.get(), raw.data(), static_cast<int32_t>(raw.size()))) > 0;) {
    InputMolecules read;
    read.tryStandardize = false;  // the list gives the reader's reasons only
    if (ReadRawRecords(raw.data(), static_cast<size_t>(got), convert, 0, &read) != kOk) return "";
    for (int32_t i = 0; i < got; i++) {
      std::string reason;
      const MolRec *mol = read.mols[i].get();
      if (read.status[i] != kOk || !mol) {
        char msg[kMessageLen];
        // A record with a good status but no molecule is reported as out of memory, so no record
        // without a molecule goes by unlisted.
        GetErrStr(read.status[i] != kOk ? read.status[i] : kErrMemory, msg, sizeof msg);
        reason = msg;
      } else if (read.isotopes[i] > 1) {
        reason = "more than one isotope-labelled centre";
      } else if (job.kow.empty() && EmptyFloat(mol->logKow)) {
        // The value is looked at last, once the molecule is known to exist, so a record gets one
        // reason only. With --kow the values come from another file, and a record without its own
        // value is no reason to list it.
        reason = noValue;
      }
      if (reason.empty()) continue;
      // Other than for a SMILES record, the name is the first line of the record's text. Without a
      // line break find gives npos, and substr then takes the whole text.
      std::string name = raw[i].kind == kRecordSmiles ? raw[i].name
                                                      : raw[i].text.substr(0, raw[i].text.find('\n'));
      lines.push_back(std::to_string(raw[i].entry) + "\t" + Cell(Unquoted(name)) + "\t" + Cell(reason) + "\n");
      // A new key starts at 0, so the old value is 0 only at a reason's first record. Reasons A,
      // B, A give the order A, B with the counts 2 and 1.
      if (byReason[reason]++ == 0) order.push_back(reason);
    }
  }
  if (lines.empty()) {
    // A list left by an earlier job would describe the wrong model, so it goes when there is
    // nothing to list.
    remove(path.c_str());
    return "";
  }
  // Written beside the target and renamed at the end, so a half-written table never stands under
  // the final name.
  const std::string temp = path + ".part";
  FILE *f = fopen(temp.c_str(), "wb");
  bool ok = f && fputs("Entry\tName\tReason\n", f) >= 0;
  for (size_t i = 0; ok && i < lines.size(); i++) ok = fputs(lines[i].c_str(), f) >= 0;
  // Buffered output may reach the disk only at the close, so a full disk can show up here first.
  if (f && fclose(f) != 0) ok = false;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    remove(temp.c_str());
    char line[512];
    snprintf(line, sizeof line, "Entries not used:         %6zu  (can't write the list %s)\n", lines.size(),
             path.c_str());
    return line;
  }
  char head[512];
  snprintf(head, sizeof head, "Entries not used:         %6zu  (listed in %s)\n", lines.size(), path.c_str());
  std::string text = head;
  for (const std::string &r : order) {
    char line[512];
    snprintf(line, sizeof line, "  %6ld  %s\n", byReason[r], r.c_str());
    text += line;
  }
  return text;
}

// Refuses only what it can judge: other formats, a --kow job and a file that won't open all pass.
// `error` is set only when the result is false.
bool TableHasValues(const JobArgs &job, std::string *error) {
  const InputArgs args = InputOf(job);
  const InputFormat format = InputFormatOf(job.sdf, args);
  if ((format != kFormatCsv && format != kFormatTsv) || !job.kow.empty()) return true;
  // zlib reads a file that isn't compressed as it stands, so plain and .gz tables take the same
  // way.
  gzFile gz = gzopen(job.sdf.c_str(), "rb");
  if (!gz) return true;  // the run says it cannot read it
  std::string header;
  char buf[4096];
  int got;
  // Reads blocks until one holds a line break. The limit of 1 MiB keeps a large file without line
  // breaks from being loaded whole.
  while (header.find('\n') == std::string::npos && header.size() < (1u << 20) &&
         (got = gzread(gz, buf, sizeof buf)) > 0)
    header.append(buf, static_cast<size_t>(got));
  gzclose(gz);
  header = header.substr(0, header.find('\n'));
  // A UTF-8 byte order mark would otherwise count as part of the first column's name and keep it
  // from matching.
  if (header.compare(0, 3, "\xEF\xBB\xBF") == 0) header.erase(0, 3);
  const char delim = format == kFormatTsv ? '\t' : ',';
  std::vector<std::string> cells;
  size_t from = 0;
  // The cell after the last delimiter is taken before the loop ends, so "a,b," gives a, b and an
  // empty cell, and an empty header gives one empty cell.
  for (;;) {
    size_t to = header.find(delim, from);
    cells.push_back(Unquoted(header.substr(from, to == std::string::npos ? std::string::npos : to - from)));
    if (to == std::string::npos) break;
    from = to + 1;
  }
  std::string list;
  for (const std::string &c : cells) {
    // Case is ignored: a column logkow serves the keyword LOGKOW. The names passed over are
    // gathered for the message in file order.
    if (strcasecmp(c.c_str(), job.keyword.c_str()) == 0) return true;
    list += (list.empty() ? "" : ", ") + c;
  }
  *error = job.sdf + " has no column " + job.keyword + " of measured values (its columns: " + list +
           "); --keyword names the column";
  return false;
}

std::string FailureHint(const JobArgs &job, ErrCode err, const std::string &home) {
  struct stat st;
  switch (err) {
    case kErrOpenMatrix: {
      // A name starting with / is the directory itself; with the home /h, the model m is looked
      // for in /h/Data/m.
      const std::string dir = job.model[0] == '/' ? job.model : home + "/Data/" + job.model;
      // The same error code covers two cases, and the directory tells them apart: missing means
      // there is no such model, present means its files could not be opened as a model.
      if (stat(dir.c_str(), &st) != 0)
        return "no model named " + job.model + " in " + (job.model[0] == '/' ? dir : home + "/Data") + "; `orvane new " +
               job.model + " FILE` builds one";
      return "the model " + job.model + " in " + dir + " is incomplete; build it again with `orvane new " + job.model +
             " FILE`";
    }
    case kErrOpenStructure:
      return "can't read the input file " + job.sdf + (stat(job.sdf.c_str(), &st) != 0 ? ": no such file" : "");
    case kErrOpenResult:
      return "can't write the results file " + job.res + " (check its directory)";
    case kErrDamagedInput:
      return DamagedInputMessage(job.sdf);
    case kErrTooFewEntries:
      return job.sdf + " has fewer than 32 usable molecules with a measured value " + job.keyword +
             " (--keyword names the " + (InputIsSmiles(job.sdf, InputOf(job)) ? "column" : "data item") + ")";
    default:
      return "";
  }
}
