// The one description of a molecule that every user of the descriptors
// shares (the runs, the estimator, orvane-describe, the fuzzers, the tests):
// its topological structure row, its substructure row and its acid and base
// group counts, from a descriptor layout and libraries passed in.
#ifndef ORVANE_DESCRIBE_H
#define ORVANE_DESCRIBE_H

#include <cstdint>

#include "base/ErrorCodes.h"
#include "molecule/MolRec.h"
#include "numerics/Matrix.h"
#include "structure/MolStruDesc.h"
#include "structure/StruAssign.h"

struct Description {
  MatrixPtr stru;  // 1 x StruColumns(layout)
  MatrixPtr sub;   // 1 x entries of the substructure library
  uint8_t acids = 0, bases = 0;
  // With matchAtoms: the atoms each substructure entry matched (see
  // MatchLibraryAtoms), and withAtoms set.
  MatchedAtoms matched;
  bool withAtoms = false;
};

// Describes `mol` (as the reader left it) into *out, replacing what it held.
// With `groups` the acid and base groups are counted too. Returns 0 or the
// code of the first step that failed: kErrTopoVector (the walk molecule),
// kErrStruVector (the structure row), or the substructure search's code
// (kErrSubstruVector when it failed without one); the rows that were made
// before stay in *out. With matchAtoms the substructure search also keeps
// the atoms of what it counted in out->matched, the counts the same. Reads
// nothing but its arguments.
ErrCode DescribeMolecule(const MolRec *mol, const DescriptorLayout &layout, const Libraries &libs,
                         bool groups, Description *out, bool matchAtoms = false);

#endif
