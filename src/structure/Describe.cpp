// DescribeMolecule: the structure row, the substructure row and the group
// counts of one molecule, in the order the runs have always taken them.
#include "structure/Describe.h"

#include "structure/MolVector.h"

ErrCode DescribeMolecule(const MolRec *mol, const DescriptorLayout &layout, const Libraries &libs,
                         bool groups, Description *out, bool matchAtoms) {
  out->stru.reset();
  out->sub.reset();
  out->acids = out->bases = 0;
  out->matched.clear();
  out->withAtoms = false;
  MolTPtr walk(StruDescOutput(mol, nullptr));
  if (!walk) return kErrTopoVector;
  out->stru.reset(CreateStruDescWith(walk.get(), layout, nullptr));
  if (!out->stru) return kErrStruVector;
  walk.reset();
  int8_t acids = 0, bases = 0;
  Matrix *sub = nullptr;
  ErrCode rc = kOk;
  if (groups) {
    rc = AssignLibraries(mol, libs, &sub, &acids, &bases, matchAtoms ? &out->matched : nullptr);
  } else if (matchAtoms) {
    // The row from the counts of the search that kept the atoms.
    rc = MatchLibraryAtoms(mol, libs.sub, libs.subNeeds, &out->matched, &sub);
  } else if (!libs.sub || libs.sub[0].nEntries < 1) {
    rc = kErrSubstruVector;
  } else {
    // The substructure row alone, as a new model takes it.
    SubCountsPtr counts = AssignSubChrMatrix(mol, libs.sub, 1, nullptr, &rc, libs.subNeeds);
    if (counts) {
      sub = CtoDmatrix(counts.get(), 1, static_cast<uint32_t>(libs.sub[0].nEntries));
      if (!sub) rc = kErrMemory;
    }
  }
  out->sub.reset(sub);
  out->withAtoms = matchAtoms && rc == kOk;
  out->acids = static_cast<uint8_t>(acids);
  out->bases = static_cast<uint8_t>(bases);
  if (!sub && rc == kOk) rc = kErrSubstruVector;
  return rc;
}
