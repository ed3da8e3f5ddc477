// The score command's files in every format: results as the use job writes
// them (the table, CSV, SD, JSON, JSON lines, maybe gzip-compressed) and
// inputs with measured values in every input format. Each results row is
// paired by its entry with the record of the input that has that number.
#include "ScoreFiles.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Input.h"
#include "input/RecordSource.h"
#include "output/ResultWriter.h"

namespace {

// Longest results file read whole (JSON); others are read a row at a time.
const size_t kMaxWholeBytes = 1u << 30;

// Cuts blanks and control characters at both ends. The cast to unsigned char keeps bytes above
// 0x7F, as in UTF-8 names, from comparing as negative and being cut.
std::string TrimBlank(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= 0x20) ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= 0x20) --b;
  return s.substr(a, b - a);
}

double Number(const std::string &text) {
  std::string s = TrimBlank(text);
  if (s.empty()) return NAN;
  char *end = nullptr;
  double v = strtod(s.c_str(), &end);
  // The whole trimmed text must be a finite number: "1.2" passes, while "1.2x" and "inf" give NaN.
  // Callers take NaN as "no value", not as an error.
  return end == s.c_str() || *end != '\0' || !std::isfinite(v) ? NAN : v;
}

bool RegularFile(const std::string &path, std::string *error) {
  struct stat st;
  // The second stat in the message only chooses the wording: a missing path, or one that is a
  // directory or device.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "can't read " + path + (stat(path.c_str(), &st) != 0 ? ": no such file" : ": not a plain file");
    return false;
  }
  return true;
}

// The whole text of a file, decompressed when it is gzip.
bool ReadWhole(const std::string &path, std::string *text, std::string *error) {
  if (!RegularFile(path, error)) return false;
  // gzread hands plain files through unchanged, so one path serves both compressed and plain
  // results.
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) {
    *error = "can't read " + path;
    return false;
  }
  text->clear();
  char buf[1 << 16];
  int got;
  while ((got = gzread(gz, buf, sizeof buf)) > 0) {
    text->append(buf, static_cast<size_t>(got));
    // The limit is on the decompressed size and holds for every results format, as all come
    // through here. The text passes it by one buffer at most.
    if (text->size() > kMaxWholeBytes) break;
  }
  // The error state must be asked for before gzclose frees it. A compressed file cut short can
  // return its data normally and show the damage only here.
  int err = Z_OK;
  gzerror(gz, &err);
  gzclose(gz);
  if (got < 0 || (err != Z_OK && err != Z_STREAM_END) || text->size() > kMaxWholeBytes) {
    *error = "can't read " + path + (text->size() > kMaxWholeBytes ? ": too large" : ": damaged");
    return false;
  }
  return true;
}

// A row of fields by name, from any format.
typedef std::map<std::string, std::string> Fields;

// Turns named fields of any format into a row. False means no usable entry number; callers then
// skip the row silently, which is also how header lines drop out.
bool RowOf(const Fields &f, long line, ScoredRow *row) {
  auto get = [&](const char *k) {
    auto it = f.find(k);
    return it == f.end() ? std::string() : it->second;
  };
  const std::string entry = TrimBlank(get("entry"));
  // Digits only and nine at most, so atol can't overflow. Entry 0 passes here and is refused by
  // the range check in AddAnyResults.
  if (entry.empty() || entry.size() > 9 || entry.find_first_not_of("0123456789") != std::string::npos) return false;
  row->line = line;
  row->entry = atol(entry.c_str());
  row->best = Number(get("best"));
  row->name = get("name");
  // The database field is asked first, so a row with both a database and a local model entry
  // counts as database.
  row->cls = !TrimBlank(get("database")).empty() ? kClassDatabase
             : !TrimBlank(get("localModel")).empty() ? kClassLocal
                                                     : kClassGlobal;
  return true;
}

