// The normalisation every molecule goes through after reading: bond-order
// sums, the uncharged forms of N-O and N-N charge pairs, valences adjusted
// and checked, hydrogens removed, the fragment check. Atom indices are
// 0-based here; every atom number taken from a bond is checked first.
#include "molecule/Normalise.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "molecule/Elements.h"

int OtherAtom(const MolRec *mol, const MolBond &b, int index) {
  int a1 = b.atom1 - 1, a2 = b.atom2 - 1;
  int other;
  if (a1 == index) other = a2;
  else if (a2 == index) other = a1;
  else return -1;
  return (other >= 0 && other < mol->nAtoms) ? other : -1;
}

int GetBondVal(const MolRec *mol, int16_t index) {
  if (!mol || !mol->bonds) return 0;
  float sum = 0.0f;
  for (int16_t i = 0; i < mol->nBonds; i++) {
    const MolBond &b = mol->bonds[i];
    if (b.atom1 - 1 != index && b.atom2 - 1 != index) continue;
    if (b.type == 4) sum += 1.5f;
    else if (b.type == 5 || b.type == 6) sum += 1.0f;
    else sum += b.type;
  }
  return static_cast<int>(sum);  // |sum| <= 32767 * 32767 fits an int
}

// The bond-order sums of a molecule's atoms, as GetBondVal gives them: for a
// molecule of up to kSumAtoms atoms worked out in one pass over the bonds
// (each atom's sum taken in bond order, as GetBondVal takes it), for a
// larger one atom by atom.
namespace {
class BondSums {
 public:
  explicit BondSums(const MolRec *mol) : mol_(mol), ready_(mol->nAtoms <= kSumAtoms) {
    if (!ready_) return;
    const int n = mol->nAtoms;
    for (int i = 0; i < n; i++) sum_[i] = 0.0f;
    if (!mol->bonds) return;
    for (int16_t k = 0; k < mol->nBonds; k++) {
      const MolBond &b = mol->bonds[k];
      float v;
      if (b.type == 4) v = 1.5f;
      else if (b.type == 5 || b.type == 6) v = 1.0f;
      else v = static_cast<float>(b.type);
      const int a1 = b.atom1 - 1, a2 = b.atom2 - 1;
      if (a1 >= 0 && a1 < n) sum_[a1] += v;
      if (a2 != a1 && a2 >= 0 && a2 < n) sum_[a2] += v;
    }
  }
  int operator()(int16_t index) const {
    return ready_ ? static_cast<int>(sum_[index]) : GetBondVal(mol_, index);
  }

 private:
  enum { kSumAtoms = 256 };
  const MolRec *mol_;
  bool ready_;
  float sum_[kSumAtoms];
};
}  // namespace

bool IsNO(const MolRec *mol, int16_t index) {
  if (!mol || !mol->bonds) return false;
  for (int16_t i = 0; i < mol->nBonds; i++) {
    const MolBond &b = mol->bonds[i];
    if (b.type != 2) continue;
    int other = OtherAtom(mol, b, index);
    if (other >= 0 && mol->atoms[other].element == kElemO) return true;
  }
  return false;
}

void NeutralizeNO(MolRec *mol) {
  if (!mol || !mol->atoms || !mol->bonds) return;
  for (int16_t i = 0; i < mol->nAtoms; i++) {
    MolAtom &n = mol->atoms[i];
    if (n.element != kElemN || n.charge != 1) continue;
    // Every O(-) on this nitrogen is neutralised, not only the first.
    for (int16_t j = 0; j < mol->nBonds; j++) {
      int other = OtherAtom(mol, mol->bonds[j], i);
      if (other < 0) continue;
      MolAtom &o = mol->atoms[other];
      if (o.element != kElemO || o.charge != -1) continue;
      mol->bonds[j].type = 2;
      n.charge = 0;
      o.charge = 0;
      // A valence field of the file describes the charged pair (O(-) with
      // valence 1); the neutral N=O takes the table's valences, and
      // ModValences then gives the nitrogen its 5.
      GetElementValence(&n);
      GetElementValence(&o);
    }
  }
}

