// Creation and release of the molecule record.
#include "MolRec.h"

#include <cstdlib>

MolRec *InitMolRec(void) {
  MolRec *mol = static_cast<MolRec *>(calloc(1, sizeof(MolRec)));
  if (!mol) return nullptr;
  mol->logKow = static_cast<float>(kEmptyValue);
  return mol;
}

void ClearMolRec(MolRec *mol) {
  if (!mol) return;
  free(mol->atoms);
  free(mol->bonds);
  mol->atoms = nullptr;
  mol->bonds = nullptr;
  mol->nAtoms = 0;
  mol->nBonds = 0;
  mol->name[0] = '\0';
  mol->formula[0] = '\0';
  // A value of the previous molecule must not pass for this one's.
  mol->reserved = 0;
  mol->logKow = static_cast<float>(kEmptyValue);
  mol->logKowRefused = false;
}

void FreeMolRec(MolRec *mol) {
  if (!mol) return;
  free(mol->atoms);
  free(mol->bonds);
  free(mol);
}