// RFC 4180 records of a CSV text (quoted fields may hold line ends).
std::vector<std::vector<std::string>> CsvRecords(const std::string &t) {
  // There is always an open last row: a line end closes it and starts the next. A blank line
  // becomes a row with one empty cell and so still counts in the row numbers.
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false, any = false;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (quoted) {
      // A doubled quote inside quotes is one quote character: the cell "a ""b"", c" in quotes
      // reads as a "b", c, its comma included.
      if (c == '"' && i + 1 < t.size() && t[i + 1] == '"') cell += '"', i++;
      else if (c == '"') quoted = false;
      else cell += c;
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      rows.back().push_back(cell);
      cell.clear();
    } else if (c == '\n' || c == '\r') {
      // CR LF is one line end; without the skip each such line would be followed by an empty row.
      if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') i++;
      rows.back().push_back(cell);
      cell.clear();
      rows.emplace_back();
    } else {
      cell += c;
      any = true;
    }
  }
  // Closes a last row without a line end; "a," still gets its second, empty cell. After a final
  // line end the open row is empty and is dropped below.
  if (!cell.empty() || !rows.back().empty()) rows.back().push_back(cell);
  if (rows.back().empty()) rows.pop_back();
  (void)any;
  return rows;
}

bool RowsOfText(const std::string &path, OutputFormat format, const std::string &text, std::vector<ScoredRow> *rows,
                std::string *error) {
  ScoredRow row;
  if (format == OutputFormat::kJson || format == OutputFormat::kJsonl) {
    std::vector<Json> objects;
    if (format == OutputFormat::kJson) {
      // With exceptions turned off a parse failure comes back as a discarded value, which has to
      // be tested before use.
      Json all = Json::parse(text, nullptr, false);
      if (all.is_discarded() || !all.is_array()) {
        *error = path + " is not a JSON array of results";
        return false;
      }
      for (Json &o : all) objects.push_back(std::move(o));
    } else {
      size_t at = 0;
      while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = TrimBlank(text.substr(at, nl - at));
        at = nl + 1;
        if (line.empty()) continue;
        Json o = Json::parse(line, nullptr, false);
        if (o.is_discarded()) {
          *error = path + " line " + std::to_string(objects.size() + 1) + " is not JSON";
          return false;
        }
        objects.push_back(std::move(o));
      }
    }
    for (size_t i = 0; i < objects.size(); i++) {
      const Json &o = objects[i];
      Fields f;
      // An element that is no object is passed over, but it keeps its place in the count, so later
      // row numbers stay right.
      if (!o.is_object()) continue;
      // Null becomes empty text, so RowOf takes a null database field as absent. Numbers become
      // their JSON text, which Number reads back.
      for (auto it = o.begin(); it != o.end(); ++it)
        f[it.key()] = it->is_null() ? "" : it->is_string() ? it->get<std::string>() : it->dump();
      if (RowOf(f, static_cast<long>(i + 1), &row)) rows->push_back(row);
    }
    return true;
  }
  if (format == OutputFormat::kCsv) {
    std::vector<std::vector<std::string>> recs = CsvRecords(text);
    if (recs.empty()) return true;
    const std::vector<std::string> &header = recs[0];
    for (size_t r = 1; r < recs.size(); r++) {
      Fields f;
      // Stops at the shorter of header and row, so missing cells are simply absent fields and
      // extra cells are ignored.
      for (size_t c = 0; c < header.size() && c < recs[r].size(); c++) f[header[c]] = recs[r][c];
      // The header is row 1, so the first data row is reported as row 2.
      if (RowOf(f, static_cast<long>(r + 1), &row)) rows->push_back(row);
    }
    return true;
  }
  // SD: the data items of each record.
  Fields f;
  std::string item, value;
  bool inItem = false;
  long record = 1;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = nl + 1;
    if (line.compare(0, 4, "$$$$") == 0) {
      // An item not closed by a blank line before "$$$$" is still stored, then the fields are
      // cleared so that none carry over to the next record.
      if (inItem) f[item] = value;
      if (RowOf(f, record, &row)) rows->push_back(row);
      f.clear();
      inItem = false;
      // Counts records that gave no row as well, so the number in messages is the place in the
      // file.
      record++;
    } else if (!inItem && line.compare(0, 1, ">") == 0 && line.find('<') != std::string::npos) {
      size_t a = line.find('<'), b = line.find('>', a);
      item = b == std::string::npos ? "" : line.substr(a + 1, b - a - 1);
      value.clear();
      inItem = true;
    } else if (inItem) {
      if (line.empty()) {
        f[item] = value;
        inItem = false;
      } else {
        value += (value.empty() ? "" : "\n") + line;
      }
    }
  }
  return true;
}

