// The common subset of SMILES read without the toolkit, as the toolkit reads
// it: three passes, each refusing what it does not know. (1) The text into
// atoms and bonds in the toolkit's order. (2) Hydrogens and valences by the
// toolkit's valence model, for the states the subset admits. (3) Aromatic
// rings: the aromatic atoms of each ring system must make one ring (fused,
// if at all, with rings of other atoms only), kekulised as the toolkit
// kekulises it. There the atom the toolkit's ring perception puts first (the
// lowest-numbered atom with two neighbours once the chains are trimmed off)
// decides alone: when every atom of the ring can take a double bond, the
// form is the one whose double bond joins that atom and its first such
// neighbour in bond order (or, when that fails, its other one); otherwise
// those atoms make chains of one form each. Two aromatic rings fused leave
// the toolkit's walk choices of its own: those molecules are the toolkit's.
#include "input/PlainSmiles.h"

#include <algorithm>
#include <cstring>

namespace {

enum { kMaxRingNumber = 100, kMaxBacktracks = 100 };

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

// The ring bonds (bonds on a cycle): every bond but the bridges, found by
// an iterative depth-first search with low points.
void RingBonds(const PlainMolecule &m, const Adjacency &adj, std::vector<char> *ring) {
  const int n = static_cast<int>(m.atoms.size());
  ring->assign(m.bonds.size(), 0);
  thread_local std::vector<int> order, low, parentBond, next, stack;
  thread_local std::vector<char> bridge;
  order.assign(static_cast<size_t>(n), -1);
  low.assign(static_cast<size_t>(n), 0);
  parentBond.assign(static_cast<size_t>(n), -1);
  next.assign(static_cast<size_t>(n), 0);
  bridge.assign(m.bonds.size(), 0);
  stack.clear();
  int counter = 0;
  for (int root = 0; root < n; root++) {
    if (order[static_cast<size_t>(root)] >= 0) continue;
    stack.push_back(root);
    order[static_cast<size_t>(root)] = low[static_cast<size_t>(root)] = counter++;
    next[static_cast<size_t>(root)] = adj.start[static_cast<size_t>(root)];
    while (!stack.empty()) {
      const int a = stack.back();
      const size_t ua = static_cast<size_t>(a);
      if (next[ua] < adj.start[ua + 1]) {
        const int k = adj.list[static_cast<size_t>(next[ua]++)];
        if (k == parentBond[ua]) continue;
        const int b = Other(m.bonds[static_cast<size_t>(k)], a);
        const size_t ub = static_cast<size_t>(b);
        if (order[ub] < 0) {
          order[ub] = low[ub] = counter++;
          parentBond[ub] = k;
          next[ub] = adj.start[ub];
          stack.push_back(b);
        } else if (order[ub] < low[ua]) {
          low[ua] = order[ub];
        }
      } else {
        stack.pop_back();
        if (parentBond[ua] >= 0) {
          const int p = Other(m.bonds[static_cast<size_t>(parentBond[ua])], a);
          const size_t up = static_cast<size_t>(p);
          if (low[ua] < low[up]) low[up] = low[ua];
          if (low[ua] > order[up]) bridge[static_cast<size_t>(parentBond[ua])] = 1;
        }
      }
    }
  }
  for (size_t k = 0; k < m.bonds.size(); k++) (*ring)[k] = !bridge[k];
}

// The atoms left once atoms of one neighbour or none are trimmed off, over
// and over, and each one's neighbours among them.
void TrimmedDegrees(const PlainMolecule &m, const Adjacency &adj, std::vector<int> *degree) {
  const size_t n = m.atoms.size();
  degree->assign(n, 0);
  thread_local std::vector<int> queue;
  queue.clear();
  for (size_t a = 0; a < n; a++) {
    (*degree)[a] = adj.start[a + 1] - adj.start[a];
    if ((*degree)[a] <= 1) queue.push_back(static_cast<int>(a));
  }
  thread_local std::vector<char> gone;
  gone.assign(n, 0);
  while (!queue.empty()) {
    const int a = queue.back();
    queue.pop_back();
    if (gone[static_cast<size_t>(a)]) continue;
    gone[static_cast<size_t>(a)] = 1;
    for (int j = adj.start[static_cast<size_t>(a)]; j < adj.start[static_cast<size_t>(a) + 1]; j++) {
      const int b = Other(m.bonds[static_cast<size_t>(adj.list[static_cast<size_t>(j)])], a);
      if (gone[static_cast<size_t>(b)]) continue;
      if (--(*degree)[static_cast<size_t>(b)] <= 1) queue.push_back(b);
    }
  }
  for (size_t a = 0; a < n; a++)
    if (gone[a]) (*degree)[a] = 0;
}

// Kekulises the aromatic ring of one ring system (its aromatic atoms, start
// the toolkit's first) with candidate marks cand, as the toolkit does: from
// the start atom along the bonds in their order, each candidate taking a
// double bond to its first neighbour that is one, back to the last atom that
// had a choice when a candidate is left without. False when the ring cannot
// be kekulised (the toolkit's error), when the walk does not reach every
// aromatic atom of the system from the start or when it takes more
// backtracking than the toolkit allows.
bool KekulizeSystem(PlainMolecule *m, const Adjacency &adj, int start, size_t nAtoms, std::vector<char> *cand,
                    const std::vector<char> &inSystem) {
  // An atom's choices: at most its three ring neighbours, the next one last.
  struct Choices {
    int atom = -1, n = 0;
    int next[3];
  };
  thread_local std::vector<int> stack, done, moves;
  thread_local std::vector<Choices> options;
  thread_local std::vector<char> isDoneMark;
  stack.clear();
  done.clear();
  moves.clear();
  options.clear();
  isDoneMark.assign(inSystem.size(), 0);
  int lastOpt = -1, backtracks = 0;
  auto isDone = [](int a) { return isDoneMark[static_cast<size_t>(a)] != 0; };
  auto findOptions = [](int a) {
    for (size_t k = 0; k < options.size(); k++)
      if (options[k].atom == a) return static_cast<int>(k);
    return -1;
  };
  auto bondBetween = [m, &adj](int a, int b) {
    for (int j = adj.start[static_cast<size_t>(a)]; j < adj.start[static_cast<size_t>(a) + 1]; j++) {
      const int k = adj.list[static_cast<size_t>(j)];
      if (Other(m->bonds[static_cast<size_t>(k)], a) == b) return k;
    }
    return -1;
  };
  stack.push_back(start);
  while (!stack.empty()) {
    const int curr = stack.back();
    stack.pop_back();
    const bool isCand = (*cand)[static_cast<size_t>(curr)] != 0;
    Choices opts;
    const int stored = findOptions(curr);
    if (stored >= 0) {
      opts = options[static_cast<size_t>(stored)];
    } else {
      // Last bond first onto the stack, so that the first comes off first.
      for (int j = adj.start[static_cast<size_t>(curr) + 1] - 1; j >= adj.start[static_cast<size_t>(curr)]; j--) {
        const int k = adj.list[static_cast<size_t>(j)];
        const int nb = Other(m->bonds[static_cast<size_t>(k)], curr);
        if (!inSystem[static_cast<size_t>(nb)] || isDone(nb)) continue;
        if (std::find(stack.begin(), stack.end(), nb) == stack.end()) stack.push_back(nb);
        if (isCand && (*cand)[static_cast<size_t>(nb)] && m->bonds[static_cast<size_t>(k)].order == 4) {
          if (opts.n == 3) return false;  // not a ring system of the subset
          opts.next[opts.n++] = nb;
        }
      }
    }
    if (isCand) {
      if (opts.n > 0) {
        const int nb = opts.next[--opts.n];
        m->bonds[static_cast<size_t>(bondBetween(curr, nb))].order = 2;
        (*cand)[static_cast<size_t>(curr)] = 0;
        (*cand)[static_cast<size_t>(nb)] = 0;
        if (stored >= 0) {
          if (opts.n == 0) {
            options.erase(options.begin() + stored);
            moves.pop_back();
            lastOpt = moves.empty() ? -1 : moves.back();
          } else {
            options[static_cast<size_t>(stored)] = opts;
          }
        } else if (opts.n > 0) {
          lastOpt = curr;
          moves.push_back(curr);
          opts.atom = curr;
          options.push_back(opts);
        }
      } else {
        if (lastOpt < 0 || backtracks >= kMaxBacktracks) return false;
        // Back to the last choice: the atoms done since it go back onto the
        // stack (it on top), the double bonds they took are undone.
        const auto at = std::find(done.begin(), done.end(), lastOpt);
        for (auto d = done.end(); d != at;) stack.push_back(*--d);
        for (auto d = at; d != done.end(); ++d) isDoneMark[static_cast<size_t>(*d)] = 0;
        for (auto d = at; d != done.end(); ++d)
          for (int j = adj.start[static_cast<size_t>(*d)]; j < adj.start[static_cast<size_t>(*d) + 1]; j++) {
            PlainBond &b = m->bonds[static_cast<size_t>(adj.list[static_cast<size_t>(j)])];
            if (b.order != 2 || !inSystem[b.atom1] || !inSystem[b.atom2]) continue;
            b.order = 4;
            (*cand)[b.atom1] = 1;
            (*cand)[b.atom2] = 1;
          }
        done.erase(at, done.end());
        backtracks++;
        continue;
      }
    }
    done.push_back(curr);
    isDoneMark[static_cast<size_t>(curr)] = 1;
  }
  return done.size() == nAtoms;
}

// Pass 3: the aromatic atoms' ring systems, hydrogens and Kekule form.
bool Aromatic(PlainMolecule *m) {
  const size_t n = m->atoms.size();
  bool any = false;
  for (const PlainAtom &a : m->atoms) any = any || a.aromatic;
  if (!any) return true;
  thread_local Adjacency adj;
  adj.Build(*m);
  thread_local std::vector<char> ring;
  RingBonds(*m, adj, &ring);
  thread_local std::vector<int> degree;
  TrimmedDegrees(*m, adj, &degree);
  // The toolkit's ring perception is followed only where it is known: ring
  // systems joined at no atom (no atom of more than three ring bonds). A
  // bridged or caged system (an atom of three ring bonds that is not
  // aromatic) may reorder the toolkit's rings: the first atom of a single
  // ring stays, that of a ring system may not, so then only single aromatic
  // rings are taken.
  std::vector<int> &ringDegree = m->work;
  ringDegree.assign(n, 0);
  for (size_t k = 0; k < m->bonds.size(); k++)
    if (ring[k]) {
      ringDegree[m->bonds[k].atom1]++;
      ringDegree[m->bonds[k].atom2]++;
    }
  bool bridged = false;
  for (size_t a = 0; a < n; a++) {
    if (ringDegree[a] > 3) return false;
    if (ringDegree[a] == 3 && !m->atoms[a].aromatic) bridged = true;
  }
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
      // A symbol between two aromatic atoms: only - between two rings.
      if (toAromatic && (b.order != 1 || ring[static_cast<size_t>(k)])) return false;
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
    } else {
      return false;
    }
  }
  // The ring systems with aromatic atoms one by one: each kekulised from its
  // lowest-numbered atom of two neighbours once the chains are trimmed off,
  // where the toolkit's ring perception starts; it must be aromatic.
  thread_local std::vector<char> inSystem, seen;
  thread_local std::vector<int> atoms, queue;
  inSystem.assign(n, 0);
  seen.assign(n, 0);
  for (size_t a = 0; a < n; a++) {
    if (!m->atoms[a].aromatic || seen[a]) continue;
    atoms.clear();
    queue.assign(1, static_cast<int>(a));
    seen[a] = 1;
    while (!queue.empty()) {
      const int x = queue.back();
      queue.pop_back();
      atoms.push_back(x);
      for (int j = adj.start[static_cast<size_t>(x)]; j < adj.start[static_cast<size_t>(x) + 1]; j++) {
        const int k = adj.list[static_cast<size_t>(j)];
        if (!ring[static_cast<size_t>(k)]) continue;
        const int y = Other(m->bonds[static_cast<size_t>(k)], x);
        if (seen[static_cast<size_t>(y)]) continue;
        seen[static_cast<size_t>(y)] = 1;
        queue.push_back(y);
      }
    }
    if (atoms.size() < 3) return false;  // an aromatic atom in no ring
    int start = -1;
    size_t nAromatic = 0;
    for (int x : atoms) {
      if (degree[static_cast<size_t>(x)] == 2 && (start < 0 || x < start)) start = x;
      if (m->atoms[static_cast<size_t>(x)].aromatic) nAromatic++;
    }
    if (start < 0 || !m->atoms[static_cast<size_t>(start)].aromatic) return false;
    if (bridged && nAromatic != atoms.size()) return false;
    for (int x : atoms) inSystem[static_cast<size_t>(x)] = m->atoms[static_cast<size_t>(x)].aromatic;
    // Its aromatic atoms must make one ring (fused, if at all, with rings of
    // other atoms only): then the start atom and its first neighbour decide
    // the form, whatever the order of the walk. With two aromatic rings
    // fused the toolkit's walk has choices of its own, not followed here.
    for (int x : atoms) {
      if (!inSystem[static_cast<size_t>(x)]) continue;
      int aromaticNeighbours = 0;
      for (int j = adj.start[static_cast<size_t>(x)]; j < adj.start[static_cast<size_t>(x) + 1]; j++) {
        const PlainBond &b = m->bonds[static_cast<size_t>(adj.list[static_cast<size_t>(j)])];
        if (b.order == 4 && inSystem[static_cast<size_t>(Other(b, x))]) aromaticNeighbours++;
      }
      if (aromaticNeighbours != 2) return false;
    }
    if (!KekulizeSystem(m, adj, start, nAromatic, &cand, inSystem)) return false;
    for (int x : atoms) inSystem[static_cast<size_t>(x)] = 0;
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
