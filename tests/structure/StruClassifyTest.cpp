// Preparation of the search structure: transfer and its refusals, neighbour
// lists and hydrogen counts, highest bonds, the ring search (every simple
// cycle, the ring limit, the work bound) and the order-dependent aromaticity.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "molecule/ReadSDF.h"
#include "structure/StruClassify.h"
#include "support/MolBuild.h"

namespace {

std::vector<int16_t> Carbons(int n) { return std::vector<int16_t>(n, 6); }

// Runs the four passes in order; the array owns the prepared record.
SubRecPtr Prepare(const MolRec *mol, bool *ringsOk = nullptr) {
  SubRecPtr array(InitSubRec(1));
  EXPECT_TRUE(TransferSDFInfo(0, array.get(), mol));
  EXPECT_TRUE(FillUpBindingIndices(array.get()));
  ClassifyTheAtoms(array.get());
  bool ok = FindAllRings(array.get());
  if (ringsOk) *ringsOk = ok;
  else EXPECT_TRUE(ok);
  return array;
}

// Type of the bond a-b in the bond table and in both atoms' lists; -1 when
// the three disagree or the bond is missing.
int BondType(const SubRec *r, int16_t a, int16_t b) {
  int table = -1;
  for (int16_t k = 1; k <= r->nBonds; ++k)
    if ((r->bonds[k].atom1 == a && r->bonds[k].atom2 == b) ||
        (r->bonds[k].atom1 == b && r->bonds[k].atom2 == a))
      table = r->bonds[k].type;
  auto listed = [&](int16_t x, int16_t y) {
    for (int16_t s = 1; s <= r->atoms[x].degree; ++s)
      if (r->atoms[x].neighbours[s] == y) return static_cast<int>(r->atoms[x].bondTypes[s]);
    return -2;
  };
  return (listed(a, b) == table && listed(b, a) == table) ? table : -1;
}

// Naphthalene numbered so that the search meets ring 1-2-3-4-5-6 first (5
// and 6 are the fusion atoms), then the rest; `doubles` lists the double
// bonds, every other bond is single.
MolRecPtr Naphthalene(const std::vector<std::pair<int16_t, int16_t>> &doubles) {
  const std::vector<std::pair<int16_t, int16_t>> skeleton = {
      {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 1}, {5, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 6}};
  std::vector<Bond> bonds;
  for (const auto &b : skeleton) {
    int16_t t = 1;
    for (const auto &d : doubles)
      if ((d.first == b.first && d.second == b.second) || (d.first == b.second && d.second == b.first))
        t = 2;
    if (doubles.empty()) t = 4;
    bonds.push_back({b.first, b.second, t});
  }
  return MakeMol(Carbons(10), bonds);
}

// Five-membered ring X1-C2=C3-C4=C5-X1 and six-membered X1=C2-C3=C4-C5=C6-X1.
MolRecPtr FiveRing(int16_t x) {
  return MakeMol({x, 6, 6, 6, 6}, {{1, 2, 1}, {2, 3, 2}, {3, 4, 1}, {4, 5, 2}, {5, 1, 1}});
}
MolRecPtr SixRing(int16_t x) {
  return MakeMol({x, 6, 6, 6, 6, 6},
                 {{1, 2, 2}, {2, 3, 1}, {3, 4, 2}, {4, 5, 1}, {5, 6, 2}, {6, 1, 1}});
}

// Truncated icosahedron (C60 skeleton, single bonds).
MolRecPtr Fullerene() {
  const double p = (1 + std::sqrt(5.0)) / 2;
  std::vector<std::array<double, 3>> v;
  for (double s1 : {-1.0, 1.0})
    for (double s2 : {-1.0, 1.0}) {
      v.push_back({0, s1, s2 * p});
      v.push_back({s1, s2 * p, 0});
      v.push_back({s2 * p, 0, s1});
    }
  auto adj = [&](size_t a, size_t b) {
    double d = 0;
    for (int c = 0; c < 3; ++c) d += (v[a][c] - v[b][c]) * (v[a][c] - v[b][c]);
    return a != b && std::fabs(d - 4.0) < 1e-9;
  };
  std::map<std::pair<size_t, size_t>, int16_t> id;  // (vertex, neighbour) -> atom
  for (size_t a = 0; a < 12; ++a)
    for (size_t b = 0; b < 12; ++b)
      if (adj(a, b)) {
        int16_t next = static_cast<int16_t>(id.size() + 1);
        id[{a, b}] = next;
      }
  std::set<std::pair<int16_t, int16_t>> edges;
  for (const auto &e : id) {
    size_t a = e.first.first, b = e.first.second;
    int16_t x = e.second, y = id[{b, a}];
    if (x < y) edges.insert({x, y});
    for (size_t c = 0; c < 12; ++c) {
      if (!adj(a, c) || !adj(b, c)) continue;
      int16_t z = id[{a, c}];
      if (x < z) edges.insert({x, z});
    }
  }
  std::vector<Bond> bonds;
  for (const auto &e : edges) bonds.push_back({e.first, e.second, 1});
  EXPECT_EQ(id.size(), 60u);
  EXPECT_EQ(bonds.size(), 90u);
  return MakeMol(Carbons(60), bonds);
}

}  // namespace

