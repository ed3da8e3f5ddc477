// The search structure (SubRec) that substructure assignment works on, and the
// four preparation passes that build it from a MolRec, always in this order:
// TransferSDFInfo, FillUpBindingIndices, ClassifyTheAtoms, FindAllRings.
// Ring perception finds every simple cycle reachable from atom 1; aromaticity
// is decided ring by ring in the order found and rewrites bond types to 4.
#ifndef ORVANE_STRUCLASSIFY_H
#define ORVANE_STRUCLASSIFY_H

#include <cstdint>
#include <memory>

#include "molecule/MolRec.h"

enum { kMaxNeighbours = 7, kMaxRings = 128 };

// Work bound of the ring search, in search steps (one forward or back step
// each). Ordinary molecules need a few thousand at most; a cage such as a
// fullerene has astronomically many simple paths. Past the bound the search
// fails like a search with too many rings (nRings >= 0, code 47 for callers).
enum : long { kMaxRingSearchSteps = 20000000L };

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
  int32_t atomRoom;  // the entries the tables have room for (a record
  int32_t bondRoom;  // filled again reuses them when they suffice)
};

// One ring of the search: atoms[1..size] in ring order, atoms[size+1] ==
// atoms[1]. The atom array belongs to the ring table of FindAllRings. mask
// has bit (atom % 64) set for each atom, a quick filter for NewRing; 0 when
// not computed.
struct RingRec {
  int16_t *atoms;
  int16_t size;
  uint64_t mask;
};

// Array of n records (n >= 1), nEntries of the first set to n, all counts 0
// and no tables; null when n < 1 or memory is exhausted. Release with
// FreeSubRec.
SubRec *InitSubRec(int16_t n);
// Releases the tables of the first nEntries records and the array; null is
// ignored.
void FreeSubRec(SubRec *array);

// Fills record `index` (0-based, below nEntries of the array) from the
// molecule, replacing the tables it had (reusing their memory when they are
// large enough, as for a record that holds one molecule after another).
// False when memory is exhausted, and
// also when the molecule cannot be held by the record: an atom with more than
// 7 bonds, a bond whose atom numbers are not within 1..nAtoms, a bond of an
// atom to itself, two bonds between the same atoms, or an index outside the
// array. The record then has no tables (nAtoms = nBonds = 0).
// Callers report every false as code 28 (kErrSubstruVector).
bool TransferSDFInfo(int16_t index, SubRec *array, const MolRec *mol);
// Neighbour lists, hydrogen counts, nAtomsH and nHydrogens. False, with the
// neighbour lists left incomplete, when an atom has more than 7 bonds or a
// bond names an atom outside 1..nAtoms (cannot happen after a successful
// TransferSDFInfo); callers report it as code 28.
bool FillUpBindingIndices(SubRec *rec);
// maxBondType and maxBondPartner of every atom.
void ClassifyTheAtoms(SubRec *rec);
// Ring search, ring membership and aromaticity (rewrites aromatic ring bonds
// to 4 in the atoms' lists and in the bond table). True on success. False
// with nRings = -1 when memory is exhausted (code 1 for callers); false with
// nRings >= 0 when a 129th ring is found or the search passes
// kMaxRingSearchSteps (code 47 for callers). The ring table is the
// calling thread's, kept from call to call.
bool FindAllRings(SubRec *rec);

// The pieces of the ring search and the aromaticity test; exposed for tests.
// True when the candidate path[start..start+size-1] has not the atom set of
// any of the rings 1..nStoredPlus1-1 of the same size.
bool NewRing(int16_t size, int16_t nStoredPlus1, const RingRec *rings, int16_t start,
             const int16_t *path);
// True when the ring is aromatic; its bonds are then rewritten to 4 in the
// lists of its atoms (the bond table is untouched: ChangeBondTypeToAromatic).
bool IsRingAnAromat(SubRec *rec, const RingRec *ring);
// True when the atom is one of the ring's atoms 1..size.
bool AtomOnRing(const RingRec *ring, int16_t atom);
// Neighbour slot, in the list of the ring atom at position i (1..size), of
// the ring atom at position i+1 (after the last: the first) or i-1 (before
// the first: the last); 0 when not found.
int16_t GetNextRingBond(const SubRec *rec, const RingRec *ring, int16_t i);
int16_t GetPrevRingBond(const SubRec *rec, const RingRec *ring, int16_t i);
// Copies the rewritten types of the ring atoms' bonds into the bond table.
void ChangeBondTypeToAromatic(SubRec *rec, const RingRec *ring);

struct SubRecDeleter { void operator()(SubRec *s) const { if (s) FreeSubRec(s); } };
typedef std::unique_ptr<SubRec, SubRecDeleter> SubRecPtr;

#endif
