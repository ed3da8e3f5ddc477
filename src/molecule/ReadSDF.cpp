// The MDL SD-file reader with its record counters. Input is untrusted: every
// atom number taken from a file is checked before it addresses an array,
// every number is scanned with saturation, and every loop over the file ends
// at end of file. Records are the "$$$$"-separated parts of the file, one
// result each, whatever they hold. The element table, the normalisation and
// the formula it applies are in Elements, Normalise and Formula.
#include "molecule/ReadSDF.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>


// ---- Line helpers -----------------------------------------------------------

// One physical line of the file: its first kLineLen - 1 characters are kept
// (the line end too when it fits), the rest is passed over, so that a long
// line never arrives as several lines and memory stays bounded.
struct LineInfo {
  long long length;  // characters of the whole line, line end excluded
  bool blank;   // nothing but blank characters (IsBlankChar) on the whole line
};

// A blank character: a space or any control character (tab, CR, VT, FF, the
// DOS end-of-file mark Ctrl-Z, NUL). A line of nothing else holds no record.
static bool IsBlankChar(int c) { return static_cast<unsigned char>(c) <= 0x20; }

// Reads one physical line into line (kLineLen bytes). False, line empty, at
// end of file or on a read error with nothing read.
static bool ReadWholeLine(char *line, FILE *f, LineInfo *info) {
  size_t kept = 0;
  long long length = 0;
  bool blank = true, any = false, cr = false;
  int c;
  // The stream is locked once for the line, not once for every character.
  flockfile(f);
  for (;;) {
#ifdef __GLIBC__
    // What the stream has buffered is taken in one piece up to the line end,
    // as the character loop below would take it one by one.
    if (f->_IO_read_ptr < f->_IO_read_end) {
      const char *ptr = f->_IO_read_ptr, *end = f->_IO_read_end;
      const char *nl = static_cast<const char *>(memchr(ptr, '\n', static_cast<size_t>(end - ptr)));
      const char *stop = nl ? nl : end;
      const size_t n = static_cast<size_t>(stop - ptr);
      if (n > 0) {
        any = true;
        const size_t room = kLineLen - 1 - kept;
        memcpy(line + kept, ptr, n < room ? n : room);
        kept += n < room ? n : room;
        length += static_cast<long long>(n);
        if (blank)
          for (const char *q = ptr; q < stop; q++)
            if (!IsBlankChar(*q)) {
              blank = false;
              break;
            }
        cr = stop[-1] == '\r';
      }
      f->_IO_read_ptr = const_cast<char *>(nl ? nl + 1 : end);
      if (nl) {
        any = true;
        if (kept + 1 < kLineLen) line[kept++] = '\n';
        if (cr) length--;
        break;
      }
      continue;
    }
#endif
    if ((c = getc_unlocked(f)) == EOF) break;
    any = true;
    if (c == '\n') {
      if (kept + 1 < kLineLen) line[kept++] = '\n';
      if (cr) length--;  // CR LF is the line end
      break;
    }
    if (kept + 1 < kLineLen) line[kept++] = static_cast<char>(c);
    length++;  // a 64-bit count: no file is that long
    if (!IsBlankChar(c)) blank = false;
    cr = c == '\r';
  }
  funlockfile(f);
  line[kept] = '\0';
  info->length = length;
  info->blank = blank;
  return any;
}

static bool StartsWith(const char *s, const char *prefix) {
  for (; *prefix; s++, prefix++)
    if (*s != *prefix) return false;
  return true;
}

static bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

static bool IsLineEnd(char c) { return c == '\0' || c == '\n' || c == '\r'; }