// Number of bonds of atom `index` (its drawn neighbours).
static int CountBonds(const MolRec *mol, int index) {
  int n = 0;
  for (int16_t j = 0; j < mol->nBonds; j++)
    if (OtherAtom(mol, mol->bonds[j], index) >= 0) n++;
  return n;
}

void NeutralizeNN(MolRec *mol) {
  if (!mol || !mol->atoms || !mol->bonds) return;
  for (int16_t i = 0; i < mol->nAtoms; i++) {
    MolAtom &n = mol->atoms[i];
    if (n.element != kElemN || n.charge != 1) continue;
    // One pair per N(+): its single charge balances one N(-).
    for (int16_t j = 0; j < mol->nBonds; j++) {
      MolBond &b = mol->bonds[j];
      int other = OtherAtom(mol, b, i);
      if (other < 0 || (b.type != 1 && b.type != 2)) continue;
      MolAtom &m = mol->atoms[other];
      if (m.element != kElemN || m.charge != -1) continue;
      // A terminal N(-) becomes the N#N end of an azide or diazo group,
      // however the pair was drawn; an inner one (aminimide) gains one bond.
      b.type = CountBonds(mol, other) == 1 ? 3 : static_cast<int16_t>(b.type + 1);
      n.charge = 0;
      m.charge = 0;
      GetElementValence(&m);
      n.valence = 5;
      n.hField = 1;  // no hydrogens, as on an N-oxide nitrogen
      break;
    }
  }
}

int16_t ModValences(MolRec *mol) {
  if (!mol || !mol->atoms) return 0;
  int16_t hydrogens = 0;
  const BondSums bondVal(mol);  // the loop changes valences only
  for (int16_t i = 0; i < mol->nAtoms; i++) {
    MolAtom &a = mol->atoms[i];
    switch (a.element) {
      case kElemH:
        hydrogens++;
        break;
      case kElemN:
        if (IsNO(mol, i)) {
          a.hField = 1;
          a.valence = 5;
        }
        break;
      case kElemP:
        if (static_cast<int8_t>(bondVal(i)) < 4) a.valence = 3;
        break;
      case kElemS: {
        int8_t s = static_cast<int8_t>(bondVal(i));
        if (s < 3) a.valence = 2;
        else if (s < 5) a.valence = 4;
        break;
      }
      case kElemAs:
        if (static_cast<int8_t>(bondVal(i)) > 3) a.valence = 5;
        break;
      case kElemSe: {
        int8_t s = static_cast<int8_t>(bondVal(i));
        if (s < 3) a.valence = 2;
        else if (s > 4) a.valence = 6;
        break;
      }
      case kElemI: {
        // Iodosyl, iodyl and diacetoxyiodo compounds are uncharged molecules
        // of iodine(III) and iodine(V).
        int8_t s = static_cast<int8_t>(bondVal(i));
        if (s > 5) a.valence = 7;
        else if (s > 3) a.valence = 5;
        else if (s > 1) a.valence = 3;
        break;
      }
      default:
        // Any other element drawn without a valence of its own takes the
        // smallest of its valences its bonds fit.
        if (a.charge == 0 && a.valence == gAtomValence[a.element])
          a.valence = ValenceForBonds(a.element, bondVal(i));
        break;
    }
  }
  return hydrogens;
}

// Main-group elements whose valence is checked.
static bool IsValenceChecked(int16_t e) {
  return e == 1 || (e >= 3 && e <= 9) || (e >= 11 && e <= 17) || e == 19 || e == 20 ||
         (e >= 31 && e <= 35) || e == 37 || e == 38 || e == 53 || e == 55 || e == 56;
}

