// The walk molecule (MolT) of the topological structure descriptor and the
// path walk over it: every simple path of up to L bonds from every atom is
// counted into the pair-of-types by path-length table. Building a MolT from a
// MolRec and the descriptor settings live in MolStruDesc.
#ifndef ORVANE_MOLVECTOR_H
#define ORVANE_MOLVECTOR_H

#include <cstdint>
#include <memory>

#include "molecule/MolRec.h"

enum { kMolTNeighbours = 7, kMaxAtomTypes = 14 };

struct MolTNeighbour {
  int16_t atom;  // 1-based neighbour atom number; 0: empty entry
  int16_t type;  // 1 single, 2 double or aromatic, 3 triple; 0 when empty
};

struct MolTAtom {
  int16_t number;   // 1-based
  int8_t element;
  MolTNeighbour nb[kMolTNeighbours];  // filled from the first, in bond order
  int16_t onPath;   // -1 while on the path being walked
  uint16_t typeMask;  // bit i: atom type i selects the atom (set by Mol2Vec)
  float x3, y3, z3;   // 3D coordinates; kEmptyValue when not read
};

struct MolT {
  char name[kMolNameLen];
  int16_t nAtoms;
  MolTAtom *atoms;  // owned; atom number k is entry k-1
};

// New MolT of n atoms (numbered 1..n, element 0, empty entries, coordinates
// kEmptyValue), empty name; null when n < 0 or memory is exhausted.
MolT *InitMol(int16_t n);
// Releases the atoms and the record; null is ignored.
void DelMol(MolT *mol);

// True when atom `atom` (0-based) belongs to type `type` (index into codes).
bool Select(const MolT *mol, int16_t atom, int16_t type, const int8_t *codes);

// Fills result (nPairs*(L+1) values, pair p = i*(i+1)/2 + j for j <= i, path
// length d at p*(L+1)+d) with the path counts of the molecule over the n
// types of `codes`; work is scratch of the same length. With dimension '3'
// each path of length d > 0 adds dist(s,x)/1.54/d (in single precision)
// instead of 1; dist is the packed lower triangle, entry a + b*(b-1)/2 for
// 0-based a < b, and must then be given. Pairs of one type are halved for
// lengths 1..L. Needs n <= kMaxAtomTypes; does not allocate.
void Mol2Vec(MolT *mol, const int8_t *codes, double *work, double *result, int16_t n,
             int16_t L, int16_t nPairs, char dimension, const float *dist);
// Walks every simple path from `startNode` (0-based, the atom the paths are
// enumerated from) through `atom` (0-based) at `depth`.
void Walk(MolT *mol, int16_t startNode, int16_t atom, int16_t depth, double *work, int16_t n, int16_t L,
          const int8_t *codes, char dimension, const float *dist);
// Adds the contributions of the path from `startNode` to `atom` at `depth`.
void Count(MolT *mol, int16_t startNode, int16_t atom, int16_t depth, double *work, int16_t n, int16_t L,
           const int8_t *codes, char dimension, const float *dist);

struct MolTDeleter { void operator()(MolT *m) const { DelMol(m); } };
typedef std::unique_ptr<MolT, MolTDeleter> MolTPtr;

#endif
