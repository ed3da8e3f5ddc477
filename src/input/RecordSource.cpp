// Reading the input files record by record: the SD record splitter (cut the
// way the SD reader cuts), the SMILES-list lines and the CSV/TSV rows with
// their quoting, over a zlib stream that reads plain and gzip files alike.
// Every row becomes a record; a row that cannot be read gets a status.
#include "input/RecordSource.h"

#include "base/FileSystem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Longest table row (and .smi line) taken; a longer one is a bad row. Also
// caps a quoted field that was never closed.
const size_t kMaxRowLen = 1 << 20;
// Longest SD record kept in memory; a longer one is reported, not read.
const size_t kMaxRecordLen = 64u << 20;
// The SD reader reads its lines with a buffer of this size, so a longer line
// reaches it in pieces; the splitter looks at the same pieces.
const size_t kReaderLine = 128;
// How long a read of a stream waits for bytes before it looks for a stop.
const int kStreamWaitMs = 50;

}  // namespace

struct RecordSource {
  gzFile gz = nullptr;
  // A FIFO, pipe or device: read from fd as the bytes come, through inflate
  // when they start with the gzip magic.
  int fd = -1;
  bool stream = false;
  bool streamStarted = false;
  bool inflating = false;
  bool betweenMembers = false;  // inflate ended a member and has begun no other
  bool gzName = false;  // the name ends in .gz: the bytes must be gzip
  z_stream zs{};
  std::vector<unsigned char> raw;
  bool rawEnd = false;
  bool (*stopRequested)() = nullptr;
  bool stopped = false;
  InputFormat format = kFormatAuto;
  std::vector<unsigned char> buf;
  size_t pos = 0, len = 0;
  bool atEnd = false;    // no byte left
  bool damaged = false;  // the stream ended with an error
  bool started = false;  // the byte-order mark has been looked for
  bool finished = false; // the record at the damage has been given: nothing follows
  int32_t entry = 0;
  char delimiter = ',';
  int smilesCol = -1, nameCol = -1, valueCol = -1;
  std::vector<std::string> cells;  // the row being read
};

namespace {

bool EndsWith(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; i++)
    if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

bool Stop(RecordSource *s) {
  if (!s->stopRequested || !s->stopRequested()) return false;
  s->stopped = true;
  return true;
}

// Up to cap raw bytes of a stream into to: waits for them in steps of
// kStreamWaitMs, looking for a stop between the steps. 0 at the end (or at
// an error, which is damage, or a stop).
size_t ReadStream(RecordSource *s, unsigned char *to, size_t cap) {
  while (!s->rawEnd) {
    if (Stop(s)) return 0;
    struct pollfd p = {s->fd, POLLIN, 0};
    const int ready = poll(&p, 1, kStreamWaitMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t got = read(s->fd, to, cap);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      s->rawEnd = true;  // every writer has gone
      return 0;
    }
    if (errno != EINTR && errno != EAGAIN) break;
  }
  if (!s->rawEnd) s->damaged = true;
  s->rawEnd = true;
  return 0;
}

// Refills the buffer from a stream: the bytes as they are, or inflated
// (member after member) when they began with the gzip magic. A name ending
// in .gz whose bytes do not is damage.
bool FillStream(RecordSource *s) {
  if (!s->streamStarted) {
    s->streamStarted = true;
    s->raw.resize(1 << 16);
    s->zs.avail_in = 0;
    // The first two bytes tell; a stream may give them one at a time.
    size_t have = 0;
    while (have < 2) {
      const size_t got = ReadStream(s, s->raw.data() + have, s->raw.size() - have);
      if (got == 0) break;
      have += got;
    }
    s->inflating = have >= 2 && s->raw[0] == 0x1f && s->raw[1] == 0x8b;
    if (s->gzName && !s->inflating && have > 0) {
      s->damaged = true;
      return false;
    }
    if (s->inflating && inflateInit2(&s->zs, 15 + 16) != Z_OK) {
      s->inflating = false;
      s->damaged = true;
      return false;
    }
    if (!s->inflating) {
      if (have == 0) return false;
      memcpy(s->buf.data(), s->raw.data(), have);
      s->pos = 0;
      s->len = have;
      return true;
    }
    s->zs.next_in = s->raw.data();
    s->zs.avail_in = static_cast<uInt>(have);
  }
  if (!s->inflating) {
    const size_t got = ReadStream(s, s->buf.data(), s->buf.size());
    if (got == 0) return false;
    s->pos = 0;
    s->len = got;
    return true;
  }
  for (;;) {
    if (s->zs.avail_in == 0) {
      const size_t got = ReadStream(s, s->raw.data(), s->raw.size());
      if (got == 0) {
        // An end inside a member is a stream cut short.
        if (!s->betweenMembers && !s->stopped) s->damaged = true;
        return false;
      }
      s->zs.next_in = s->raw.data();
      s->zs.avail_in = static_cast<uInt>(got);
    }
    s->zs.next_out = s->buf.data();
    s->zs.avail_out = static_cast<uInt>(s->buf.size());
    const int rc = inflate(&s->zs, Z_NO_FLUSH);
    const size_t made = s->buf.size() - s->zs.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow, as gzip itself reads them.
      s->betweenMembers = true;
      if (inflateReset(&s->zs) != Z_OK) {
        s->damaged = true;
        return false;
      }
    } else if (rc == Z_OK || rc == Z_BUF_ERROR) {
      s->betweenMembers = false;
    } else {
      s->damaged = true;
      return false;
    }
    if (made > 0) {
      s->pos = 0;
      s->len = made;
      return true;
    }
  }
}