// The valences an uncharged atom of a checked element can have, one bit per
// valence (bit v for valence v); 0 for the elements that are not checked.
static unsigned AllowedValences(int16_t e) {
  switch (e) {
    case 1: case 3: case 9: case 11: case 19: case 37: case 55: return 1u << 1;
    case 4: case 8: case 12: case 20: case 38: case 56: return 1u << 2;
    case 5: case 13: case 31: return 1u << 3;
    case 6: case 14: return 1u << 4;
    case 32: return (1u << 2) | (1u << 4);
    case 7: case 33: return (1u << 3) | (1u << 5);
    // Phosphorus also 7, as toolkits write hypervalent phosphates (P(=O)(=O)).
    case 15: return (1u << 3) | (1u << 5) | (1u << 7);
    case 16: case 34: return (1u << 2) | (1u << 4) | (1u << 6);
    case 17: case 35: case 53: return (1u << 1) | (1u << 3) | (1u << 5) | (1u << 7);
    default: return 0;
  }
}

bool IsAllowedValence(int16_t element, int16_t charge, int16_t valence) {
  const unsigned mask = AllowedValences(element);
  if (mask == 0) return valence >= 0 && valence <= 14;
  if (valence < 0 || valence > 15) return false;
  if (charge == 0) return (mask >> valence) & 1u;
  // A charged atom: one of the uncharged valences moved by the charge's size,
  // as N(+) with four bonds or O(-) with one.
  const int step = charge < 0 ? -charge : charge;
  for (int v = 0; v < 16; v++)
    if (((mask >> v) & 1u) && (valence - v == step || v - valence == step)) return true;
  return false;
}

// The valences an uncharged atom of each element 0 to 94 may take, bit v for
// valence v, kAnyValence where beyond them any bond count stands without
// hydrogens (the metals): the same implicit hydrogens as the chemistry
// toolkit of the front ends gives an atom drawn without them.
enum : uint16_t { kAnyValence = 0x8000 };
static const uint16_t kUnchargedValences[95] = {
    0x0000, 0x0002, 0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0008, 0x0004, 0x0002,
    0x0001, 0x0002, 0x8004, 0x0048, 0x0050, 0x00a8, 0x0054, 0x0002, 0x0001, 0x0002,
    0x8004, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000,
    0x8000, 0x0008, 0x0010, 0x00a8, 0x0054, 0x0002, 0x0001, 0x0002, 0x8004, 0x8000,
    0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x0008,
    0x0014, 0x00a8, 0x0054, 0x002a, 0x0055, 0x0002, 0x8004, 0x8000, 0x8000, 0x8000,
    0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000,
    0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000,
    0x8000, 0x0008, 0x0014, 0x00a8, 0x0054, 0x002a, 0x0001, 0x0002, 0x8004, 0x8000,
    0x8000, 0x8000, 0x8000, 0x8000, 0x8000};

int16_t ValenceForBonds(int16_t element, int bondSum) {
  if (element < 1 || element >= kElementCount) return 0;
  const int16_t given = gAtomValence[element];
  if (element > 94) return given;
  const uint16_t mask = kUnchargedValences[element];
  for (int v = bondSum < 0 ? 0 : bondSum; v < 15; v++)
    if ((mask >> v) & 1u) return static_cast<int16_t>(v);
  // Beyond its valences: a metal takes the bonds as drawn; an element whose
  // valence is not checked neither takes hydrogens nor gives any up; a
  // checked one keeps its valence, and the check refuses the atom.
  if ((mask & kAnyValence) || !IsValenceChecked(element)) return static_cast<int16_t>(bondSum);
  return given;
}

ErrCode CheckValences(const MolRec *mol) {
  if (!mol || !mol->atoms) return kOk;
  const BondSums bondVal(mol);
  for (int16_t i = 0; i < mol->nAtoms; i++) {
    const MolAtom &a = mol->atoms[i];
    if (IsValenceChecked(a.element) && bondVal(i) > a.valence) return kErrValenceTooHigh;
  }
  return kOk;
}

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
template <typename T>
using FreePtr = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
static FreePtr<T> AllocZeroed(size_t n) {
  return FreePtr<T>(static_cast<T *>(calloc(n ? n : 1, sizeof(T))));
}

