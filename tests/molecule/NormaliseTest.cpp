// The element table and the normalisation of a read molecule: bond-order
// sums, N-O and N-N neutralisation, valence rules of N, P, S, As, Se and I, the valence
// check and the valences a valence field may give, hydrogen removal (also in
// single-entry mode) and the fragment check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SdfFixture.h"
#include "control/Settings.h"
#include "molecule/ReadSDF.h"

namespace {

enum { H = 1, B = 5, C = 6, N = 7, O = 8, P = 15, S = 16, Cl = 17, As = 33, Se = 34, I = 53,
       W = 74 };

// Lookup is exact in case: "Cl" is found, "CL" and "cl" give 0, the answer for an unknown symbol.
// The table also has entries that are not atomic numbers, such as D at 99 and T at 100.
TEST(ElementTable, SymbolsAndNumbers) {
  struct {
    const char *sym;
    int16_t nr;
  } cases[] = {{"Cl", 17}, {"CL", 0}, {"cl", 0}, {"Ap", 102}, {" ", 0}, {"", 0}, {"H", 1},
               {"Pu", 94}, {"R", 95}, {"U", 92}, {"U1", 97}, {"D", 99}, {"T", 100},
               {"Cc", 104}, {"CC", 0}, {"U6", 107}, {"Xx", 0}};
  for (const auto &c : cases) EXPECT_EQ(GetElementNr(c.sym), c.nr) << "'" << c.sym << "'";
  // Every symbol of the table finds its own number: no duplicate hides another.
  for (int16_t nr = 1; nr < kElementCount; nr++) EXPECT_EQ(GetElementNr(GetElementStr(nr)), nr);
  EXPECT_STREQ(GetElementStr(108), "");
  EXPECT_STREQ(GetElementStr(-1), "");
  EXPECT_STREQ(GetElementStr(17), "Cl");

  MolAtom a = {};
  a.element = 108;
  // 9 is a marker: a lookup that fails must return false and leave the valence as it was.
  a.valence = 9;
  EXPECT_FALSE(GetElementValence(&a));
  EXPECT_EQ(a.valence, 9);
  a.element = 0;
  EXPECT_FALSE(GetElementValence(&a));
  a.element = S;
  EXPECT_TRUE(GetElementValence(&a));
  // The element's own valence for sulfur is the highest, 6; ModValences later brings it down to 2
  // or 4 where the bonds ask for less.
  EXPECT_EQ(a.valence, 6);
}

TEST(ElementTable, ChargeCodes) {
  // Codes 1 to 7 stand for the charge 4 - code, so 1 gives 3 and 5 gives -1. Code 4, code 0 and
  // anything outside the range give no charge.
  const int16_t codes[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 100};
  const int16_t charges[] = {0, 0, 3, 2, 1, 0, -1, -2, -3, 0, 0};
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++)
    EXPECT_EQ(ChargeToLib(codes[i]), charges[i]) << codes[i];
}