// Refills the buffer. False at the end of the stream (or at its damage, or
// at a stop).
bool Fill(RecordSource *s) {
  if (s->atEnd) return false;
  if (s->stream || Stop(s)) {
    const bool more = !s->stopped && FillStream(s);
    if (!more) s->atEnd = true;
    return more;
  }
  int got = gzread(s->gz, s->buf.data(), static_cast<unsigned>(s->buf.size()));
  if (got <= 0) {
    int errnum = Z_OK;
    gzerror(s->gz, &errnum);
    if (got < 0 || (errnum != Z_OK && errnum != Z_STREAM_END)) s->damaged = true;
    s->atEnd = true;
    return false;
  }
  s->pos = 0;
  s->len = static_cast<size_t>(got);
  return true;
}

// The next byte, or -1 at the end. A UTF-8 byte-order mark at the very start
// of the file is passed over.
int GetByte(RecordSource *s) {
  if (s->pos >= s->len && !Fill(s)) return -1;
  if (!s->started) {
    s->started = true;
    // The buffer holds at least three bytes unless the file is shorter.
    if (s->len - s->pos >= 3 && memcmp(s->buf.data() + s->pos, "\xEF\xBB\xBF", 3) == 0) {
      s->pos += 3;
      if (s->pos >= s->len && !Fill(s)) return -1;
    }
  }
  return s->buf[s->pos++];
}

int PeekByte(RecordSource *s) {
  int c = GetByte(s);
  if (c >= 0) s->pos--;
  return c;
}

// One line piece as the SD reader's fgets gets it: up to 127 bytes, or
// through the line end. False at the end of the file with nothing read.
bool ReadPiece(RecordSource *s, std::string *piece) {
  piece->clear();
  while (piece->size() + 1 < kReaderLine) {
    if (s->pos >= s->len || !s->started) {
      int c = GetByte(s);
      if (c < 0) break;
      piece->push_back(static_cast<char>(c));
      if (c == '\n') break;
      continue;
    }
    // The rest of the piece straight from the buffer.
    const unsigned char *from = s->buf.data() + s->pos;
    size_t want = kReaderLine - 1 - piece->size(), have = s->len - s->pos;
    size_t n = want < have ? want : have;
    const void *nl = memchr(from, '\n', n);
    if (nl) n = static_cast<size_t>(static_cast<const unsigned char *>(nl) - from) + 1;
    piece->append(reinterpret_cast<const char *>(from), n);
    s->pos += n;
    if (nl) break;
  }
  return !piece->empty();
}

bool HasText(const std::string &s) {
  for (char c : s)
    if (!isspace(static_cast<unsigned char>(c))) return true;
  return false;
}

