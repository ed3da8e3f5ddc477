// Preparation of the search structure: transfer from a MolRec, neighbour
// lists and hydrogen counts, highest bonds, the search of all simple rings
// reachable from atom 1, and the ring-by-ring aromaticity test that rewrites
// aromatic ring bonds to type 4. Substructure matching itself is elsewhere.
#include "StruClassify.h"

#include <cstdlib>
#include <cstring>

#include "molecule/ReadSDF.h"

namespace {

// Also zeroes the room counts, so the next TransferSDFInfo allocates afresh. A record that was
// only calloc'ed has null tables, which free ignores.
void FreeTables(SubRec *rec) {
  free(rec->atoms);
  free(rec->bonds);
  rec->atoms = nullptr;
  rec->bonds = nullptr;
  rec->atomRoom = rec->bondRoom = 0;
  rec->nAtoms = 0;
  rec->nBonds = 0;
}

int16_t DefaultValence(int16_t element) {
  if (element < 0 || element >= kElementCount) return 0;
  return gAtomValence[element];
}

}  // namespace

SubRec *InitSubRec(int16_t n) {
  if (n < 0) return nullptr;
  // An empty library still gets one record, which carries nEntries = 0.
  size_t count = n > 0 ? static_cast<size_t>(n) : 1;
  // Zeroed memory gives null table pointers and room counts of 0, which TransferSDFInfo and
  // FreeTables read before anything has been stored.
  SubRec *array = static_cast<SubRec *>(calloc(count, sizeof(SubRec)));
  if (!array) return nullptr;
  array[0].nEntries = n;
  return array;
}

void FreeSubRec(SubRec *array) {
  if (!array) return;
  // With nEntries 0 the one record still exists and may own tables, as TransferSDFInfo accepts
  // index 0 there.
  int16_t n = array[0].nEntries > 0 ? array[0].nEntries : 1;
  for (int16_t i = 0; i < n; ++i) FreeTables(&array[i]);
  free(array);
}