// The valences a file's valence field may give: those of the element, moved
// by the size of a charge; any for the elements that are not checked.
TEST(ElementTable, AllowedValences) {
  enum { Fe = 26 };
  // The direction of the shift depends on the element: N(+) may have 3 + 1 = 4 and N(-) 3 - 1 = 2,
  // while B(-) goes up to 3 + 1 = 4. Iron and tungsten are not checked against a list, but -1 and
  // 15 are still refused for them.
  struct Case {
    int16_t element, charge, valence;
    bool allowed;
  } cases[] = {
      {C, 0, 4, true},   {C, 0, 5, false},  {C, 0, 3, false},  {C, 0, 0, false}, {C, 0, 15, false},
      {H, 0, 1, true},   {H, 0, 2, false},  {N, 0, 3, true},   {N, 0, 5, true},  {N, 0, 4, false},
      {N, 1, 4, true},   {N, -1, 2, true},  {N, 1, 3, false},  {O, 0, 2, true},  {O, -1, 1, true},
      {O, 1, 3, true},   {O, 0, 1, false},  {P, 0, 3, true},   {P, 0, 5, true},  {P, 0, 7, true},
      {S, 0, 6, true},   {S, 0, 5, false},  {I, 0, 7, true},   {Cl, 0, 2, false}, {B, -1, 4, true},
      {Fe, 0, 3, true},  {Fe, 0, 0, true},  {Fe, 0, 15, false}, {W, 0, -1, false}, {C, 0, -1, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(IsAllowedValence(c.element, c.charge, c.valence), c.allowed)
        << c.element << " charge " << c.charge << " valence " << c.valence;
}

TEST(Normalise, BondOrderSums) {
  // Naphthalene with aromatic bonds and a methyl on atom 1 drawn as a wedge.
  MolRecPtr mol = MakeMol({C, C, C, C, C, C, C, C, C, C, C},
                          {{1, 2, 4}, {2, 3, 4}, {3, 4, 4}, {4, 5, 4}, {5, 6, 4}, {6, 1, 4},
                           {5, 7, 4}, {7, 8, 4}, {8, 9, 4}, {9, 10, 4}, {10, 4, 4}, {1, 11, 5}});
  // GetBondVal takes the atom's index from 0, whereas the bonds above number atoms from 1, so
  // index 3 is the fusion atom 4.
  EXPECT_EQ(GetBondVal(mol.get(), 0), 4);   // 1.5 + 1.5 + 1
  EXPECT_EQ(GetBondVal(mol.get(), 3), 4);   // fusion atom: 4.5 truncated
  EXPECT_EQ(GetBondVal(mol.get(), 1), 3);   // 1.5 + 1.5
  EXPECT_EQ(GetBondVal(mol.get(), 10), 1);  // the wedge counts as single
  MolRecPtr triple = MakeMol({C, N}, {{1, 2, 3}});
  EXPECT_EQ(GetBondVal(triple.get(), 1), 3);
}

TEST(Normalise, ValenceRules) {
  struct {
    const char *what;
    std::vector<int> elements;
    std::vector<TB> bonds;
    int atom;  // 0-based
    // ModValences chooses the valence from the sum of bond orders: a sulfoxide sulfur has 1 + 1 +
    // 2 = 4, a sulfone sulfur 1 + 1 + 2 + 2 = 6. Where the sum exceeds what the element may have,
    // the valence stays lower and CheckValences refuses, as for nitrogen with four single bonds:
    // sum 4, valence 3.
    int16_t valence;
    bool passes;  // CheckValences
  } cases[] = {
      {"pyridine N-oxide", {N, C, C, C, C, C, O},
       {{1, 2, 2}, {2, 3, 1}, {3, 4, 2}, {4, 5, 1}, {5, 6, 2}, {6, 1, 1}, {1, 7, 2}}, 0, 5, true},
      {"amine", {N, C}, {{1, 2, 1}}, 0, 3, true},
      {"ammonium is not excused", {N, C, C, C, C}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}}, 0,
       3, false},
      {"dimethyl sulfoxide", {S, C, C, O}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 2}}, 0, 4, true},
      {"thioether", {S, C, C}, {{1, 2, 1}, {1, 3, 1}}, 0, 2, true},
      {"sulfone", {S, C, C, O, O}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 2}, {1, 5, 2}}, 0, 6, true},
      {"thione S of sum 2", {S, C}, {{1, 2, 2}}, 0, 2, true},
      {"triphenylphosphine-like P", {P, C, C, C}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}}, 0, 3, true},
      {"phosphate P", {P, O, O, O, O}, {{1, 2, 2}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}}, 0, 5, true},
      {"arsine", {As, C, C, C}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}}, 0, 3, true},
      {"arsine oxide", {As, C, C, C, O}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 2}}, 0, 5, true},
      {"selenide", {Se, C, C}, {{1, 2, 1}, {1, 3, 1}}, 0, 2, true},
      {"selenoxide", {Se, C, C, O}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 2}}, 0, 4, true},
      {"selenone", {Se, C, C, O, O}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 2}, {1, 5, 2}}, 0, 6, true},
      {"pentavalent carbon", {C, C, C, C, C, C}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}, {1, 6, 1}},
       0, 4, false},
      {"divalent chlorine", {Cl, C, C}, {{1, 2, 1}, {1, 3, 1}}, 0, 1, false},
      {"iodobenzene-like I", {I, C}, {{1, 2, 1}}, 0, 1, true},
      {"iodosyl I", {I, C, O}, {{1, 2, 1}, {1, 3, 2}}, 0, 3, true},
      {"diacetoxyiodo I", {I, C, O, O}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}}, 0, 3, true},
      {"iodyl I", {I, C, O, O}, {{1, 2, 1}, {1, 3, 2}, {1, 4, 2}}, 0, 5, true},
      {"transition metals are not checked and take their bonds as drawn", {W, C, C, C, C, C, C, C, C},
       {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}, {1, 6, 1}, {1, 7, 1}, {1, 8, 1}, {1, 9, 1}}, 0, 8,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MolRecPtr mol = MakeMol(c.elements, c.bonds);
    // The return value is the number of hydrogen atoms, and no row of the table has one.
    EXPECT_EQ(ModValences(mol.get()), 0);
    EXPECT_EQ(mol->atoms[c.atom].valence, c.valence);
    EXPECT_EQ(CheckValences(mol.get()), c.passes ? kOk : kErrValenceTooHigh);
  }
  // The N-oxide nitrogen also loses its hydrogen count.
  MolRecPtr oxide = MakeMol({N, C, O}, {{1, 2, 1}, {1, 3, 2}});
  // hField holds the hydrogen count plus one, so 3 means two hydrogens and the 1 expected below
  // means none; 0 would mean that nothing is stated.
  oxide->atoms[0].hField = 3;
  ModValences(oxide.get());
  EXPECT_EQ(oxide->atoms[0].hField, 1);
  // ModValences counts the hydrogens.
  MolRecPtr water = MakeMol({H, O, H}, {{1, 2, 1}, {2, 3, 1}});
  EXPECT_EQ(ModValences(water.get()), 2);
}