ErrCode PruneProtons(MolRec *mol, int16_t h, bool keepHydrogenCounts) {
  if (!mol || !mol->atoms) return kErrPruneProtons;
  const int newAtoms = mol->nAtoms - h;
  int newBonds = mol->nBonds - h;  // each hydrogen is expected to have one bond
  if (newAtoms < 1) return kErrAtomBlock;
  if (newBonds < 0) return kErrBondBlock;
  const int nAtoms = mol->nAtoms;

  // Numbering map (0 for hydrogens) and the number of hydrogens on each atom.
  FreePtr<int16_t> map = AllocZeroed<int16_t>(nAtoms);
  FreePtr<int> hBonds = AllocZeroed<int>(nAtoms);
  FreePtr<MolAtom> atoms = AllocZeroed<MolAtom>(newAtoms);
  FreePtr<MolBond> bonds;
  if (newBonds > 0) bonds = AllocZeroed<MolBond>(newBonds);
  if (!map || !hBonds || !atoms || (newBonds > 0 && !bonds)) return kErrMemory;

  int kept = 0;
  for (int i = 0; i < nAtoms; i++)
    if (mol->atoms[i].element != kElemH) map[i] = static_cast<int16_t>(++kept);
  if (kept != newAtoms) return kErrPruneProtons;  // h was not the hydrogen count

  int copied = 0;
  for (int i = 0; i < mol->nBonds; i++) {
    const MolBond &b = mol->bonds[i];
    int a1 = b.atom1 - 1, a2 = b.atom2 - 1;
    if (a1 < 0 || a1 >= nAtoms || a2 < 0 || a2 >= nAtoms) return kErrPruneProtons;
    if (mol->atoms[a1].element == kElemH) {
      hBonds[a2]++;
    } else if (mol->atoms[a2].element == kElemH) {
      hBonds[a1]++;
    } else {
      if (copied >= newBonds) return kErrPruneProtons;  // a hydrogen without a bond
      bonds[copied].atom1 = map[a1];
      bonds[copied].atom2 = map[a2];
      bonds[copied].type = b.type;
      copied++;
    }
  }

  int j = 0;
  for (int i = 0; i < nAtoms; i++) {
    MolAtom a = mol->atoms[i];
    if (a.element == kElemH) continue;
    if (!keepHydrogenCounts) {
      // A count given by the file (hField >= 1) stands; otherwise the field
      // goes down by one per hydrogen and then turns into count plus one.
      int hf = a.hField;
      if (hf < 1) {
        hf -= hBonds[i];
        if (hf < -126) hf = -126;  // keeps -hf + 1 within the 8-bit field
      }
      if (hf < 0) hf = -hf + 1;
      a.hField = static_cast<int8_t>(hf);
    }
    atoms[j++] = a;
  }

  free(mol->atoms);
  free(mol->bonds);
  mol->atoms = atoms.release();
  mol->nAtoms = static_cast<int16_t>(newAtoms);
  // A bridging hydrogen takes two bonds with it: announce only the bonds kept.
  mol->nBonds = static_cast<int16_t>(copied);
  mol->bonds = copied > 0 ? bonds.release() : nullptr;
  return kOk;
}

ErrCode CheckFragments(const MolRec *mol) {
  if (!mol || mol->nAtoms < 1) return kOk;
  int reached = 1;
  if (mol->nBonds > 0 && mol->bonds) {
    FreePtr<uint8_t> mark = AllocZeroed<uint8_t>(mol->nAtoms);
    if (!mark) return kErrMemory;
    auto valid = [mol](int a) { return a >= 0 && a < mol->nAtoms; };
    const MolBond &first = mol->bonds[0];
    int f1 = first.atom1 - 1, f2 = first.atom2 - 1;
    reached = 0;
    if (valid(f1)) { mark[f1] = 1; reached++; }
    if (valid(f2) && !mark[f2]) { mark[f2] = 1; reached++; }
    bool added = true;
    while (added) {
      added = false;
      for (int16_t i = 0; i < mol->nBonds; i++) {
        int a1 = mol->bonds[i].atom1 - 1, a2 = mol->bonds[i].atom2 - 1;
        if (!valid(a1) || !valid(a2) || mark[a1] == mark[a2]) continue;
        mark[mark[a1] ? a2 : a1] = 1;
        reached++;
        added = true;
      }
    }
  }
  return reached < mol->nAtoms ? kErrMultipleFragments : kOk;
}
