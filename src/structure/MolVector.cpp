// The walk molecule and the path walk of the topological structure
// descriptor. Mol2Vec enumerates every simple path of up to L bonds from
// every atom and counts it for each fitting pair of atom types; the walk
// itself allocates nothing and recurses at most L + 1 deep.
#include "MolVector.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>


MolT *InitMol(int16_t n) {
  if (n < 0) return nullptr;
  MolT *mol = static_cast<MolT *>(calloc(1, sizeof(MolT)));
  if (!mol) return nullptr;
  if (n > 0) {
    mol->atoms = static_cast<MolTAtom *>(calloc(static_cast<size_t>(n), sizeof(MolTAtom)));
    if (!mol->atoms) {
      free(mol);
      return nullptr;
    }
  }
  mol->nAtoms = n;
  for (int16_t k = 0; k < n; ++k) {
    MolTAtom &a = mol->atoms[k];
    a.number = static_cast<int16_t>(k + 1);
    a.x3 = a.y3 = a.z3 = static_cast<float>(kEmptyValue);
  }
  return mol;
}

void DelMol(MolT *mol) {
  if (!mol) return;
  free(mol->atoms);
  free(mol);
}

bool Select(const MolT *mol, int16_t atom, int16_t type, const int8_t *codes) {
  const MolTAtom &a = mol->atoms[atom];
  int code = static_cast<uint8_t>(codes[type]);
  switch (code) {
    case 95: return a.element != 1;
    case 96: return a.element == 9 || a.element == 17 || a.element == 35 || a.element == 53;
    case 122: case 123: case 125:
      for (const MolTNeighbour &nb : a.nb) {
        if (nb.atom == 0) break;
        if ((code == 122 && nb.type == 2) || (code == 123 && nb.type == 3) ||
            (code == 125 && (nb.type == 2 || nb.type == 3)))
          return true;
      }
      return false;
    default: return a.element == code;
  }
}

void Count(MolT *mol, int16_t startNode, int16_t atom, int16_t depth, double *work, int16_t n, int16_t L,
           const int8_t *codes, char dimension, const float *dist) {
  (void)codes;
  unsigned startMask = mol->atoms[startNode].typeMask;
  unsigned endMask = mol->atoms[atom].typeMask;
  if (!startMask || !endMask) return;
  double add = 1.0;
  if (dimension == '3' && depth > 0) {
    int a = startNode < atom ? startNode : atom, b = startNode < atom ? atom : startNode;
    double r = dist[a + static_cast<long>(b) * (b - 1) / 2];
    add = static_cast<float>(r * 0.6493506493506493 / depth);
  }
  const int stride = L + 1;
  for (int i = 0; i < n; ++i) {
    if (!(startMask >> i & 1u)) continue;
    double *row = work + (i * (i + 1) / 2) * stride + depth;
    for (int j = 0; j <= i; ++j)
      if (endMask >> j & 1u) row[j * stride] += add;
  }
}

void Walk(MolT *mol, int16_t startNode, int16_t atom, int16_t depth, double *work, int16_t n, int16_t L,
          const int8_t *codes, char dimension, const float *dist) {
  MolTAtom &a = mol->atoms[atom];
  if (a.onPath) return;
  a.onPath = -1;
  Count(mol, startNode, atom, depth, work, n, L, codes, dimension, dist);
  if (depth < L) {
    for (const MolTNeighbour &nb : a.nb) {
      if (nb.atom == 0) break;
      Walk(mol, startNode, static_cast<int16_t>(nb.atom - 1), static_cast<int16_t>(depth + 1), work, n, L,
           codes, dimension, dist);
    }
  }
  a.onPath = 0;
}

