// The scoring of results tables and its scatter plot, for the score and
// validate commands and the Python module's validate. Lines end at LF, CR or CRLF; the report's figures are
// summed in table order so that pooled tables give the same figures as one.
#include "Scores.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ScoreFiles.h"
#include "base/FileSystem.h"
#include "input/RecordSource.h"
#include "output/ResultWriter.h"

namespace {

// Turns results tables and their SD files into a Tally, and a Tally into a text report or an SVG
// plot. AddTable first reads the measured values and names of the SD file with ReadMeasured, then
// walks the table's rows, checks each against its record and adds counts and points to the
// caller's Tally, so that several calls pool their tables. The report and plot functions only read
// that Tally and run after it is filled. MetricsOf works out the figures from the points for a
// class or a domain part, and numbers pass through HalfUp where they are rounded for show.
const char *const kClassName[] = {"database", "local", "global"};
// Indexed by ValueClass, as are the names and colours beside it, so the order of the entries must
// follow that enum.
const char *const kClassLabel[] = {"database value", "local model", "global model"};
const char *const kClassColour[] = {"#2a9d3f", "#1f6fc4", "#e8780c"};
// Indexed by DomainPart. The leading spaces indent the single flags below "outside" in the report.
const char *const kDomainName[] = {"inside", "outside", " leverage", " range", "unknown", " elements"};

// Whether domain flags d fall into the part of the domain report.
bool InPart(uint8_t d, int part) {
  // Inside, outside and unknown exclude each other and together cover every flag value, while the
  // single flags may overlap. Flags 2 and 4 together count as outside, leverage and range.
  const bool lev = (d & kDomainHighLeverage) != 0, range = (d & kDomainOutsideRange) != 0;
  const bool elements = (d & kDomainUnknownElements) != 0;
  // A missing leverage matters only when nothing else puts the estimate outside: flags 8 and 4
  // together are outside, flag 8 alone is unknown.
  const bool unknown = (d & kDomainNoLeverage) != 0 && !range && !elements;
  switch (part) {
    case kDomainInside: return !lev && !range && !elements && !unknown;
    case kDomainOutside: return lev || range || elements;
    case kDomainLeverage: return lev;
    case kDomainRange: return range;
    case kDomainElements: return elements;
    default: return unknown;
  }
}

// RMSE, MAE and R² of the points that `take` accepts.
template <typename Take>
Metrics MetricsOf(const std::vector<ScorePoint> &points, Take take) {
  Metrics r;
  // The figures stay NaN when no point is accepted, and Fixed3 then prints them as "-".
  r.rmse = r.mae = r.r2 = NAN;
  double sumM = 0;
  for (const ScorePoint &p : points) {
    if (!take(p)) continue;
    ++r.n;
    sumM += p.measured;
  }
  if (r.n == 0) return r;
  double mean = sumM / static_cast<double>(r.n), ssRes = 0, ssTot = 0, absSum = 0;
  // A second pass is needed because the spread is taken about the mean of the accepted points.
  // Measured 1, 2, 3 with estimated 1, 2, 4 give a mean of 2, ssRes 1 and ssTot 2, so RMSE is
  // 0.577, MAE 0.333 and R² 0.5.
  for (const ScorePoint &p : points) {
    if (!take(p)) continue;
    double e = p.estimated - p.measured, d = p.measured - mean;
    ssRes += e * e;
    absSum += fabs(e);
    ssTot += d * d;
  }
  r.rmse = sqrt(ssRes / static_cast<double>(r.n));
  r.mae = absSum / static_cast<double>(r.n);
  // Without this test a single point, or points of equal measured value, would divide by a zero
  // spread.
  if (r.n >= 2 && ssTot > 0) r.r2 = 1.0 - ssRes / ssTot;
  return r;
}

// Closes the stream on every return path of the functions that hold a FileHolder.
struct FileCloser {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};
using FileHolder = std::unique_ptr<FILE, FileCloser>;

// No line of an SD file or a results table comes near this; a longer one is
// no such file, and reading it whole could take all memory.
const size_t kMaxLineBytes = 1 << 20;

enum LineRead { kLineRead, kLineEnd, kLineTooLong };

// One line ending at LF, CR or CRLF. kLineEnd at the end of the input (or on
// a read error: the caller checks ferror), kLineTooLong for a line of more
// than kMaxLineBytes.
LineRead ReadAnyLine(FILE *in, std::string *line) {
  line->clear();
  int c;
  while ((c = getc_unlocked(in)) != EOF) {
    if (c == '\n') return kLineRead;
    if (c == '\r') {
      int next = getc_unlocked(in);
      // A lone CR ends the line too, so the character after it belongs to the next line and goes
      // back to the stream.
      if (next != '\n' && next != EOF) ungetc(next, in);
      return kLineRead;
    }
    // Tested before the character is added, so a line of exactly kMaxLineBytes still passes if its
    // ending follows.
    if (line->size() >= kMaxLineBytes) return kLineTooLong;
    *line += static_cast<char>(c);
  }
  // A last line without a line ending still counts as a line; the end is then reported by the next
  // call.
  return line->empty() ? kLineEnd : kLineRead;
}

// A blank character: a space or any control character, as the SD reader
// has it (so a DOS Ctrl-Z after the last record is no record).
bool IsBlankChar(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string Trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && IsBlankChar(s[a])) ++a;
  while (b > a && IsBlankChar(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// A finite number filling the whole text, else NaN.
double ParseNumber(const std::string &s) {
  if (s.empty()) return NAN;
  char *end = nullptr;
  double v = strtod(s.c_str(), &end);
  // The end pointer rejects text with anything after the number, such as "1.5x", so callers trim
  // first. The finite test turns "inf", "nan" and an overflowing "1e999" into NaN, the mark for no
  // value.
  if (end == s.c_str() || *end != '\0' || !std::isfinite(v)) return NAN;
  return v;
}

// Keeps empty cells: "a", two tabs and "b" give three cells. AddTable counts columns from the end
// of the row, so a dropped empty cell would shift them all.
std::vector<std::string> SplitTabs(const std::string &line) {
  std::vector<std::string> c;
  size_t from = 0;
  for (;;) {
    size_t tab = line.find('\t', from);
    c.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return c;
    from = tab + 1;
  }
}

// Refuses signs, blanks and empty text, which is how AddTable tells an entry number from a header
// cell.
bool AllDigits(const std::string &s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Rounds a plain decimal text ("-12.3456") to `prec` decimals, halves away
// from zero; the sign is kept as it is.
std::string HalfUp(const std::string &plain, int prec) {
  std::string sign = plain.compare(0, 1, "-") == 0 ? "-" : "";
  std::string body = plain.substr(sign.size());
  size_t point = body.find('.');
  std::string ip = body.substr(0, point), fp = point == std::string::npos ? "" : body.substr(point + 1);
  // Pads or cuts the decimals to one more than wanted; that extra digit alone decides the
  // rounding. With prec 3, "-12.3456" keeps the digits 12345, sees a 6 and becomes "-12.346".
  fp.resize(static_cast<size_t>(prec) + 1, '0');
  std::string digits = ip + fp.substr(0, static_cast<size_t>(prec));
  if (fp[static_cast<size_t>(prec)] >= '5') {
    // Adds one to the last kept digit in the text itself, carrying over nines. For "9.96" with
    // prec 1 the digits 99 become 00, a 1 goes in front, and the result is "10.0".
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0)
      digits.insert(digits.begin(), '1');
    else
      ++digits[i - 1];
  }
  // Taken after the carry, which may have added a digit before the decimal point.
  size_t intLen = digits.size() - static_cast<size_t>(prec);
  std::string out = sign + (intLen ? digits.substr(0, intLen) : "0");
  if (prec > 0) out += "." + digits.substr(intLen);
  return out;
}

// The shortest decimal text that reads back as v, in plain notation.
std::string ShortestPlain(double v) {
  char buf[64];
  // Tries one significant digit more each time until the text reads back as v; 17 digits are
  // enough for any finite double. v must be finite, because the code below looks for the
  // exponent's 'e'.
  for (int p = 1; p <= 17; ++p) {
    snprintf(buf, sizeof buf, "%.*e", p - 1, v);
    if (strtod(buf, nullptr) == v) break;
  }
  std::string e = buf;
  std::string sign = e[0] == '-' ? "-" : "";
  size_t at = sign.size(), ePos = e.find('e');
  std::string digits;
  for (size_t i = at; i < ePos; ++i)
    if (e[i] != '.') digits += e[i];
  long exp = atol(e.c_str() + ePos + 1);
  // The number of digits before the decimal point; zero or less means zeros follow the point.
  // 276.25 has digits 27625 and exponent 2, so three come first. 0.05 has exponent -2, which gives
  // -1 and one zero after the point. 1200 has digits 12 and needs two zeros added.
  long intLen = exp + 1;
  if (intLen <= 0) return sign + "0." + std::string(static_cast<size_t>(-intLen), '0') + digits;
  if (static_cast<size_t>(intLen) >= digits.size())
    return sign + digits + std::string(static_cast<size_t>(intLen) - digits.size(), '0');
  return sign + digits.substr(0, static_cast<size_t>(intLen)) + "." + digits.substr(static_cast<size_t>(intLen));
}

// v with `prec` decimals as the report and plot have always shown numbers:
// the shortest decimal text of v rounded with halves away from zero (so
// 276.25 shows as 276.3).
std::string Fixed(double v, int prec) { return HalfUp(ShortestPlain(v), prec); }

std::string Fixed3(double v) {
  if (std::isnan(v)) return "-";
  return Fixed(v, 3);
}

std::string Percent(long part, long whole) {
  // With no records there is no share to give, and the division would have a zero divisor.
  if (whole == 0) return "-";
  return Fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + "%";
}

void Row(FILE *out, const char *name, long count, long records, const Metrics &m) {
  // The column widths match the heading lines that WriteReport and WriteDomainReport print, so
  // change them together.
  fprintf(out, "%-10s %10ld %9s %6ld %7s %7s %7s\n", name, count, Percent(count, records).c_str(), m.n,
          Fixed3(m.rmse).c_str(), Fixed3(m.mae).c_str(), Fixed3(m.r2).c_str());
}

// Works character by character into a new string, so the ampersands it puts in are not escaped
// again.
std::string Xml(const std::string &s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

// A step of 1, 2 or 5 times a power of ten giving about `target` ticks over span.
double TickStep(double span, int target) {
  // The span must be above zero for the logarithm, which WriteSvg sees to by widening a flat
  // range. A span of 7.3 with target 8 gives raw 0.9125, mag 0.1 and f 9.125, so the step is 1.
  double raw = span / target, mag = pow(10, floor(log10(raw)));
  double f = raw / mag;
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * mag;
}

// A tick label with the decimals the step needs, rounded from the exact
// value; no "-0".
std::string TickLabel(double v, double step) {
  // A step of 0.5 or 0.2 gives one decimal, 0.05 gives two, and 1 or more gives none.
  int scale = step < 1 ? static_cast<int>(ceil(-log10(step))) : 0;
  char exact[400];  // the exact binary value, rounded from there
  snprintf(exact, sizeof exact, "%.80f", v);
  std::string s = HalfUp(exact, scale);
  // A negative value that rounds to nothing but zeros loses its sign, so "-0.0" becomes "0.0".
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

// A data item line whose name the SD reader takes as the molecule's name.
bool IsNameItem(const std::string &line) {
  for (const char *key : {"<name>", "<Name>", "<Molname>", "<COMPOUND_PARENT>"})
    if (line.find(key) != std::string::npos) return true;
  return false;
}

// A name's letters, digits and non-ASCII bytes, what every writer keeps of it.
std::string NameSkeleton(const std::string &name) {
  std::string out;
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Punctuation, blanks and control characters drop out, so "2,4-D" and "2 4 D" both become
    // "24D".
    if (c >= 0x80 || isalnum(c)) out += ch;
  }
  return out;
}

// A table name this long may be cut (the table keeps 99 bytes, a formula
// mark may take one of them).
const size_t kTableNameBytes = 98;

}  // namespace

bool ReadMeasured(const std::string &sdf, const std::string &keyword, std::vector<double> *values,
                  std::vector<std::string> *names) {
  values->clear();
  if (names) names->clear();
  FileHolder in(OpenFile(sdf.c_str(), "rb"));  // regular files only
  if (!in) return false;
  // The angle brackets are part of the search, so a keyword does not match inside a longer item
  // name.
  std::string tag = "<" + keyword + ">", line, name;
  double current = NAN;
  // want and wantName mean that the next line is the value of the item header just read. content
  // tells whether anything but blanks came since the last record end, and first marks the line
  // that holds the record's name.
  bool want = false, wantName = false, content = false, first = true;
  LineRead got;
  while ((got = ReadAnyLine(in.get(), &line)) == kLineRead) {
    if (first) name = line;
    first = false;
    if (want) {
      // Only the line right after the header is taken. If the item occurs again in the record, the
      // later value replaces the earlier one.
      current = ParseNumber(Trim(line));
      want = false;
    } else if (wantName) {
      // A name item is added to the first line, not put in its place, so NamesDiffer can accept
      // either.
      name += "\n" + line;
      wantName = false;
    } else if (line.compare(0, 4, "$$$$") == 0) {
      values->push_back(current);
      if (names) names->push_back(name);
      current = NAN;
      content = false;
      first = true;
      name.clear();
      // Skips the content test below; otherwise the "$$$$" line itself would count as text and add
      // an empty record at the end of the file.
      continue;
    } else if (line.compare(0, 1, ">") == 0 && line.find(tag) != std::string::npos) {
      want = true;
    } else if (line.compare(0, 1, ">") == 0 && IsNameItem(line)) {
      wantName = true;
    }
    if (!Trim(line).empty()) content = true;
  }
  // Comes before the last record is added, because a cut-off read could otherwise pass for a
  // complete file.
  if (got == kLineTooLong || ferror(in.get())) return false;
  if (content) {
    values->push_back(current);
    if (names) names->push_back(name);
  }
  return true;
}

std::string RecordNames(const std::string &record) {
  std::string names;
  bool first = true, wantName = false;
  for (size_t at = 0; at < record.size();) {
    size_t nl = record.find('\n', at);
    if (nl == std::string::npos) nl = record.size();
    std::string line = record.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = nl + 1;
    if (first) names = line;
    else if (wantName) names += "\n" + line;
    // The line after a name header is its value and is not tested as a header itself, and the
    // record's first line is always the name.
    wantName = !first && !wantName && line.compare(0, 1, ">") == 0 && IsNameItem(line);
    first = false;
  }
  return names;
}

bool NamesDiffer(const std::string &result, const std::string &reference) {
  const std::string mine = NameSkeleton(result);
  // A result name without letters or digits proves nothing, so it is not taken as a difference.
  if (mine.empty()) return false;
  bool any = false;
  // The "<=" lets an empty reference pass through once; the loop ends because the last alternative
  // moves at beyond the size.
  for (size_t at = 0; at <= reference.size();) {
    size_t nl = reference.find('\n', at);
    if (nl == std::string::npos) nl = reference.size();
    const std::string theirs = NameSkeleton(reference.substr(at, nl - at));
    at = nl + 1;
    if (theirs.empty()) continue;
    any = true;
    if (theirs == mine) return false;
    // The table's 99 bytes of a longer name (a formula mark taking one).
    if (result.size() >= kTableNameBytes && theirs.compare(0, mine.size(), mine) == 0) return false;
  }
  // True only if some alternative had a name to compare and none matched; a reference without
  // usable names gives false.
  return any;
}

bool AddTable(Tally *t, const std::string &results, const std::string &sdf, const std::string &keyword,
              std::string *error, const std::vector<uint8_t> *domains, const std::vector<float> *values) {
  std::vector<double> measured;
  std::vector<std::string> names;
  if (!ReadMeasured(sdf, keyword, &measured, &names)) {
    *error = "can't read or write " + sdf;
    return false;
  }
  FileHolder in(OpenFile(results.c_str(), "rb"));  // regular files only
  if (!in) {
    *error = "can't read or write " + results;
    return false;
  }
  // Made anew for each call: an entry may appear once per table, while pooled tables each start
  // again at entry 1.
  std::vector<char> seen(measured.size(), 0);
  // Counted before the rows are read, so records missing from the table lower the coverage. A
  // false return after this point leaves the tally partly filled.
  t->records += static_cast<long>(measured.size());
  std::string line;
  long lineNo = 0;
  LineRead got;
  while ((got = ReadAnyLine(in.get(), &line)) == kLineRead) {
    ++lineNo;
    std::vector<std::string> c = SplitTabs(line);
    // Twelve cells are the entry, the name, the formula and the nine closing columns. The limit of
    // nine digits keeps the number within the range of long, even where that has 32 bits.
    if (c.size() < 12 || !AllDigits(c[0]) || c[0].size() > 9) continue;  // header, empty line
    long entry = atol(c[0].c_str());
    if (entry < 1 || entry > static_cast<long>(measured.size())) {
      *error = results + " line " + std::to_string(lineNo) + ": entry " + std::to_string(entry) +
               " is not a record of " + sdf + " (" + std::to_string(measured.size()) + " records)";
      return false;
    }
    if (seen[entry - 1]) {
      *error = results + " line " + std::to_string(lineNo) + ": entry " + std::to_string(entry) + " appears twice";
      return false;
    }
    seen[entry - 1] = 1;
    // The index of Best, counted from the end so that tabs in a name do not shift it. A row of 13
    // cells gives k = 4: cells 1 and 2 are the name and cell 3 is the formula.
    size_t k = c.size() - 9;
    // The name: the columns between Entry and Formula (a name may hold tabs).
    std::string name = c[1];
    for (size_t i = 2; i + 1 < k; ++i) name += "\t" + c[i];
    if (NamesDiffer(name, names[entry - 1])) {
      *error = results + " line " + std::to_string(lineNo) + ": entry " + std::to_string(entry) + " is " +
               Trim(name) + ", record " + std::to_string(entry) + " of " + sdf + " is " +
               Trim(names[entry - 1].substr(0, names[entry - 1].find('\n'))) +
               ": the results are not those of this file (reordered or filtered?)";
      return false;
    }
    double best = ParseNumber(Trim(c[k]));
    // A row without a value is marked as seen but not counted as estimated, so the report shows it
    // under "Not estimated".
    if (std::isnan(best)) continue;
    if (values) {
      // Only rows with a Best value get here, so the replacement changes the number scored but not
      // which entries count as estimated.
      best = static_cast<size_t>(entry) <= values->size() ? (*values)[static_cast<size_t>(entry) - 1] : NAN;
      if (std::isnan(best)) {
        *error = results + " line " + std::to_string(lineNo) + ": entry " + std::to_string(entry) +
                 " has a value but no refined value";
        return false;
      }
    }
    // Exp is tested first, so a row with both an Exp value and a Model number counts as a database
    // value.
    int cls = !Trim(c[k + 4]).empty() ? kClassDatabase : !Trim(c[k + 3]).empty() ? kClassLocal : kClassGlobal;
    uint8_t domain = 0;
    if (domains) {
      // An entry beyond the end of the vector gets 0, which lacks kDomainEstimated and so ends in
      // the error below.
      domain = static_cast<size_t>(entry) <= domains->size() ? (*domains)[static_cast<size_t>(entry) - 1] : 0;
      if (!(domain & kDomainEstimated)) {
        *error = results + " line " + std::to_string(lineNo) + ": entry " + std::to_string(entry) +
                 " has a value but no domain";
        return false;
      }
      // A database value is the measured value: inside, whatever its
      // leverage says of the molecule.
      if (cls == kClassDatabase) domain = kDomainEstimated;
      // One record may add to several parts: high leverage alone counts under both outside and
      // leverage.
      for (int part = 0; part < kDomainParts; ++part)
        if (InPart(domain, part)) ++t->domainCount[part];
    }
    // Counted before the measured value is looked at, so coverage includes estimates that cannot
    // be scored. They are missing only from the points, and thus from n and the figures.
    ++t->estimated;
    ++t->classCount[cls];
    double m = measured[entry - 1];
    if (std::isnan(m)) {
      ++t->unmeasured;
      continue;
    }
    t->points.push_back({m, best, cls, domain});
  }
  if (got == kLineTooLong) {
    *error = results + " line " + std::to_string(lineNo + 1) + " is longer than " +
             std::to_string(kMaxLineBytes) + " bytes: not a results table";
    return false;
  }
  // ReadAnyLine also reports a read error as the end of the input, so only this test tells a
  // broken read from a complete table.
  if (ferror(in.get())) {
    *error = "can't read or write " + results;
    return false;
  }
  return true;
}

Metrics ComputeMetrics(const std::vector<ScorePoint> &points, int cls) {
  return MetricsOf(points, [cls](const ScorePoint &p) { return cls < 0 || p.cls == cls; });
}

Metrics ComputeDomainMetrics(const std::vector<ScorePoint> &points, int part) {
  return MetricsOf(points, [part](const ScorePoint &p) { return InPart(p.domain, part); });
}

void WriteReport(const Tally &t, FILE *out) {
  fprintf(out, "Records:              %6ld\n", t.records);
  fprintf(out, "Estimated:            %6ld  coverage %s\n", t.estimated, Percent(t.estimated, t.records).c_str());
  fprintf(out, "Not estimated:        %6ld\n", t.records - t.estimated);
  fprintf(out, "No measured value:    %6ld  (estimated, left out of the figures)\n", t.unmeasured);
  fprintf(out, "\n");
  fprintf(out, "Class       Estimated  Coverage      n    RMSE     MAE      R2\n");
  Row(out, "all", t.estimated, t.records, ComputeMetrics(t.points, -1));
  for (int c = 0; c < kClassCount; ++c)
    Row(out, kClassName[c], t.classCount[c], t.records, ComputeMetrics(t.points, c));
}

// Needs a tally whose tables came with domains: points without them carry flags 0, which InPart
// takes as inside, while the counts stay zero.
void WriteDomainReport(const Tally &t, FILE *out) {
  const long unknown = t.domainCount[kDomainUnknown];
  if (unknown > 0)
    fprintf(out, "Domain unavailable for %ld estimated records: their fold's model has no leverages.\n", unknown);
  const long elements = t.domainCount[kDomainElements];
  fprintf(out, "Domain      Estimated  Coverage      n    RMSE     MAE      R2\n");
  // Differs from the enum's order so that the three single flags stand together below "outside"
  // and unknown comes last.
  const int order[] = {kDomainInside, kDomainOutside, kDomainLeverage, kDomainRange, kDomainElements, kDomainUnknown};
  for (int part : order)
    if ((part != kDomainUnknown || unknown > 0) && (part != kDomainElements || elements > 0))
      Row(out, kDomainName[part], t.domainCount[part], t.records, ComputeDomainMetrics(t.points, part));
  fprintf(out, "Outside the domain: a leverage above 3p/n in the global regression's scores\n"
               "(leverage) or a value beyond the model's measured values (range), or both.\n"
               "A database value is the measured value itself and counts as inside.\n");
  if (elements > 0)
    fprintf(out, "Elements: an element that no molecule of the fold's model holds (also outside).\n");
  if (unknown > 0)
    fprintf(out, "Unknown: no leverage (the model's scores give the regression no inverse) and\n"
                 "a value within the measured values.\n");
}

bool WriteSvg(const Tally &t, const std::string &file, const std::string &title) {
  const int w = 640, h = 640, left = 70, right = 20, top = 50, bottom = 60;
  const int pw = w - left - right, ph = h - top - bottom;
  double lo = INFINITY, hi = -INFINITY;
  for (const ScorePoint &p : t.points) {
    lo = fmin(lo, fmin(p.measured, p.estimated));
    hi = fmax(hi, fmax(p.measured, p.estimated));
  }
  // With no points the limits are still infinite, so a range of 0 to 1 gives an empty plot with
  // usable axes.
  if (t.points.empty()) {
    lo = 0;
    hi = 1;
  }
  // Equal values would give a span of zero and a division by it below. A single point at 2.5 on
  // both axes gets the range 2 to 3.
  if (hi - lo < 1e-9) {
    lo -= 0.5;
    hi += 0.5;
  }
  double step = TickStep(hi - lo, 8);
  // Widens the range to whole steps so that ticks fall on both ends: values from 0.3 to 7.6 with
  // step 1 give 0 to 8.
  lo = floor(lo / step) * step;
  hi = ceil(hi / step) * step;
  const double min = lo, span = hi - lo;
  auto sx = [&](double v) { return left + (v - min) / span * pw; };
  // SVG counts y downwards, so larger values get a smaller y. On a range of 0 to 8 the value 4
  // lands at x 345 and y 315, the middle of the plot area.
  auto sy = [&](double v) { return top + ph - (v - min) / span * ph; };

  FileHolder out(fopen(file.c_str(), "wb"));
  if (!out) return false;
  FILE *s = out.get();
  fprintf(s, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  fprintf(s,
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\""
          " font-family=\"sans-serif\" font-size=\"12\">\n",
          w, h, w, h);
  fprintf(s, "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", w, h);
  fprintf(s, "<text x=\"%d\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">%s</text>\n", w / 2,
          Xml(title).c_str());
  fprintf(s, "<g id=\"axes\" stroke=\"#000\" stroke-width=\"1\">\n");
  for (int i = 0;; ++i) {
    // Computed from the index, not by adding up steps, so rounding errors do not build up along
    // the axis.
    double v = lo + i * step;
    // The small allowance keeps the last tick when rounding puts v just above hi.
    if (v > hi + step * 1e-6) break;
    double x = sx(v), y = sy(v);
    const std::string xs = Fixed(x, 1), ys = Fixed(y, 1), ys4 = Fixed(y + 4, 1);
    const char *X = xs.c_str(), *Y = ys.c_str();
    fprintf(s, "<line x1=\"%s\" y1=\"%d\" x2=\"%s\" y2=\"%d\" stroke=\"#e4e4e4\"/>\n", X, top, X, top + ph);
    fprintf(s, "<line x1=\"%d\" y1=\"%s\" x2=\"%d\" y2=\"%s\" stroke=\"#e4e4e4\"/>\n", left, Y, left + pw, Y);
    fprintf(s, "<line x1=\"%s\" y1=\"%d\" x2=\"%s\" y2=\"%d\"/>\n", X, top + ph, X, top + ph + 5);
    fprintf(s, "<line x1=\"%d\" y1=\"%s\" x2=\"%d\" y2=\"%s\"/>\n", left - 5, Y, left, Y);
    std::string label = TickLabel(v, step);
    fprintf(s, "<text x=\"%s\" y=\"%d\" text-anchor=\"middle\" stroke=\"none\">%s</text>\n", X, top + ph + 19,
            label.c_str());
    fprintf(s, "<text x=\"%d\" y=\"%s\" text-anchor=\"end\" stroke=\"none\">%s</text>\n", left - 8,
            ys4.c_str(), label.c_str());
  }
  fprintf(s, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\"/>\n", left, top, pw, ph);
  fprintf(s, "</g>\n");
  fprintf(s,
          "<line id=\"diagonal\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#555\""
          " stroke-dasharray=\"6 4\"/>\n",
          left, top + ph, left + pw, top);
  fprintf(s, "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">measured log Kow</text>\n", left + pw / 2, h - 18);
  fprintf(s,
          "<text x=\"18\" y=\"%d\" text-anchor=\"middle\" transform=\"rotate(-90 18 %d)\">"
          "estimated log Kow</text>\n",
          top + ph / 2, top + ph / 2);
  // The points, global first so that the rarer classes stay visible on top.
  fprintf(s, "<g id=\"points\" fill-opacity=\"0.6\" stroke=\"none\">\n");
  for (int c = kClassCount - 1; c >= 0; --c)
    for (const ScorePoint &p : t.points)
      if (p.cls == c)
        fprintf(s, "<circle class=\"%s\" cx=\"%s\" cy=\"%s\" r=\"2.5\" fill=\"%s\"/>\n", kClassName[c],
                Fixed(sx(p.measured), 1).c_str(), Fixed(sy(p.estimated), 1).c_str(), kClassColour[c]);
  fprintf(s, "</g>\n");
  // Legend in the upper left corner of the plot area, where y = x leaves room.
  fprintf(s, "<g id=\"legend\">\n");
  // The height follows the number of classes: 12 + 18 * 3 = 66.
  fprintf(s, "<rect x=\"%d\" y=\"%d\" width=\"170\" height=\"%d\" fill=\"white\" stroke=\"#999\"/>\n", left + 10,
          top + 10, 12 + 18 * kClassCount);
  for (int c = 0; c < kClassCount; ++c) {
    long n = 0;
    for (const ScorePoint &p : t.points)
      if (p.cls == c) ++n;
    int y = top + 26 + 18 * c;
    fprintf(s, "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"%s\"/>\n", left + 20, y - 9,
            kClassColour[c]);
    fprintf(s, "<text x=\"%d\" y=\"%d\">%s (%ld)</text>\n", left + 36, y, kClassLabel[c], n);
  }
  fprintf(s, "</g>\n</svg>\n");
  // The stream's error flag stays set after a failed write, so one test here covers all the prints
  // above.
  bool ok = fflush(s) == 0 && !ferror(s);
  // Released from the holder so that the file is closed only once and the result of closing it can
  // be checked. Standing first in the expression, fclose runs even when ok is false.
  return fclose(out.release()) == 0 && ok;
}