TEST(Normalise, NeutralizeNO) {
  // Nitro drawn as N(+)(=O)O(-), a nitrogen with two O(-), an O(-) next to a
  // neutral N, and an N(+) next to an O that is not an anion.
  MolRecPtr mol = MakeMol({C, N, O, O, N, O, O, C, N, O, C, N, O},
                          {{1, 2, 1}, {2, 3, 2}, {2, 4, 1},
                           {1, 5, 1}, {5, 6, 1}, {5, 7, 1},
                           {8, 9, 1}, {9, 10, 1},
                           {11, 12, 1}, {12, 13, 1}});
  // Only an N(+) bonded to an O(-) is changed. Both anions of atom 5 are cleared although it
  // carries a single +1, while the O(-) of atom 10 and the N(+) of atom 12 keep their charges
  // because the partner lacks the opposite one.
  const int16_t charges[] = {0, 1, 0, -1, 1, -1, -1, 0, 0, -1, 0, 1, 0};
  for (int i = 0; i < 13; i++) mol->atoms[i].charge = charges[i];
  mol->atoms[3].valence = 1;  // as a file's valence field gives it
  NeutralizeNO(mol.get());
  const int16_t after[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 1, 0};
  const int16_t types[] = {1, 2, 2, 1, 2, 2, 1, 1, 1, 1};
  for (int i = 0; i < 13; i++) EXPECT_EQ(mol->atoms[i].charge, after[i]) << "atom " << i + 1;
  for (int i = 0; i < 10; i++) EXPECT_EQ(mol->bonds[i].type, types[i]) << "bond " << i + 1;
  // The oxygen now has a double bond, so the 1 given by the file must become 2, or CheckValences
  // would find the bond sum too high.
  EXPECT_EQ(mol->atoms[3].valence, 2);
  ModValences(mol.get());
  EXPECT_EQ(CheckValences(mol.get()), kOk);
}