TEST(SubRecArray, CreationAndRelease) {
  SubRecPtr three(InitSubRec(3));
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->nEntries, 3);
  EXPECT_EQ(three.get()[2].atoms, nullptr);
  SubRecPtr empty(InitSubRec(0));  // an empty library still has its length
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->nEntries, 0);
  EXPECT_EQ(InitSubRec(-1), nullptr);
  FreeSubRec(nullptr);
}

TEST(TransferSDFInfo, CopiesAtomsAndFoldsBondTypes) {
  MolRecPtr mol = MakeMol({6, 6, 6, 8, 6, 7}, {{1, 2, 5}, {2, 3, 6}, {3, 4, 7}, {4, 5, 8}, {5, 6, 3}});
  mol->atoms[3].valence = 0x102;  // only the low byte is kept
  mol->atoms[5].hField = 3;       // two hydrogens given by the file
  SubRecPtr array(InitSubRec(2));
  ASSERT_TRUE(TransferSDFInfo(1, array.get(), mol.get()));
  ASSERT_TRUE(TransferSDFInfo(1, array.get(), mol.get()));  // replaces the tables
  const SubRec &r = array.get()[1];
  ASSERT_EQ(r.nAtoms, 6);
  ASSERT_EQ(r.nBonds, 5);
  for (int16_t k = 1; k <= 4; ++k) EXPECT_EQ(r.bonds[k].type, 1) << "bond " << k;
  EXPECT_EQ(r.bonds[5].type, 3);
  EXPECT_EQ(r.atoms[4].valence, 2);
  EXPECT_EQ(r.atoms[4].number, 4);
  EXPECT_EQ(r.atoms[4].element, 8);
  EXPECT_TRUE(r.atoms[6].hGiven);
  EXPECT_EQ(r.atoms[6].nH, 2);
  EXPECT_FALSE(r.atoms[1].hGiven);
}

TEST(TransferSDFInfo, RefusesWhatTheRecordCannotHold) {
  // Atom 1 bonded to atoms 2..(1+n).
  auto star = [](int n) {
    std::vector<Bond> bonds;
    for (int16_t k = 2; k <= n + 1; ++k) bonds.push_back({1, k, 1});
    return MakeMol(std::vector<int16_t>(n + 1, 6), bonds);
  };
  struct Case {
    const char *what;
    MolRecPtr mol;
    bool ok;
  };
  Case cases[] = {
      {"seven neighbours", star(7), true},
      {"eight neighbours", star(8), false},
      {"eight, the atom second in its bonds", nullptr, false},
      {"bond to atom 0", MakeMol({6, 6}, {{0, 2, 1}}), false},
      {"bond past the last atom", MakeMol({6, 6}, {{1, 3, 1}}), false},
      {"bond of an atom to itself", MakeMol({6, 6}, {{1, 1, 1}, {1, 2, 1}}), false},
      {"bond listed twice", MakeMol({6, 6}, {{1, 2, 1}, {1, 2, 1}}), false},
      {"bond listed twice, the other way round", MakeMol({6, 6}, {{1, 2, 1}, {2, 1, 2}}), false},
  };
  cases[2].mol = star(8);
  for (int16_t k = 0; k < cases[2].mol->nBonds; ++k)
    std::swap(cases[2].mol->bonds[k].atom1, cases[2].mol->bonds[k].atom2);
  for (const Case &c : cases) {
    SubRecPtr array(InitSubRec(1));
    ASSERT_TRUE(TransferSDFInfo(0, array.get(), MakeMol({6, 6, 6}, {{1, 2, 1}}).get()));
    EXPECT_EQ(TransferSDFInfo(0, array.get(), c.mol.get()), c.ok) << c.what;
    if (c.ok) {
      EXPECT_TRUE(FillUpBindingIndices(array.get())) << c.what;
      EXPECT_EQ(array->atoms[1].degree, 7);
    } else {
      EXPECT_EQ(array->nAtoms, 0) << c.what;
      EXPECT_EQ(array->atoms, nullptr) << c.what;
    }
  }
  SubRecPtr array(InitSubRec(2));
  EXPECT_FALSE(TransferSDFInfo(2, array.get(), star(2).get()));
  EXPECT_FALSE(TransferSDFInfo(-1, array.get(), star(2).get()));
}

