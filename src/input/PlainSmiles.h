// A SMILES reader of our own for the common subset: the organic atoms (no
// boron); bracket atoms of those elements with an isotope, hydrogen count,
// stereo mark and a charge of the usual states, and Na and K with one bond
// (salts drawn covalent); branches; ring closures (digits and %nn, bond
// symbols on either end); aromatic c n o s [nH] in rings, fused or not. It
// gives the molecule the toolkit's parse and sanitisation give: the same
// atom and bond order, bond ends, implicit hydrogens and Kekule form. Whatever lies outside the subset is
// refused (false) for the toolkit to read; nothing here reports errors.
// No toolkit; working space kept per thread; reentrant.
#ifndef ORVANE_INPUT_PLAINSMILES_H
#define ORVANE_INPUT_PLAINSMILES_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct PlainAtom {
  int16_t element;    // 6 C, 7 N, 8 O, 9 F, 11 Na, 15 P, 16 S, 17 Cl, 19 K, 35 Br, 53 I
  int16_t charge;
  uint16_t isotope;   // 0: none given
  int16_t hydrogens;  // implicit or bracket count, as the toolkit counts them
  bool aromatic;      // written in lower case
  bool bracket;
};

struct PlainBond {
  uint16_t atom1, atom2;  // 0-based; the toolkit's begin and end atoms
  int16_t order;          // 1, 2, 3 once kekulised (4 aromatic while reading)
};

struct PlainMolecule {
  std::vector<PlainAtom> atoms;
  std::vector<PlainBond> bonds;
  // Working space, kept between calls so that a thread's reader allocates
  // once.
  std::vector<int> work;
};

// Reads text (len bytes, blanks around it allowed) into m: atoms in the
// order written, bonds in the toolkit's order (chain bonds as written, then
// ring closures by ring number, each number's closures as they come), bond
// orders kekulised. False, m unspecified, when the SMILES lies outside the
// subset or is no SMILES, or the molecule has more than maxAtoms atoms.
bool ReadPlainSmiles(const char *text, size_t len, size_t maxAtoms, PlainMolecule *m);

// The symbol of a PlainAtom's element ("" for one outside the subset).
const char *PlainSymbol(int16_t element);

#endif