TEST(Normalise, NeutralizeNN) {
  struct {
    const char *what;
    std::vector<int> elements;
    std::vector<TB> bonds;
    std::vector<int16_t> charges;
    // The N-N bond takes the order that brings the former N(+) to a sum of five. In the azide 2 +
    // 3 = 5, in the aminimide 1 + 1 + 1 + 2 = 5, and in the row with two N(-) the first bond goes
    // from 1 straight to 3 because the other two add 2.
    std::vector<int16_t> typesAfter;
    // An N(+) is used up by one partner: with two N(-) beside it the second keeps its -1.
    std::vector<int16_t> chargesAfter;
    int pentavalent;  // 0-based N that becomes N(V), -1 for none
  } cases[] = {
      {"phenyl azide C-N=N(+)=N(-)", {C, N, N, N}, {{1, 2, 1}, {2, 3, 2}, {3, 4, 2}},
       {0, 0, 1, -1}, {1, 2, 3}, {0, 0, 0, 0}, 2},
      {"diazo drawn C=N(+)-N(-)", {C, N, N}, {{1, 2, 2}, {2, 3, 1}}, {0, 1, -1}, {2, 3},
       {0, 0, 0}, 1},
      {"diazo drawn C=N(+)=N(-)", {C, N, N}, {{1, 2, 2}, {2, 3, 2}}, {0, 1, -1}, {2, 3},
       {0, 0, 0}, 1},
      {"aminimide C3N(+)-N(-)-C", {N, C, C, C, N, C},
       {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}, {5, 6, 1}}, {1, 0, 0, 0, -1, 0},
       {1, 1, 1, 2, 1}, {0, 0, 0, 0, 0, 0}, 0},
      {"one N(+) balances one N(-)", {N, N, N, C}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}},
       {1, -1, -1, 0}, {3, 1, 1}, {0, 0, -1, 0}, 0},
      {"aromatic bond left alone", {N, N, C}, {{1, 2, 4}, {1, 3, 1}}, {1, -1, 0}, {4, 1},
       {1, -1, 0}, -1},
      {"N(+) beside a neutral N", {N, N, C}, {{1, 2, 2}, {1, 3, 1}}, {1, 0, 0}, {2, 1},
       {1, 0, 0}, -1},
      {"N(-) beside a carbon cation", {C, N, C}, {{1, 2, 1}, {1, 3, 1}}, {1, -1, 0}, {1, 1},
       {1, -1, 0}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MolRecPtr mol = MakeMol(c.elements, c.bonds);
    for (size_t i = 0; i < c.charges.size(); i++) mol->atoms[i].charge = c.charges[i];
    NeutralizeNN(mol.get());
    for (size_t i = 0; i < c.typesAfter.size(); i++)
      EXPECT_EQ(mol->bonds[i].type, c.typesAfter[i]) << "bond " << i + 1;
    for (size_t i = 0; i < c.chargesAfter.size(); i++)
      EXPECT_EQ(mol->atoms[i].charge, c.chargesAfter[i]) << "atom " << i + 1;
    // In the rows where nothing was neutralised, the unchanged bonds and charges are the whole
    // test.
    if (c.pentavalent < 0) continue;
    EXPECT_EQ(mol->atoms[c.pentavalent].valence, 5);
    EXPECT_EQ(mol->atoms[c.pentavalent].hField, 1);
    ModValences(mol.get());
    EXPECT_EQ(CheckValences(mol.get()), kOk);
  }
}

// Sets the global settings afresh before each test, so nothing a test changes in them carries over
// to the next.
class PruneTest : public ::testing::Test {
 protected:
  void SetUp() override { InitGlobals(kModeHost, "", "LOGKOW", '2', 'l'); }
};

