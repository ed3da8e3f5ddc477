// Result texts and the use-model run's results table and ranking file.
// Texts are built by appending formatted lines to the caller's buffer; the
// files are opened, written and closed by every call, one chunk at a time;
// MakeTempName and CommitResultFile let a run write them aside and put them
// in place whole when it succeeded.
#include "store/Results.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "base/FileSystem.h"

#include "base/Messages.h"
#include "numerics/Matrix.h"

namespace {

enum { kDelimLen = 100 };

// Appends a formatted piece at the end of text (cap bytes); a piece that
// does not fit is cut at the buffer's end, which the bounds of the callers'
// texts rule out.
void Append(char *text, size_t cap, const char *format, ...) {
  size_t len = strnlen(text, cap);
  if (len + 1 >= cap) return;
  va_list args;
  va_start(args, format);
  vsnprintf(text + len, cap - len, format, args);
  va_end(args);
}

// Closes a result file. A write that failed (a full disk) must not be
// reported as saved results; there is no code of its own, so it is the
// result file's code.
ErrCode CloseResultFile(FILE *f) {
  bool failed = ferror(f) != 0;
  if (fclose(f) != 0) failed = true;
  return failed ? kErrOpenResult : kOk;
}

// True when the len bytes at s are a plain decimal number ("-1.23", "+4",
// "1e-3"), which a spreadsheet reads as the number it is.
bool IsPlainNumber(const char *s, size_t len) {
  const char *end = s + len;
  auto digit = [&end](const char *p) { return p < end && isdigit(static_cast<unsigned char>(*p)); };
  if (s < end && (*s == '+' || *s == '-')) ++s;
  bool digits = false;
  while (digit(s)) ++s, digits = true;
  if (s < end && *s == '.') ++s;
  while (digit(s)) ++s, digits = true;
  if (!digits) return false;
  if (s < end && (*s == 'e' || *s == 'E')) {
    ++s;
    if (s < end && (*s == '+' || *s == '-')) ++s;
    if (!digit(s)) return false;
    while (digit(s)) ++s;
  }
  return s == end;
}

}  // namespace

void FormatCell(const char *text, size_t maxLen, char delimiter, char *cell, size_t cap) {
  if (cap == 0) return;
  const char *t = text ? text : "";
  const size_t len = strnlen(t, maxLen);
  // A cell that a spreadsheet would run as a formula is made text by a
  // leading apostrophe; signed numbers stay numbers.
  const bool formula = t[0] == '=' || t[0] == '@' ||
                       ((t[0] == '+' || t[0] == '-') && !IsPlainNumber(t, len));
  size_t at = 0;
  if (formula && at + 1 < cap) cell[at++] = '\'';
  for (size_t i = 0; i < len && at + 1 < cap; ++i) {
    const char ch = t[i];
    // A tab, a line end or the delimiter inside a cell would start another
    // column or another line.
    cell[at++] = (ch == '\t' || ch == '\r' || ch == '\n' || (delimiter && ch == delimiter)) ? ' ' : ch;
  }
  cell[at] = '\0';
}

namespace {

bool Found(const MatrixInf *scores, uint32_t i) {
  return scores && scores->rowIds && scores->rowIds[i] != 0;
}

uint16_t LocalModel(const MatrixInf *scores, uint32_t i) {
  return scores && scores->clusterOf ? scores->clusterOf[i] : 0;
}

}  // namespace

namespace {

// Removes the temporary files ".NAME.PID.xxxxxx" beside `path` (its
// directory part is the first dirLen bytes) whose process no longer exists.
void RemoveTempsOfDeadRuns(const char *path, size_t dirLen) {
  const std::string dir = dirLen ? std::string(path, dirLen) : std::string(".\\");
  const std::string prefix = "." + std::string(path + dirLen) + ".";
  std::vector<std::string> names;
  if (!ListFiles(dir.c_str(), &names)) return;
  for (const std::string &name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char *end = nullptr;
    const long pid = strtol(name.c_str() + prefix.size(), &end, 10);
    if (end == name.c_str() + prefix.size() || *end != '.' || pid <= 0 || pid == static_cast<long>(getpid()))
      continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) RemoveFile((dir + name).c_str());
  }
}

}  // namespace