// The results table: a line's last nine tab-separated columns are Best to
// Errors, the first its entry.
void RowsOfTable(const std::string &text, std::vector<ScoredRow> *rows) {
  size_t at = 0;
  long line = 0;
  while (at < text.size()) {
    size_t nl = text.find_first_of("\r\n", at);
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(at, nl - at);
    // Steps over one character, or two for CR LF. At the end of the text the length test fails
    // first, so nothing past it is read.
    at = nl + 1 + (nl + 1 < text.size() && text[nl] == '\r' && text[nl + 1] == '\n');
    ++line;
    std::vector<std::string> c;
    size_t from = 0;
    for (;;) {
      size_t tab = l.find('\t', from);
      c.push_back(l.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    // Entry, name, Formula and the nine last columns make twelve; shorter lines can't be entry
    // rows.
    if (c.size() < 12) continue;
    // Counting from the right keeps Best in place when a name holds tabs. With 13 columns k is 4:
    // the name is c[1] and c[2] joined by a tab, Formula is c[3], Best is c[4].
    size_t k = c.size() - 9;
    std::string name = c[1];  // the columns between Entry and Formula: a name may hold tabs
    for (size_t i = 2; i + 1 < k; ++i) name += "\t" + c[i];
    Fields f{{"entry", c[0]}, {"name", name}, {"best", c[k]}, {"database", c[k + 4]}, {"localModel", c[k + 3]}};
    ScoredRow row;
    if (RowOf(f, line, &row)) rows->push_back(row);
  }
}

// The value of the data item `keyword` in an SD record's text (NaN none).
double ItemValue(const std::string &record, const std::string &keyword) {
  const std::string tag = "<" + keyword + ">";
  size_t at = 0;
  while (at < record.size()) {
    size_t nl = record.find('\n', at);
    if (nl == std::string::npos) nl = record.size();
    // The tag may stand anywhere in a line starting with '>', and its case must match. The first
    // such item decides, even if its value is no number.
    if (record[at] == '>' && record.substr(at, nl - at).find(tag) != std::string::npos) {
      size_t next = record.find('\n', nl + 1);
      return Number(record.substr(nl + 1, (next == std::string::npos ? record.size() : next) - nl - 1));
    }
    at = nl + 1;
  }
  return NAN;
}

}  // namespace

bool ReadScoredRows(const std::string &path, std::vector<ScoredRow> *rows, std::string *error) {
  rows->clear();
  OutputChoice choice;
  OutputFormatOf("", path, &choice, error);
  std::string text;
  if (!ReadWhole(path, &text, error)) return false;
  // The table has its own reader; RowsOfText takes JSON, JSON lines and CSV and reads whatever
  // else is left as SD. No rows is not an error here, AddAnyResults refuses that.
  if (choice.format == OutputFormat::kTable) {
    RowsOfTable(text, rows);
    return true;
  }
  return RowsOfText(path, choice.format, text, rows, error);
}

bool ReadMeasuredAny(const std::string &input, const std::string &keyword, std::vector<double> *values,
                     std::string *error, std::vector<std::string> *names, const InputArgs &how) {
  values->clear();
  if (names) names->clear();
  if (!RegularFile(input, error)) return false;
  SourceOptions options;
  options.format = InputFormatOf(input, how);
  if (options.format == kFormatAuto) {
    *error = input + ": unknown input format (.sdf .smi .csv .tsv, maybe + .gz)";
    return false;
  }
  snprintf(options.smilesColumn, sizeof options.smilesColumn, "%s", how.smilesColumn.c_str());
  snprintf(options.nameColumn, sizeof options.nameColumn, "%s", how.nameColumn.c_str());
  // The keyword is used as the value column, so the `valueColumn` of `how` plays no part. snprintf
  // cuts an overlong name to the size of the field.
  snprintf(options.valueColumn, sizeof options.valueColumn, "%s", keyword.c_str());
  ErrCode err = kOk;
  char msg[kSourceMsgLen] = "";
  RecordSourcePtr src(OpenRecordSource(input.c_str(), options, &err, msg, sizeof msg));
  if (!src) {
    *error = msg[0] ? msg : "can't read " + input;
    return false;
  }
  std::vector<RawRecord> raw(256);
  for (int32_t got; (got = NextRecords(src.get(), raw.data(), static_cast<int32_t>(raw.size()))) > 0;)
    for (int32_t i = 0; i < got; i++) {
      // One value is pushed for each record, NaN when there is none, so entry n is always at index
      // n - 1. `names` grows in step and AddAnyResults relies on both.
      values->push_back(raw[i].kind == kRecordSD ? ItemValue(raw[i].text, keyword) : Number(raw[i].value));
      if (names) names->push_back(raw[i].kind == kRecordSD ? RecordNames(raw[i].text) : raw[i].name);
    }
  // A compressed input cut short: its records before the cut are not its measured values.
  if (SourceDamaged(src.get())) {
    *error = DamagedInputMessage(input);
    return false;
  }
  return true;
}

// Adds one results file to a tally that may already hold others. The tally is changed as the rows
// are checked, so after a false return it holds part of this file. `unmeasured` must not be null.
bool AddAnyResults(Tally *t, const std::string &results, const std::string &input, const std::string &keyword,
                   std::string *error, std::vector<long> *unmeasured, const InputArgs &how) {
  std::vector<double> measured;
  std::vector<std::string> names;
  if (!ReadMeasuredAny(input, keyword, &measured, error, &names, how)) return false;
  std::vector<ScoredRow> rows;
  if (!ReadScoredRows(results, &rows, error)) return false;
  if (rows.empty()) {
    *error = results + " holds no results rows (a results file of orvane use: .xls .tsv .csv .sdf .json .jsonl)";
    return false;
  }
  std::vector<char> seen(measured.size(), 0);
  t->records += static_cast<long>(measured.size());
  for (const ScoredRow &r : rows) {
    // Must come before `seen` and `names` are indexed, as the entry number comes straight from the
    // results file.
    if (r.entry < 1 || r.entry > static_cast<long>(measured.size())) {
      *error = results + " row " + std::to_string(r.line) + ": entry " + std::to_string(r.entry) +
               " is not a record of " + input + " (" + std::to_string(measured.size()) + " records)";
      return false;
    }
    if (seen[r.entry - 1]) {
      *error = results + " row " + std::to_string(r.line) + ": entry " + std::to_string(r.entry) + " appears twice";
      return false;
    }
    seen[r.entry - 1] = 1;
    const std::string &theirs = names[r.entry - 1];
    // Equal numbers don't prove that the row belongs to the record: a reordered or filtered input
    // would pair values with the wrong molecules, so the names are compared too.
    if (NamesDiffer(r.name, theirs)) {
      *error = results + " row " + std::to_string(r.line) + ": entry " + std::to_string(r.entry) + " is " +
               TrimBlank(r.name) + ", record " + std::to_string(r.entry) + " of " + input + " is " +
               TrimBlank(theirs.substr(0, theirs.find('\n'))) +
               ": the results are not those of this input (reordered or filtered?)";
      return false;
    }
    // A row without an estimate has passed the range, duplicate and name checks but counts no
    // further.
    if (std::isnan(r.best)) continue;
    ++t->estimated;
    ++t->classCount[r.cls];
    const double m = measured[r.entry - 1];
    // An estimate without a measured value is counted and its entry listed, but it gives no point.
    // With 9 estimates, 2 of them unmeasured, `estimated` rises by 9 and `points` by 7.
    if (std::isnan(m)) {
      ++t->unmeasured;
      unmeasured->push_back(r.entry);
      continue;
    }
    t->points.push_back({m, r.best, r.cls, 0});
  }
  return true;
}