TEST_F(PruneTest, RemovesHydrogensAndCountsThem) {
  struct {
    const char *what;
    std::vector<int> elements;
    std::vector<TB> bonds;
    std::vector<int> hFieldBefore;
    ErrCode code;
    // The stored value is the number of removed hydrogens plus one, so methane's carbon ends with
    // 5. An atom that lost none keeps 0, and a value already given by the file is not raised.
    std::vector<int> hFieldAfter;  // of the atoms kept, in order
    // Atoms are renumbered once the hydrogens are gone: with H, C, H, O, H the bond 2-4 becomes
    // 1-2. A bridging hydrogen takes two bonds with it, so of four bonds two remain, not the three
    // that one bond per hydrogen would leave.
    std::vector<TB> bondsAfter;
  } cases[] = {
      {"methane", {C, H, H, H, H}, {{1, 2, 1}, {3, 1, 1}, {1, 4, 1}, {5, 1, 1}}, {}, kOk, {5}, {}},
      {"hydrogens first, renumbered", {H, C, H, O, H},
       {{1, 2, 1}, {2, 3, 1}, {2, 4, 2}, {4, 5, 1}}, {}, kOk, {3, 2}, {{1, 2, 2}}},
      {"a count given by the file stands", {C, H, O}, {{1, 2, 1}, {1, 3, 1}}, {2, 0, 0}, kOk,
       {2, 0}, {{1, 2, 1}}},
      {"bridging hydrogen announces only the bonds kept", {B, H, B, C},
       {{1, 2, 1}, {2, 3, 1}, {1, 3, 1}, {3, 4, 1}}, {}, kOk, {2, 2, 0}, {{1, 2, 1}, {2, 3, 1}}},
      {"bridging hydrogen, no bond left", {B, H, B}, {{1, 2, 1}, {2, 3, 1}}, {}, kOk, {2, 2}, {}},
      {"hydrogen without a bond", {C, C, H}, {{1, 2, 1}}, {}, kErrPruneProtons, {}, {}},
      {"only hydrogens", {H, H}, {{1, 2, 1}}, {}, kErrAtomBlock, {}, {}},
      {"more hydrogens than bonds", {C, H, H}, {{2, 3, 1}}, {}, kErrBondBlock, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MolRecPtr mol = MakeMol(c.elements, c.bonds);
    for (size_t i = 0; i < c.hFieldBefore.size(); i++)
      mol->atoms[i].hField = static_cast<int8_t>(c.hFieldBefore[i]);
    // Kept for the failing rows: a refused molecule must come back with the counts it had, not
    // half pruned.
    const int16_t atomsBefore = mol->nAtoms, bondsBefore = mol->nBonds;
    // This call comes first because PruneProtons needs the number of hydrogens, which ModValences
    // returns.
    int16_t h = ModValences(mol.get());
    ASSERT_EQ(PruneProtons(mol.get(), h, false), c.code);
    if (c.code != kOk) {
      EXPECT_EQ(mol->nAtoms, atomsBefore);  // left as it was
      EXPECT_EQ(mol->nBonds, bondsBefore);
      continue;
    }
    ASSERT_EQ(mol->nAtoms, static_cast<int16_t>(c.hFieldAfter.size()));
    for (size_t i = 0; i < c.hFieldAfter.size(); i++) {
      EXPECT_NE(mol->atoms[i].element, H);
      EXPECT_EQ(mol->atoms[i].hField, c.hFieldAfter[i]) << "atom " << i + 1;
    }
    ASSERT_EQ(mol->nBonds, static_cast<int16_t>(c.bondsAfter.size()));
    // When the last bond goes, the array is released and the pointer is null, as in a fresh
    // record.
    EXPECT_EQ(mol->bonds == nullptr, c.bondsAfter.empty());
    for (size_t i = 0; i < c.bondsAfter.size(); i++) {
      EXPECT_EQ(mol->bonds[i].atom1, c.bondsAfter[i].a1);
      EXPECT_EQ(mol->bonds[i].atom2, c.bondsAfter[i].a2);
      EXPECT_EQ(mol->bonds[i].type, c.bondsAfter[i].type);
    }
  }
}

TEST_F(PruneTest, SingleEntryModeKeepsTheFileCounts) {
  MolRecPtr mol = MakeMol({C, H, H, H, O}, {{1, 2, 1}, {1, 3, 1}, {4, 1, 1}, {1, 5, 1}});
  // A count on the fifth atom, to show that it travels with the atom when the oxygen moves up to
  // index 1.
  mol->atoms[4].hField = 2;
  ASSERT_EQ(PruneProtons(mol.get(), ModValences(mol.get()), true), kOk);
  ASSERT_EQ(mol->nAtoms, 2);
  // Three hydrogens were removed from this carbon, yet in this mode the count is not written and
  // stays at the file's 0.
  EXPECT_EQ(mol->atoms[0].hField, 0);
  EXPECT_EQ(mol->atoms[1].hField, 2);
  ASSERT_EQ(mol->nBonds, 1);
  EXPECT_EQ(mol->bonds[0].atom1, 1);
  EXPECT_EQ(mol->bonds[0].atom2, 2);

  // The same through the reader: the formula does not depend on the mode.
  FilePtr f = TempFileWith(Record(Molfile("m", {{"C"}, {"H"}, {"H"}, {"H"}, {"H"}},
                                          {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}})));
  MolRecPtr read(InitMolRec());
  uint8_t iso = 0;
  SdfReadOptions single;
  single.keepHydrogenCounts = true;
  ASSERT_EQ(ReadSDF(f.get(), read.get(), &iso, true, true, true, true, true, true, single), kOk);
  EXPECT_EQ(read->nAtoms, 1);
  EXPECT_EQ(read->atoms[0].hField, 0);
  // The stated count is 0, and still the formula has four hydrogens: they come from the free
  // valences of the carbon.
  EXPECT_STREQ(read->formula, "CH4");
}

