// The settings of the topological structure descriptor (atom types and path
// length, fixed for a new model or restored from a model's zero-values file)
// and the two steps the runs take per molecule: MolRec -> MolT
// (StruDescOutput) and MolT -> descriptor row (CreateStruDesc).
#ifndef ORVANE_MOLSTRUDESC_H
#define ORVANE_MOLSTRUDESC_H

#include <cstdint>

#include "base/Dialog.h"
#include "base/ErrorCodes.h"
#include "molecule/MolRec.h"
#include "numerics/Matrix.h"
#include "MolVector.h"

// Longest path length accepted from a stored model; the new-model length is 5.
enum { kMaxVecLen = 15 };

// The layout of the descriptor: the atom-type codes, the longest path and
// the number of type pairs, and the dimension letter ('2' paths are counted,
// '3' weighted by the distance of their ends).
struct DescriptorLayout {
  int16_t atomTypes = 0;
  int16_t vecLen = 0;
  int16_t vecNum = 0;  // atomTypes * (atomTypes + 1) / 2
  int8_t codes[kMaxAtomTypes] = {};
  char dimension = '2';
};

// Columns of a descriptor row of the layout.
inline uint32_t StruColumns(const DescriptorLayout &l) {
  return static_cast<uint32_t>(l.vecLen + 1) * static_cast<uint32_t>(l.vecNum);
}

// The layout of a new model: 8 atom types, paths up to 5.
void StaticLayout(char dimension, DescriptorLayout *out);
// The layout a model's structure zero-values record describes. 0, or
// kErrAtomTypes (flags that do not match the atom-type count, a path length
// outside 0..kMaxVecLen).
ErrCode LayoutFromZeroValues(const InfoHead *head, char dimension, DescriptorLayout *out);


// New MolT of the molecule (caller releases with DelMol), with its 3D
// coordinates. Null (code 26 in the runs) when memory is exhausted, a bond
// type is 7 or above, a bond names an atom outside 1..nAtoms, or an atom has
// more than 7 bonds; with a dialog the reason is shown through it.
MolT *StruDescOutput(const MolRec *mol, DialogFn dialog);
// The same with the layout given, touching no settings of the process.
Matrix *CreateStruDescWith(MolT *mol, const DescriptorLayout &layout, DialogFn dialog);

#endif