// An SD record: every piece up to and including the next one that starts
// with "$$$$"; at the end of the file, what is left if it is more than
// blanks. False when no record is left.
bool NextSDRecord(RecordSource *s, RawRecord *r) {
  r->kind = kRecordSD;
  r->status = kOk;
  r->text.clear();
  r->name.clear();
  r->value.clear();
  std::string piece;
  bool tooLong = false;
  while (ReadPiece(s, &piece)) {
    if (!tooLong) {
      if (r->text.size() + piece.size() > kMaxRecordLen) {
        tooLong = true;
        r->text.clear();
      } else {
        r->text += piece;
      }
    }
    if (piece.compare(0, 4, "$$$$") == 0) {
      r->entry = ++s->entry;
      if (tooLong) r->status = kErrMemory;
      return true;
    }
  }
  if (s->damaged) {
    // The file was cut inside this record, or between two.
    r->entry = ++s->entry;
    r->status = kErrEofEndOfMolecule;
    return true;
  }
  if (!tooLong && !HasText(r->text)) return false;
  r->entry = ++s->entry;
  if (tooLong) r->status = kErrMemory;
  return true;
}

// Skips the rest of the physical line.
void SkipLine(RecordSource *s) {
  int c;
  while ((c = GetByte(s)) >= 0 && c != '\n') {
  }
}

enum RowResult { kRowEnd, kRowOk, kRowBad };

// One CSV/TSV row into s->cells: RFC 4180 quoting ("" inside a quoted field,
// line ends inside one), CRLF or LF; a text after a closing quote is kept as
// written. Blank lines are passed over. kRowBad for a quote left open at the
// end of the file or a row longer than kMaxRowLen (the rest of its line is
// skipped); kRowEnd when no row is left.
RowResult ReadTableRow(RecordSource *s) {
  s->cells.clear();
  for (;;) {
    int c = PeekByte(s);
    if (c < 0) return kRowEnd;
    if (c == '\n') {
      GetByte(s);
      continue;
    }
    if (c == '\r') {
      GetByte(s);
      if (PeekByte(s) == '\n') GetByte(s);
      continue;
    }
    break;
  }
  std::string cell;
  size_t rowLen = 0;
  bool quoted = false, wasQuoted = false;
  for (;;) {
    int c = GetByte(s);
    if (c < 0) {
      if (quoted) return kRowBad;
      s->cells.push_back(cell);
      return kRowOk;
    }
    if (++rowLen > kMaxRowLen) {
      if (c != '\n') SkipLine(s);
      return kRowBad;
    }
    if (quoted) {
      if (c == '"') {
        if (PeekByte(s) == '"') {
          GetByte(s);
          cell.push_back('"');
        } else {
          quoted = false;
        }
      } else {
        cell.push_back(static_cast<char>(c));
      }
      continue;
    }
    if (c == '"' && cell.empty() && !wasQuoted) {
      quoted = wasQuoted = true;
    } else if (c == s->delimiter) {
      s->cells.push_back(cell);
      cell.clear();
      wasQuoted = false;
    } else if (c == '\n' || (c == '\r' && PeekByte(s) == '\n')) {
      if (c == '\r') GetByte(s);
      s->cells.push_back(cell);
      return kRowOk;
    } else {
      cell.push_back(static_cast<char>(c));
    }
  }
}

std::string Trim(const std::string &t) {
  size_t a = 0, b = t.size();
  while (a < b && isspace(static_cast<unsigned char>(t[a]))) a++;
  while (b > a && isspace(static_cast<unsigned char>(t[b - 1]))) b--;
  return t.substr(a, b - a);
}