ErrCode MakeTempName(const char *path, char *temp, size_t cap) {
  if (cap == 0) return kErrVariableSizes;
  temp[0] = '\0';
  if (!path || !path[0]) return kErrOpenResult;
  const char *slash = strrchr(path, '\\'), *other = strrchr(path, '/');
  if (!slash || (other && other > slash)) slash = other;
  const size_t dirLen = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  // The name carries the process id: what a killed run left beside the same
  // file is known as such and removed here.
  RemoveTempsOfDeadRuns(path, dirLen);
  // Six characters of a counter and the process's clock and id, mixed; a
  // name that is taken (by another run) is passed over by the exclusive
  // create.
  static std::atomic<uint64_t> counter{0};
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                  (static_cast<uint64_t>(getpid()) << 16);
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t x = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    char suffix[7];
    for (int i = 0; i < 6; ++i, x /= 62) suffix[i] = kChars[x % 62];
    suffix[6] = '\0';
    const int n = snprintf(temp, cap, "%.*s.%s.%ld.%s", static_cast<int>(dirLen), path, path + dirLen,
                           static_cast<long>(getpid()), suffix);
    if (n < 0 || static_cast<size_t>(n) >= cap) {
      temp[0] = '\0';
      return kErrVariableSizes;
    }
    if (CreateNewFile(temp) == 0) return kOk;
    if (errno != EEXIST) break;
  }
  temp[0] = '\0';
  return kErrOpenResult;
}

ErrCode CommitResultFile(const char *temp, const char *path) {
  if (!temp || !temp[0]) return kErrOpenResult;
  if (!path || RenameFile(temp, path) != 0) {
    RemoveFile(temp);
    return kErrOpenResult;
  }
  return kOk;
}

void DiscardResultFile(const char *temp) {
  if (temp && temp[0]) RemoveFile(temp);
}

void ResolveDelimiter(const char *given, char *delimiter) {
  const char *d = given ? given : "";
  if (strcmp(d, "Tab") == 0 || strcmp(d, "tab") == 0)
    d = "\t";
  else if (strcmp(d, "Space") == 0 || strcmp(d, "space") == 0)
    d = " ";
  snprintf(delimiter, kDelimLen, "%s", d);
}

void CreateNewResStr(char *text, int32_t sdfEntries, int32_t kowEntries,
                     int32_t usedEntries, int16_t localModels, double globalRms,
                     double globalMax, double localRms, double localMax, size_t cap) {
  if (cap == 0) return;
  text[0] = '\0';
  Append(text, cap, "Entries in SD-file:        %5ld\n", static_cast<long>(sdfEntries));
  Append(text, cap, "Entries with Kow values:   %5ld\n", static_cast<long>(kowEntries));
  Append(text, cap, "Entries used for modeling: %5ld\n\n", static_cast<long>(usedEntries));
  Append(text, cap, "RMS error of global model: %9.3f\n", globalRms);
  Append(text, cap, "Max error of global model: %9.3f\n\n", globalMax);
  Append(text, cap, "Number    of local models: %5ld\n", static_cast<long>(localModels));
  Append(text, cap, "RMS error of local models: %9.3f\n", localRms);
  Append(text, cap, "Max error of local models: %9.3f", localMax);
}