TEST(FillUpBindingIndices, NeighboursAndHydrogens) {
  struct Case {
    const char *what;
    MolRecPtr mol;
    int16_t atom, degree, nH;
  };
  MolRecPtr given = MakeMol({6, 8}, {{1, 2, 1}});
  given->atoms[1].hField = 1;  // the file says: no hydrogen on the oxygen
  MolRecPtr noValence = MakeMol({6, 8}, {{1, 2, 1}});
  noValence->atoms[1].valence = 0;  // falls back on the default valence
  MolRecPtr overbonded = MakeMol({6, 6, 6, 6, 6, 6}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}, {1, 6, 1}});
  Case cases[] = {
      {"benzene CH, two aromatic bonds", Naphthalene({}), 1, 2, 1},
      {"fusion carbon, three aromatic bonds count 4", Naphthalene({}), 5, 3, 0},
      {"methanol oxygen", MakeMol({6, 8}, {{1, 2, 1}}), 2, 1, 1},
      {"given count kept", std::move(given), 2, 1, 0},
      {"valence 0", std::move(noValence), 2, 1, 1},
      {"nitrile nitrogen", MakeMol({6, 6, 7}, {{1, 2, 1}, {2, 3, 3}}), 3, 1, 0},
      {"overbonded carbon", std::move(overbonded), 1, 5, -1},
      {"lone atom", MakeMol({17}, {}), 1, 0, 1},
      // The 4.5 -> 4.0 rule is applied as the bonds are summed, in table
      // order, and the result is truncated towards zero.
      {"sulfur, three aromatic bonds count 4", MakeMol({16, 6, 6, 6}, {{1, 2, 4}, {1, 3, 4}, {1, 4, 4}}), 1, 3, 2},
      {"sulfur, single bond third: 5.5",
       MakeMol({16, 6, 6, 6, 6}, {{1, 2, 4}, {1, 3, 4}, {1, 4, 1}, {1, 5, 4}}), 1, 4, 0},
      {"sulfur, single bond last: 4.0 + 1",
       MakeMol({16, 6, 6, 6, 6}, {{1, 2, 4}, {1, 3, 4}, {1, 5, 4}, {1, 4, 1}}), 1, 4, 1},
      {"carbon, 4 - 5.5 truncates to -1",
       MakeMol({6, 6, 6, 6, 6}, {{1, 2, 1}, {1, 3, 4}, {1, 4, 4}, {1, 5, 4}}), 1, 4, -1},
  };
  for (const Case &c : cases) {
    SubRecPtr r(InitSubRec(1));
    ASSERT_TRUE(TransferSDFInfo(0, r.get(), c.mol.get()));
    ASSERT_TRUE(FillUpBindingIndices(r.get()));
    EXPECT_EQ(r->atoms[c.atom].degree, c.degree) << c.what;
    EXPECT_EQ(r->atoms[c.atom].nH, c.nH) << c.what;
    for (int16_t s = r->atoms[c.atom].degree + 1; s <= kMaxNeighbours; ++s)
      EXPECT_EQ(r->atoms[c.atom].neighbours[s], 0) << c.what;
  }
  // Neighbours in bond-table order; totals over the molecule.
  SubRecPtr r = Prepare(Naphthalene({}).get());
  EXPECT_EQ(r->atoms[5].neighbours[1], 4);
  EXPECT_EQ(r->atoms[5].neighbours[2], 6);
  EXPECT_EQ(r->atoms[5].neighbours[3], 7);
  EXPECT_EQ(r->nHydrogens, 8);
  EXPECT_EQ(r->nAtomsH, 18);
}