bool SameName(const std::string &cell, const char *name) {
  std::string c = Trim(cell);
  if (c.size() != strlen(name)) return false;
  for (size_t i = 0; i < c.size(); i++)
    if (tolower(static_cast<unsigned char>(c[i])) != tolower(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

int FindColumn(const std::vector<std::string> &header, const char *name) {
  for (size_t i = 0; i < header.size(); i++)
    if (SameName(header[i], name)) return static_cast<int>(i);
  return -1;
}

// Reads the header row and finds the columns. kOk or kErrReadSmiles with msg.
ErrCode ReadHeader(RecordSource *s, const SourceOptions &o, const char *path, char *msg, size_t cap) {
  RowResult r = ReadTableRow(s);
  if (r != kRowOk) {
    snprintf(msg, cap, "%s: no header line%s", path, r == kRowBad ? " (unreadable)" : "");
    return kErrReadSmiles;
  }
  const char *smiles = o.smilesColumn[0] ? o.smilesColumn : "smiles";
  s->smilesCol = FindColumn(s->cells, smiles);
  if (s->smilesCol < 0) {
    snprintf(msg, cap, "%s: no column \"%s\" in the header line", path, smiles);
    return kErrReadSmiles;
  }
  if (o.nameColumn[0]) {
    s->nameCol = FindColumn(s->cells, o.nameColumn);
    if (s->nameCol < 0) {
      snprintf(msg, cap, "%s: no column \"%s\" in the header line", path, o.nameColumn);
      return kErrReadSmiles;
    }
  } else {
    for (size_t i = 0; i < s->cells.size() && s->nameCol < 0; i++)
      if (SameName(s->cells[i], "name") || SameName(s->cells[i], "id")) s->nameCol = static_cast<int>(i);
  }
  s->valueCol = FindColumn(s->cells, o.valueColumn[0] ? o.valueColumn : "LOGKOW");
  return kOk;
}

void StartRow(RecordSource *s, RawRecord *r) {
  r->kind = kRecordSmiles;
  r->status = kOk;
  r->text.clear();
  r->name.clear();
  r->value.clear();
  r->entry = ++s->entry;
}

bool NextTableRecord(RecordSource *s, RawRecord *r) {
  RowResult got = ReadTableRow(s);
  if (got == kRowEnd) {
    if (!s->damaged) return false;
    StartRow(s, r);
    r->status = kErrReadSmiles;
    return true;
  }
  StartRow(s, r);
  if (got == kRowBad || s->damaged) {
    r->status = kErrReadSmiles;
    return true;
  }
  const std::vector<std::string> &c = s->cells;
  auto cell = [&c](int col) { return col >= 0 && static_cast<size_t>(col) < c.size() ? Trim(c[col]) : std::string(); };
  r->text = cell(s->smilesCol);
  r->name = cell(s->nameCol);
  r->value = cell(s->valueCol);
  if (r->text.empty()) r->status = kErrReadSmiles;
  return true;
}

// A .smi line: the SMILES, blanks, the name (the rest of the line). Blank
// lines are passed over.
bool NextSmiRecord(RecordSource *s, RawRecord *r) {
  std::string line;
  for (;;) {
    line.clear();
    bool tooLong = false, any = false;
    int c;
    while ((c = GetByte(s)) >= 0) {
      any = true;
      if (c == '\n') break;
      if (line.size() >= kMaxRowLen) {
        tooLong = true;
        SkipLine(s);
        break;
      }
      line.push_back(static_cast<char>(c));
    }
    if (!any) {
      if (!s->damaged) return false;
      StartRow(s, r);
      r->status = kErrReadSmiles;
      return true;
    }
    if (tooLong || (c < 0 && s->damaged)) {
      StartRow(s, r);
      r->status = kErrReadSmiles;
      return true;
    }
    std::string t = Trim(line);
    if (t.empty()) continue;
    StartRow(s, r);
    size_t end = 0;
    while (end < t.size() && !isspace(static_cast<unsigned char>(t[end]))) end++;
    r->text = t.substr(0, end);
    r->name = Trim(t.substr(end));
    return true;
  }
}

}  // namespace

InputFormat FormatFromName(const char *path) {
  if (!path) return kFormatAuto;
  std::string name(path);
  if (EndsWith(name, ".gz")) name.resize(name.size() - 3);
  if (EndsWith(name, ".sdf") || EndsWith(name, ".sd") || EndsWith(name, ".mol")) return kFormatSDF;
  if (EndsWith(name, ".smi") || EndsWith(name, ".smiles")) return kFormatSmi;
  if (EndsWith(name, ".csv")) return kFormatCsv;
  if (EndsWith(name, ".tsv")) return kFormatTsv;
  return kFormatAuto;
}

RecordSource *OpenRecordSource(const char *path, const SourceOptions &options, ErrCode *err, char *msg,
                               size_t cap) {
  ErrCode dummy;
  if (!err) err = &dummy;
  char local[kSourceMsgLen];
  if (!msg || cap == 0) {
    msg = local;
    cap = sizeof local;
  }
  msg[0] = '\0';
  *err = kErrOpenStructure;
  if (!path) return nullptr;
  InputFormat format = options.format != kFormatAuto ? options.format : FormatFromName(path);
  if (format == kFormatAuto) {
    snprintf(msg, cap, "%s: unknown input format (.sdf, .smi, .csv, .tsv, maybe with .gz)", path);
    return nullptr;
  }
  std::unique_ptr<RecordSource, RecordSourceDeleter> s(new (std::nothrow) RecordSource);
  if (!s) {
    *err = kErrMemory;
    return nullptr;
  }
  s->format = format;
  s->delimiter = format == kFormatTsv ? '\t' : ',';
  s->buf.resize(1 << 16);
  s->stopRequested = options.stopRequested;
  s->gzName = EndsWith(path, ".gz");
  char native[4096];
  if (NativePath(path, native, sizeof native) != kOk) {
    snprintf(msg, cap, "%s: file name too long", path);
    return nullptr;
  }
  // Never blocking in the open: a FIFO without a writer opens at once and
  // is then waited for, stoppably, as any stream is.
  const int fd = open(native, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (fd >= 0) close(fd);
    snprintf(msg, cap, "%s: can't open", path);
    return nullptr;
  }
  if (S_ISREG(st.st_mode)) {
    unsigned char magic[2];
    if (s->gzName && st.st_size > 0 &&
        (pread(fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)) {
      close(fd);
      snprintf(msg, cap, "%s: not a gzip file", path);
      return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    s->gz = gzdopen(fd, "rb");
    if (!s->gz) {
      close(fd);
      snprintf(msg, cap, "%s: can't open", path);
      return nullptr;
    }
    gzbuffer(s->gz, 1 << 17);
  } else {
    s->stream = true;
    s->fd = fd;
  }
  if (format == kFormatCsv || format == kFormatTsv) {
    ErrCode rc = ReadHeader(s.get(), options, path, msg, cap);
    if (rc != kOk) {
      *err = rc;
      return nullptr;
    }
  }
  *err = kOk;
  return s.release();
}

void FreeRecordSource(RecordSource *src) {
  if (!src) return;
  if (src->gz) gzclose(src->gz);
  if (src->inflating) inflateEnd(&src->zs);
  if (src->fd >= 0) close(src->fd);
  delete src;
}

bool IsStreamPath(const char *path) {
  char native[4096];
  struct stat st;
  if (!path || NativePath(path, native, sizeof native) != kOk || stat(native, &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool SourceStopped(const RecordSource *src) { return src && src->stopped; }

InputFormat SourceFormat(const RecordSource *src) { return src ? src->format : kFormatAuto; }

bool SourceIsSmiles(const RecordSource *src) { return src && src->format != kFormatSDF; }

bool SourceDamaged(const RecordSource *src) { return src && src->damaged; }

int32_t NextRecords(RecordSource *src, RawRecord *out, int32_t n) {
  if (!src || !out) return 0;
  int32_t got = 0;
  while (got < n && !src->finished) {
    bool ok;
    switch (src->format) {
      case kFormatSDF: ok = NextSDRecord(src, &out[got]); break;
      case kFormatSmi: ok = NextSmiRecord(src, &out[got]); break;
      default: ok = NextTableRecord(src, &out[got]); break;
    }
    if (!ok) break;
    got++;
    // Only the record read at the damage reports it; the source ends there.
    if (src->damaged) src->finished = true;
  }
  return got;
}

size_t RecordBytes(const RawRecord &r) { return r.text.size() + r.name.size() + r.value.size(); }

int32_t NextRecordsWithin(RecordSource *src, RawRecord *out, int32_t n, int32_t chunk, size_t byteCap,
                          bool *ended) {
  *ended = false;
  if (chunk <= 0) chunk = n;
  int32_t got = 0;
  size_t bytes = 0;
  while (got < n) {
    const int32_t want = n - got < chunk ? n - got : chunk;
    const int32_t read = NextRecords(src, out + got, want);
    for (int32_t i = got; i < got + (read > 0 ? read : 0); i++) bytes += RecordBytes(out[i]);
    got += read > 0 ? read : 0;
    if (read < want) {
      *ended = true;
      break;
    }
    if (bytes >= byteCap) break;
  }
  return got;
}
