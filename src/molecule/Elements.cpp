// The element table: symbols and default valences by element number, and the
// look-ups of the reader and the libraries. Constant data, no state.
#include "molecule/Elements.h"

#include <cstring>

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
