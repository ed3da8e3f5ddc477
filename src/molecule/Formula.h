// The canonical molecular formula of a molecule record.
#ifndef ORVANE_FORMULA_H
#define ORVANE_FORMULA_H

#include <cstddef>
#include <cstdint>

#include "molecule/Elements.h"
#include "molecule/MolRec.h"

// Canonical formula from the connection table into mol->formula: C, H, the
// other elements in ASCII order of their symbols, then the net charge. False
// when a bond type is not 1 to 6, an element is outside the table, or the
// formula does not fit the field (formula then empty).
bool GetMolForm(MolRec *mol);
// Rewrites a given formula text (kFormulaLen bytes, at most 20 characters
// examined) in canonical form. 0 on success; 2 for an unknown element symbol;
// 3 when the canonical form does not fit kFormulaLen bytes (text unchanged
// in both cases). Never 1: no memory is needed.
int8_t SortMolForm(char *formula);
// Writes the elements 2 to 107 with a nonzero count, in ASCII order of their
// symbols, each followed by its count when above 1, over out (cap bytes) and
// clears their counts and the carbon count. False when out was too small (it
// then holds a cut, terminated text).
bool BuildAlphabetic(uint16_t counts[kElementCount], char *out, size_t cap);

#endif