namespace {

// The types of `codes` (n of them) that select atom a, as Select decides
// them one by one: bit i for type i.
uint16_t TypeMask(const MolTAtom &a, const int8_t *codes, int16_t n) {
  bool twoFold = false, threeFold = false;
  for (const MolTNeighbour &nb : a.nb) {
    if (nb.atom == 0) break;
    twoFold = twoFold || nb.type == 2;
    threeFold = threeFold || nb.type == 3;
  }
  const int e = a.element;
  const bool halogen = e == 9 || e == 17 || e == 35 || e == 53;
  unsigned mask = 0;
  for (int16_t i = 0; i < n; ++i) {
    bool selected;
    switch (static_cast<uint8_t>(codes[i])) {
      case 95: selected = e != 1; break;
      case 96: selected = halogen; break;
      case 122: selected = twoFold; break;
      case 123: selected = threeFold; break;
      case 125: selected = twoFold || threeFold; break;
      default: selected = e == static_cast<uint8_t>(codes[i]); break;
    }
    if (selected) mask |= 1u << i;
  }
  return static_cast<uint16_t>(mask);
}

// The plain walk of the 2D descriptor: every simple path from the start
// through `atom` at `depth` adds one to hist[j * (L + 1) + depth] for each
// type j of `atom`.
void WalkTypes(MolT *mol, int16_t atom, int16_t depth, int16_t L, double *hist) {
  MolTAtom &a = mol->atoms[atom];
  if (a.onPath) return;
  a.onPath = -1;
  const int stride = L + 1;
  for (unsigned m = a.typeMask; m; m &= m - 1) hist[__builtin_ctz(m) * stride + depth] += 1.0;
  if (depth < L) {
    for (const MolTNeighbour &nb : a.nb) {
      if (nb.atom == 0) break;
      WalkTypes(mol, static_cast<int16_t>(nb.atom - 1), static_cast<int16_t>(depth + 1), L, hist);
    }
  }
  a.onPath = 0;
}

// At most this many distinct type masks, atoms and paths up to kMaxWalkLen
// take the counted walk below; any other molecule takes WalkTypes.
enum { kMaxTypeClasses = 16, kMaxGraphAtoms = 256, kMaxWalkLen = 15 };

// The molecule as the counted walk reads it: the neighbours of atom a are
// nb[first[a]] to nb[first[a + 1] - 1] (0-based), cls[a] is the index of its
// type mask, onPath[a] is set while a is on the path being walked.
struct PathGraph {
  int16_t first[kMaxGraphAtoms + 1];
  int16_t nb[kMaxGraphAtoms * kMolTNeighbours];
  uint8_t cls[kMaxGraphAtoms];
  uint8_t onPath[kMaxGraphAtoms];
};

// The counted walk of the 2D descriptor: every simple path from the start
// through `atom` at Depth adds one to counts[cls[atom] * (L + 1) + Depth], a
// whole-number count that is turned into type pairs once per molecule. The
// path length is a template argument, so that the steps unfold into loops.
template <int Depth, int L>
inline void WalkFixed(PathGraph &g, int atom, uint64_t *counts) {
  counts[g.cls[atom] * (L + 1) + Depth] += 1;
  if constexpr (Depth < L) {
    g.onPath[atom] = 1;
    for (int k = g.first[atom]; k < g.first[atom + 1]; ++k) {
      const int b = g.nb[k];
      if (!g.onPath[b]) WalkFixed<Depth + 1, L>(g, b, counts);
    }
    g.onPath[atom] = 0;
  }
}

template <int L>
void WalkFrom(PathGraph &g, int start, uint64_t *counts) {
  WalkFixed<0, L>(g, start, counts);
}

typedef void (*WalkFn)(PathGraph &, int, uint64_t *);

template <size_t... I>
constexpr std::array<WalkFn, sizeof...(I)> WalkTable(std::index_sequence<I...>) {
  return {&WalkFrom<static_cast<int>(I)>...};
}

// The 2D path counts through WalkFixed into result (zeroed); false, with
// result untouched, when the molecule has more than kMaxGraphAtoms atoms or
// kMaxTypeClasses type masks, or L is above kMaxWalkLen. Counts pair (i, j),
// j <= i, exactly as the per-start walk does: a path from an atom of type i
// to one of type j.
bool CountByClasses(const MolT *mol, double *result, int16_t L) {
  static constexpr std::array<WalkFn, kMaxWalkLen + 1> kWalks =
      WalkTable(std::make_index_sequence<kMaxWalkLen + 1>());
  if (mol->nAtoms > kMaxGraphAtoms || L < 0 || L > kMaxWalkLen) return false;
  PathGraph g;
  uint16_t masks[kMaxTypeClasses];
  int classes = 0, entries = 0;
  for (int16_t k = 0; k < mol->nAtoms; ++k) {
    const MolTAtom &a = mol->atoms[k];
    int c = 0;
    while (c < classes && masks[c] != a.typeMask) ++c;
    if (c == classes) {
      if (classes == kMaxTypeClasses) return false;
      masks[classes++] = a.typeMask;
    }
    g.cls[k] = static_cast<uint8_t>(c);
    g.onPath[k] = 0;
    g.first[k] = static_cast<int16_t>(entries);
    for (const MolTNeighbour &nb : a.nb) {
      if (nb.atom == 0) break;
      g.nb[entries++] = static_cast<int16_t>(nb.atom - 1);
    }
  }
  g.first[mol->nAtoms] = static_cast<int16_t>(entries);
  const int stride = L + 1;
  // counts[startClass][endClass][depth]
  uint64_t counts[kMaxTypeClasses * kMaxTypeClasses * (kMaxWalkLen + 1)];
  const size_t perStart = static_cast<size_t>(classes) * stride;
  memset(counts, 0, static_cast<size_t>(classes) * perStart * sizeof(uint64_t));
  const WalkFn walk = kWalks[L];
  for (int16_t s = 0; s < mol->nAtoms; ++s)
    if (mol->atoms[s].typeMask) walk(g, s, counts + g.cls[s] * perStart);
  // The paths of each start class by end type, then added to the pairs of
  // each of the start's types.
  uint64_t byType[kMaxAtomTypes * (kMaxWalkLen + 1)];
  for (int sc = 0; sc < classes; ++sc) {
    if (!masks[sc]) continue;
    memset(byType, 0, sizeof byType);
    unsigned ends = 0;
    for (int ec = 0; ec < classes; ++ec) {
      const uint64_t *c = counts + sc * perStart + static_cast<size_t>(ec) * stride;
      ends |= masks[ec];
      for (unsigned mj = masks[ec]; mj; mj &= mj - 1) {
        uint64_t *t = byType + __builtin_ctz(mj) * stride;
        for (int d = 0; d <= L; ++d) t[d] += c[d];
      }
    }
    for (unsigned mi = masks[sc]; mi; mi &= mi - 1) {
      const int i = __builtin_ctz(mi);
      double *row = result + static_cast<size_t>(i * (i + 1) / 2) * stride;
      for (unsigned mj = ends; mj; mj &= mj - 1) {
        const int j = __builtin_ctz(mj);
        if (j > i) break;
        for (int d = 0; d <= L; ++d) row[j * stride + d] += static_cast<double>(byType[j * stride + d]);
      }
    }
  }
  return true;
}

}  // namespace