void CreateOneResStr(char *text, int8_t acids, int8_t bases, uint8_t isotopes,
                     int16_t localModel, int32_t found, float globalValue,
                     float localValue, float dbValue, bool markup, size_t cap) {
  if (cap == 0) return;
  text[0] = '\0';
  if (markup) Append(text, cap, "<B>Result: ");
  if (found != 0)
    Append(text, cap, "Molecule found in database,\nexperimental log Kow = %5.2f",
           static_cast<double>(dbValue));
  else if (localModel != 0)
    Append(text, cap,
           "Molecules with high similarity found in database,\nlocally modeled log Kow = %5.2f",
           static_cast<double>(localValue));
  else
    Append(text, cap,
           "Molecules with moderate similarity found in database,\nglobally modeled log Kow = %5.2f",
           static_cast<double>(globalValue));
  if (markup) Append(text, cap, "</B>");

  if (isotopes > 0) {
    Append(text, cap, markup ? "<br><I>" : "\n");
    if (isotopes == 1)
      Append(text, cap,
             "Warning: 1 isotopically labeled center in the molecule,\n"
             "calculation is based on naturally occuring isotopic composition");
    else
      Append(text, cap,
             "Warning: %hu isotopically labeled centers in the molecule,\n"
             "calculation is based on naturally occuring isotopic composition",
             static_cast<unsigned short>(isotopes));
    if (markup) Append(text, cap, "</I>");
  }
  if (found != 0) return;

  if (acids > 0 || bases > 0) {
    Append(text, cap, markup ? "<br><I>" : "\n");
    if (acids == 1 && bases == 1)
      Append(text, cap,
             "Warning: 1 acid and 1 basic group (potential zwitterion),\n"
             "molecule might be more hydrophilic than calculated (pH-dependent)");
    else if (acids > 0 && bases > 0)
      Append(text, cap,
             "Warning: %hd acid and %hd basic groups (potential zwitterion),\n"
             "molecule might be more hydrophilic than calculated (pH-dependent)",
             static_cast<short>(acids), static_cast<short>(bases));
    else if (acids == 1)
      Append(text, cap,
             "Warning: 1 acid group, molecule might be more hydrophilic\n"
             "than calculated (pH-dependent)");
    else if (acids > 0)
      Append(text, cap,
             "Warning: %hd acid groups, molecule might be more hydrophilic\n"
             "than calculated (pH-dependent)",
             static_cast<short>(acids));
    else if (bases == 1)
      Append(text, cap,
             "Warning: 1 basic group, molecule might be more hydrophilic\n"
             "than calculated (pH-dependent)");
    else
      Append(text, cap,
             "Warning: %hd basic groups, molecule might be more hydrophilic\n"
             "than calculated (pH-dependent)",
             static_cast<short>(bases));
    if (markup) Append(text, cap, "</I>");
  }
}

void CreateUseResStr(char *text, const char *resultsFile, int32_t sdfEntries,
                     int32_t globalCount, int32_t localCount, int32_t foundCount,
                     size_t cap) {
  if (cap == 0) return;
  text[0] = '\0';
  Append(text, cap, "Entries in SD-file:       %6ld\n", static_cast<long>(sdfEntries));
  Append(text, cap, "Global modeled values:    %6ld\n", static_cast<long>(globalCount));
  Append(text, cap, "Local modeled values:     %6ld\n", static_cast<long>(localCount));
  Append(text, cap, "Values found in database: %6ld\n\n", static_cast<long>(foundCount));
  Append(text, cap, "Results saved in file:\n%s", resultsFile ? resultsFile : "");
}

