// The MDL SD-file reader with its record counters, the element table and the
// normalisation every molecule goes through after reading, and the canonical
// molecular formula. Input is untrusted: every atom number taken from a file
// is checked before it addresses an array, every number is scanned with
// saturation, and every loop over the file ends at end of file.
#include "molecule/ReadSDF.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "control/Settings.h"

// ---- Element table -------------------------------------------------------

const char gElementNr[kElementCount][3] = {
    " ",  "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al",
    "Si", "P",  "S",  "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co",
    "Ni", "Cu", "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb",
    "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs",
    "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm",
    "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi",
    "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu", "R",  "X",  "U1",
    "U2", "D",  "T",  "A",  "Ap", "Ao", "Cc", "Cp", "U5", "U6"};

const int16_t gAtomValence[kElementCount] = {
    0, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2, 3,  //  0-13
    4, 5, 6, 1, 0, 1, 2, 3, 4, 5, 3, 2, 3, 2,  // 14-27
    2, 2, 2, 3, 4, 3, 4, 1, 0, 1, 2, 3, 4, 5,  // 28-41
    6, 7, 4, 3, 2, 1, 2, 3, 4, 3, 4, 1, 0, 1,  // 42-55
    2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,  // 56-69
    3, 3, 4, 5, 6, 7, 4, 4, 4, 3, 2, 1, 3, 3,  // 70-83
    4, 1, 0, 1, 2, 3, 4, 5, 6, 5, 4, 1, 1, 0,  // 84-97
    0, 1, 1, 1, 1, 1, 4, 4, 0, 0};             // 98-107

enum : int16_t { kElemH = 1, kElemC = 6, kElemN = 7, kElemO = 8, kElemP = 15, kElemS = 16,
                 kElemAs = 33, kElemSe = 34, kElemI = 53 };

// The element number of every symbol of one or two characters, first table
// entry first, made once: the reader looks up every atom's symbol.
namespace {
struct SymbolIndex {
  int16_t number[256][256];
  SymbolIndex() {
    memset(number, -1, sizeof number);
    for (int16_t i = 0; i < kElementCount; i++) {
      const unsigned char c0 = static_cast<unsigned char>(gElementNr[i][0]);
      const unsigned char c1 = c0 ? static_cast<unsigned char>(gElementNr[i][1]) : 0;
      if (c0 && number[c0][c1] < 0) number[c0][c1] = i;
    }
  }
};
}  // namespace

int16_t GetElementNr(const char *sym) {
  static const SymbolIndex index;
  if (!sym || !sym[0]) return 0;
  if (sym[1] && sym[2]) return 0;  // no symbol has three characters
  const int16_t nr = index.number[static_cast<unsigned char>(sym[0])][static_cast<unsigned char>(sym[1])];
  return nr < 0 ? 0 : nr;
}

const char *GetElementStr(int16_t nr) {
  if (nr < 0 || nr >= kElementCount) return "";
  return gElementNr[nr];
}

bool GetElementValence(MolAtom *atom) {
  if (!atom || atom->element < 1 || atom->element >= kElementCount) return false;
  atom->valence = gAtomValence[atom->element];
  return true;
}

int16_t ChargeToLib(int16_t code) {
  switch (code) {
    case 1: return 3;
    case 2: return 2;
    case 3: return 1;
    case 5: return -1;
    case 6: return -2;
    case 7: return -3;
    default: return 0;  // 4 is a doublet radical, not a charge
  }
}

// ---- Normalisation and checks ---------------------------------------------

// 0-based index of the atom at the other end of bond b from atom `index`, or
// -1 when the bond does not touch it or names an atom outside the record.
static int OtherAtom(const MolRec *mol, const MolBond &b, int index) {
  int a1 = b.atom1 - 1, a2 = b.atom2 - 1;
  int other;
  if (a1 == index) other = a2;
  else if (a2 == index) other = a1;
  else return -1;
  return (other >= 0 && other < mol->nAtoms) ? other : -1;
}

