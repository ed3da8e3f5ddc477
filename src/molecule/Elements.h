// The element table: element numbers 1 to 94 the chemical elements, 95 to
// 107 the query symbols of the substructure libraries, 0 no element.
#ifndef ORVANE_ELEMENTS_H
#define ORVANE_ELEMENTS_H

#include <cstdint>

#include "molecule/MolRec.h"

enum { kElementCount = 108 };  // element numbers 0 (no element) to 107

// The elements the normalisation and the formula name.
enum : int16_t { kElemH = 1, kElemC = 6, kElemN = 7, kElemO = 8, kElemP = 15, kElemS = 16,
                 kElemAs = 33, kElemSe = 34, kElemI = 53 };

// Symbols by element number: 0 is a single blank (matches nothing read from a
// file), 1 to 94 the chemical elements, 95 to 107 query symbols.
extern const char gElementNr[kElementCount][3];
// Default valence by element number.
extern const int16_t gAtomValence[kElementCount];

// Element number (1 to 107) of the first entry whose symbol equals sym
// exactly (case-sensitive); 0 when none does.
int16_t GetElementNr(const char *sym);
// Symbol of an element number; the empty text outside 0 to 107.
const char *GetElementStr(int16_t nr);
// Sets atom->valence to the default of its element. False, nothing set, when
// the element is not within 1 to 107.
bool GetElementValence(MolAtom *atom);
// Charge of an SD atom-block charge code (1..7 -> +3..-3, 4 and any other 0).
int16_t ChargeToLib(int16_t code);

#endif
