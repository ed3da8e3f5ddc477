// Settings and per-molecule steps of the topological structure descriptor:
// the fixed atom types of a new model, their restoration from a model's
// structure zero-values file, the MolRec -> MolT conversion and the
// descriptor row. The path walk itself is in MolVector.
#include "MolStruDesc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

// Structure-element codes and the position (1-based) of their flag in a
// zero-values record, in the order in which the list is rebuilt.
struct ElemFlag {
  int8_t code;
  int8_t position;
};
const ElemFlag kElemFlags[] = {
    {95, 1}, {122, 4}, {123, 5}, {125, 16}, {7, 2}, {8, 3}, {9, 11},
    {17, 12}, {35, 13}, {53, 14}, {96, 15}, {14, 6}, {15, 7}, {16, 8}};

// Scratch of the path walk kept on the stack: the new-model layout needs 216.
enum { kStackWork = 512 };

const int8_t kStaticTypes[] = {95, 122, 123, 7, 8, 96, 15, 16};
const int16_t kStaticVecLen = 5;

bool NoCoordinate(float v) { return std::fabs(v - static_cast<float>(kEmptyValue)) < 1e-3f; }

// Packed lower triangle of 3D distances (entry a + b*(b-1)/2 for a < b), or
// null when memory is exhausted or an atom has no 3D coordinates.
float *PairDistances(const MolT *mol) {
  const long n = mol->nAtoms;
  for (long k = 0; k < n; ++k) {
    const MolTAtom &a = mol->atoms[k];
    if (NoCoordinate(a.x3) || NoCoordinate(a.y3) || NoCoordinate(a.z3)) return nullptr;
  }
  size_t count = n > 1 ? static_cast<size_t>(n) * (n - 1) / 2 : 1;
  float *dist = static_cast<float *>(malloc(count * sizeof(float)));
  if (!dist) return nullptr;
  for (long b = 1; b < n; ++b) {
    const MolTAtom &q = mol->atoms[b];
    for (long a = 0; a < b; ++a) {
      const MolTAtom &p = mol->atoms[a];
      double dx = static_cast<double>(p.x3) - q.x3, dy = static_cast<double>(p.y3) - q.y3,
             dz = static_cast<double>(p.z3) - q.z3;
      dist[a + b * (b - 1) / 2] = static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
    }
  }
  return dist;
}

// Enters neighbour `other` with `type` into the first empty entry of `a`;
// false when all seven are taken.
bool AddNeighbour(MolTAtom &a, int16_t other, int16_t type) {
  for (MolTNeighbour &nb : a.nb) {
    if (nb.atom != 0) continue;
    nb.atom = other;
    nb.type = type;
    return true;
  }
  return false;
}

}  // namespace

void StaticLayout(char dimension, DescriptorLayout *out) {
  *out = DescriptorLayout();
  const int16_t n = static_cast<int16_t>(sizeof kStaticTypes);
  out->atomTypes = n;
  out->vecLen = kStaticVecLen;
  out->vecNum = static_cast<int16_t>(n * (n + 1) / 2);
  memcpy(out->codes, kStaticTypes, sizeof kStaticTypes);
  out->dimension = dimension;
}

ErrCode LayoutFromZeroValues(const InfoHead *head, char dimension, DescriptorLayout *out) {
  const int16_t n = head->atomTypes;
  int16_t set = 0;
  for (const ElemFlag &f : kElemFlags)
    if (head->elemFlags[f.position - 1] == '1') ++set;
  // The code list is sized by atomTypes; flags that disagree would overrun it.
  if (n < 1 || n > kMaxAtomTypes || set != n || head->vecLen < 0 || head->vecLen > kMaxVecLen)
    return kErrAtomTypes;
  *out = DescriptorLayout();
  int16_t i = 0;
  for (const ElemFlag &f : kElemFlags)
    if (head->elemFlags[f.position - 1] == '1') out->codes[i++] = f.code;
  out->atomTypes = n;
  out->vecLen = head->vecLen;
  out->vecNum = static_cast<int16_t>(n * (n + 1) / 2);
  out->dimension = dimension;
  return kOk;
}