int GetBondVal(const MolRec *mol, int16_t index) {
  if (!mol || !mol->bonds) return 0;
  float sum = 0.0f;
  for (int16_t i = 0; i < mol->nBonds; i++) {
    const MolBond &b = mol->bonds[i];
    if (b.atom1 - 1 != index && b.atom2 - 1 != index) continue;
    if (b.type == 4) sum += 1.5f;
    else if (b.type == 5 || b.type == 6) sum += 1.0f;
    else sum += b.type;
  }
  return static_cast<int>(sum);  // |sum| <= 32767 * 32767 fits an int
}

bool IsNO(const MolRec *mol, int16_t index) {
  if (!mol || !mol->bonds) return false;
  for (int16_t i = 0; i < mol->nBonds; i++) {
    const MolBond &b = mol->bonds[i];
    if (b.type != 2) continue;
    int other = OtherAtom(mol, b, index);
    if (other >= 0 && mol->atoms[other].element == kElemO) return true;
  }
  return false;
}

void NeutralizeNO(MolRec *mol) {
  if (!mol || !mol->atoms || !mol->bonds) return;
  for (int16_t i = 0; i < mol->nAtoms; i++) {
    MolAtom &n = mol->atoms[i];
    if (n.element != kElemN || n.charge != 1) continue;
    // Every O(-) on this nitrogen is neutralised, not only the first.
    for (int16_t j = 0; j < mol->nBonds; j++) {
      int other = OtherAtom(mol, mol->bonds[j], i);
      if (other < 0) continue;
      MolAtom &o = mol->atoms[other];
      if (o.element != kElemO || o.charge != -1) continue;
      mol->bonds[j].type = 2;
      n.charge = 0;
      o.charge = 0;
      // A valence field of the file describes the charged pair (O(-) with
      // valence 1); the neutral N=O takes the table's valences, and
      // ModValences then gives the nitrogen its 5.
      GetElementValence(&n);
      GetElementValence(&o);
    }
  }
}

// Number of bonds of atom `index` (its drawn neighbours).
static int CountBonds(const MolRec *mol, int index) {
  int n = 0;
  for (int16_t j = 0; j < mol->nBonds; j++)
    if (OtherAtom(mol, mol->bonds[j], index) >= 0) n++;
  return n;
}

void NeutralizeNN(MolRec *mol) {
  if (!mol || !mol->atoms || !mol->bonds) return;
  for (int16_t i = 0; i < mol->nAtoms; i++) {
    MolAtom &n = mol->atoms[i];
    if (n.element != kElemN || n.charge != 1) continue;
    // One pair per N(+): its single charge balances one N(-).
    for (int16_t j = 0; j < mol->nBonds; j++) {
      MolBond &b = mol->bonds[j];
      int other = OtherAtom(mol, b, i);
      if (other < 0 || (b.type != 1 && b.type != 2)) continue;
      MolAtom &m = mol->atoms[other];
      if (m.element != kElemN || m.charge != -1) continue;
      // A terminal N(-) becomes the N#N end of an azide or diazo group,
      // however the pair was drawn; an inner one (aminimide) gains one bond.
      b.type = CountBonds(mol, other) == 1 ? 3 : static_cast<int16_t>(b.type + 1);
      n.charge = 0;
      m.charge = 0;
      GetElementValence(&m);
      n.valence = 5;
      n.hField = 1;  // no hydrogens, as on an N-oxide nitrogen
      break;
    }
  }
}