bool TransferSDFInfo(int16_t index, SubRec *array, const MolRec *mol) {
  if (!array || !mol || index < 0) return false;
  if (index > 0 && index >= array[0].nEntries) return false;
  SubRec *rec = &array[index];
  rec->nRings = 0;
  rec->nAromatic = 0;
  rec->nAtomsH = 0;
  rec->nHydrogens = 0;
  int16_t nAtoms = mol->nAtoms, nBonds = mol->nBonds;
  if (nAtoms < 0 || nBonds < 0 || (nAtoms > 0 && !mol->atoms) || (nBonds > 0 && !mol->bonds)) {
    FreeTables(rec);
    return false;
  }
  // The extra entry is the unused entry 0: atom and bond numbers run from 1 and index the tables
  // directly. The sum is formed in size_t so that it cannot overflow int16_t.
  const size_t atomEntries = static_cast<size_t>(nAtoms) + 1, bondEntries = static_cast<size_t>(nBonds) + 1;
  SubAtom *atoms;
  SubBond *bonds;
  size_t atomRoom = atomEntries, bondRoom = bondEntries;
  // Both tables must suffice, otherwise both are replaced. The room kept is the real capacity, not
  // the present need, so a small molecule does not make the record forget that it can hold a large
  // one.
  if (rec->atoms && rec->bonds && static_cast<size_t>(rec->atomRoom) >= atomEntries &&
      static_cast<size_t>(rec->bondRoom) >= bondEntries) {
    // The tables of the last molecule, cleared as calloc would give them.
    atoms = rec->atoms;
    bonds = rec->bonds;
    atomRoom = static_cast<size_t>(rec->atomRoom);
    bondRoom = static_cast<size_t>(rec->bondRoom);
    memset(atoms, 0, atomEntries * sizeof(SubAtom));
    memset(bonds, 0, bondEntries * sizeof(SubBond));
  } else {
    FreeTables(rec);
    atoms = static_cast<SubAtom *>(calloc(atomEntries, sizeof(SubAtom)));
    bonds = static_cast<SubBond *>(calloc(bondEntries, sizeof(SubBond)));
    if (!atoms || !bonds) {
      free(atoms);
      free(bonds);
      return false;
    }
  }
  // From here the local pointers own the tables. A refused bond can then free them without leaving
  // the record pointing at released memory, whether they were new or reused.
  rec->atoms = nullptr;  // until they are filled
  rec->bonds = nullptr;
  rec->atomRoom = rec->bondRoom = 0;
  for (int16_t k = 1; k <= nAtoms; ++k) {
    const MolAtom &src = mol->atoms[k - 1];
    SubAtom &a = atoms[k];
    a.number = k;
    a.element = src.element;
    a.valence = static_cast<int8_t>(src.valence & 0xFF);
    // An hField of 0 means no count was given, any other value is the count plus one: 1 stands for
    // no hydrogens, 3 for two. For 0 the line below stores -1, which FillUpBindingIndices replaces
    // because hGiven is false.
    a.hGiven = src.hField != 0;
    a.nH = static_cast<int16_t>(src.hField - 1);
  }
  // degree and the neighbour slots are filled here so that an atom the slots
  // cannot hold, and a bond listed twice, are refused now (two bonds between
  // the same atoms make the substructure search try every pairing of them,
  // which has no practical end); FillUpBindingIndices fills them again.
  for (int16_t k = 1; k <= nBonds; ++k) {
    const MolBond &src = mol->bonds[k - 1];
    // The range tests must come first: the degree look-ups index atoms with these numbers and are
    // reached only when both are within 1..nAtoms.
    bool bad = src.atom1 < 1 || src.atom1 > nAtoms || src.atom2 < 1 || src.atom2 > nAtoms ||
               src.atom1 == src.atom2 || atoms[src.atom1].degree >= kMaxNeighbours ||
               atoms[src.atom2].degree >= kMaxNeighbours;
    if (!bad) {
      SubAtom &a1 = atoms[src.atom1];
      // Looking through one atom's list is enough, since every accepted bond is entered in the
      // lists of both its atoms.
      for (int16_t slot = 1; slot <= a1.degree; ++slot)
        if (a1.neighbours[slot] == src.atom2) bad = true;
    }
    if (bad) {
      free(atoms);
      free(bonds);
      rec->nAtoms = rec->nBonds = 0;
      return false;
    }
    SubAtom &a1 = atoms[src.atom1], &a2 = atoms[src.atom2];
    a1.neighbours[++a1.degree] = src.atom2;
    a2.neighbours[++a2.degree] = src.atom1;
    bonds[k].atom1 = src.atom1;
    bonds[k].atom2 = src.atom2;
    bonds[k].type = src.type > 4 ? 1 : src.type;
  }
  rec->atoms = atoms;
  rec->bonds = bonds;
  rec->atomRoom = static_cast<int32_t>(atomRoom);
  rec->bondRoom = static_cast<int32_t>(bondRoom);
  rec->nAtoms = nAtoms;
  rec->nBonds = nBonds;
  return true;
}