TEST(ClassifyTheAtoms, HighestBondAndFirstPartner) {
  // C1-C2#N3, C4=C5=C6 (allene), lone Cl7.
  SubRecPtr r = Prepare(MakeMol({6, 6, 7, 6, 6, 6, 17}, {{1, 2, 1}, {2, 3, 3}, {4, 5, 2}, {5, 6, 2}}).get());
  struct Expect {
    int16_t atom;
    int type, partner;
  } expected[] = {{1, 1, 2}, {2, 3, 3}, {3, 3, 2}, {5, 2, 4}, {6, 2, 5}, {7, 0, 0}};
  for (const Expect &e : expected) {
    EXPECT_EQ(r->atoms[e.atom].maxBondType, e.type) << "atom " << e.atom;
    EXPECT_EQ(r->atoms[e.atom].maxBondPartner, e.partner) << "atom " << e.atom;
  }
}

TEST(FindAllRings, BenzeneInKekuleForm) {
  SubRecPtr r = Prepare(SixRing(6).get());
  EXPECT_EQ(r->nRings, 1);
  EXPECT_EQ(r->nAromatic, 1);
  EXPECT_EQ(r->nHydrogens, 6);
  for (int16_t k = 1; k <= 6; ++k) {
    EXPECT_EQ(BondType(r.get(), k, static_cast<int16_t>(k % 6 + 1)), 4) << "bond from " << k;
    EXPECT_EQ(r->atoms[k].ringCount, 1);
    EXPECT_EQ(r->atoms[k].smallestRing, 6);
  }
}

TEST(FindAllRings, AromaticityOfSingleRings) {
  const std::vector<int16_t> ring7 = Carbons(7), ring10 = Carbons(10);
  struct Case {
    const char *what;
    MolRecPtr mol;
    bool aromatic;
  };
  Case cases[] = {
      // A ring atom with two single ring bonds, by element.
      {"pyrrole", FiveRing(7), true},
      {"furan", FiveRing(8), true},
      {"thiophene", FiveRing(16), true},
      {"phosphole", FiveRing(15), true},
      {"selenophene", FiveRing(34), true},
      {"borole (4 electrons)", FiveRing(5), false},
      {"cyclopentadiene", FiveRing(6), false},
      {"silole", FiveRing(14), false},
      {"tellurophene", FiveRing(52), false},
      // A ring atom with a double ring bond, by element.
      {"pyridine", SixRing(7), true},
      {"phosphinine", SixRing(15), true},
      {"silabenzene", SixRing(14), true},
      {"library R atom", SixRing(95), true},
      {"library A atom", SixRing(101), true},
      {"pyrylium-like oxygen", SixRing(8), false},
      {"library X atom", SixRing(96), false},
      {"2-pyridone (double bond leaves the ring)",
       MakeMol({7, 6, 6, 6, 6, 6, 8}, {{1, 2, 1}, {2, 3, 1}, {3, 4, 2}, {4, 5, 1}, {5, 6, 2}, {6, 1, 1}, {2, 7, 2}}),
       false},
      {"cyclohexane", MakeMol(Carbons(6), {{1, 2, 1}, {2, 3, 1}, {3, 4, 1}, {4, 5, 1}, {5, 6, 1}, {6, 1, 1}}), false},
      {"cyclooctatetraene (size 8)",
       MakeMol(Carbons(8), {{1, 2, 2}, {2, 3, 1}, {3, 4, 2}, {4, 5, 1}, {5, 6, 2}, {6, 7, 1}, {7, 8, 2}, {8, 1, 1}}),
       false},
      {"cycloheptatriene (CH2)",
       MakeMol(ring7, {{1, 2, 2}, {2, 3, 1}, {3, 4, 2}, {4, 5, 1}, {5, 6, 2}, {6, 7, 1}, {7, 1, 1}}), false},
      {"[10]annulene",
       MakeMol(ring10, {{1, 2, 2}, {2, 3, 1}, {3, 4, 2}, {4, 5, 1}, {5, 6, 2}, {6, 7, 1}, {7, 8, 2}, {8, 9, 1},
                        {9, 10, 2}, {10, 1, 1}}),
       true},
      {"triple bond in a 6-ring",
       MakeMol(Carbons(6), {{1, 2, 3}, {2, 3, 1}, {3, 4, 2}, {4, 5, 1}, {5, 6, 2}, {6, 1, 1}}), false},
      {"aromatic bonds in the file", MakeMol(Carbons(6), {{1, 2, 4}, {2, 3, 4}, {3, 4, 4}, {4, 5, 4}, {5, 6, 4}, {6, 1, 4}}),
       true},
  };
  for (const Case &c : cases) {
    SubRecPtr r = Prepare(c.mol.get());
    EXPECT_EQ(r->nRings, 1) << c.what;
    EXPECT_EQ(r->nAromatic, c.aromatic ? 1 : 0) << c.what;
    EXPECT_EQ(BondType(r.get(), 2, 3), c.aromatic ? 4 : c.mol->bonds[1].type) << c.what;
  }
}