int16_t ModValences(MolRec *mol) {
  if (!mol || !mol->atoms) return 0;
  int16_t hydrogens = 0;
  for (int16_t i = 0; i < mol->nAtoms; i++) {
    MolAtom &a = mol->atoms[i];
    switch (a.element) {
      case kElemH:
        hydrogens++;
        break;
      case kElemN:
        if (IsNO(mol, i)) {
          a.hField = 1;
          a.valence = 5;
        }
        break;
      case kElemP:
        if (static_cast<int8_t>(GetBondVal(mol, i)) < 4) a.valence = 3;
        break;
      case kElemS: {
        int8_t s = static_cast<int8_t>(GetBondVal(mol, i));
        if (s < 3) a.valence = 2;
        else if (s < 5) a.valence = 4;
        break;
      }
      case kElemAs:
        if (static_cast<int8_t>(GetBondVal(mol, i)) > 3) a.valence = 5;
        break;
      case kElemSe: {
        int8_t s = static_cast<int8_t>(GetBondVal(mol, i));
        if (s < 3) a.valence = 2;
        else if (s > 4) a.valence = 6;
        break;
      }
      case kElemI: {
        // Iodosyl, iodyl and diacetoxyiodo compounds are uncharged molecules
        // of iodine(III) and iodine(V).
        int8_t s = static_cast<int8_t>(GetBondVal(mol, i));
        if (s > 5) a.valence = 7;
        else if (s > 3) a.valence = 5;
        else if (s > 1) a.valence = 3;
        break;
      }
      default:
        break;
    }
  }
  return hydrogens;
}

// Main-group elements whose valence is checked.
static bool IsValenceChecked(int16_t e) {
  return e == 1 || (e >= 3 && e <= 9) || (e >= 11 && e <= 17) || e == 19 || e == 20 ||
         (e >= 31 && e <= 35) || e == 37 || e == 38 || e == 53 || e == 55 || e == 56;
}

ErrCode CheckValences(const MolRec *mol) {
  if (!mol || !mol->atoms) return kOk;
  for (int16_t i = 0; i < mol->nAtoms; i++) {
    const MolAtom &a = mol->atoms[i];
    if (IsValenceChecked(a.element) && GetBondVal(mol, i) > a.valence) return kErrValenceTooHigh;
  }
  return kOk;
}

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
template <typename T>
using FreePtr = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
static FreePtr<T> AllocZeroed(size_t n) {
  return FreePtr<T>(static_cast<T *>(calloc(n ? n : 1, sizeof(T))));
}

ErrCode PruneProtons(MolRec *mol, int16_t h) {
  if (!mol || !mol->atoms) return kErrPruneProtons;
  const int newAtoms = mol->nAtoms - h;
  int newBonds = mol->nBonds - h;  // each hydrogen is expected to have one bond
  if (newAtoms < 1) return kErrAtomBlock;
  if (newBonds < 0) return kErrBondBlock;
  const int nAtoms = mol->nAtoms;

  // Numbering map (0 for hydrogens) and the number of hydrogens on each atom.
  FreePtr<int16_t> map = AllocZeroed<int16_t>(nAtoms);
  FreePtr<int> hBonds = AllocZeroed<int>(nAtoms);
  FreePtr<MolAtom> atoms = AllocZeroed<MolAtom>(newAtoms);
  FreePtr<MolBond> bonds;
  if (newBonds > 0) bonds = AllocZeroed<MolBond>(newBonds);
  if (!map || !hBonds || !atoms || (newBonds > 0 && !bonds)) return kErrMemory;

  int kept = 0;
  for (int i = 0; i < nAtoms; i++)
    if (mol->atoms[i].element != kElemH) map[i] = static_cast<int16_t>(++kept);
  if (kept != newAtoms) return kErrPruneProtons;  // h was not the hydrogen count

  int copied = 0;
  for (int i = 0; i < mol->nBonds; i++) {
    const MolBond &b = mol->bonds[i];
    int a1 = b.atom1 - 1, a2 = b.atom2 - 1;
    if (a1 < 0 || a1 >= nAtoms || a2 < 0 || a2 >= nAtoms) return kErrPruneProtons;
    if (mol->atoms[a1].element == kElemH) {
      hBonds[a2]++;
    } else if (mol->atoms[a2].element == kElemH) {
      hBonds[a1]++;
    } else {
      if (copied >= newBonds) return kErrPruneProtons;  // a hydrogen without a bond
      bonds[copied].atom1 = map[a1];
      bonds[copied].atom2 = map[a2];
      bonds[copied].type = b.type;
      copied++;
    }
  }

  const bool keepCounts = gPrefs.runMode == kModeSingle;
  int j = 0;
  for (int i = 0; i < nAtoms; i++) {
    MolAtom a = mol->atoms[i];
    if (a.element == kElemH) continue;
    if (!keepCounts) {
      // A count given by the file (hField >= 1) stands; otherwise the field
      // goes down by one per hydrogen and then turns into count plus one.
      int hf = a.hField;
      if (hf < 1) {
        hf -= hBonds[i];
        if (hf < -126) hf = -126;  // keeps -hf + 1 within the 8-bit field
      }
      if (hf < 0) hf = -hf + 1;
      a.hField = static_cast<int8_t>(hf);
    }
    atoms[j++] = a;
  }

  free(mol->atoms);
  free(mol->bonds);
  mol->atoms = atoms.release();
  mol->nAtoms = static_cast<int16_t>(newAtoms);
  // A bridging hydrogen takes two bonds with it: announce only the bonds kept.
  mol->nBonds = static_cast<int16_t>(copied);
  mol->bonds = copied > 0 ? bonds.release() : nullptr;
  return kOk;
}