bool FillUpBindingIndices(SubRec *rec) {
  if (!rec || (rec->nAtoms > 0 && !rec->atoms) || (rec->nBonds > 0 && !rec->bonds)) return false;
  bool fits = true;
  for (int16_t k = 1; k <= rec->nAtoms; ++k) {
    SubAtom &a = rec->atoms[k];
    // Slots past the degree must read 0, because SearchRings tests neighbours[2] to see whether an
    // atom has a second neighbour. Slot 0 stays 0 as well, so a failed slot look-up yields bond
    // type 0.
    memset(a.neighbours, 0, sizeof a.neighbours);
    memset(a.bondTypes, 0, sizeof a.bondTypes);
    a.degree = 0;
  }
  // Each atom's bonds in the order of the bond table, those that do not
  // fit left out.
  auto add = [&](int16_t atom, int16_t other, int16_t type) {
    SubAtom &a = rec->atoms[atom];
    if (other < 1 || other > rec->nAtoms || a.degree >= kMaxNeighbours) {
      fits = false;
      return;
    }
    ++a.degree;
    a.neighbours[a.degree] = other;
    a.bondTypes[a.degree] = type;
  };
  for (int16_t b = 1; b <= rec->nBonds; ++b) {
    const SubBond &bond = rec->bonds[b];
    if (bond.atom1 >= 1 && bond.atom1 <= rec->nAtoms) add(bond.atom1, bond.atom2, bond.type);
    if (bond.atom2 >= 1 && bond.atom2 <= rec->nAtoms && bond.atom2 != bond.atom1) add(bond.atom2, bond.atom1, bond.type);
  }
  int nAtomsH = rec->nAtoms;
  for (int16_t k = 1; k <= rec->nAtoms; ++k) {
    SubAtom &a = rec->atoms[k];
    double sum = 0.0;
    // A valence stored with the atom takes precedence over the element's default. The bond orders
    // are subtracted below: valence 4 with two aromatic bonds leaves 4 - 3.0 = 1 hydrogen.
    if (!a.hGiven) a.nH = a.valence != 0 ? a.valence : DefaultValence(a.element);
    for (int16_t s = 1; s <= a.degree; ++s) {
      const int16_t type = a.bondTypes[s];
      if (type < 4) {
        sum += type;
      } else if (type == 4) {
        sum += 1.5;
        if (sum == 4.5) sum = 4.0;  // ring-fusion atom with three aromatic bonds
      }
    }
    // With valence 4 and a single aromatic bond, 4 - 1.5 = 2.5 becomes 2.
    if (!a.hGiven) a.nH = static_cast<int16_t>(a.nH - sum);  // truncates towards zero
    nAtomsH += a.nH;
  }
  rec->nAtomsH = static_cast<int16_t>(nAtomsH);
  rec->nHydrogens = static_cast<int16_t>(nAtomsH - rec->nAtoms);
  return fits;
}

// Needs the lists of FillUpBindingIndices and must run before FindAllRings: the results keep the
// bond types as they were before any ring was rewritten to 4, and AtomElectrons relies on that.
// Among equal bonds the first slot wins.
void ClassifyTheAtoms(SubRec *rec) {
  if (!rec || !rec->atoms) return;
  for (int16_t k = 1; k <= rec->nAtoms; ++k) {
    SubAtom &a = rec->atoms[k];
    a.maxBondType = 0;
    a.maxBondPartner = 0;
    for (int16_t s = 1; s <= a.degree; ++s) {
      if (a.bondTypes[s] > a.maxBondType) {
        a.maxBondType = static_cast<uint8_t>(a.bondTypes[s]);
        a.maxBondPartner = a.neighbours[s];
      }
    }
  }
}

bool AtomOnRing(const RingRec *ring, int16_t atom) {
  for (int16_t i = 1; i <= ring->size; ++i)
    if (ring->atoms[i] == atom) return true;
  return false;
}

namespace {

// Atom numbers 64 apart share a bit (1 and 65, for example), so different masks prove different
// atom sets, but equal masks prove nothing.
uint64_t AtomMask(const int16_t *atoms, int16_t size) {
  uint64_t mask = 0;
  for (int16_t i = 0; i < size; ++i) mask |= uint64_t(1) << (atoms[i] & 63);
  return mask;
}

}  // namespace

bool NewRing(int16_t size, int16_t nStoredPlus1, const RingRec *rings, int16_t start,
             const int16_t *path) {
  // The same atoms give the same mask: rings with another mask are skipped.
  const uint64_t mask = AtomMask(path + start, size);
  for (int16_t r = 1; r < nStoredPlus1; ++r) {
    if (rings[r].size != size || (rings[r].mask != 0 && rings[r].mask != mask)) continue;
    bool all = true;
    // Checking one direction is enough: both rings have the same size and neither repeats an atom,
    // so containment means equality. The order of the atoms is ignored, so a second cycle through
    // the same atoms in another order counts as known.
    for (int16_t i = 0; i < size && all; ++i) all = AtomOnRing(&rings[r], path[start + i]);
    if (all) return false;
  }
  return true;
}