TEST(FindAllRings, FusedAndLinkedRings) {
  struct Case {
    const char *what;
    MolRecPtr mol;
    int16_t nAromatic;
  };
  Case cases[] = {
      {"naphthalene, aromatic bonds", Naphthalene({}), 3},
      {"Kekule, fusion bond double", Naphthalene({{5, 6}, {1, 2}, {3, 4}, {7, 8}, {9, 10}}), 3},
      // The ring met first is 1..6; with only two of its own double bonds it
      // is tested before the other ring has rewritten the fusion atoms.
      {"Kekule, fusion single, first ring has two double bonds",
       Naphthalene({{1, 2}, {3, 4}, {5, 7}, {8, 9}, {10, 6}}), 2},
      {"Kekule, fusion single, first ring has three double bonds",
       Naphthalene({{6, 1}, {2, 3}, {4, 5}, {7, 8}, {9, 10}}), 3},
  };
  for (const Case &c : cases) {
    SubRecPtr r = Prepare(c.mol.get());
    EXPECT_EQ(r->nRings, 3) << c.what;  // two hexagons and the perimeter
    EXPECT_EQ(r->nAromatic, c.nAromatic) << c.what;
    for (int16_t k = 0; k < c.mol->nBonds; ++k)
      EXPECT_EQ(BondType(r.get(), c.mol->bonds[k].atom1, c.mol->bonds[k].atom2), 4) << c.what << ", bond " << k + 1;
    for (int16_t a = 1; a <= 10; ++a) {
      EXPECT_EQ(r->atoms[a].ringCount, (a == 5 || a == 6) ? 3 : 2) << c.what << ", atom " << a;
      EXPECT_EQ(r->atoms[a].smallestRing, 6) << c.what << ", atom " << a;
    }
  }

  std::vector<Bond> bonds = {{1, 2, 2}, {2, 3, 1}, {3, 4, 2}, {4, 5, 1}, {5, 6, 2}, {6, 1, 1}, {1, 7, 1},
                             {7, 8, 2}, {8, 9, 1}, {9, 10, 2}, {10, 11, 1}, {11, 12, 2}, {12, 7, 1}};
  SubRecPtr biphenyl = Prepare(MakeMol(Carbons(12), bonds).get());
  EXPECT_EQ(biphenyl->nRings, 2);
  EXPECT_EQ(biphenyl->nAromatic, 2);
  EXPECT_EQ(BondType(biphenyl.get(), 1, 7), 1);
  EXPECT_EQ(BondType(biphenyl.get(), 7, 8), 4);
}