MolT *StruDescOutput(const MolRec *mol, DialogFn dialog) {
  if (!mol || mol->nAtoms < 0 || (mol->nAtoms > 0 && !mol->atoms) ||
      (mol->nBonds > 0 && !mol->bonds))
    return nullptr;
  MolTPtr walk(InitMol(mol->nAtoms));
  if (!walk) {
    if (dialog) dialog(160, "Not enough memory to allocate MolT", "", 0, 0);
    return nullptr;
  }
  for (int16_t k = 0; k < mol->nAtoms; ++k) {
    const MolAtom &src = mol->atoms[k];
    MolTAtom &a = walk->atoms[k];
    a.element = static_cast<int8_t>(src.element & 0xFF);
    a.x3 = src.x3;
    a.y3 = src.y3;
    a.z3 = src.z3;
  }
  for (int16_t b = 0; b < mol->nBonds; ++b) {
    const MolBond &bond = mol->bonds[b];
    int16_t type = bond.type;
    if (type == 5 || type == 6) type = 1;
    else if (type == 4) type = 2;
    if (type > 3) {
      if (dialog) dialog(165, "Found unknown bondtype! ", "", type, 0);
      return nullptr;
    }
    // A broken connection table must not index past the atoms.
    if (bond.atom1 < 1 || bond.atom1 > mol->nAtoms || bond.atom2 < 1 ||
        bond.atom2 > mol->nAtoms)
      return nullptr;
    if (!AddNeighbour(walk->atoms[bond.atom1 - 1], bond.atom2, type)) {
      if (dialog) dialog(160, "1. Too many bonds at atom!", "", 9, 9);
      return nullptr;
    }
    if (!AddNeighbour(walk->atoms[bond.atom2 - 1], bond.atom1, type)) {
      if (dialog) dialog(160, "2. Too many bonds at atom!", "", 9, 9);
      return nullptr;
    }
  }
  // The name up to its end, at most kMolNameLen - 1 characters.
  size_t len = 0;
  while (len < kMolNameLen - 1 && mol->name[len]) len++;
  memcpy(walk->name, mol->name, len);
  walk->name[len] = '\0';
  return walk.release();
}

Matrix *CreateStruDescWith(MolT *mol, const DescriptorLayout &layout, DialogFn dialog) {
  const int16_t n = layout.atomTypes, L = layout.vecLen;
  if (!mol || n < 1 || n > kMaxAtomTypes || L < 0 ||
      layout.vecNum != n * (n + 1) / 2 || (mol->nAtoms > 0 && !mol->atoms))
    return nullptr;
  const size_t len = static_cast<size_t>(layout.vecNum) * (static_cast<size_t>(L) + 1);
  // The walk's scratch: on the stack for the layouts of new models, else
  // from the heap.
  double stackWork[kStackWork];
  std::unique_ptr<double, decltype(&free)> heapWork(nullptr, &free);
  double *work = stackWork;
  if (len > kStackWork) {
    heapWork.reset(static_cast<double *>(calloc(len, sizeof(double))));
    work = heapWork.get();
  }
  if (!work) {
    if (dialog) dialog(160, "Not enough memory to calculate structure descriptor!", "", 0, 0);
    return nullptr;
  }

  const char dimension = layout.dimension;
  std::unique_ptr<float, decltype(&free)> dist(nullptr, &free);
  if (dimension == '3') {
    dist.reset(PairDistances(mol));
    if (!dist) return nullptr;
  }
  Matrix *row = InitMatrix("struVector", 1, static_cast<uint32_t>(len));
  if (!row) return nullptr;
  Mol2Vec(mol, layout.codes, work, row->data, n, L, layout.vecNum, dimension, dist.get());
  return row;
}
