// Molecule records built in code from element numbers and bond triples, for
// the tests of the passes that run on a read molecule.
#ifndef ORVANE_TESTS_SUPPORT_MOLBUILD_H
#define ORVANE_TESTS_SUPPORT_MOLBUILD_H

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "molecule/MolRec.h"
#include "molecule/ReadSDF.h"

// A bond between the 1-based atoms a1 and a2, of the SD file's bond type.
struct Bond {
  int16_t a1, a2, type;
};

// A MolRec with the elements' default valences, no hydrogen counts and no 3D
// coordinates (kEmptyValue, as a 2D file is read).
inline MolRecPtr MakeMol(const std::vector<int16_t> &elements, const std::vector<Bond> &bonds) {
  MolRecPtr mol(InitMolRec());
  mol->nAtoms = static_cast<int16_t>(elements.size());
  mol->nBonds = static_cast<int16_t>(bonds.size());
  mol->atoms = static_cast<MolAtom *>(calloc(elements.size() + 1, sizeof(MolAtom)));
  mol->bonds = static_cast<MolBond *>(calloc(bonds.size() + 1, sizeof(MolBond)));
  for (size_t i = 0; i < elements.size(); ++i) {
    MolAtom &a = mol->atoms[i];
    a.element = elements[i];
    a.valence = gAtomValence[elements[i]];
    a.x3 = a.y3 = a.z3 = static_cast<float>(kEmptyValue);
  }
  for (size_t i = 0; i < bonds.size(); ++i) mol->bonds[i] = MolBond{bonds[i].a1, bonds[i].a2, bonds[i].type};
  return mol;
}

#endif
