// The canonical molecular formula: made from a connection table, or a given
// formula text rewritten in the same order (C, H, then the other elements
// alphabetically, then the charge). Bounded writes into the 20-byte field.
#include "molecule/Formula.h"

#include <cstdio>
#include <cstring>

#include "molecule/Elements.h"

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
    char *p = num + sizeof num;
    *--p = '\0';
    do {
      *--p = static_cast<char>('0' + count % 10);
      count /= 10;
    } while (count > 0);
    OutText(t, p);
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
