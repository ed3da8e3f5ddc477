// The command line's inputs through the input library: opening with the
// options given, the use-model run's record reader (two sets of raw records,
// converted on the worker threads) and the new-model run's molecule source.
#include "Input.h"

#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/FileSystem.h"
#include "base/ModelConstants.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "input/ConvertRecord.h"
#include "numerics/Matrix.h"
#include "server/InputRecords.h"

struct OpenedInput {
  RecordSourcePtr source;
  ConvertOptions convert;
  std::vector<RawRecord> sets[2];
  // The first chunk, read by the count: given by the first read.
  bool prefetched = false;
  uint32_t prefetchCount = 0;
  // The new-model run's source: one record at a time.
  RawRecord one;
  std::string keyword;
  std::string path;
  SourceOptions options;
  // The raw text a batch of the use run may hold (a test sets a small one).
  size_t batchBytes = kBatchBytes;
};

void OpenedInputDeleter::operator()(OpenedInput *in) const { delete in; }

namespace {

InputFormat FormatOfName(const std::string &name) {
  if (name == "sdf") return kFormatSDF;
  if (name == "smi") return kFormatSmi;
  if (name == "csv") return kFormatCsv;
  if (name == "tsv") return kFormatTsv;
  return kFormatAuto;
}

void CopyName(const std::string &from, char *to, size_t cap) { snprintf(to, cap, "%s", from.c_str()); }

// The run's stop request (a signal, the module's interrupt), which a read
// that waits for a stream's bytes or runs through an endless one looks at.
bool RunStopRequested() { return gPrefs.abortRequested.load() != 0; }

SourceOptions OptionsOf(const std::string &path, const InputArgs &args) {
  SourceOptions o;
  o.stopRequested = RunStopRequested;
  o.format = InputFormatOf(path, args);
  CopyName(args.smilesColumn, o.smilesColumn, sizeof o.smilesColumn);
  CopyName(args.nameColumn, o.nameColumn, sizeof o.nameColumn);
  CopyName(args.valueColumn, o.valueColumn, sizeof o.valueColumn);
  return o;
}

// True when the file holds nothing but blanks (after decompression).
bool HoldsNothing(const std::string &path) {
  char native[4096];
  if (NativePath(path.c_str(), native, sizeof native) != kOk) return false;
  gzFile gz = gzopen(native, "rb");
  if (!gz) return false;
  char buf[4096];
  bool blank = true;
  int got;
  size_t at = 0;
  while (blank && (got = gzread(gz, buf, sizeof buf)) > 0) {
    for (int i = 0; i < got && blank; i++, at++) {
      const unsigned char c = static_cast<unsigned char>(buf[i]);
      // A byte-order mark at the start is no content.
      if (at < 3 && (c == 0xEF || c == 0xBB || c == 0xBF)) continue;
      if (!isspace(c)) blank = false;
    }
  }
  gzclose(gz);
  return blank;
}

// An SD record that is only its "$$$$" line (and blanks): no molecule.
bool BlankRecord(const RawRecord &r) {
  if (r.kind != kRecordSD || r.status != kOk) return false;
  for (size_t i = 0; i < r.text.size(); i++) {
    const char c = r.text[i];
    if (c == '$' || isspace(static_cast<unsigned char>(c))) continue;
    return false;
  }
  return true;
}

// The measured value a record carries, as the new-model run takes it: a
// table's value cell that is a number, an SD record's data item `keyword`.
bool HasValue(const RawRecord &r, const std::string &keyword) {
  if (r.kind == kRecordSmiles) {
    if (r.value.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const double v = strtod(r.value.c_str(), &end);
    return end != r.value.c_str() && *end == '\0' && errno == 0 && std::isfinite(v);
  }
  const std::string tag = "<" + keyword + ">";
  size_t at = 0;
  while (at < r.text.size()) {
    size_t eol = r.text.find('\n', at);
    if (eol == std::string::npos) eol = r.text.size();
    if (r.text[at] == '>' && r.text.substr(at, eol - at).find(tag) != std::string::npos)
      return true;
    at = eol + 1;
  }
  return false;
}

uint32_t CountRecordsOf(void *context, uint32_t cap) {
  OpenedInput *in = static_cast<OpenedInput *>(context);
  std::vector<RawRecord> &set = in->sets[0];
  set.resize(cap);
  const int32_t got = NextRecords(in->source.get(), set.data(), static_cast<int32_t>(cap));
  in->prefetched = true;
  in->prefetchCount = got > 0 ? static_cast<uint32_t>(got) : 0;
  // Stopped, or the input found damaged, while the first records were read:
  // the read that follows says so.
  if (SourceStopped(in->source.get()) || SourceDamaged(in->source.get()))
    return in->prefetchCount > 0 ? in->prefetchCount : 1;
  if (in->prefetchCount == cap) return in->prefetchCount;
  for (uint32_t i = 0; i < in->prefetchCount; i++)
    if (!BlankRecord(set[i])) return in->prefetchCount;
  return 0;
}

ErrCode ReadRecordsOf(void *context, int set, uint32_t cap, bool poll, MolRec *const *, ErrCode *, uint8_t *,
                      uint32_t *got, bool *atEnd) {
  OpenedInput *in = static_cast<OpenedInput *>(context);
  if (poll && SpinCursorStop()) return kErrStopped;
  if (in->prefetched) {
    in->prefetched = false;
    if (SourceStopped(in->source.get())) return kErrStopped;
    if (set != 0) std::swap(in->sets[0], in->sets[set]);
    *got = in->prefetchCount;
    *atEnd = in->prefetchCount < cap;
    // A compressed input cut short fails the run rather than giving the
    // records before the cut as if they were all (a damaged source has
    // ended, whether or not the count filled the first set).
    return SourceDamaged(in->source.get()) ? kErrDamagedInput : kOk;
  }
  std::vector<RawRecord> &records = in->sets[set];
  if (records.size() < cap) records.resize(cap);
  // Whole chunks, and no more once the batch's text reaches the byte cap:
  // the run then takes the rest in the next batch, chunk by chunk as before.
  bool ended = false;
  const int32_t n = NextRecordsWithin(in->source.get(), records.data(), static_cast<int32_t>(cap), kChunkEntries,
                                      in->batchBytes, &ended);
  *got = n > 0 ? static_cast<uint32_t>(n) : 0;
  *atEnd = ended;
  if (SourceStopped(in->source.get())) return kErrStopped;
  return ended && SourceDamaged(in->source.get()) ? kErrDamagedInput : kOk;
}

std::atomic<uint32_t> sStandardizeHelps{0};

// Converts record i of a set and drops its texts, which nothing reads again:
// a set keeps no large record's bytes until it is read into next.
ErrCode ConvertRecordOf(void *context, int set, uint32_t i, MolRec *mol, uint8_t *isotopes) {
  OpenedInput *in = static_cast<OpenedInput *>(context);
  RawRecord &r = in->sets[set][i];
  const ErrCode err = ConvertRecord(r, in->convert, mol, isotopes);
  CountStandardizeHelp(StandardizingReads(r, err, in->convert));
  std::string().swap(r.text);
  std::string().swap(r.name);
  std::string().swap(r.value);
  return err;
}

ErrCode NextMolecule(void *context, MolRec *mol, bool *usable) {
  OpenedInput *in = static_cast<OpenedInput *>(context);
  *usable = false;
  if (NextRecords(in->source.get(), &in->one, 1) != 1)
    return SourceDamaged(in->source.get()) ? kErrDamagedInput : kOk;
  uint8_t isotopes = 0;
  ErrCode rc = ConvertRecord(in->one, in->convert, mol, &isotopes);
  if (rc == kErrMemory) return rc;
  // A value cell that is no number is passed on for the run to refuse.
  if (rc != kOk || isotopes > 1 || (EmptyFloat(mol->logKow) && !mol->logKowRefused)) return kOk;
  *usable = true;
  return kOk;
}

}  // namespace

std::string DamagedInputMessage(const std::string &path) {
  return path + " ends inside its compressed data (cut short or damaged): nothing was written; `gzip -t " + path +
         "` tells";
}

void ResetStandardizeHelps() { sStandardizeHelps = 0; }

void CountStandardizeHelp(bool helps) {
  if (helps) sStandardizeHelps++;
}

uint32_t StandardizeHelps() { return sStandardizeHelps; }

InputFormat InputFormatOf(const std::string &path, const InputArgs &args) {
  InputFormat f = FormatOfName(args.format);
  return f != kFormatAuto ? f : FormatFromName(path.c_str());
}

bool InputIsSmiles(const std::string &path, const InputArgs &args) {
  const InputFormat f = InputFormatOf(path, args);
  return f == kFormatSmi || f == kFormatCsv || f == kFormatTsv;
}

ErrCode CheckInput(const std::string &path, const InputArgs &args, std::string *message) {
  message->clear();
  if (args.threeD && InputIsSmiles(path, args)) {
    *message = path + ": SMILES have no 3D coordinates; a model built with --dimension 3 needs an SD file";
    return kErrReadSmiles;
  }
  const SourceOptions options = OptionsOf(path, args);
  ErrCode err = kOk;
  char msg[kSourceMsgLen];
  // A FIFO, a pipe or a device gives its bytes once: the run reads them.
  if (IsStreamPath(path.c_str())) return kOk;
  RecordSourcePtr src(OpenRecordSource(path.c_str(), options, &err, msg, sizeof msg));
  if (src) {
    // Read up to the first record that is more than a "$$$$" line.
    RawRecord r;
    while (NextRecords(src.get(), &r, 1) == 1)
      if (!BlankRecord(r)) return kOk;
    if (SourceDamaged(src.get())) {
      *message = path + ": damaged or cut short (its compressed data end early, or it is not gzip)";
      return kErrDamagedInput;
    }
    *message = path + ": no molecule records";
    return kErrNoRecords;
  }
  // A table without even a header line is an empty input, not a wrong one.
  if (err == kErrReadSmiles && HoldsNothing(path)) {
    *message = path + ": no molecule records";
    return kErrNoRecords;
  }
  *message = msg;
  return err;
}

long CountInputRecords(const std::string &path, const InputArgs &args, bool *damaged) {
  if (IsStreamPath(path.c_str())) return 0;  // read once, by the run
  RecordSourcePtr src(OpenRecordSource(path.c_str(), OptionsOf(path, args), nullptr, nullptr, 0));
  if (!src) return 0;
  std::vector<RawRecord> records(256);
  long n = 0;
  for (int32_t got; (got = NextRecords(src.get(), records.data(), 256)) > 0;) n += got;
  if (damaged) *damaged = SourceDamaged(src.get());
  return n;
}

ErrCode OpenInput(const char *path, const InputArgs &args, OpenedInputPtr *out) {
  out->reset();
  OpenedInputPtr in(new (std::nothrow) OpenedInput);
  if (!in) return kErrMemory;
  ErrCode err = kOk;
  in->path = path;
  in->options = OptionsOf(path, args);
  in->source.reset(OpenRecordSource(path, in->options, &err, nullptr, 0));
  if (!in->source) return err != kOk ? err : kErrOpenStructure;
  in->convert.standardize = args.standardize;
  in->convert.threeD = args.threeD;
  in->convert.read = ReadOptionsOfSettings();
  *out = std::move(in);
  return kOk;
}

RecordReader ReaderOf(OpenedInput *in) {
  RecordReader r;
  r.context = in;
  r.count = CountRecordsOf;
  r.read = ReadRecordsOf;
  r.convert = ConvertRecordOf;
  return r;
}

ErrCode SourceOf(OpenedInput *in, const char *keyword, MoleculeSource *out) {
  *out = MoleculeSource();
  in->keyword = keyword;
  // The first pass counts the entries and those with a value; the source is
  // then opened afresh for the run.
  uint32_t entries = 0, withValues = 0;
  for (int32_t got; (got = NextRecords(in->source.get(), &in->one, 1)) == 1;) {
    entries++;
    if (in->one.status == kOk && HasValue(in->one, in->keyword)) withValues++;
  }
  // No model from the first part of a file cut short.
  if (SourceDamaged(in->source.get())) return kErrDamagedInput;
  ErrCode err = kOk;
  in->source.reset(OpenRecordSource(in->path.c_str(), in->options, &err, nullptr, 0));
  if (!in->source) return err != kOk ? err : kErrOpenStructure;
  out->context = in;
  out->entries = entries;
  out->withValues = withValues;
  out->next = NextMolecule;
  return kOk;
}

ErrCode NewModelOfInput(char *model, char *sdf, const InputArgs &args, const char *keyword, bool coreReader,
                        const char *kow, const char *delimiter, const char *database, NewModelFigures *figures,
                        NewModelRefine *refine) {
  if (coreReader) return NewModel(model, sdf, kow, delimiter, database, figures, refine);
  OpenedInputPtr input;
  ErrCode err = OpenInput(sdf, args, &input);
  MoleculeSource source;
  if (err == kOk) err = SourceOf(input.get(), keyword, &source);
  if (err != kOk) return err;
  return NewModelFrom(model, source, database, figures, refine);
}