ErrCode CheckFragments(const MolRec *mol) {
  if (!mol || mol->nAtoms < 1) return kOk;
  int reached = 1;
  if (mol->nBonds > 0 && mol->bonds) {
    FreePtr<uint8_t> mark = AllocZeroed<uint8_t>(mol->nAtoms);
    if (!mark) return kErrMemory;
    auto valid = [mol](int a) { return a >= 0 && a < mol->nAtoms; };
    const MolBond &first = mol->bonds[0];
    int f1 = first.atom1 - 1, f2 = first.atom2 - 1;
    reached = 0;
    if (valid(f1)) { mark[f1] = 1; reached++; }
    if (valid(f2) && !mark[f2]) { mark[f2] = 1; reached++; }
    bool added = true;
    while (added) {
      added = false;
      for (int16_t i = 0; i < mol->nBonds; i++) {
        int a1 = mol->bonds[i].atom1 - 1, a2 = mol->bonds[i].atom2 - 1;
        if (!valid(a1) || !valid(a2) || mark[a1] == mark[a2]) continue;
        mark[mark[a1] ? a2 : a1] = 1;
        reached++;
        added = true;
      }
    }
  }
  return reached < mol->nAtoms ? kErrMultipleFragments : kOk;
}

// ---- Molecular formula ----------------------------------------------------

// Bounded text building: remembers when something did not fit.
struct TextOut {
  char *buf;
  size_t cap;
  size_t len;
  bool ok;
};

static void OutInit(TextOut *t, char *buf, size_t cap) {
  t->buf = buf;
  t->cap = cap;
  t->len = 0;
  t->ok = cap > 0;
  if (cap > 0) buf[0] = '\0';
}

static void OutText(TextOut *t, const char *s) {
  for (; *s; s++) {
    if (t->len + 1 >= t->cap) {
      t->ok = false;
      return;
    }
    t->buf[t->len++] = *s;
    t->buf[t->len] = '\0';
  }
}

static void OutCount(TextOut *t, const char *sym, unsigned count) {
  OutText(t, sym);
  if (count > 1) {
    char num[16];
    snprintf(num, sizeof num, "%u", count);
    OutText(t, num);
  }
}

static void OutCharge(TextOut *t, int charge) {
  if (charge == 0) return;
  OutText(t, charge > 0 ? "+" : "-");
  unsigned mag = static_cast<unsigned>(charge > 0 ? charge : -charge);
  if (mag > 1) OutCount(t, "", mag);
}

static void AddCount(uint16_t *counter, long n) {
  long v = *counter + n;
  *counter = static_cast<uint16_t>(v > 0xffff ? 0xffff : v);
}