TEST(FindAllRings, EverySimpleCycleOfCubane) {
  SubRecPtr r = Prepare(MakeMol(Carbons(8), {{1, 2, 1}, {2, 3, 1}, {3, 4, 1}, {4, 1, 1}, {5, 6, 1}, {6, 7, 1},
                                             {7, 8, 1}, {8, 5, 1}, {1, 5, 1}, {2, 6, 1}, {3, 7, 1}, {4, 8, 1}})
                            .get());
  // 6 squares, 16 hexagons, one eight-atom cycle (all such cycles share their atoms).
  EXPECT_EQ(r->nRings, 23);
  EXPECT_EQ(r->nAromatic, 0);
  for (int16_t a = 1; a <= 8; ++a) {
    EXPECT_EQ(r->atoms[a].ringCount, 3 + 12 + 1) << "atom " << a;
    EXPECT_EQ(r->atoms[a].smallestRing, 4) << "atom " << a;
  }
}

TEST(FindAllRings, NoRingsInSmallOrOpenMolecules) {
  struct Case {
    const char *what;
    MolRecPtr mol;
  } cases[] = {
      {"one atom", MakeMol({6}, {})},
      {"two atoms", MakeMol({6, 8}, {{1, 2, 2}})},
      {"branched chain", MakeMol(Carbons(5), {{1, 2, 1}, {2, 3, 1}, {2, 4, 1}, {4, 5, 2}})},
      {"atom 1 without bonds", MakeMol(Carbons(4), {{2, 3, 1}, {3, 4, 1}, {4, 2, 1}})},
  };
  for (const Case &c : cases) {
    SubRecPtr r = Prepare(c.mol.get());
    EXPECT_EQ(r->nRings, 0) << c.what;
    for (int16_t a = 1; a <= r->nAtoms; ++a) {
      EXPECT_EQ(r->atoms[a].ringCount, 0) << c.what;
      EXPECT_EQ(r->atoms[a].smallestRing, 0) << c.what;
    }
  }
}

