// The common subset of SMILES read without the toolkit, as the toolkit reads
// it: three passes, each refusing what it does not know. (1) The text into
// atoms and bonds in the toolkit's order. (2) Hydrogens and valences by the
// toolkit's valence model, for the states the subset admits. (3) Aromatic
// ring systems kekulised as the toolkit kekulises them. The form depends on
// where its walk over a system starts and the order it takes the atoms in,
// and so on the toolkit's ring perception: its rings, their order and the
// order of each ring's atoms are found here the way it finds them (with a
// few of its turns refused), then the walk is the toolkit's, with its
// backtracking.
#include "input/PlainSmiles.h"

#include <algorithm>
#include <cstring>

namespace {

enum { kMaxRingNumber = 100, kMaxBacktracks = 100, kMaxRings = 64 };

// Symbol table of the subset's elements.
int16_t ElementOf(char c, char next, bool bracket, bool *aromatic, int *width) {
  *aromatic = false;
  *width = 1;
  switch (c) {
    case 'C':
      if (next == 'l') {
        *width = 2;
        return 17;
      }
      return 6;
    case 'B':
      if (next == 'r') {
        *width = 2;
        return 35;
      }
      return 0;  // boron: the toolkit's
    case 'N':
      if (bracket && next == 'a') {
        *width = 2;
        return 11;
      }
      return 7;
    case 'K': return bracket ? 19 : 0;
    case 'O': return 8;
    case 'F': return 9;
    case 'P': return 15;
    case 'S': return 16;
    case 'I': return 53;
    case 'c': *aromatic = true; return 6;
    case 'n': *aromatic = true; return 7;
    case 'o': *aromatic = true; return 8;
    case 's': *aromatic = true; return 16;
    default: return 0;
  }
}

struct RingEnd {
  int atom = -1;
  int order = 0;  // bond symbol written at the opening: 0 none
};

struct Closure {
  int number, atomOpen, atomClose, orderOpen, orderClose;
};

// Pass 1. A bond symbol's order: 1 for -, 2 =, 3 #, kDirected for / and \;
// 0 for no symbol.
enum { kDirected = 5 };

int BondSymbol(char c) {
  switch (c) {
    case '-': return 1;
    case '/': case '\\': return kDirected;
    case '=': return 2;
    case '#': return 3;
    default: return 0;
  }
}

// A bracket atom from s[*at] ('[') on; *at ends after ']'.
bool ReadBracket(const char *s, size_t len, size_t *at, PlainAtom *a) {
  size_t i = *at + 1;
  unsigned iso = 0;
  if (i < len && s[i] == '0') return false;
  while (i < len && s[i] >= '0' && s[i] <= '9') {
    iso = iso * 10 + static_cast<unsigned>(s[i] - '0');
    if (iso > 999) return false;
    i++;
  }
  if (i >= len) return false;
  bool aromatic = false;
  int width = 1;
  const int16_t e = ElementOf(s[i], i + 1 < len ? s[i + 1] : '\0', true, &aromatic, &width);
  if (e == 0) return false;
  i += static_cast<size_t>(width);
  if (i < len && s[i] == '@') {
    i++;
    if (i < len && s[i] == '@') i++;
  }
  int h = 0;
  if (i < len && s[i] == 'H') {
    i++;
    h = 1;
    if (i < len && s[i] >= '0' && s[i] <= '9') h = s[i++] - '0';
  }
  int charge = 0;
  if (i < len && (s[i] == '+' || s[i] == '-')) {
    charge = s[i] == '+' ? 1 : -1;
    i++;
    if (i < len && s[i] == '1') i++;
  }
  if (i >= len || s[i] != ']') return false;
  *at = i + 1;
  a->element = e;
  a->charge = static_cast<int16_t>(charge);
  a->isotope = static_cast<uint16_t>(iso);
  a->hydrogens = static_cast<int16_t>(h);
  a->aromatic = aromatic;
  a->bracket = true;
  return true;
}

bool AddBond(PlainMolecule *m, int a1, int a2, int order) {
  PlainBond b;
  b.atom1 = static_cast<uint16_t>(a1);
  b.atom2 = static_cast<uint16_t>(a2);
  b.order = static_cast<int16_t>(order);
  m->bonds.push_back(b);
  return true;
}

// The bond order the toolkit gives a bond written with symbol order (0:
// none) between atoms a and b: aromatic between two aromatic atoms when no
// symbol is written, single for a directed one. Between two aromatic atoms
// only - is taken besides no symbol; -1 refuses.
int ChainOrder(const PlainMolecule &m, int a, int b, int order) {
  const bool both = m.atoms[static_cast<size_t>(a)].aromatic && m.atoms[static_cast<size_t>(b)].aromatic;
  if (order == 0) return both ? 4 : 1;
  if (both && order != 1) return -1;
  return order == kDirected ? 1 : order;
}

bool Parse(const char *s, size_t len, size_t maxAtoms, PlainMolecule *m) {
  m->atoms.clear();
  m->bonds.clear();
  RingEnd open[kMaxRingNumber];
  Closure closures[2 * kMaxRingNumber];  // at most as many as openings: checked below
  thread_local std::vector<Closure> more;  // the thread's, kept between calls
  more.clear();
  size_t nClosures = 0;
  int branch[64];
  size_t branchAtoms[64];  // the atoms there were when each branch opened
  int depth = 0;
  int prev = -1, pending = 0;
  bool afterAtom = false;  // the last token was an atom, a ring number or a branch's end
  size_t i = 0;
  while (i < len) {
    const char c = s[i];
    if (c == '(') {
      // A branch follows an atom, a ring number or another branch: "((" and
      // "(" first are no SMILES.
      if (prev < 0 || pending || !afterAtom || depth == 64) return false;
      branchAtoms[depth] = m->atoms.size();
      branch[depth++] = prev;
      afterAtom = false;
      i++;
    } else if (c == ')') {
      // A branch holds at least one atom: "(=1)" is no SMILES.
      if (depth == 0 || pending || !afterAtom || m->atoms.size() == branchAtoms[depth - 1]) return false;
      prev = branch[--depth];
      afterAtom = true;
      i++;
    } else if (BondSymbol(c)) {
      if (prev < 0 || pending) return false;
      pending = BondSymbol(c);
      afterAtom = false;
      i++;
    } else if ((c >= '0' && c <= '9') || c == '%') {
      if (prev < 0 || (!afterAtom && !pending)) return false;
      int number;
      if (c == '%') {
        // Two digits, %10 to %99 (the toolkit reads no %00 to %09).
        if (i + 2 >= len || s[i + 1] < '1' || s[i + 1] > '9' || s[i + 2] < '0' || s[i + 2] > '9') return false;
        number = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
        i += 3;
      } else {
        number = c - '0';
        i++;
      }
      if (pending == kDirected) return false;  // the toolkit's to orient
      RingEnd &r = open[number];
      if (r.atom < 0) {
        r.atom = prev;
        r.order = pending;
      } else {
        if (r.atom == prev) return false;
        if (r.order && pending && r.order != pending) return false;
        Closure k{number, r.atom, prev, r.order, pending};
        if (nClosures < sizeof closures / sizeof closures[0]) closures[nClosures++] = k;
        else more.push_back(k);
        r.atom = -1;
        r.order = 0;
      }
      pending = 0;
      afterAtom = true;
    } else {
      PlainAtom a;
      if (c == '[') {
        if (!ReadBracket(s, len, &i, &a)) return false;
      } else {
        int width = 1;
        a.element = ElementOf(c, i + 1 < len ? s[i + 1] : '\0', false, &a.aromatic, &width);
        if (a.element == 0) return false;
        a.charge = 0;
        a.isotope = 0;
        a.hydrogens = -1;  // implicit: pass 2
        a.bracket = false;
        i += static_cast<size_t>(width);
      }
      if (m->atoms.size() >= maxAtoms) return false;
      m->atoms.push_back(a);
      const int idx = static_cast<int>(m->atoms.size()) - 1;
      if (prev >= 0) {
        const int order = ChainOrder(*m, prev, idx, pending);
        if (order < 0) return false;
        AddBond(m, prev, idx, order);
      } else if (pending) {
        return false;
      }
      pending = 0;
      prev = idx;
      afterAtom = true;
    }
  }
  if (depth || pending || m->atoms.empty()) return false;
  for (const RingEnd &r : open)
    if (r.atom >= 0) return false;
  // Ring closures after the chain, by ring number, each number's in turn;
  // written from the closing atom unless the opening carries the symbol.
  more.insert(more.begin(), closures, closures + nClosures);
  std::stable_sort(more.begin(), more.end(), [](const Closure &x, const Closure &y) { return x.number < y.number; });
  for (const Closure &k : more) {
    const int symbol = k.orderOpen ? k.orderOpen : k.orderClose;
    const int order = ChainOrder(*m, k.atomOpen, k.atomClose, symbol);
    if (order < 0) return false;
    for (const PlainBond &b : m->bonds)
      if ((b.atom1 == k.atomOpen && b.atom2 == k.atomClose) || (b.atom1 == k.atomClose && b.atom2 == k.atomOpen))
        return false;
    if (k.orderOpen) AddBond(m, k.atomOpen, k.atomClose, order);
    else AddBond(m, k.atomClose, k.atomOpen, order);
  }
  return m->bonds.size() <= maxAtoms;
}

// Pass 2. Implicit hydrogens of the unbracketed aliphatic atoms: the smallest
// of the element's valences the bonds fit; the bracket atoms' states that
// the subset takes (others are the toolkit's: radicals, odd valences).
bool Valences(PlainMolecule *m, const std::vector<int> &bondSum) {
  for (size_t i = 0; i < m->atoms.size(); i++) {
    PlainAtom &a = m->atoms[i];
    if (a.aromatic) continue;
    const int sum = bondSum[i];
    if (!a.bracket) {
      int v;
      switch (a.element) {
        case 6: v = 4; break;
        case 7: v = 3; break;
        case 8: v = 2; break;
        case 15: v = sum <= 3 ? 3 : 5; break;
        case 16: v = sum <= 2 ? 2 : (sum <= 4 ? 4 : 6); break;
        default: v = 1; break;  // the halogens
      }
      if (sum > v) return false;
      a.hydrogens = static_cast<int16_t>(v - sum);
      continue;
    }
    const int total = sum + a.hydrogens;
    bool ok;
    if (a.charge == 0) {
      switch (a.element) {
        case 11: case 19: ok = total == 1 && a.hydrogens == 0; break;  // a salt drawn covalent
        case 6: ok = total == 4; break;
        case 7: ok = total == 3; break;
        case 8: ok = total == 2; break;
        case 15: ok = total == 3 || total == 5; break;
        case 16: ok = total == 2 || total == 4 || total == 6; break;
        default: ok = total == 1; break;
      }
    } else if (a.charge == 1) {
      ok = a.element == 7 && total == 4;
    } else {
      ok = (a.element == 8 && total == 1) || (a.element == 7 && total == 2);
    }
    if (!ok) return false;
  }
  return true;
}

// Pass 3 helpers: the bonds of each atom in bond order.
struct Adjacency {
  std::vector<int> start, list;  // list[start[a]..start[a+1]) bond numbers
  std::vector<int> fill;
  void Build(const PlainMolecule &m) {
    const size_t n = m.atoms.size();
    start.assign(n + 1, 0);
    for (const PlainBond &b : m.bonds) {
      start[b.atom1 + 1]++;
      start[b.atom2 + 1]++;
    }
    for (size_t a = 0; a < n; a++) start[a + 1] += start[a];
    list.assign(static_cast<size_t>(start[n]), 0);
    fill.assign(start.begin(), start.end() - 1);
    for (size_t k = 0; k < m.bonds.size(); k++) {
      list[static_cast<size_t>(fill[m.bonds[k].atom1]++)] = static_cast<int>(k);
      list[static_cast<size_t>(fill[m.bonds[k].atom2]++)] = static_cast<int>(k);
    }
  }
};

int Other(const PlainBond &b, int a) { return b.atom1 == a ? b.atom2 : b.atom1; }

// The bond between two atoms, or -1.
int BondBetween(const PlainMolecule &m, const Adjacency &adj, int a, int b) {
  for (int j = adj.start[static_cast<size_t>(a)]; j < adj.start[static_cast<size_t>(a) + 1]; j++) {
    const int k = adj.list[static_cast<size_t>(j)];
    if (Other(m.bonds[static_cast<size_t>(k)], a) == b) return k;
  }
  return -1;
}

// The smallest set of smallest rings as the toolkit's ring perception finds
// it, in its order and each ring's atoms in its order: atoms of one bond or
// none trimmed off over and over; then, round after round, the first atom
// of two bonds of each chain of such atoms (in atom order) is a root whose
// smallest rings a breadth-first search finds (the root first, then along
// the search's two paths), new ones kept; a ring found from two roots sends
// them searching again; the roots' bonds are trimmed; with no atom of two
// bonds left, one of three bonds is the root. More rings than bonds - atoms
// + 1 are cut down to that many by the toolkit's rule, and some of the
// others appended. Where that perception takes turns not followed here
// (fewer rings, a root of three bonds in fewer than three rings, more than
// sixteen rings to cut down) the result is false. The molecule is one
// fragment (the subset has no dot).
struct RingSet {
  std::vector<int> atoms, start;  // ring r: atoms[start[r] .. start[r + 1])
  std::vector<int> sorted;        // the same, each ring's atoms sorted: its identity
  size_t Count() const { return start.size() - 1; }
  void Clear() {
    atoms.clear();
    sorted.clear();
    start.assign(1, 0);
  }
  // The ring with these sorted atoms, or -1.
  int Find(const int *s, size_t len) const {
    for (size_t r = 0; r + 1 < start.size(); r++)
      if (static_cast<size_t>(start[r + 1] - start[r]) == len &&
          std::equal(s, s + len, sorted.begin() + start[r]))
        return static_cast<int>(r);
    return -1;
  }
  // Whether ring x's atom set, read as a binary number (atom a worth 2^a),
  // is below ring y's.
  bool Below(int x, int y) const {
    int i = start[static_cast<size_t>(x) + 1] - 1, j = start[static_cast<size_t>(y) + 1] - 1;
    const int ix = start[static_cast<size_t>(x)], iy = start[static_cast<size_t>(y)];
    for (; i >= ix && j >= iy; i--, j--)
      if (sorted[static_cast<size_t>(i)] != sorted[static_cast<size_t>(j)])
        return sorted[static_cast<size_t>(i)] < sorted[static_cast<size_t>(j)];
    return i < ix && j >= iy;
  }
  void Add(const int *ring, size_t len) {
    atoms.insert(atoms.end(), ring, ring + len);
    const size_t at = sorted.size();
    sorted.insert(sorted.end(), ring, ring + len);
    std::sort(sorted.begin() + static_cast<long>(at), sorted.end());
    start.push_back(static_cast<int>(atoms.size()));
  }
};

class RingPerception {
 public:
  // False where the perception is not followed here (see above).
  bool Run(const PlainMolecule &m, const Adjacency &adj, RingSet *rings);

