// The search structure (SubRec) that substructure assignment works on, and the
// four preparation passes that build it from a MolRec, always in this order:
// TransferSDFInfo, FillUpBindingIndices, ClassifyTheAtoms, FindAllRings.
#ifndef ORVANE_STRUCLASSIFY_H
#define ORVANE_STRUCLASSIFY_H

#include <cstdint>
#include <memory>

#include "../molecule/MolRec.h"

enum { kMaxNeighbours = 7, kMaxRings = 128 };

struct SubAtom {
  int8_t valence;
  uint8_t maxBondType;
  int16_t maxBondPartner;
  int16_t number;
  int16_t element;
  int16_t degree;
  int16_t nH;
  int16_t neighbours[kMaxNeighbours + 1];  // slots 1..7; slot 0 unused
  int16_t bondTypes[kMaxNeighbours + 1];
  int16_t ringCount;
  int16_t smallestRing;
  uint8_t hGiven;
};

struct SubBond {
  int16_t atom1, atom2, type;
};

struct SubRec {
  int16_t nEntries;  // first record of an array only
  int16_t nAtomsH;
  int16_t nHydrogens;
  int16_t nAtoms;
  int16_t nBonds;
  int16_t nRings;    // -1 when the ring search ran out of memory
  int16_t nAromatic;
  SubAtom *atoms;    // nAtoms+1 entries, entry 0 unused
  SubBond *bonds;    // nBonds+1 entries, entry 0 unused
};

SubRec *InitSubRec(int16_t n);
void FreeSubRec(SubRec *array);
bool TransferSDFInfo(int16_t index, SubRec *array, const MolRec *mol);
bool FillUpBindingIndices(SubRec *rec);
void ClassifyTheAtoms(SubRec *rec);
bool FindAllRings(SubRec *rec);

struct SubRecDeleter { void operator()(SubRec *s) const { if (s) FreeSubRec(s); } };
typedef std::unique_ptr<SubRec, SubRecDeleter> SubRecPtr;

#endif