ErrCode SaveUseRes(const char *path, const char *delimiter, uint32_t n,
                   const char (*entryName)[kMolNameLen],
                   const char (*entryFormula)[kFormulaLen],
                   const ErrCode *entryStatus, const uint8_t *acidCount,
                   const uint8_t *baseCount, const uint8_t *isotopeCount,
                   const float *globalValue, const float *localValue,
                   const float *dbValue, const MatrixInf *scores, bool firstChunk,
                   int32_t processedCount, int32_t *globalCount,
                   int32_t *localCount, int32_t *foundCount) {
  FILE *f = OpenFile(path, firstChunk ? "w" : "a");
  if (!f) return kErrOpenResult;
  char d[kDelimLen];
  ResolveDelimiter(delimiter, d);
  // A delimiter of one character is kept out of the cells.
  const char cellDelimiter = d[0] != '\0' && d[1] == '\0' ? d[0] : '\0';
  if (firstChunk)
    fprintf(f, "Entry%sName%sFormula%sBest%sGlobal%sLocal%sModel%sExp%sAcidic%sBasic%sIsotopes%sErrors\n\n",
            d, d, d, d, d, d, d, d, d, d, d);
  for (uint32_t i = 0; i < n; ++i) {
    // Names and formulas are bounded by their fields even if a writer forgot
    // the terminator; they are cells of the table like any other.
    char name[kMolNameLen + 1], formula[kFormulaLen + 1];
    FormatCell(entryName[i], kMolNameLen - 1, cellDelimiter, name, sizeof name);
    FormatCell(entryFormula[i], kFormulaLen - 1, cellDelimiter, formula, sizeof formula);
    fprintf(f, "%ld%s%s%s%s", static_cast<long>(processedCount) + i + 1, d, name, d, formula);
    if (entryStatus[i] != kOk) {
      char msg[kErrStrLen];
      GetErrStr(entryStatus[i], msg, sizeof msg);
      fprintf(f, "%s%s%s%s%s%s%s%s%s%s\n", d, d, d, d, d, d, d, d, d, msg);
      continue;
    }
    const bool found = Found(scores, i);
    const uint16_t model = LocalModel(scores, i);
    float best;
    if (found) {
      ++*foundCount;
      ++*localCount;
      ++*globalCount;
      best = dbValue[i];
    } else if (model != 0) {
      ++*localCount;
      ++*globalCount;
      best = localValue[i];
    } else {
      ++*globalCount;
      best = globalValue[i];
    }
    fprintf(f, "%s%5.2f", d, static_cast<double>(best));
    fprintf(f, "%s%5.2f", d, static_cast<double>(globalValue[i]));
    if (model != 0)
      fprintf(f, "%s%5.2f%s%hd", d, static_cast<double>(localValue[i]), d,
              static_cast<short>(model));
    else
      fprintf(f, "%s%s", d, d);
    if (found)
      fprintf(f, "%s%5.2f", d, static_cast<double>(dbValue[i]));
    else
      fprintf(f, "%s", d);
    fprintf(f, "%s%hd%s%hd%s%hd%s\n", d, static_cast<short>(acidCount[i]), d,
            static_cast<short>(baseCount[i]), d, static_cast<short>(isotopeCount[i]), d);
  }
  return CloseResultFile(f);
}

ErrCode SaveRankRes(const char *path, const char *delimiter, uint32_t n,
                    const ErrCode *entryStatus, const float *globalValue,
                    const float *localValue, const float *dbValue,
                    const MatrixInf *scores, bool firstChunk) {
  FILE *f = OpenFile(path, firstChunk ? "w" : "a");
  if (!f) return kErrOpenResult;
  char d[kDelimLen];
  ResolveDelimiter(delimiter, d);
  for (uint32_t i = 0; i < n; ++i) {
    if (entryStatus[i] != kOk) {
      char msg[kErrStrLen];
      GetErrStr(entryStatus[i], msg, sizeof msg);
      fprintf(f, "44%s%s\n", d, msg);
    } else if (Found(scores, i)) {
      fprintf(f, "0%s%5.2f\n", d, static_cast<double>(dbValue[i]));
    } else if (LocalModel(scores, i) != 0) {
      fprintf(f, "1%s%5.2f\n", d, static_cast<double>(localValue[i]));
    } else {
      fprintf(f, "2%s%5.2f\n", d, static_cast<double>(globalValue[i]));
    }
  }
  return CloseResultFile(f);
}