bool BuildAlphabetic(uint16_t counts[kElementCount], char *out, size_t cap) {
  TextOut t;
  OutInit(&t, out, cap);
  counts[kElemC] = 0;
  for (;;) {
    int best = -1;
    const char *bestSym = "Zz";  // every symbol of the table sorts before it
    for (int i = 2; i < kElementCount; i++)
      if (counts[i] && strcmp(gElementNr[i], bestSym) < 0) {
        best = i;
        bestSym = gElementNr[i];
      }
    if (best < 0) break;
    OutCount(&t, bestSym, counts[best]);
    counts[best] = 0;
  }
  return t.ok;
}

// Writes the canonical text of counts and charge into a kFormulaLen field.
// False, field untouched, when it does not fit.
static bool WriteFormula(uint16_t counts[kElementCount], int charge, char *field) {
  char text[1024];  // 107 elements of at most 2 + 5 characters, and the charge
  TextOut t;
  OutInit(&t, text, sizeof text);
  if (counts[kElemC] > 0) OutCount(&t, "C", counts[kElemC]);
  if (counts[kElemH] > 0) OutCount(&t, "H", counts[kElemH]);
  if (!BuildAlphabetic(counts, text + t.len, sizeof text - t.len)) return false;
  t.len += strlen(text + t.len);
  OutCharge(&t, charge);
  if (!t.ok || t.len >= kFormulaLen) return false;
  memcpy(field, text, t.len + 1);
  return true;
}

bool GetMolForm(MolRec *mol) {
  if (!mol) return false;
  uint16_t counts[kElementCount] = {0};
  long valenceSum = 0, chargeSum = 0, orderSum = 0;
  for (int16_t i = 0; i < mol->nAtoms && mol->atoms; i++) {
    const MolAtom &a = mol->atoms[i];
    if (a.element < 0 || a.element >= kElementCount) {
      mol->formula[0] = '\0';
      return false;
    }
    AddCount(&counts[a.element], 1);
    valenceSum += a.valence;
    chargeSum += a.charge;
  }
  bool aromaticTwo = true;  // aromatic bonds count 2, 1, 2, ... in file order
  for (int16_t i = 0; i < mol->nBonds && mol->bonds; i++) {
    switch (mol->bonds[i].type) {
      case 1: case 5: case 6: orderSum += 1; break;
      case 2: orderSum += 2; break;
      case 3: orderSum += 3; break;
      case 4:
        orderSum += aromaticTwo ? 2 : 1;
        aromaticTwo = !aromaticTwo;
        break;
      default:
        mol->formula[0] = '\0';
        return false;
    }
  }
  long implicitH = valenceSum - 2 * orderSum;
  if (implicitH > 0) AddCount(&counts[kElemH], implicitH);
  if (!WriteFormula(counts, static_cast<int>(chargeSum), mol->formula)) {
    mol->formula[0] = '\0';
    return false;
  }
  return true;
}

static bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
static bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int8_t SortMolForm(char *formula) {
  if (!formula) return 2;
  uint16_t counts[kElementCount] = {0};
  int charge = 0;
  const int kExamined = kFormulaLen;
  int i = 0;
  while (i < kExamined && formula[i]) {
    char c = formula[i];
    if (c == '+' || c == '-') {
      int sign = c == '+' ? 1 : -1;
      if (i + 1 < kExamined && IsDigit(formula[i + 1])) {
        charge += sign * (formula[i + 1] - '0');
        i += 2;
      } else {
        charge += sign;
        i++;
      }
    } else if (IsUpper(c)) {
      char sym[3] = {c, '\0', '\0'};
      i++;
      if (i < kExamined && IsLower(formula[i])) sym[1] = formula[i++];
      long count = 0;
      while (i < kExamined && IsDigit(formula[i])) {
        count = count * 10 + (formula[i++] - '0');
        if (count > 0xffff) count = 0xffff;
      }
      if (count == 0) count = 1;
      int16_t nr = GetElementNr(sym);
      if (nr == 0) return 2;
      AddCount(&counts[nr], count);
    } else {
      i++;  // blanks, dots, brackets, stray digits and small letters
    }
  }
  return WriteFormula(counts, charge, formula) ? 0 : 3;
}

// ---- Line helpers -----------------------------------------------------------