void Mol2Vec(MolT *mol, const int8_t *codes, double *work, double *result, int16_t n,
             int16_t L, int16_t nPairs, char dimension, const float *dist) {
  const size_t len = static_cast<size_t>(nPairs) * (static_cast<size_t>(L) + 1);
  // Type membership does not change during the walk: decide it once per atom.
  for (int16_t k = 0; k < mol->nAtoms; ++k) {
    MolTAtom &a = mol->atoms[k];
    a.onPath = 0;
    a.typeMask = TypeMask(a, codes, n);
  }
  memset(result, 0, len * sizeof(double));
  const int stride = L + 1;
  if (dimension != '3' && nPairs >= n && CountByClasses(mol, result, L)) {
    // Counted by type classes.
  } else if (dimension != '3' && nPairs >= n) {
    // Each path adds 1 to the pairs of its start's types with its end's:
    // the paths from one start are counted by length and end type first
    // (in work), then added to the pairs. Every value is a whole number far
    // below 2^53, so the sums are exact in any order, as in Count.
    for (int16_t s = 0; s < mol->nAtoms; ++s) {
      const unsigned startMask = mol->atoms[s].typeMask;
      if (!startMask) continue;
      memset(work, 0, static_cast<size_t>(n) * stride * sizeof(double));
      WalkTypes(mol, s, 0, L, work);
      for (unsigned mi = startMask; mi; mi &= mi - 1) {
        const int i = __builtin_ctz(mi);
        double *row = result + static_cast<size_t>(i * (i + 1) / 2) * stride;
        for (int j = 0; j <= i; ++j)
          for (int d = 0; d <= L; ++d) row[j * stride + d] += work[j * stride + d];
      }
    }
  } else {
    for (int16_t s = 0; s < mol->nAtoms; ++s) {
      memset(work, 0, len * sizeof(double));
      Walk(mol, s, s, 0, work, n, L, codes, dimension, dist);
      for (size_t e = 0; e < len; ++e) result[e] += work[e];
    }
  }
  // A path between two atoms of one type was found from both of its ends.
  for (int i = 0; i < n; ++i) {
    double *pair = result + static_cast<size_t>(i * (i + 1) / 2 + i) * stride;
    for (int d = 1; d <= L; ++d) pair[d] /= 2.0;
  }
}