 private:
  // The smallest rings through root over the active bonds, appended to
  // found.
  void Smallest(int root, const std::vector<char> &active, RingSet *found);
  void Trim(int a, std::vector<int> *changed);
  void Forbid(int root);
  bool RemoveExtras(RingSet *rings);
  std::vector<char> &BondsOf(const RingSet &rings, size_t r);

  const PlainMolecule *m_ = nullptr;
  const Adjacency *adj_ = nullptr;
  std::vector<char> active_, copy_, doneAtom_, forbidden_;
  std::vector<int> degree_, changed_, cascade_, roots_, stack_;
  std::vector<int> color_, parent_, depth_, queue_, path_, sortedRing_;
  std::vector<int> foundBy_;  // per root of a round: the rings it found (ring numbers)
  std::vector<int> foundStart_, groups_, order_, uses_;
  std::vector<char> avail_, keep_, consider_;
  std::vector<std::vector<char>> ringBonds_;
  RingSet found_, sortedRings_;
};

void RingPerception::Trim(int a, std::vector<int> *changed) {
  for (int j = adj_->start[static_cast<size_t>(a)]; j < adj_->start[static_cast<size_t>(a) + 1]; j++) {
    const int k = adj_->list[static_cast<size_t>(j)];
    if (!active_[static_cast<size_t>(k)]) continue;
    const int o = Other(m_->bonds[static_cast<size_t>(k)], a);
    if (degree_[static_cast<size_t>(o)] <= 2) changed->push_back(o);
    active_[static_cast<size_t>(k)] = 0;
    degree_[static_cast<size_t>(o)]--;
    degree_[static_cast<size_t>(a)]--;
  }
}

void RingPerception::Forbid(int root) {
  stack_.assign(1, root);
  while (!stack_.empty()) {
    const int x = stack_.back();
    stack_.pop_back();
    for (int j = adj_->start[static_cast<size_t>(x)]; j < adj_->start[static_cast<size_t>(x) + 1]; j++) {
      const int k = adj_->list[static_cast<size_t>(j)];
      if (!active_[static_cast<size_t>(k)]) continue;
      const int o = Other(m_->bonds[static_cast<size_t>(k)], x);
      if (forbidden_[static_cast<size_t>(o)] || degree_[static_cast<size_t>(o)] != 2) continue;
      forbidden_[static_cast<size_t>(o)] = 1;
      stack_.push_back(o);
    }
  }
}

void RingPerception::Smallest(int root, const std::vector<char> &active, RingSet *found) {
  enum { kWhite, kGray, kBlack };
  const size_t n = m_->atoms.size();
  color_.assign(n, kWhite);
  parent_.assign(n, -1);
  depth_.assign(n, 0);
  queue_.assign(1, root);
  size_t head = 0, best = static_cast<size_t>(-1);
  while (head < queue_.size()) {
    const int curr = queue_[head++];
    color_[static_cast<size_t>(curr)] = kBlack;
    const int depth = depth_[static_cast<size_t>(curr)] + 1;
    if (static_cast<size_t>(depth) > best) return;
    for (int j = adj_->start[static_cast<size_t>(curr)]; j < adj_->start[static_cast<size_t>(curr) + 1]; j++) {
      const int k = adj_->list[static_cast<size_t>(j)];
      if (!active[static_cast<size_t>(k)]) continue;
      const int nb = Other(m_->bonds[static_cast<size_t>(k)], curr);
      if (color_[static_cast<size_t>(nb)] == kBlack || parent_[static_cast<size_t>(curr)] == nb) continue;
      if (color_[static_cast<size_t>(nb)] == kWhite) {
        parent_[static_cast<size_t>(nb)] = curr;
        color_[static_cast<size_t>(nb)] = kGray;
        depth_[static_cast<size_t>(nb)] = depth;
        queue_.push_back(nb);
        continue;
      }
      // Met again by another path: the ring is root .. curr, then nb back
      // up to the atom after root; none if the paths meet below root.
      path_.clear();
      for (int p = curr; p != -1; p = parent_[static_cast<size_t>(p)]) path_.push_back(p);
      std::reverse(path_.begin(), path_.end());
      const size_t back = path_.size();
      for (int p = nb; p != -1 && p != root; p = parent_[static_cast<size_t>(p)]) path_.push_back(p);
      bool meet = false;
      for (size_t x = 0; x + 1 < back && !meet; x++)
        meet = std::find(path_.begin() + static_cast<long>(back), path_.end(), path_[x]) != path_.end();
      if (meet || path_.size() < 2) continue;
      if (path_.size() > best) return;
      best = path_.size();
      sortedRing_.assign(path_.begin(), path_.end());
      std::sort(sortedRing_.begin(), sortedRing_.end());
      // Kept as found; its identity is compared by the caller.
      found->atoms.insert(found->atoms.end(), path_.begin(), path_.end());
      found->sorted.insert(found->sorted.end(), sortedRing_.begin(), sortedRing_.end());
      found->start.push_back(static_cast<int>(found->atoms.size()));
    }
  }
}

bool RingPerception::Run(const PlainMolecule &m, const Adjacency &adj, RingSet *rings) {
  m_ = &m;
  adj_ = &adj;
  rings->Clear();
  const size_t n = m.atoms.size();
  const long expected = static_cast<long>(m.bonds.size()) - static_cast<long>(n) + 1;
  if (n < 3 || expected < 1) return expected < 1;
  active_.assign(m.bonds.size(), 1);
  degree_.assign(n, 0);
  doneAtom_.assign(n, 0);
  changed_.clear();
  for (size_t a = 0; a < n; a++) {
    degree_[a] = adj.start[a + 1] - adj.start[a];
    if (degree_[a] < 2) changed_.push_back(static_cast<int>(a));
  }
  size_t nDone = 0;
  while (nDone < n) {
    while (!changed_.empty()) {
      const int c = changed_.back();
      changed_.pop_back();
      if (doneAtom_[static_cast<size_t>(c)]) continue;
      doneAtom_[static_cast<size_t>(c)] = 1;
      nDone++;
      Trim(c, &changed_);
    }
    // This round's roots: the first atom of two bonds of each chain of them.
    roots_.clear();
    forbidden_.assign(n, 0);
    for (size_t a = 0; a < n; a++) {
      if (degree_[a] != 2 || forbidden_[a]) continue;
      roots_.push_back(static_cast<int>(a));
      forbidden_[a] = 1;
      Forbid(static_cast<int>(a));
    }
    if (!roots_.empty()) {
      // Each root's smallest rings, new ones kept; which ring each root
      // found, to see whether two roots found the same one.
      foundBy_.clear();
      foundStart_.assign(1, 0);
      for (int root : roots_) {
        found_.Clear();
        Smallest(root, active_, &found_);
        for (size_t r = 0; r < found_.Count(); r++) {
          const int *s = found_.sorted.data() + found_.start[r];
          const size_t len = static_cast<size_t>(found_.start[r + 1] - found_.start[r]);
          int id = rings->Find(s, len);
          if (id < 0) {
            rings->Add(found_.atoms.data() + found_.start[r], len);
            id = static_cast<int>(rings->Count()) - 1;
          }
          foundBy_.push_back(id);
        }
        foundStart_.push_back(static_cast<int>(foundBy_.size()));
        if (found_.Count() == 0) {
          // No ring through it: its chain is trimmed now.
          cascade_.assign(1, root);
          while (!cascade_.empty()) {
            const int c = cascade_.back();
            cascade_.pop_back();
            Trim(c, &cascade_);
          }
        }
      }
      // A ring found from two roots or more: each of them searched again
      // with the bonds of every root it shares a ring with cut, and the
      // smallest new rings of those searches added; ring after ring in the
      // order of their atom sets read as binary numbers (atom a worth 2^a).
      const size_t nRoots = roots_.size();
      auto shares = [this](size_t x, size_t y) {
        for (int i = foundStart_[x]; i < foundStart_[x + 1]; i++)
          for (int j = foundStart_[y]; j < foundStart_[y + 1]; j++)
            if (foundBy_[static_cast<size_t>(i)] == foundBy_[static_cast<size_t>(j)]) return true;
        return false;
      };
      auto foundFrom = [this](size_t x, int ring) {
        const auto end = foundBy_.begin() + foundStart_[x + 1];
        return std::find(foundBy_.begin() + foundStart_[x], end, ring) != end;
      };
      groups_.clear();
      for (int ring : foundBy_) {
        if (std::find(groups_.begin(), groups_.end(), ring) != groups_.end()) continue;
        size_t finders = 0;
        for (size_t x = 0; x < nRoots; x++) finders += foundFrom(x, ring);
        if (finders >= 2) groups_.push_back(ring);
      }
      std::sort(groups_.begin(), groups_.end(), [rings](int x, int y) { return rings->Below(x, y); });
      for (int ring : groups_) {
        found_.Clear();
        for (size_t x = 0; x < nRoots; x++) {
          if (!foundFrom(x, ring)) continue;
          copy_ = active_;
          for (size_t z = 0; z < nRoots; z++) {
            if (z == x || !shares(x, z)) continue;
            const int dn = roots_[z];
            for (int j = adj.start[static_cast<size_t>(dn)]; j < adj.start[static_cast<size_t>(dn) + 1]; j++)
              copy_[static_cast<size_t>(adj.list[static_cast<size_t>(j)])] = 0;
          }
          Smallest(roots_[x], copy_, &found_);
        }
        int smallest = -1;
        for (size_t r = 0; r < found_.Count(); r++) {
          const int len = found_.start[r + 1] - found_.start[r];
          if (smallest < 0 || len < smallest) smallest = len;
        }
        for (size_t r = 0; r < found_.Count(); r++) {
          const int len = found_.start[r + 1] - found_.start[r];
          if (len == smallest && rings->Find(found_.sorted.data() + found_.start[r], static_cast<size_t>(len)) < 0)
            rings->Add(found_.atoms.data() + found_.start[r], static_cast<size_t>(len));
        }
      }
      for (int root : roots_) {
        doneAtom_[static_cast<size_t>(root)] = 1;
        nDone++;
        Trim(root, &changed_);
      }
    } else if (nDone < n) {
      int root = -1;
      for (size_t a = 0; a < n && root < 0; a++)
        if (degree_[a] == 3) root = static_cast<int>(a);
      if (root < 0) break;
      found_.Clear();
      Smallest(root, active_, &found_);
      if (found_.Count() < 3) return false;
      for (size_t r = 0; r < found_.Count(); r++) {
        const size_t len = static_cast<size_t>(found_.start[r + 1] - found_.start[r]);
        if (rings->Find(found_.sorted.data() + found_.start[r], len) < 0)
          rings->Add(found_.atoms.data() + found_.start[r], len);
      }
      doneAtom_[static_cast<size_t>(root)] = 1;
      nDone++;
      Trim(root, &changed_);
    }
  }
  if (static_cast<long>(rings->Count()) < expected) return false;
  if (static_cast<long>(rings->Count()) > expected) return RemoveExtras(rings);
  return true;
}

std::vector<char> &RingPerception::BondsOf(const RingSet &rings, size_t r) {
  const size_t nb = m_->bonds.size();
  std::vector<char> &bits = ringBonds_[r];
  bits.assign(nb, 0);
  const int s = rings.start[r], len = rings.start[r + 1] - s;
  for (int i = 0; i < len; i++) {
    const int a = rings.atoms[static_cast<size_t>(s + i)], b = rings.atoms[static_cast<size_t>(s + (i + 1) % len)];
    bits[static_cast<size_t>(BondBetween(*m_, *adj_, a, b))] = 1;
  }
  return bits;
}

bool RingPerception::RemoveExtras(RingSet *rings) {
  // More rings than the ring count: by size (a stable sort for the
  // toolkit's sixteen rings or fewer), the ones that add no bond to those
  // before them, of their size the most overlapping first, are extras; an
  // extra that could stand for one of the others of its size (sharing a
  // bond with it and giving every bond that only it gives) is appended.
  const size_t count = rings->Count(), nb = m_->bonds.size();
  if (count > 16) return false;
  order_.resize(count);
  for (size_t r = 0; r < count; r++) order_[r] = static_cast<int>(r);
  auto size = [rings](int r) { return rings->start[static_cast<size_t>(r) + 1] - rings->start[static_cast<size_t>(r)]; };
  std::stable_sort(order_.begin(), order_.end(), [&size](int x, int y) { return size(x) < size(y); });
  sortedRings_.Clear();
  for (int r : order_)
    sortedRings_.Add(rings->atoms.data() + rings->start[static_cast<size_t>(r)], static_cast<size_t>(size(r)));
  ringBonds_.resize(count);
  for (size_t r = 0; r < count; r++) BondsOf(sortedRings_, r);
  auto len = [this](size_t r) { return sortedRings_.start[r + 1] - sortedRings_.start[r]; };
  std::vector<char> &avail = avail_, &keep = keep_, &consider = consider_;
  avail.assign(count, 1);
  keep.assign(count, 0);
  consider.assign(count, 0);
  std::vector<char> &cover = copy_;
  cover.assign(nb, 0);
  auto within = [&cover, nb](const std::vector<char> &bits) {
    for (size_t k = 0; k < nb; k++)
      if (bits[k] && !cover[k]) return false;
    return true;
  };
  auto take = [&cover, nb](const std::vector<char> &bits) {
    for (size_t k = 0; k < nb; k++) cover[k] = cover[k] || bits[k];
  };
  for (size_t i = 0; i < count; i++) {
    if (within(ringBonds_[i])) avail[i] = 0;
    if (!avail[i]) continue;
    take(ringBonds_[i]);
    keep[i] = 1;
    size_t left = 0;
    for (size_t j = i + 1; j < count; j++) {
      consider[j] = avail[j] && len(j) == len(i);
      left += consider[j] != 0;
    }
    while (left > 0) {
      size_t bestJ = i + 1;
      long bestOverlap = -1;
      for (size_t j = i + 1; j < count && len(j) == len(i); j++) {
        if (!consider[j] || !avail[j]) continue;
        long overlap = 0;
        for (size_t k = 0; k < nb; k++) overlap += ringBonds_[j][k] && cover[k];
        if (overlap > bestOverlap) {
          bestOverlap = overlap;
          bestJ = j;
        }
      }
      if (bestOverlap < 0) break;
      if (consider[bestJ]) left--;
      consider[bestJ] = 0;
      if (!within(ringBonds_[bestJ])) {
        keep[bestJ] = 1;
        take(ringBonds_[bestJ]);
      }
      avail[bestJ] = 0;
    }
  }
  std::vector<int> &uses = uses_;
  uses.assign(nb, 0);
  rings->Clear();
  for (size_t r = 0; r < count; r++) {
    if (!keep[r]) continue;
    rings->Add(sortedRings_.atoms.data() + sortedRings_.start[r], static_cast<size_t>(len(r)));
    for (size_t k = 0; k < nb; k++) uses[k] += ringBonds_[r][k];
  }
  for (size_t e = 0; e < count; e++) {
    if (keep[e]) continue;
    for (size_t r = 0; r < count; r++) {
      if (!keep[r] || len(r) != len(e)) continue;
      // Walked in the ring's own bond order, as the toolkit tests it.
      const int s = sortedRings_.start[r], l = len(r);
      bool share = false, replaces = true;
      for (int i = 0; i < l; i++) {
        const size_t k = static_cast<size_t>(BondBetween(*m_, *adj_, sortedRings_.atoms[static_cast<size_t>(s + i)],
                                                         sortedRings_.atoms[static_cast<size_t>(s + (i + 1) % l)]));
        if (uses[k] == 1 || !share) {
          if (ringBonds_[e][k]) share = true;
          else if (uses[k] == 1) replaces = false;
        }
      }
      if (share && replaces) {
        rings->Add(sortedRings_.atoms.data() + sortedRings_.start[e], static_cast<size_t>(len(e)));
        break;
      }
    }
  }
  return true;
}

// Kekulises one ring system as the toolkit does. system: its atoms in the
// toolkit's order (ring by ring, each atom where it first comes); its atoms
// that are not aromatic count as done from the start. The walk takes atoms
// from the front of a queue (or, with the queue empty, the first atom of
// the system not done), puts each one's neighbours not yet queued at the
// back in bond order, and gives a candidate a double bond to its first
// neighbour that is one; a candidate left without goes back to the last
// atom that had a choice (at most kMaxBacktracks times), the atoms done
// since onto the queue's front and the double bonds they took undone. False
// when the system cannot be kekulised (the toolkit's error).
bool KekulizeSystem(PlainMolecule *m, const Adjacency &adj, const std::vector<int> &system,
                    const std::vector<char> &inSystem, std::vector<char> *cand) {
  const size_t n = m->atoms.size();
  thread_local std::vector<int> done, queue, moves, added;
  thread_local std::vector<char> isDone, queued, hasOptions;
  thread_local std::vector<int> nOptions, options;  // options: three a atom
  done.clear();
  moves.clear();
  added.clear();
  isDone.assign(n, 0);
  queued.assign(n, 0);
  hasOptions.assign(n, 0);
  nOptions.assign(n, 0);
  options.resize(3 * n);
  // The queue: a ring buffer of the system's size (no atom is queued twice).
  const size_t cap = system.size() + 1;
  queue.assign(cap, 0);
  size_t head = 0, count = 0;
  auto pushBack = [&](int a) {
    queue[(head + count) % cap] = a;
    count++;
    queued[static_cast<size_t>(a)] = 1;
  };
  auto pushFront = [&](int a) {
    head = (head + cap - 1) % cap;
    queue[head] = a;
    count++;
    queued[static_cast<size_t>(a)] = 1;
  };
  for (int a : system)
    if (!m->atoms[static_cast<size_t>(a)].aromatic) {
      done.push_back(a);
      isDone[static_cast<size_t>(a)] = 1;
    }
  int lastOpt = -1, backtracks = 0;
  size_t scan = 0;  // the system's atoms before it are done
  while (done.size() < system.size() || count > 0) {
    int curr;
    if (count > 0) {
      curr = queue[head];
      head = (head + 1) % cap;
      count--;
      queued[static_cast<size_t>(curr)] = 0;
    } else {
      while (scan < system.size() && isDone[static_cast<size_t>(system[scan])]) scan++;
      if (scan == system.size()) return false;
      curr = system[scan];
    }
    const size_t uc = static_cast<size_t>(curr);
    done.push_back(curr);
    isDone[uc] = 1;
    const bool isCand = (*cand)[uc] != 0;
    int opts[3], nOpts = 0;
    if (hasOptions[uc]) {
      nOpts = nOptions[uc];
      std::copy(options.begin() + static_cast<long>(3 * uc), options.begin() + static_cast<long>(3 * uc) + nOpts,
                opts);
    } else {
      for (int j = adj.start[uc]; j < adj.start[uc + 1]; j++) {
        const int k = adj.list[static_cast<size_t>(j)];
        const int nb = Other(m->bonds[static_cast<size_t>(k)], curr);
        if (isDone[static_cast<size_t>(nb)] || !inSystem[static_cast<size_t>(nb)]) continue;
        if (!queued[static_cast<size_t>(nb)]) pushBack(nb);
        if (isCand && (*cand)[static_cast<size_t>(nb)] && m->bonds[static_cast<size_t>(k)].order == 4) {
          if (nOpts == 3) return false;  // not an atom of the subset
          opts[nOpts++] = nb;
        }
      }
    }
    if (!isCand) continue;
    if (nOpts > 0) {
      const int nb = opts[0];
      const int k = BondBetween(*m, adj, curr, nb);
      m->bonds[static_cast<size_t>(k)].order = 2;
      added.push_back(k);
      (*cand)[uc] = 0;
      (*cand)[static_cast<size_t>(nb)] = 0;
      nOpts--;
      std::copy(opts + 1, opts + 1 + nOpts, options.begin() + static_cast<long>(3 * uc));
      nOptions[uc] = nOpts;
      if (hasOptions[uc]) {
        if (nOpts == 0) {
          hasOptions[uc] = 0;
          moves.pop_back();
          lastOpt = moves.empty() ? -1 : moves.back();
        }
      } else if (nOpts > 0) {
        hasOptions[uc] = 1;
        lastOpt = curr;
        moves.push_back(curr);
      }
      continue;
    }
    if (lastOpt < 0 || backtracks >= kMaxBacktracks) return false;
    // Back to the last choice: the atoms done since it (it first) go back
    // to the queue's front in the order they were done; the double bonds
    // whose atoms are no longer done are undone.
    const auto at = std::find(done.begin(), done.end(), lastOpt);
    for (auto d = done.end(); d != at;) pushFront(*--d);
    for (auto d = at; d != done.end(); ++d) isDone[static_cast<size_t>(*d)] = 0;
    done.erase(at, done.end());
    if (scan > 0) scan = 0;
    size_t keep = 0;
    for (int k : added) {
      PlainBond &b = m->bonds[static_cast<size_t>(k)];
      if (isDone[b.atom1] || isDone[b.atom2]) {
        added[keep++] = k;
        continue;
      }
      b.order = 4;
      (*cand)[b.atom1] = 1;
      (*cand)[b.atom2] = 1;
    }
    added.resize(keep);
    backtracks++;
  }
  return true;
}

// Pass 3: the aromatic atoms' ring systems, hydrogens and Kekule form.
bool Aromatic(PlainMolecule *m) {
  const size_t n = m->atoms.size();
  bool any = false;
  for (const PlainAtom &a : m->atoms) any = any || a.aromatic;
  if (!any) return true;
  thread_local Adjacency adj;
  adj.Build(*m);
  thread_local std::vector<char> cand;
  cand.assign(n, 0);
  // Each aromatic atom: its aromatic bonds (in its rings, or between two
  // rings, which becomes single) and other bonds (at most one); hydrogens
  // and candidacy for a double bond as the toolkit's valence model gives
  // them for the states admitted here.
  for (size_t a = 0; a < n; a++) {
    PlainAtom &at = m->atoms[a];
    if (!at.aromatic) continue;
    int arom = 0, other = 0, otherOrder = 0;
    for (int j = adj.start[a]; j < adj.start[a + 1]; j++) {
      const int k = adj.list[static_cast<size_t>(j)];
      const PlainBond &b = m->bonds[static_cast<size_t>(k)];
      const bool toAromatic = m->atoms[static_cast<size_t>(Other(b, static_cast<int>(a)))].aromatic;
      if (b.order == 4) {
        arom++;
        continue;
      }
      // A symbol between two aromatic atoms: only -, a single bond that
      // takes no double bond (biphenylene's, or between two rings).
      if (toAromatic && b.order != 1) return false;
      other++;
      otherOrder = b.order;
    }
    if (other > 1 || otherOrder == 3) return false;
    if (!at.bracket && at.element == 6) {
      if (arom == 2) {
        at.hydrogens = static_cast<int16_t>(other ? 0 : 1);
        cand[a] = otherOrder != 2;
      } else if (arom == 3 && other == 0) {
        at.hydrogens = 0;
        cand[a] = 1;
      } else {
        return false;
      }
    } else if (!at.bracket && at.element == 7) {
      if (otherOrder == 2 || arom < 2 || arom + other > 3) return false;
      at.hydrogens = 0;
      cand[a] = arom == 2 && other == 0;
    } else if (!at.bracket && (at.element == 8 || at.element == 16)) {
      if (arom != 2 || other) return false;
      at.hydrogens = 0;
    } else if (at.bracket && at.element == 7 && at.charge == 0 && at.hydrogens == 1) {
      if (arom != 2 || other) return false;
    } else if (at.bracket && at.element == 7 && at.charge == 1 && at.hydrogens <= 1) {
      // [n+]: four bonds as carbon has them, one of them to take the double
      // bond (an N-oxide, a pyridinium, [nH+], a ring-fusion [n+]).
      if (otherOrder == 2 || arom < 2 || arom + other + at.hydrogens != 3) return false;
      cand[a] = 1;
    } else {
      return false;
    }
  }
  // The toolkit's rings, and its ring systems (rings sharing a bond), each
  // from its first ring depth first over the rings it shares bonds with;
  // each system with aromatic atoms kekulised, its atoms ring by ring.
  thread_local RingPerception perception;
  thread_local RingSet rings;
  if (!perception.Run(*m, adj, &rings)) return false;
  const size_t nRings = rings.Count();
  if (nRings > kMaxRings) return false;
  thread_local std::vector<char> inSystem, fused, ringDone;
  thread_local std::vector<int> bondMark, system, order;
  thread_local std::vector<std::pair<int, int>> path;  // ring, next ring to try
  inSystem.assign(n, 0);
  for (int x : rings.atoms) inSystem[static_cast<size_t>(x)] = 1;
  for (size_t x = 0; x < n; x++)
    if (m->atoms[x].aromatic && !inSystem[x]) return false;  // an aromatic atom in no ring
  inSystem.assign(n, 0);
  fused.assign(nRings * nRings, 0);
  bondMark.assign(m->bonds.size(), -1);
  // Each ring's bonds (in the layout of its atoms), then the pairs of rings
  // sharing one.
  thread_local std::vector<int> ringBonds;
  ringBonds.resize(rings.atoms.size());
  for (size_t r = 0; r < nRings; r++) {
    const int s = rings.start[r], len = rings.start[r + 1] - s;
    for (int i = 0; i < len; i++)
      ringBonds[static_cast<size_t>(s + i)] = BondBetween(*m, adj, rings.atoms[static_cast<size_t>(s + i)],
                                                          rings.atoms[static_cast<size_t>(s + (i + 1) % len)]);
  }
  for (size_t r = 0; r < nRings; r++) {
    for (int i = rings.start[r]; i < rings.start[r + 1]; i++)
      bondMark[static_cast<size_t>(ringBonds[static_cast<size_t>(i)])] = static_cast<int>(r);
    for (size_t q = r + 1; q < nRings; q++)
      for (int i = rings.start[q]; i < rings.start[q + 1]; i++)
        if (bondMark[static_cast<size_t>(ringBonds[static_cast<size_t>(i)])] == static_cast<int>(r)) {
          fused[r * nRings + q] = fused[q * nRings + r] = 1;
          break;
        }
  }
  ringDone.assign(nRings, 0);
  for (size_t first = 0; first < nRings; first++) {
    if (ringDone[first]) continue;
    order.assign(1, static_cast<int>(first));
    ringDone[first] = 1;
    path.assign(1, {static_cast<int>(first), 0});
    while (!path.empty()) {
      const size_t r = static_cast<size_t>(path.back().first);
      size_t q = static_cast<size_t>(path.back().second);
      while (q < nRings && (!fused[r * nRings + q] || ringDone[q])) q++;
      if (q == nRings) {
        path.pop_back();
        continue;
      }
      path.back().second = static_cast<int>(q + 1);
      ringDone[q] = 1;
      order.push_back(static_cast<int>(q));
      path.push_back({static_cast<int>(q), 0});
    }
    system.clear();
    bool aromatic = false;
    for (int r : order)
      for (int i = rings.start[static_cast<size_t>(r)]; i < rings.start[static_cast<size_t>(r) + 1]; i++) {
        const int x = rings.atoms[static_cast<size_t>(i)];
        if (inSystem[static_cast<size_t>(x)]) continue;
        inSystem[static_cast<size_t>(x)] = 1;
        system.push_back(x);
        aromatic = aromatic || m->atoms[static_cast<size_t>(x)].aromatic;
      }
    if (aromatic && !KekulizeSystem(m, adj, system, inSystem, &cand)) return false;
    for (int x : system) inSystem[static_cast<size_t>(x)] = 0;
  }
  for (PlainBond &b : m->bonds)
    if (b.order == 4) b.order = 1;
  return true;
}

}  // namespace

const char *PlainSymbol(int16_t element) {
  switch (element) {
    case 6: return "C";
    case 7: return "N";
    case 8: return "O";
    case 9: return "F";
    case 11: return "Na";
    case 19: return "K";
    case 15: return "P";
    case 16: return "S";
    case 17: return "Cl";
    case 35: return "Br";
    case 53: return "I";
    default: return "";
  }
}

bool ReadPlainSmiles(const char *text, size_t len, size_t maxAtoms, PlainMolecule *m) {
  size_t a = 0, b = len;
  while (a < b && (text[a] == ' ' || text[a] == '\t' || text[a] == '\r')) a++;
  while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r')) b--;
  if (!Parse(text + a, b - a, maxAtoms, m)) return false;
  std::vector<int> &bondSum = m->work;
  bondSum.assign(m->atoms.size(), 0);
  for (const PlainBond &bd : m->bonds) {
    const int o = bd.order == 4 ? 1 : bd.order;
    bondSum[bd.atom1] += o;
    bondSum[bd.atom2] += o;
  }
  if (!Valences(m, bondSum)) return false;
  return Aromatic(m);
}