namespace {

int16_t SlotOf(const SubAtom &a, int16_t neighbour) {
  for (int16_t s = 1; s <= a.degree; ++s)
    if (a.neighbours[s] == neighbour) return s;
  return 0;
}

bool AromaticSize(int16_t size) {
  if (size < 5 || size > 27) return false;
  return size % 4 != 0;  // 8, 12, 16, 20, 24 are out; 5..27 otherwise in
}

// Electrons of a ring atom, or -1 when the atom makes the ring not aromatic.
int AtomElectrons(const SubRec *rec, const RingRec *ring, int16_t i) {
  // The higher of the atom's two ring bonds selects the case. If a neighbour is not found, slot 0
  // gives type 0; when both are missing, the atom rules the ring out.
  const SubAtom &a = rec->atoms[ring->atoms[i]];
  int16_t tNext = a.bondTypes[GetNextRingBond(rec, ring, i)];
  int16_t tPrev = a.bondTypes[GetPrevRingBond(rec, ring, i)];
  int16_t t = tNext > tPrev ? tNext : tPrev;
  // Covers an atom whose double bond crosses the ring instead of running along it. In the ten-atom
  // outer ring of naphthalene, drawn with a double bond between the fusion atoms, both have only
  // single ring bonds, yet each contributes 1 electron.
  bool doubleAcross = a.maxBondType > 1 && AtomOnRing(ring, a.maxBondPartner);
  switch (t) {
    case 1:
      switch (a.element) {
        case 5: return 0;
        case 6: case 14: return doubleAcross ? 1 : -1;
        case 7: case 8: return 2;
        case 15: case 16: case 33: case 34:
          if (doubleAcross) return 1;
          return a.degree < 4 ? 2 : -1;
        default: return -1;
      }
    case 2: case 3:
      switch (a.element) {
        case 6: case 7: case 14: case 15: case 16: case 33: case 34: case 95: case 101:
          return (t == 3 && ring->size < 9) ? -1 : 1;
        default: return -1;
      }
    // Reached also for bonds that an earlier ring has just rewritten, so a fused ring sees its
    // shared atoms as contributing one electron each.
    case 4: return 1;
    default: return -1;
  }
}

}  // namespace

int16_t GetNextRingBond(const SubRec *rec, const RingRec *ring, int16_t i) {
  // The neighbour is looked up by atom number, so the slot returned belongs to the list of the
  // atom at position i, not to that of its neighbour.
  int16_t next = i >= ring->size ? ring->atoms[1] : ring->atoms[i + 1];
  return SlotOf(rec->atoms[ring->atoms[i]], next);
}

int16_t GetPrevRingBond(const SubRec *rec, const RingRec *ring, int16_t i) {
  int16_t prev = i <= 1 ? ring->atoms[ring->size] : ring->atoms[i - 1];
  return SlotOf(rec->atoms[ring->atoms[i]], prev);
}

// Works in two passes: all atoms are counted before any type is written, so a rejected ring leaves
// the lists unchanged and the count never sees types this ring itself rewrote.
bool IsRingAnAromat(SubRec *rec, const RingRec *ring) {
  if (!AromaticSize(ring->size)) return false;
  int sum = 0;
  for (int16_t i = 1; i <= ring->size; ++i) {
    int e = AtomElectrons(rec, ring, i);
    if (e < 0) return false;
    sum += e;
  }
  // Accepts 4n + 2 electrons from 6 to 26. Six atoms with alternating single and double bonds give
  // 6 x 1; a five-membered ring with two double bonds and an element 7 atom gives 4 x 1 + 2 = 6.
  if (sum != 6 && sum != 10 && sum != 14 && sum != 18 && sum != 22 && sum != 26) return false;
  for (int16_t i = 1; i <= ring->size; ++i) {
    SubAtom &a = rec->atoms[ring->atoms[i]];
    int16_t next = GetNextRingBond(rec, ring, i), prev = GetPrevRingBond(rec, ring, i);
    // Each ring bond is written twice, as the next bond of one atom and the previous bond of the
    // other, which keeps both lists in agreement. Slot 0 is never written.
    if (next) a.bondTypes[next] = 4;
    if (prev) a.bondTypes[prev] = 4;
  }
  return true;
}