// Many hydrogens on one atom: the count stays within its 8-bit field.
TEST_F(PruneTest, LargeHydrogenCountsStayInTheirField) {
  // Tungsten is not held to a valence, so it can carry all 200 hydrogens through the steps before
  // the pruning.
  std::vector<int> elements = {W};
  std::vector<TB> bonds;
  for (int i = 0; i < 200; i++) {
    elements.push_back(H);
    bonds.push_back({1, i + 2, 1});
  }
  MolRecPtr mol = MakeMol(elements, bonds);
  ASSERT_EQ(PruneProtons(mol.get(), ModValences(mol.get()), false), kOk);
  EXPECT_EQ(mol->nAtoms, 1);
  // The true entry would be 200 + 1 = 201, which wraps to -55 in a signed 8-bit field; a positive
  // value shows that it was held back.
  EXPECT_GT(mol->atoms[0].hField, 0);
}

TEST(Normalise, Fragments) {
  struct {
    const char *what;
    // Bond counts alone cannot decide this: a ring of three with a separate oxygen has four atoms
    // and three bonds, as many as a connected chain of four, and is still two fragments.
    std::vector<int> elements;
    std::vector<TB> bonds;
    ErrCode code;
  } cases[] = {
      {"single atom", {C}, {}, kOk},
      {"two atoms without a bond", {O, O}, {}, kErrMultipleFragments},
      {"chain", {C, C, C}, {{1, 2, 1}, {2, 3, 1}}, kOk},
      // Reaching atom 4 needs a second pass over the bonds.
      {"bonds out of order", {C, C, C, C}, {{1, 2, 1}, {3, 4, 1}, {2, 3, 1}}, kOk},
      {"a bond of an atom to itself reaches no second atom", {O, O}, {{1, 1, 1}}, kErrMultipleFragments},
      {"two ethanes", {C, C, C, C}, {{1, 2, 1}, {3, 4, 1}}, kErrMultipleFragments},
      {"isolated atom after a ring", {C, C, C, O}, {{1, 2, 1}, {2, 3, 1}, {3, 1, 1}},
       kErrMultipleFragments},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MolRecPtr mol = MakeMol(c.elements, c.bonds);
    EXPECT_EQ(CheckFragments(mol.get()), c.code);
  }
}

}  // namespace
