// The molecule record: one molecule as read from an SD file, with its atoms
// and bonds. Only the record, its creation and its release live here; the
// reader, the element table and the formula are in ReadSDF.
#ifndef ORVANE_MOLREC_H
#define ORVANE_MOLREC_H

#include <cstdint>
#include <memory>

enum { kFormulaLen = 20, kMolNameLen = 100, kSymbolLen = 4 };

// Stands for a missing number (an experimental value not given, 3D
// coordinates not read).
#define kEmptyValue (-999.999)

struct MolAtom {
  float x, y;          // drawing coordinates: file x and y times 13
  float x3, y3, z3;    // 3D coordinates, kEmptyValue when the file is not 3D
  int16_t element;     // element number, 1 to 107
  int16_t valence;
  int16_t charge;
  char symbol[kSymbolLen];
  int8_t hField;       // hydrogen count plus one; 0: no count given
};

struct MolBond {
  int16_t atom1, atom2;  // 1-based atom numbers
  int16_t type;          // 1 single, 2 double, 3 triple, 4 aromatic, 5 wedge, 6 hash
};

struct MolRec {
  char formula[kFormulaLen];
  char name[kMolNameLen];
  int16_t nAtoms;
  int16_t nBonds;
  int16_t nRecords;
  uint32_t reserved;
  float logKow;
  // The keyword's data item was there but held no finite number ("nan",
  // "inf", text): logKow stays kEmptyValue, and a run that needs the value
  // can say so instead of passing the molecule over.
  bool logKowRefused;
  MolBond *bonds;  // owned, nBonds entries
  MolAtom *atoms;  // owned, nAtoms entries; atom i of the file is entry i-1
};

// New empty record (empty texts, zero counts, logKow kEmptyValue), or null
// when memory is exhausted.
MolRec *InitMolRec(void);
// Releases the arrays and the record; null is ignored.
void FreeMolRec(MolRec *mol);
// Releases the atom and bond arrays, empties name and formula, sets reserved
// to 0, logKow to kEmptyValue and logKowRefused to false, so that the record can take the next
// molecule. nRecords is kept.
void ClearMolRec(MolRec *mol);

struct MolRecDeleter {
  void operator()(MolRec *m) const { FreeMolRec(m); }
};
typedef std::unique_ptr<MolRec, MolRecDeleter> MolRecPtr;

#endif