void ChangeBondTypeToAromatic(SubRec *rec, const RingRec *ring) {
  for (int16_t i = 1; i <= ring->size; ++i) {
    int16_t atom = ring->atoms[i];
    const SubAtom &a = rec->atoms[atom];
    for (int16_t b = 1; b <= rec->nBonds; ++b) {
      SubBond &bond = rec->bonds[b];
      // Every ring bond has its atom1 on the ring, so matching atom1 alone reaches them all. Bonds
      // leading out of the ring merely get the type already in the atom's list.
      if (bond.atom1 != atom) continue;
      int16_t s = SlotOf(a, bond.atom2);
      if (s) bond.type = a.bondTypes[s];
    }
  }
}

namespace {

// The ring table of the searches of one thread: entry 0 unused, each
// ring's atoms owned, with room for room[r] entries; the paths with room
// for pathRoom atoms. A search fills rings 1..nStored and reads no others.
struct RingTable {
  RingRec rings[kMaxRings + 2];
  size_t room[kMaxRings + 2];
  int16_t *path = nullptr, *choice = nullptr, *visits = nullptr;
  size_t pathRoom = 0;
  // Null pointers and zero room let the destructor free rings that were never filled, and make the
  // first use of each entry allocate.
  RingTable() {
    memset(rings, 0, sizeof rings);
    memset(room, 0, sizeof room);
  }
  ~RingTable() {
    for (RingRec &r : rings) free(r.atoms);
    free(path);
    free(choice);
    free(visits);
  }
  RingTable(const RingTable &) = delete;
  RingTable &operator=(const RingTable &) = delete;
};

enum SearchEnd { kSearchDone, kSearchNoMemory, kSearchTooMany };

// Depth-first enumeration of simple paths from atom 1; every path that meets
// an atom already on it closes a cycle. P path, C neighbour slot taken at each
// position, V visits per atom, d depth.
SearchEnd SearchRings(SubRec *rec, RingTable &t, int16_t &nStored) {
  const int n = rec->nAtoms;
  // A path holds at most n different atoms plus the repeated one that closes it, so the highest
  // index is n + 1; entry 0 is unused.
  const size_t len = static_cast<size_t>(n) + 2;
  if (t.pathRoom < len) {
    free(t.path);
    free(t.choice);
    free(t.visits);
    t.path = static_cast<int16_t *>(malloc(len * sizeof(int16_t)));
    t.choice = static_cast<int16_t *>(malloc(len * sizeof(int16_t)));
    t.visits = static_cast<int16_t *>(malloc(len * sizeof(int16_t)));
    // If one allocation fails the room stays 0, and the next search frees whichever arrays were
    // obtained and starts again.
    t.pathRoom = t.path && t.choice && t.visits ? len : 0;
    if (!t.pathRoom) return kSearchNoMemory;
  }
  memset(t.path, 0, len * sizeof(int16_t));
  memset(t.choice, 0, len * sizeof(int16_t));
  // A search that stopped at a limit leaves its visit counts behind, so they must be cleared for
  // each molecule.
  memset(t.visits, 0, len * sizeof(int16_t));
  int16_t *P = t.path, *C = t.choice, *V = t.visits;
  const SubAtom *atoms = rec->atoms;

  P[1] = 1;
  C[1] = 1;
  V[1] = 1;
  int d = 1;
  int16_t prev = 1;
  bool forward = true;
  long steps = 0;
  for (;;) {
    if (++steps > kMaxRingSearchSteps) return kSearchTooMany;
    if (forward) {
      int16_t cur = P[d];
      int16_t from = prev;
      prev = cur;
      ++d;
      C[d] = 1;
      int16_t cand = atoms[cur].neighbours[1];
      // Avoids going straight back along the bond just taken when there is another neighbour. An
      // atom with no other neighbour does step back; the visit test below then turns the search
      // round.
      if (cand == from && atoms[cur].neighbours[2] != 0) {
        C[d] = 2;
        cand = atoms[cur].neighbours[2];
      }
      P[d] = cand;
      ++V[cand];
    } else {
      // Takes the last atom off the path and tries its predecessor's next slot. When the slots are
      // used up the path gets shorter and forward stays false, so the next step removes that atom
      // too. The search is over when atom 1 has no slots left.
      --V[P[d]];
      prev = P[d - 1];
      ++C[d];
      if (C[d] > atoms[prev].degree) {
        C[d] = 1;
        --d;
        if (d == 1) return kSearchDone;
      } else {
        P[d] = atoms[prev].neighbours[C[d]];
        ++V[P[d]];
        forward = true;
      }
    }
    if (V[P[d]] == 2) {
      forward = false;
      // Finds where the repeated atom stood before. For the path 1 2 3 4 5 6 1, d = 7 and k = 1
      // give a ring of 6. A distance of 2 is only a step back along a bond.
      int k = d - 2;
      while (k >= 1 && P[k] != P[d]) --k;
      if (k >= 1 && d - k > 2) {
        int16_t size = static_cast<int16_t>(d - k);
        // The same ring is met again in the opposite direction and along other paths; only its
        // first appearance is stored.
        if (NewRing(size, static_cast<int16_t>(nStored + 1), t.rings, static_cast<int16_t>(k), P)) {
          if (nStored == kMaxRings) return kSearchTooMany;
          RingRec &r = t.rings[nStored + 1];
          const size_t need = static_cast<size_t>(size) + 2;
          if (t.room[nStored + 1] < need) {
            free(r.atoms);
            r.atoms = static_cast<int16_t *>(malloc(need * sizeof(int16_t)));
            t.room[nStored + 1] = r.atoms ? need : 0;
            if (!r.atoms) return kSearchNoMemory;
          }
          r.atoms[0] = 0;
          // Copies one atom more than the size, the repeated closing atom, so that atoms[size + 1]
          // equals atoms[1].
          memcpy(&r.atoms[1], &P[k], (static_cast<size_t>(size) + 1) * sizeof(int16_t));
          r.size = size;
          r.mask = AtomMask(&P[k], size);
          ++nStored;
        }
      }
    }
  }
}

}  // namespace