// Reads one line piece into line (kLineLen bytes). False at end of file or on
// a read error, line then empty.
static bool ReadLine(char *line, FILE *f) {
  line[0] = '\0';
  return fgets(line, kLineLen, f) != nullptr;
}

static bool AtEnd(FILE *f) { return feof(f) || ferror(f); }

static bool StartsWith(const char *s, const char *prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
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
  while (left > 0 && IsDigit(*s)) {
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

static bool ScanFloat(const char **p, float *out) {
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

void Readln(char *line, FILE *f) { ReadLine(line, f); }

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

static bool IsNameKey(const char *key) {
  return strcmp(key, "name") == 0 || strcmp(key, "Name") == 0 || strcmp(key, "Molname") == 0 ||
         strcmp(key, "COMPOUND_PARENT") == 0;
}

static bool IsFormulaKey(const char *key) {
  return strcmp(key, "formula") == 0 || strcmp(key, "Formula") == 0 || strcmp(key, "F") == 0;
}

void JumpToNextEntry(FILE *f, MolRec *mol) {
  if (!f || AtEnd(f)) return;
  char line[kLineLen], key[kLineLen];
  while (ReadLine(line, f)) {
    if (StartsWith(line, "$$$$")) return;
    if (line[0] != '>') continue;
    ExtractKeyWord(key, line, kLineLen);
    if (!ReadLine(line, f)) return;
    if (!mol) continue;
    if (IsNameKey(key)) TerminateStr(mol->name, line, kMolNameLen);
    else if (IsFormulaKey(key)) TerminateStr(mol->formula, line, kFormulaLen);
  }
}

// ---- Record counting ---------------------------------------------------------

static int32_t CountRecords(FILE *f, int32_t max, int32_t *kowCount) {
  char line[kLineLen], key[kLineLen];
  int32_t n = 0;
  bool endSeen = false, keyInRecord = false, reachedMax = false;
  while (ReadLine(line, f)) {
    if (StartsWith(line, "$$$$")) {
      n++;
      keyInRecord = false;
      endSeen = false;
      if (max > 0 && n >= max) {
        reachedMax = true;
        break;
      }
    } else if (StartsWith(line, "M END") || StartsWith(line, "M  END")) {
      endSeen = true;
    } else if (kowCount && line[0] == '>' && !keyInRecord) {
      ExtractKeyWord(key, line, kLineLen);
      if (strcmp(key, gPrefs.keyword) == 0) {
        (*kowCount)++;
        keyInRecord = true;
      }
    }
  }
  rewind(f);
  // A last record whose "$$$$" line is missing still counts: the reader
  // reads it, and a count without it would leave it out of the run.
  if (!reachedMax && endSeen) n++;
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

int32_t CountKowSDF(FILE *f, int32_t *kowCount) {
  int32_t dummy = 0;
  if (!kowCount) kowCount = &dummy;
  *kowCount = 0;
  if (!f) return 0;
  rewind(f);
  return CountRecords(f, 0, kowCount);
}

// ---- Reading one record --------------------------------------------------------

// A read position inside the atom block, which is scanned like a stream:
// numbers and the symbol may be preceded by line breaks.
struct LineCursor {
  FILE *f;
  char line[kLineLen];
  const char *p;
};

// Skips whitespace, reading further lines as needed. False at end of file.
static bool CursorSkip(LineCursor *c) {
  for (;;) {
    while (IsSpace(*c->p)) c->p++;
    if (*c->p) return true;
    if (!ReadLine(c->line, c->f)) return false;
    c->p = c->line;
  }
}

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

// Skips to the next record and returns code.
static ErrCode SkipWith(FILE *f, MolRec *mol, ErrCode code) {
  JumpToNextEntry(f, mol);
  return code;
}

// Atom block: one atom per line (coordinates may wrap). kOk or a code after
// skipping to the next record.
static ErrCode ReadAtomBlock(FILE *f, MolRec *mol, uint8_t *iso, bool is3D, bool dtAsHydrogen,
                             int16_t *done) {
  LineCursor c;
  c.f = f;
  c.line[0] = '\0';
  c.p = c.line;
  for (int16_t i = 0; i < mol->nAtoms; i++, (*done)++) {
    MolAtom &a = mol->atoms[i];
    float v[3];
    for (int k = 0; k < 3; k++)
      if (!CursorSkip(&c) || !ScanFloat(&c.p, &v[k])) return SkipWith(f, mol, kErrAtomBlock);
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
    if (!CursorSkip(&c)) return SkipWith(f, mol, kErrAtomBlock);
    int len = 0;
    while (len < kSymbolLen - 1 && *c.p && !IsSpace(*c.p)) a.symbol[len++] = *c.p++;
    a.symbol[len] = '\0';
    if (dtAsHydrogen && (strcmp(a.symbol, "D") == 0 || strcmp(a.symbol, "T") == 0)) {
      AddIsotopes(iso, a.symbol[0] == 'D' ? 1 : 2);
      snprintf(a.symbol, sizeof a.symbol, "H");
    }
    a.element = GetElementNr(a.symbol);
    if (a.element == 0 || !GetElementValence(&a)) return SkipWith(f, mol, kErrUnknownElement);
    // The rest of the line: mass difference, charge code, stereo parity,
    // hydrogen count plus one, stereo care, valence, two unused fields.
    int16_t field[8];
    int n = ScanInts(c.p, field, 8);
    c.line[0] = '\0';
    c.p = c.line;
    if (n < 6) return SkipWith(f, mol, kErrAtomBlock);
    a.hField = static_cast<int8_t>(field[3] > 127 ? 127 : (field[3] < -128 ? -128 : field[3]));
    if (field[5] != 0) a.valence = field[5];
    if (field[0] > 0) AddIsotopes(iso, 1);
    if (field[1] > 0) a.charge = ChargeToLib(field[1]);
  }
  return kOk;
}

// Bond block: "%3hd%3hd%hd%hd" per line. Atom numbers outside the record are
// refused like an unreadable line.
static ErrCode ReadBondBlock(FILE *f, MolRec *mol, int16_t *done) {
  char line[kLineLen];
  for (int16_t i = 0; i < mol->nBonds; i++, (*done)++) {
    ReadLine(line, f);
    const char *p = line;
    int16_t a1, a2, type, stereo;
    if (!ScanTwoFields(line, &p, &a1, &a2) || !ScanInt(&p, 0, &type) ||
        !ScanInt(&p, 0, &stereo))
      return SkipWith(f, mol, kErrBondBlock);
    if (a1 < 1 || a1 > mol->nAtoms || a2 < 1 || a2 > mol->nAtoms)
      return SkipWith(f, mol, kErrBondBlock);
    MolBond &b = mol->bonds[i];
    b.atom1 = a1;
    b.atom2 = a2;
    b.type = stereo == 1 ? 5 : (stereo == 6 ? 6 : type);
  }
  return kOk;
}

// The atom block; on failure only the atoms read stay announced, and no bond.
static ErrCode ReadAtoms(FILE *f, MolRec *mol, uint8_t *iso, bool is3D, bool dtAsHydrogen) {
  int16_t done = 0;
  ErrCode rc = ReadAtomBlock(f, mol, iso, is3D, dtAsHydrogen, &done);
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
static ErrCode ReadBonds(FILE *f, MolRec *mol) {
  int16_t done = 0;
  ErrCode rc = ReadBondBlock(f, mol, &done);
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

// Properties and data items up to the end of the record.
static ErrCode ReadProperties(FILE *f, MolRec *mol, uint8_t *iso) {
  char line[kLineLen], key[kLineLen];
  bool endSeen = false, isoSeen = false;
  for (;;) {
    bool got = ReadLine(line, f);
    if (!got || AtEnd(f)) {
      // Decided before the line is looked at: a last "M  END" without its
      // line end is still an unexpected end.
      if (endSeen || StartsWith(line, "$$$$")) return kOk;
      return kErrEofEndOfMolecule;
    }
    if (StartsWith(line, "$$$$")) return kOk;
    if (line[0] == 'M') {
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
        return SkipWith(f, mol, kErrRadical);
      } else if (TokenIs(line, 1, "END")) {
        endSeen = true;
      }
    } else if (line[0] == '>') {
      ExtractKeyWord(key, line, kLineLen);
      bool gotValue = ReadLine(line, f);
      if (IsNameKey(key)) {
        if (gotValue) TerminateStr(mol->name, line, kMolNameLen);
      } else if (IsFormulaKey(key)) {
        if (gotValue) TerminateStr(mol->formula, line, kFormulaLen);
      } else if (strcmp(key, gPrefs.keyword) == 0) {
        const char *p = line;
        float v;
        if (!ScanFloat(&p, &v)) return SkipWith(f, mol, kErrCoordinates);
        mol->logKow = v;
      }
    }
  }
}

// Normalisation and checks of a completely read record.
static ErrCode Normalise(MolRec *mol, bool pruneH, bool checkValences, bool checkFragments,
                         bool rejectCharged, bool makeFormula) {
  NeutralizeNO(mol);
  NeutralizeNN(mol);
  int16_t h = ModValences(mol);
  if (h > 0 && pruneH) {
    ErrCode rc = PruneProtons(mol, h);
    if (rc != kOk) return rc;
  }
  if (checkValences) {
    ErrCode rc = CheckValences(mol);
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

ErrCode ReadSDF(FILE *f, MolRec *mol, uint8_t *isotopes, bool pruneH, bool checkValences,
                bool checkFragments, bool rejectCharged, bool makeFormula, bool dtAsHydrogen) {
  uint8_t isoLocal = 0;
  uint8_t *iso = isotopes ? isotopes : &isoLocal;
  *iso = 0;
  if (!mol) return kErrMemory;
  if (!f) return kErrEofBeginOfMolecule;
  DropArrays(mol);

  // Header: the counts line is the first line whose first six characters scan
  // as two numbers of at most three characters; the three lines before it are
  // name, program and comment line. Four buffers rotate, nothing is copied.
  char lines[4][kLineLen] = {{0}};
  int oldest = 0;  // lines[oldest..oldest+2] are the three lines before the current
  int16_t nAtoms = 0, nBonds = 0;
  for (;;) {
    char *cur = lines[(oldest + 3) % 4];
    if (!ReadLine(cur, f)) return kErrEofBeginOfMolecule;
    char head[7];
    TerminateStr(head, cur, sizeof head);
    const char *p = head;
    if (ScanTwoFields(head, &p, &nAtoms, &nBonds)) break;
    oldest = (oldest + 1) % 4;
  }
  if (nAtoms < 1) return kErrAtomBlock;
  if (nBonds < 0) return kErrBondBlock;

  const char *nameLine = lines[oldest];
  const char *programLine = lines[(oldest + 1) % 4];
  if (!IsLineEnd(nameLine[0])) TerminateStr(mol->name, nameLine, kMolNameLen);
  const char *tok;
  size_t len;
  bool is3D = Token(programLine, 1, &tok, &len) && len >= 12 && tok[10] == '3' && tok[11] == 'D';

  mol->atoms = static_cast<MolAtom *>(calloc(static_cast<size_t>(nAtoms), sizeof(MolAtom)));
  if (nBonds > 0)
    mol->bonds = static_cast<MolBond *>(calloc(static_cast<size_t>(nBonds), sizeof(MolBond)));
  if (!mol->atoms || (nBonds > 0 && !mol->bonds)) {
    DropArrays(mol);
    return SkipWith(f, mol, kErrMemory);
  }
  mol->nAtoms = nAtoms;
  mol->nBonds = nBonds;

  ErrCode rc = ReadAtoms(f, mol, iso, is3D, dtAsHydrogen);
  if (rc == kOk) rc = ReadBonds(f, mol);
  if (rc == kOk) rc = ReadProperties(f, mol, iso);
  if (rc == kOk) rc = Normalise(mol, pruneH, checkValences, checkFragments, rejectCharged,
                                makeFormula);
  return rc;
}