TEST(FindAllRings, RingLimitAndWorkBound) {
  // A ladder of 16 fused four-membered rings: every run of consecutive rings
  // bounds a cycle, 16 * 17 / 2 = 136 in all.
  std::vector<Bond> bonds;
  const int16_t rungs = 17;  // atom 2i-1 on top, 2i below
  for (int16_t i = 1; i <= rungs; ++i) bonds.push_back({static_cast<int16_t>(2 * i - 1), static_cast<int16_t>(2 * i), 1});
  for (int16_t i = 1; i < rungs; ++i) {
    bonds.push_back({static_cast<int16_t>(2 * i - 1), static_cast<int16_t>(2 * i + 1), 1});
    bonds.push_back({static_cast<int16_t>(2 * i), static_cast<int16_t>(2 * i + 2), 1});
  }
  bool ok = true;
  SubRecPtr ladder = Prepare(MakeMol(Carbons(2 * rungs), bonds).get(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ladder->nRings, kMaxRings);  // not -1: too many rings, not memory

  // 15 rings: 120 cycles, all of them kept.
  bonds.clear();
  for (int16_t i = 1; i <= rungs - 1; ++i) bonds.push_back({static_cast<int16_t>(2 * i - 1), static_cast<int16_t>(2 * i), 1});
  for (int16_t i = 1; i < rungs - 1; ++i) {
    bonds.push_back({static_cast<int16_t>(2 * i - 1), static_cast<int16_t>(2 * i + 1), 1});
    bonds.push_back({static_cast<int16_t>(2 * i), static_cast<int16_t>(2 * i + 2), 1});
  }
  SubRecPtr shorter = Prepare(MakeMol(Carbons(2 * (rungs - 1)), bonds).get());
  EXPECT_EQ(shorter->nRings, 120);

  // Tetrahedra joined in a chain by single bonds: five rings each (four
  // triangles, one set of four atoms), but the simple paths multiply by five
  // with every tetrahedron. Four of them are searched to the end; twenty-five
  // (125 rings, below the limit) stop at the step bound.
  auto chain = [](int blocks) {
    std::vector<Bond> b;
    for (int16_t k = 0; k < blocks; ++k) {
      int16_t a = static_cast<int16_t>(4 * k);
      for (int16_t i = 1; i <= 4; ++i)
        for (int16_t j = static_cast<int16_t>(i + 1); j <= 4; ++j)
          b.push_back({static_cast<int16_t>(a + i), static_cast<int16_t>(a + j), 1});
      if (k + 1 < blocks) b.push_back({static_cast<int16_t>(a + 4), static_cast<int16_t>(a + 5), 1});
    }
    return MakeMol(Carbons(4 * blocks), b);
  };
  SubRecPtr few = Prepare(chain(4).get());
  EXPECT_EQ(few->nRings, 20);
  auto start = std::chrono::steady_clock::now();
  SubRecPtr many = Prepare(chain(25).get(), &ok);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(ok);
  EXPECT_GE(many->nRings, 0);
  EXPECT_LT(seconds, 30.0);

  // A cage has far more simple paths than any ordinary molecule: the search
  // must give up (too many rings or the step bound) rather than run on.
  start = std::chrono::steady_clock::now();
  SubRecPtr cage = Prepare(Fullerene().get(), &ok);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(ok);
  EXPECT_GE(cage->nRings, 0);
  EXPECT_LT(seconds, 30.0);
}

TEST(RingPieces, DuplicatesAndRingNeighbours) {
  int16_t a1[] = {0, 1, 2, 3, 4, 1}, a2[] = {0, 5, 6, 7, 8, 5};
  RingRec rings[3] = {{nullptr, 0, 0}, {a1, 4, 0}, {a2, 4, 0}};  // masks not computed
  int16_t same[] = {0, 3, 1, 4, 2, 3}, other[] = {0, 1, 2, 3, 5, 1};
  EXPECT_FALSE(NewRing(4, 3, rings, 1, same));   // same atoms, other order
  EXPECT_TRUE(NewRing(4, 3, rings, 1, other));
  EXPECT_TRUE(NewRing(4, 2, rings, 1, a2));      // only ring 1 is compared
  EXPECT_TRUE(NewRing(3, 3, rings, 1, same));    // other size
  // With the atom masks filled in as the search fills them.
  RingRec masked[3] = {{nullptr, 0, 0}, {a1, 4, 0x1e}, {a2, 4, 0x1e0}};
  EXPECT_FALSE(NewRing(4, 3, masked, 1, same));
  EXPECT_TRUE(NewRing(4, 3, masked, 1, other));
  EXPECT_FALSE(NewRing(4, 3, masked, 1, a2));
  EXPECT_TRUE(AtomOnRing(&rings[1], 4));
  EXPECT_FALSE(AtomOnRing(&rings[1], 5));

  // Benzene 1..6 walked as 1,2,3,4,5,6: the neighbours of positions 1 and 6.
  SubRecPtr r = Prepare(SixRing(6).get());
  int16_t ring[] = {0, 1, 2, 3, 4, 5, 6, 1};
  RingRec hex = {ring, 6, 0};
  const SubAtom &first = r->atoms[1], &last = r->atoms[6];
  EXPECT_EQ(first.neighbours[GetNextRingBond(r.get(), &hex, 1)], 2);
  EXPECT_EQ(first.neighbours[GetPrevRingBond(r.get(), &hex, 1)], 6);
  EXPECT_EQ(last.neighbours[GetNextRingBond(r.get(), &hex, 6)], 1);
  EXPECT_EQ(last.neighbours[GetPrevRingBond(r.get(), &hex, 6)], 5);
}

TEST(FindAllRings, MoleculesFromSDFile) {
  FILE *f = fopen(ORVANE_SOURCE_DIR "/tests/data/structure/ring_kekule.sdf", "rb");
  ASSERT_NE(f, nullptr);
  struct Expect {
    const char *name;
    int16_t nRings, nAromatic, nHydrogens;
  } expected[] = {{"benzene", 1, 1, 6}, {"pyridine", 1, 1, 5}, {"naphthalene", 3, 2, 8}};
  MolRecPtr mol(InitMolRec());
  for (const Expect &e : expected) {
    uint8_t isotopes = 0;
    ASSERT_EQ(ReadSDF(f, mol.get(), &isotopes, true, true, true, true, true, true), kOk) << e.name;
    EXPECT_STREQ(mol->name, e.name);
    SubRecPtr r = Prepare(mol.get());
    EXPECT_EQ(r->nRings, e.nRings) << e.name;
    EXPECT_EQ(r->nAromatic, e.nAromatic) << e.name;
    EXPECT_EQ(r->nHydrogens, e.nHydrogens) << e.name;
    for (int16_t k = 1; k <= r->nBonds; ++k) EXPECT_EQ(r->bonds[k].type, 4) << e.name << ", bond " << k;
  }
  fclose(f);
}