bool FindAllRings(SubRec *rec) {
  if (!rec) return false;
  rec->nRings = 0;
  rec->nAromatic = 0;
  if (rec->nAtoms > 0 && !rec->atoms) return false;
  for (int16_t k = 1; k <= rec->nAtoms; ++k) {
    rec->atoms[k].ringCount = 0;
    rec->atoms[k].smallestRing = 0;
  }
  // Atom 1 without bonds reaches nothing (only in a multi-fragment record).
  if (rec->nAtoms < 3 || rec->atoms[1].degree == 0) return true;

  static thread_local RingTable t;
  int16_t nStored = 0;
  SearchEnd end = SearchRings(rec, t, nStored);
  if (end == kSearchNoMemory) {
    rec->nRings = -1;
    return false;
  }
  rec->nRings = nStored;
  // Leaves before the membership pass: ringCount and smallestRing stay 0 and no bond type is
  // changed.
  if (end == kSearchTooMany) return false;

  for (int16_t r = 1; r <= nStored; ++r) {
    const RingRec &ring = t.rings[r];
    for (int16_t i = 1; i <= ring.size; ++i) {
      SubAtom &a = rec->atoms[ring.atoms[i]];
      // Counts every simple ring, not a smallest set. In naphthalene a fusion atom lies on both
      // six-membered rings and on the outer ten-membered one, so its count is 3 and its smallest
      // ring 6.
      ++a.ringCount;
      if (a.smallestRing == 0 || ring.size < a.smallestRing) a.smallestRing = ring.size;
    }
  }
  // The order matters: types rewritten for one ring are what the following rings are tested with,
  // and a ring already rejected is not tested again.
  for (int16_t r = 1; r <= nStored; ++r) {
    if (IsRingAnAromat(rec, &t.rings[r])) {
      ++rec->nAromatic;
      ChangeBondTypeToAromatic(rec, &t.rings[r]);
    }
  }
  return true;
}