static int16_t ClampShort(long v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Scans one decimal integer at *p as "%hd" does (whitespace skipped, optional
// sign, digits), taking at most `width` characters after the whitespace when
// width > 0. Saturates instead of overflowing. Advances *p on success.
static bool ScanInt(const char **p, int width, int16_t *out) {
  const char *s = *p;
  while (IsSpace(*s)) s++;
  int left = width > 0 ? width : 1 << 30;
  bool neg = false;
  if ((*s == '+' || *s == '-') && left > 0) {
    neg = *s == '-';
    s++;
    left--;
  }
  long v = 0;
  int digits = 0;
  while (left > 0 && (*s >= '0' && *s <= '9')) {
    v = v * 10 + (*s - '0');
    if (v > 100000) v = 100000;
    s++;
    left--;
    digits++;
  }
  if (digits == 0) return false;
  *out = ClampShort(neg ? -v : v);
  *p = s;
  return true;
}

// One integer in the fixed field line[from, from+width): optional blanks, an
// optional sign, digits, optional blanks, nothing else. False for a blank or
// malformed field.
static bool ScanField(const char *line, size_t from, int width, int16_t *out) {
  size_t len = strlen(line);
  if (from >= len) return false;
  char field[8];
  size_t n = len - from < static_cast<size_t>(width) ? len - from : static_cast<size_t>(width);
  memcpy(field, line + from, n);
  field[n] = '\0';
  const char *p = field;
  if (!ScanInt(&p, width, out)) return false;
  while (IsSpace(*p)) p++;
  return *p == '\0';
}

// The two leading 3-character fields of a counts or bond line. The fields
// are fixed columns: a free scan with a width of 3 would read " 99100" as 991
// and 0, so molecules of 100 atoms or more lost their bonds. Lines that are
// not in fixed columns (numbers separated by blanks) are still scanned
// freely, as before; the scan position ends after what was read.
static bool ScanTwoFields(const char *line, const char **p, int16_t *a, int16_t *b) {
  if (ScanField(line, 0, 3, a) && ScanField(line, 3, 3, b)) {
    *p = line + (strlen(line) < 6 ? strlen(line) : 6);
    return true;
  }
  *p = line;
  return ScanInt(p, 3, a) && ScanInt(p, 3, b);
}

// Scans up to max integers ("%hd%hd..."); returns how many converted.
static int ScanInts(const char *s, int16_t *out, int max) {
  int n = 0;
  while (n < max && ScanInt(&s, 0, &out[n])) n++;
  return n;
}

// A plain decimal ("-1.2345", "12", "3."), ended by a blank or the end of
// the text, of at most 24 significant bits and 10 decimals: both the digits
// and the power of ten are exact floats, so one division rounds the value
// correctly, as strtof does. False for anything else (exponents, long
// mantissas, "inf", malformed fields), which strtof reads.
static bool ScanPlainDecimal(const char **p, float *out) {
  static const float kPowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                  1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
  const char *s = *p;
  while (IsSpace(*s)) s++;
  const bool neg = *s == '-';
  if (*s == '-' || *s == '+') s++;
  uint32_t digits = 0;
  int count = 0, decimals = 0;
  for (; *s >= '0' && *s <= '9'; s++, count++) {
    if (count == 9) return false;
    digits = digits * 10 + static_cast<uint32_t>(*s - '0');
  }
  if (*s == '.') {
    for (s++; *s >= '0' && *s <= '9'; s++, count++, decimals++) {
      if (count == 9) return false;
      digits = digits * 10 + static_cast<uint32_t>(*s - '0');
    }
  }
  if (count == 0 || decimals > 10 || digits > (1u << 24) || (*s != '\0' && !IsSpace(*s))) return false;
  const float v = static_cast<float>(digits) / kPowers[decimals];
  *out = neg ? -v : v;
  *p = s;
  return true;
}

static bool ScanFloat(const char **p, float *out) {
  if (ScanPlainDecimal(p, out)) return true;
  char *end = nullptr;
  float v = strtof(*p, &end);
  if (end == *p) return false;
  *out = v;
  *p = end;
  return true;
}

// The n-th whitespace-separated token of s (from 0): start and length.
static bool Token(const char *s, int n, const char **tok, size_t *len) {
  for (int k = 0;; k++) {
    while (IsSpace(*s)) s++;
    if (!*s) return false;
    const char *start = s;
    while (*s && !IsSpace(*s)) s++;
    if (k == n) {
      *tok = start;
      *len = static_cast<size_t>(s - start);
      return true;
    }
  }
}

static bool TokenIs(const char *s, int n, const char *word) {
  const char *tok;
  size_t len;
  return Token(s, n, &tok, &len) && len == strlen(word) && strncmp(tok, word, len) == 0;
}

void Readln(char *line, FILE *f) {
  line[0] = '\0';
  if (f && !fgets(line, kLineLen, f)) line[0] = '\0';
}

bool TerminateStr(char *dst, const char *src, size_t n) {
  if (!dst || n == 0) return false;
  size_t i = 0;
  while (i + 1 < n && !IsLineEnd(src[i])) {
    dst[i] = src[i];
    i++;
  }
  dst[i] = '\0';
  return IsLineEnd(src[i]);
}

void ExtractKeyWord(char *dst, const char *src, size_t n) {
  if (!dst || n == 0) return;
  dst[0] = '\0';
  size_t open = 0;
  while (open < n && !IsLineEnd(src[open]) && src[open] != '<') open++;
  if (open >= n || src[open] != '<') return;
  size_t close = open + 1;
  while (close < n && !IsLineEnd(src[close]) && src[close] != '>') close++;
  if (close >= n || src[close] != '>') return;
  size_t len = close - open - 1;  // < n, so it fits dst
  memcpy(dst, src + open + 1, len);
  dst[len] = '\0';
}


// ---- The lines of one record ---------------------------------------------------

// Reading position inside one record. A record ends with its "$$$$" line or
// with the end of the file; NextLine gives none of its lines after that, so
// no part of the reader can run into the next record.
struct RecordIn {
  FILE *f;
  bool ended;    // the record's "$$$$" line has been read
  bool eof;      // the file ended before such a line
  bool tooLong;  // a line of the record was longer than kMaxLineChars
  bool blank;    // the line last given was blank
};

static RecordIn StartRecord(FILE *f) {
  RecordIn in;
  in.f = f;
  in.ended = in.eof = in.tooLong = false;
  in.blank = true;
  return in;
}

// The record's next line into line (kLineLen bytes). False, line empty, when
// the record has no more lines.
static bool NextLine(RecordIn *in, char *line) {
  line[0] = '\0';
  if (in->ended || in->eof) return false;
  LineInfo info;
  if (!ReadWholeLine(line, in->f, &info)) {
    in->eof = true;
    return false;
  }
  if (info.length > kMaxLineChars) in->tooLong = true;
  in->blank = info.blank;
  if (StartsWith(line, "$$$$")) {
    in->ended = true;
    line[0] = '\0';
    return false;
  }
  return true;
}

static bool IsNameKey(const char *key) {
  return strcmp(key, "name") == 0 || strcmp(key, "Name") == 0 || strcmp(key, "Molname") == 0 ||
         strcmp(key, "COMPOUND_PARENT") == 0;
}

static bool IsFormulaKey(const char *key) {
  return strcmp(key, "formula") == 0 || strcmp(key, "Formula") == 0 || strcmp(key, "F") == 0;
}

// Passes over the rest of the record, still taking its name and formula data
// items into mol (when given).
static void SkipRecord(RecordIn *in, MolRec *mol) {
  char line[kLineLen], key[kLineLen];
  while (NextLine(in, line)) {
    if (line[0] != '>') continue;
    ExtractKeyWord(key, line, kLineLen);
    if (!NextLine(in, line) || !mol) continue;
    if (IsNameKey(key)) TerminateStr(mol->name, line, kMolNameLen);
    else if (IsFormulaKey(key)) TerminateStr(mol->formula, line, kFormulaLen);
  }
}

void JumpToNextEntry(FILE *f, MolRec *mol) {
  if (!f) return;
  RecordIn in = StartRecord(f);
  SkipRecord(&in, mol);
}

// Ends the reading of a record with code: the rest of the record is passed
// over, and a record with an overlong line is damaged whatever else it held.
static ErrCode FinishRecord(RecordIn *in, MolRec *mol, ErrCode code) {
  SkipRecord(in, mol);
  if (in->tooLong) return kErrDamagedRecord;
  return code;
}

// ---- Record counting ---------------------------------------------------------

// Counts the records as the reader returns them: every "$$$$" line ends one,
// and a last record without it counts when it holds anything but blank
// lines. Data item keys are compared with `keyword` when kowCount is given
// (once per record).
static int32_t CountRecords(FILE *f, int32_t max, int32_t *kowCount, const char *keyword = "") {
  char line[kLineLen], key[kLineLen];
  LineInfo info;
  int32_t n = 0;
  bool open = false, keyInRecord = false, reachedMax = false;
  while (ReadWholeLine(line, f, &info)) {
    if (StartsWith(line, "$$$$")) {
      if (n < INT32_MAX) n++;
      open = false;
      keyInRecord = false;
      if (max > 0 && n >= max) {
        reachedMax = true;
        break;
      }
      continue;
    }
    if (!info.blank) open = true;
    if (kowCount && line[0] == '>' && !keyInRecord) {
      ExtractKeyWord(key, line, kLineLen);
      if (strcmp(key, keyword) == 0) {
        (*kowCount)++;
        keyInRecord = true;
      }
    }
  }
  rewind(f);
  if (!reachedMax && open && n < INT32_MAX) n++;
  return n;
}

int32_t CountSDF(FILE *f) {
  if (!f) return 0;
  return CountRecords(f, 0, nullptr);
}

int32_t CountLotSDF(FILE *f, int16_t max) {
  if (!f) return 0;
  if (max <= 0) {
    rewind(f);
    return 0;
  }
  return CountRecords(f, max, nullptr);
}

int32_t CountKowSDF(FILE *f, int32_t *kowCount, const char *keyword) {
  int32_t dummy = 0;
  if (!kowCount) kowCount = &dummy;
  *kowCount = 0;
  if (!f) return 0;
  rewind(f);
  return CountRecords(f, 0, kowCount, keyword ? keyword : "");
}

// ---- Reading one record --------------------------------------------------------

static void AddIsotopes(uint8_t *iso, long n) {
  long v = *iso + n;
  *iso = static_cast<uint8_t>(v > 255 ? 255 : (v < 0 ? 0 : v));
}

static void DropArrays(MolRec *mol) {
  free(mol->atoms);
  free(mol->bonds);
  mol->atoms = nullptr;
  mol->bonds = nullptr;
  mol->nAtoms = 0;
  mol->nBonds = 0;
}

// A coordinate: a number that is finite. kErrAtomBlock when there is no
// number, kErrCoordinates for NaN or an infinity (or a number beyond float).
static ErrCode ScanCoordinate(const char **p, float *out) {
  if (!ScanFloat(p, out)) return kErrAtomBlock;
  return std::isfinite(*out) ? kOk : kErrCoordinates;
}

// Atom block: one atom per line, "x y z symbol" and at least six integers.
// *done counts the atoms read.
static ErrCode ReadAtomBlock(RecordIn *in, MolRec *mol, uint8_t *iso, bool is3D, bool dtAsHydrogen,
                             int16_t *done) {
  char line[kLineLen];
  for (int16_t i = 0; i < mol->nAtoms; i++, (*done)++) {
    if (!NextLine(in, line)) return kErrAtomBlock;
    MolAtom &a = mol->atoms[i];
    const char *p = line;
    float v[3];
    for (int k = 0; k < 3; k++) {
      ErrCode rc = ScanCoordinate(&p, &v[k]);
      if (rc != kOk) return rc;
    }
    if (is3D) {
      a.x3 = v[0];
      a.y3 = v[1];
      a.z3 = v[2];
      a.x = a.x3 * 13;
      a.y = a.y3 * 13;
    } else {
      a.x = v[0] * 13;
      a.y = v[1] * 13;
      a.x3 = a.y3 = a.z3 = static_cast<float>(kEmptyValue);
    }
    if (!std::isfinite(a.x) || !std::isfinite(a.y)) return kErrCoordinates;
    while (IsSpace(*p)) p++;
    if (!*p) return kErrAtomBlock;
    int len = 0;
    while (len < kSymbolLen - 1 && *p && !IsSpace(*p)) a.symbol[len++] = *p++;
    a.symbol[len] = '\0';
    if (dtAsHydrogen && (strcmp(a.symbol, "D") == 0 || strcmp(a.symbol, "T") == 0)) {
      AddIsotopes(iso, a.symbol[0] == 'D' ? 1 : 2);
      snprintf(a.symbol, sizeof a.symbol, "H");
    }
    a.element = GetElementNr(a.symbol);
    if (a.element == 0 || !GetElementValence(&a)) return kErrUnknownElement;
    // The rest of the line: mass difference, charge code, stereo parity,
    // hydrogen count plus one, stereo care, valence, two unused fields.
    int16_t field[8];
    if (ScanInts(p, field, 8) < 6) return kErrAtomBlock;
    a.hField = static_cast<int8_t>(field[3] > 127 ? 127 : (field[3] < -128 ? -128 : field[3]));
    // Valence field: 1 to 14 a valence, 15 no valence; whether the atom can
    // have it is decided once its charge is known (KeepAllowedValences).
    if (field[5] >= 1 && field[5] <= 14) a.valence = field[5];
    else if (field[5] == 15) a.valence = 0;
    if (field[0] > 0) AddIsotopes(iso, 1);
    if (field[1] > 0) a.charge = ChargeToLib(field[1]);
  }
  return kOk;
}

// Bond block: "%3hd%3hd%hd%hd" per line. Atom numbers outside the record are
// refused like an unreadable line.
static ErrCode ReadBondBlock(RecordIn *in, MolRec *mol, int16_t *done) {
  char line[kLineLen];
  for (int16_t i = 0; i < mol->nBonds; i++, (*done)++) {
    if (!NextLine(in, line)) return kErrBondBlock;
    const char *p = line;
    int16_t a1, a2, type, stereo;
    if (!ScanTwoFields(line, &p, &a1, &a2) || !ScanInt(&p, 0, &type) || !ScanInt(&p, 0, &stereo))
      return kErrBondBlock;
    if (a1 < 1 || a1 > mol->nAtoms || a2 < 1 || a2 > mol->nAtoms) return kErrBondBlock;
    MolBond &b = mol->bonds[i];
    b.atom1 = a1;
    b.atom2 = a2;
    b.type = stereo == 1 ? 5 : (stereo == 6 ? 6 : type);
  }
  return kOk;
}

// The atom block; on failure only the atoms read stay announced, and no bond.
static ErrCode ReadAtoms(RecordIn *in, MolRec *mol, uint8_t *iso, bool is3D, bool dtAsHydrogen) {
  int16_t done = 0;
  ErrCode rc = ReadAtomBlock(in, mol, iso, is3D, dtAsHydrogen, &done);
  if (rc != kOk) {
    mol->nAtoms = done;
    if (done == 0) {
      free(mol->atoms);
      mol->atoms = nullptr;
    }
    free(mol->bonds);
    mol->bonds = nullptr;
    mol->nBonds = 0;
  }
  return rc;
}

// The bond block; on failure only the bonds read and checked stay announced.
static ErrCode ReadBonds(RecordIn *in, MolRec *mol) {
  int16_t done = 0;
  ErrCode rc = ReadBondBlock(in, mol, &done);
  if (rc != kOk) {
    mol->nBonds = done;
    if (done == 0) {
      free(mol->bonds);
      mol->bonds = nullptr;
    }
  }
  return rc;
}

// The entry count of a property line: "%s%s%hd".
static bool ScanEntryCount(const char *line, int16_t *n) {
  const char *tok = nullptr;
  size_t len = 0;
  if (!Token(line, 1, &tok, &len)) return false;
  const char *p = tok + len;
  return ScanInt(&p, 0, n);
}

// "M  CHG": n entries of 8 characters from position 9, each "atom charge".
static ErrCode ReadCharges(const char *line, MolRec *mol) {
  int16_t n;
  if (!ScanEntryCount(line, &n)) return kErrNumCharges;
  const size_t lineLen = strlen(line);
  for (int k = 0; k < n; k++) {
    size_t pos = 9 + 8 * static_cast<size_t>(k);
    if (pos >= lineLen) return kErrChargeIsoKeyword;
    int16_t entry[2];
    if (ScanInts(line + pos, entry, 2) < 2) return kErrChargeIsoKeyword;
    if (entry[0] < 1 || entry[0] > mol->nAtoms) return kErrChargeIsoKeyword;
    mol->atoms[entry[0] - 1].charge = entry[1];
  }
  return kOk;
}

// The counts line of a record: its two leading fields convert.
static bool IsCountsLine(const char *line, int16_t *nAtoms, int16_t *nBonds) {
  char head[7];
  TerminateStr(head, line, sizeof head);
  const char *p = head;
  return ScanTwoFields(head, &p, nAtoms, nBonds);
}

// A counts line that says so: its fields convert and it carries the version
// "V2000" in its place (columns 35 to 39). Only such a line is recognised
// where the next molecule would begin without its "$$$$".
static bool IsTaggedCountsLine(const char *line) {
  int16_t a, b;
  return strlen(line) >= 39 && strncmp(line + 34, "V2000", 5) == 0 && IsCountsLine(line, &a, &b);
}

// Properties and data items up to the end of the record.
static ErrCode ReadProperties(RecordIn *in, MolRec *mol, uint8_t *iso, const char *keyword) {
  char line[kLineLen], key[kLineLen];
  bool endSeen = false, isoSeen = false;
  while (NextLine(in, line)) {
    // A second molecule before the "$$$$": the separator was lost, and the
    // two must not be read as one.
    if (IsTaggedCountsLine(line)) return kErrDamagedRecord;
    if (line[0] == 'M' && TokenIs(line, 1, "END")) {
      if (endSeen) return kErrDamagedRecord;
      endSeen = true;
    } else if (line[0] == 'M' && !endSeen) {
      if (TokenIs(line, 1, "ISO")) {
        int16_t n;
        if (!ScanEntryCount(line, &n)) return kErrNumIsotopes;
        if (!isoSeen) *iso = 0;  // replaces what the atom block counted
        isoSeen = true;
        AddIsotopes(iso, n);
      } else if (TokenIs(line, 1, "CHG")) {
        ErrCode rc = ReadCharges(line, mol);
        if (rc != kOk) return rc;
      } else if (TokenIs(line, 1, "RAD")) {
        return kErrRadical;
      }
    } else if (line[0] == '>') {
      ExtractKeyWord(key, line, kLineLen);
      if (!NextLine(in, line)) break;
      if (IsNameKey(key)) {
        TerminateStr(mol->name, line, kMolNameLen);
      } else if (IsFormulaKey(key)) {
        TerminateStr(mol->formula, line, kFormulaLen);
      } else if (strcmp(key, keyword) == 0) {
        // A measurement is a finite number; "nan", "inf", a blank or any
        // other text stands for a missing one, as the value of a query
        // molecule often is, and does not fail the record.
        const char *p = line;
        float v;
        const bool finite = ScanFloat(&p, &v) && std::isfinite(v);
        mol->logKow = finite ? v : static_cast<float>(kEmptyValue);
        mol->logKowRefused = !finite;
      }
    }
  }
  // A record whose "$$$$" line was read is complete; one that the file ended
  // is complete only after its END line.
  if (in->eof && !endSeen) return kErrEofEndOfMolecule;
  return kOk;
}

// True when atom `index` has a double bond to O, S, N or C: the bond that
// makes a nitrogen, phosphorus or arsenic atom five-valent (N-oxides, nitro
// groups, phosphates, ylides).
static bool HasDoubleBondToONSC(const MolRec *mol, int index) {
  for (int16_t j = 0; j < mol->nBonds; j++) {
    if (mol->bonds[j].type != 2) continue;
    const int other = OtherAtom(mol, mol->bonds[j], index);
    if (other < 0) continue;
    const int16_t e = mol->atoms[other].element;
    if (e == kElemO || e == kElemS || e == kElemN || e == kElemC) return true;
  }
  return false;
}

// A valence field that the atom, with its charge, cannot have is not
// honoured: the atom keeps its element's default valence, so that the
// valence check sees the structure as drawn. A valence of 5 on an uncharged
// N, P or As stands only with a double bond to carry it: a bare nitrogen
// with the field 5 is no NH5.
static void KeepAllowedValences(MolRec *mol) {
  for (int16_t i = 0; i < mol->nAtoms; i++) {
    MolAtom &a = mol->atoms[i];
    const int16_t given = a.valence;
    if (!GetElementValence(&a)) continue;
    if (given == a.valence || !IsAllowedValence(a.element, a.charge, given)) continue;
    const bool pentavalent = given == 5 && (a.element == kElemN || a.element == kElemP || a.element == kElemAs);
    if (pentavalent && a.charge == 0 && !HasDoubleBondToONSC(mol, i)) continue;
    a.valence = given;
  }
}

// Normalisation and checks of a completely read record. Valences are checked
// before the explicit hydrogens go, so that their bonds count: a carbon drawn
// with five hydrogens is refused, not read as methane.
static ErrCode Normalise(MolRec *mol, bool pruneH, bool checkValences, bool checkFragments,
                         bool rejectCharged, bool makeFormula, bool keepHydrogenCounts) {
  NeutralizeNO(mol);
  NeutralizeNN(mol);
  int16_t h = ModValences(mol);
  if (checkValences) {
    ErrCode rc = CheckValences(mol);
    if (rc != kOk) return rc;
  }
  if (h > 0 && pruneH) {
    ErrCode rc = PruneProtons(mol, h, keepHydrogenCounts);
    if (rc != kOk) return rc;
  }
  if (rejectCharged)
    for (int16_t i = 0; i < mol->nAtoms; i++)
      if (mol->atoms[i].charge != 0) return kErrCharged;
  if (checkFragments) {
    ErrCode rc = CheckFragments(mol);
    if (rc != kOk) return rc;
  }
  if (makeFormula) {
    if (mol->formula[0] == '\0') {
      if (!GetMolForm(mol)) return kErrFormula;
    } else if (SortMolForm(mol->formula) != 0) {
      return kErrSortFormula;
    }
  }
  return kOk;
}

// The dimension code of the program line: "3D" in columns 21 and 22, after
// the date (which may be blank), or ending a second token of twelve or more
// characters where a writer ran date and code together.
static bool IsThreeD(const char *programLine) {
  if (strlen(programLine) >= 22 && programLine[20] == '3' && programLine[21] == 'D') return true;
  const char *tok;
  size_t len;
  return Token(programLine, 1, &tok, &len) && len >= 12 && tok[10] == '3' && tok[11] == 'D';
}

ErrCode ReadSDF(FILE *f, MolRec *mol, uint8_t *isotopes, bool pruneH, bool checkValences,
                bool checkFragments, bool rejectCharged, bool makeFormula, bool dtAsHydrogen,
                const SdfReadOptions &options) {
  uint8_t isoLocal = 0;
  uint8_t *iso = isotopes ? isotopes : &isoLocal;
  *iso = 0;
  if (!mol) return kErrMemory;
  if (!f) return kErrEofBeginOfMolecule;
  DropArrays(mol);
  mol->logKowRefused = false;

  // Header: name, program and comment line, then the counts line, always the
  // fourth line of the record. Blank lines alone up to the end of the file
  // are no record.
  RecordIn in = StartRecord(f);
  char header[4][kLineLen];
  bool allBlank = true, firstBlank = true;
  for (int k = 0; k < 4; k++) {
    if (!NextLine(&in, header[k])) {
      if (in.eof && allBlank) return kErrEofBeginOfMolecule;
      return FinishRecord(&in, mol, in.eof ? kErrEofEndOfMolecule : kErrDamagedRecord);
    }
    if (!in.blank) allBlank = false;
    if (k == 0) firstBlank = in.blank;
    if (k == 0 && !IsLineEnd(header[0][0])) TerminateStr(mol->name, header[0], kMolNameLen);
  }
  if (allBlank) {
    char line[kLineLen];
    while (NextLine(&in, line) && in.blank) {
    }
    if (in.eof) return kErrEofBeginOfMolecule;
    return FinishRecord(&in, mol, kErrDamagedRecord);
  }
  int16_t nAtoms = 0, nBonds = 0;
  if (!IsCountsLine(header[3], &nAtoms, &nBonds)) {
    // Some writers put a blank line after every "$$$$": a record that opens
    // with one, has no counts line as its fourth line and a V2000 counts line
    // as its fifth is a molfile one line down. Anything else is damaged.
    char fifth[kLineLen];
    if (!firstBlank || !NextLine(&in, fifth) || !IsTaggedCountsLine(fifth))
      return FinishRecord(&in, mol, kErrDamagedRecord);
    for (int k = 0; k < 3; k++) memcpy(header[k], header[k + 1], kLineLen);
    memcpy(header[3], fifth, kLineLen);
    mol->name[0] = '\0';
    if (!IsLineEnd(header[0][0])) TerminateStr(mol->name, header[0], kMolNameLen);
    if (!IsCountsLine(header[3], &nAtoms, &nBonds)) return FinishRecord(&in, mol, kErrDamagedRecord);
  }
  if (nAtoms < 1) return FinishRecord(&in, mol, kErrAtomBlock);
  if (nBonds < 0) return FinishRecord(&in, mol, kErrBondBlock);
  const bool is3D = IsThreeD(header[1]);

  mol->atoms = static_cast<MolAtom *>(calloc(static_cast<size_t>(nAtoms), sizeof(MolAtom)));
  if (nBonds > 0)
    mol->bonds = static_cast<MolBond *>(calloc(static_cast<size_t>(nBonds), sizeof(MolBond)));
  if (!mol->atoms || (nBonds > 0 && !mol->bonds)) {
    DropArrays(mol);
    return FinishRecord(&in, mol, kErrMemory);
  }
  mol->nAtoms = nAtoms;
  mol->nBonds = nBonds;

  ErrCode rc = ReadAtoms(&in, mol, iso, is3D, dtAsHydrogen);
  if (rc == kOk) rc = ReadBonds(&in, mol);
  if (rc == kOk) rc = ReadProperties(&in, mol, iso, options.keyword ? options.keyword : "");
  rc = FinishRecord(&in, mol, rc);
  if (rc != kOk) return rc;
  return NormaliseReadRecord(mol, pruneH, checkValences, checkFragments, rejectCharged, makeFormula, options);
}

ErrCode NormaliseReadRecord(MolRec *mol, bool pruneH, bool checkValences, bool checkFragments,
                            bool rejectCharged, bool makeFormula, const SdfReadOptions &options) {
  if (!mol) return kErrMemory;
  KeepAllowedValences(mol);
  return Normalise(mol, pruneH, checkValences, checkFragments, rejectCharged, makeFormula,
                   options.keepHydrogenCounts);
}
