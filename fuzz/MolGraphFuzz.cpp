// Fuzz target: molecules as a model database can hand them over (the
// connection-table records that the new-model run takes from another model
// and describes without the reader's normalisation), built from a compact
// encoding so that the fuzzer reaches odd graphs quickly. Input: flags (bit 0:
// 3D descriptor), atom count, bond count, then per atom element, valence,
// charge and a coordinate byte, then per bond two atom bytes and a type byte.
// Element and type bytes below 0x80 pick common values, others are taken as
// the signed byte a record would hold; every value fits what ReadMolCTData
// can produce, and every bond names an atom of the molecule, as it checks.
#include "FuzzUtil.h"
#include "Pipeline.h"

namespace {

const int16_t kCommonElements[] = {6, 6, 6, 6, 7, 8, 8, 16, 15, 9, 17, 35, 53, 1, 14, 5,
                                   34, 33, 95, 96, 101, 102, 103, 104, 105, 106, 107};
const int16_t kCommonTypes[] = {1, 1, 2, 1, 2, 3, 4, 4, 5, 6};

int16_t Pick(uint8_t b, const int16_t *table, size_t n) {
  return b < 0x80 ? table[b % n] : static_cast<int16_t>(static_cast<int8_t>(b));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::LoadPipeline();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in{data, size};
  const uint8_t flags = in.U8();
  const int16_t nAtoms = static_cast<int16_t>(1 + in.U8() % 48);
  const int16_t nBonds = static_cast<int16_t>(in.U8() % 96);
  MolRecPtr mol(InitMolRec());
  if (!mol) abort();
  mol->atoms = static_cast<MolAtom *>(calloc(nAtoms, sizeof(MolAtom)));
  mol->bonds = nBonds ? static_cast<MolBond *>(calloc(nBonds, sizeof(MolBond))) : nullptr;
  if (!mol->atoms || (nBonds && !mol->bonds)) abort();
  mol->nAtoms = nAtoms;
  mol->nBonds = nBonds;
  const size_t nElements = sizeof kCommonElements / sizeof kCommonElements[0];
  for (int16_t i = 0; i < nAtoms; ++i) {
    MolAtom &a = mol->atoms[i];
    a.element = Pick(in.U8(), kCommonElements, nElements);
    a.valence = static_cast<int8_t>(in.U8());
    a.charge = static_cast<int8_t>(in.U8());
    const uint8_t c = in.U8();
    a.x = 13.0f * (c & 15);
    a.y = 13.0f * (c >> 4);
    if (c == 0xFF) {
      a.x3 = a.y3 = a.z3 = static_cast<float>(kEmptyValue);
    } else {
      a.x3 = 1.5f * (c & 15);
      a.y3 = 1.5f * (c >> 4);
      a.z3 = 0.5f * (i % 3);
    }
  }
  for (int16_t b = 0; b < nBonds; ++b) {
    MolBond &bond = mol->bonds[b];
    bond.atom1 = static_cast<int16_t>(1 + in.U8() % nAtoms);
    bond.atom2 = static_cast<int16_t>(1 + in.U8() % nAtoms);
    bond.type = Pick(in.U8(), kCommonTypes, sizeof kCommonTypes / sizeof kCommonTypes[0]);
  }
  gPrefs.dimension = (flags & 1) ? '3' : '2';
  fuzz::DescribeMolecule(mol.get());
  gPrefs.dimension = '2';
  return 0;
}
