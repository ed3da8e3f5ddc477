// The canonical molecular formula: computed from the connection table,
// rewritten from a given text, and never longer than its field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SdfFixture.h"
#include "molecule/ReadSDF.h"

namespace {

enum { H = 1, B = 5, C = 6, N = 7, O = 8, Na = 11, Cl = 17, Ca = 20, Co = 27, Ba = 56 };

TEST(Formula, FromConnectionTable) {
  // Each row is first atom, second atom and bond type, with atoms counted from 1; type 4 is the
  // aromatic bond. Naphthalene adds five bonds to this ring and shares its atoms 4 and 5.
  const std::vector<TB> benzeneRing = {{1, 2, 4}, {2, 3, 4}, {3, 4, 4}, {4, 5, 4}, {5, 6, 4}, {6, 1, 4}};
  std::vector<TB> naphthalene = benzeneRing;
  for (TB b : std::vector<TB>{{5, 7, 4}, {7, 8, 4}, {8, 9, 4}, {9, 10, 4}, {10, 4, 4}})
    naphthalene.push_back(b);
  const std::vector<TB> kekule = {{1, 2, 2}, {2, 3, 1}, {3, 4, 2}, {4, 5, 1}, {5, 6, 2}, {6, 1, 1},
                                  {5, 7, 1}, {7, 8, 2}, {8, 9, 1}, {9, 10, 2}, {10, 4, 1}};
  struct {
    const char *what;
    std::vector<int> elements;
    std::vector<TB> bonds;
    std::vector<int> charges;
    // Carbon comes first, then hydrogen, then the other symbols in ASCII order. Free valences are
    // filled with hydrogen whatever the charge: in the -2 row the carbon adds 2 and each oxygen 1,
    // giving CH4O2. The charges are summed, and a size of 1 is written as the bare sign.
    const char *formula;
  } cases[] = {
      {"benzene, aromatic", {C, C, C, C, C, C}, benzeneRing, {}, "C6H6"},
      {"naphthalene, aromatic", std::vector<int>(10, C), naphthalene, {}, "C10H6"},
      {"naphthalene, alternating", std::vector<int>(10, C), kekule, {}, "C10H8"},
      {"sodium chloride bonded", {Na, Cl}, {{1, 2, 1}}, {}, "ClNa"},
      {"sodium chloride apart", {Na, Cl}, {}, {}, "H2ClNa"},
      {"lone oxygen", {O}, {}, {}, "H2O"},
      {"lone chlorine", {Cl}, {}, {}, "HCl"},
      {"explicit hydrogens", {O, H, H}, {{1, 2, 1}, {1, 3, 1}}, {}, "H2O"},
      {"wedge and hash bonds count single", {C, C, O}, {{1, 2, 5}, {2, 3, 6}}, {}, "C2H6O"},
      {"triple bond", {C, C, N}, {{1, 2, 1}, {2, 3, 3}}, {}, "C2H3N"},
      {"symbols in ASCII order", {Co, Cl, Ca, Ba, B, C}, {}, {}, "CH14BBaCaClCo"},
      {"charge -2", {C, O, O}, {{1, 2, 1}, {1, 3, 1}}, {0, -1, -1}, "CH4O2-2"},
      {"charge +1", {C, N}, {{1, 2, 1}}, {0, 1}, "CH5N+"},
      {"charge +3", {C, N, N, N}, {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}}, {0, 1, 1, 1}, "CH7N3+3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    MolRecPtr mol = MakeMol(c.elements, c.bonds);
    // MakeMol takes only elements and bonds, so charges are set here; an empty list leaves the
    // atoms as made.
    for (size_t i = 0; i < c.charges.size(); i++) mol->atoms[i].charge = static_cast<int16_t>(c.charges[i]);
    ASSERT_TRUE(GetMolForm(mol.get()));
    EXPECT_STREQ(mol->formula, c.formula);
  }
}

TEST(Formula, FromConnectionTableFails) {
  for (int16_t type : {0, 7, 8, -1}) {
    MolRecPtr mol = MakeMol({C, C}, {{1, 2, type}});
    EXPECT_FALSE(GetMolForm(mol.get())) << type;
  }
  // Twelve different elements do not fit the field of 19 characters; the
  // field is left empty instead of cut.
  MolRecPtr mol = MakeMol({11, 19, 35, 53, 9, 17, 3, 37, 55, 20, 56, 38}, {});
  // The field is filled first, so an empty string afterwards proves that the failure cleared it.
  strcpy(mol->formula, "old");
  EXPECT_FALSE(GetMolForm(mol.get()));
  EXPECT_STREQ(mol->formula, "");
  // More than 255 atoms of one element are counted, not wrapped.
  MolRecPtr big = MakeMol(std::vector<int>(300, C), {});
  // With valence 0 no atom takes hydrogens, so the formula shows the carbon count alone.
  for (int i = 0; i < 300; i++) big->atoms[i].valence = 0;
  ASSERT_TRUE(GetMolForm(big.get()));
  EXPECT_STREQ(big->formula, "C300");
}

TEST(Formula, SortGivenText) {
  struct {
    const char *in;
    // 2 reports a symbol the element table does not know, and the text then stays as given. With 0
    // the text is rewritten in place: OHC2H5 adds its hydrogens 1 + 5 to give C2H6O, a count of 0
    // reads as 1, and "+-" cancels to no charge.
    int8_t result;
    const char *out;  // the text afterwards
  } cases[] = {
      {"H2O", 0, "H2O"},
      {"NaCl", 0, "ClNa"},
      {"C6H4(NO2)2", 0, "C6H4NO2"},
      {"C0H4", 0, "CH4"},
      {"c6h6", 0, ""},
      {"OHC2H5", 0, "C2H6O"},
      {"C2H5Zq", 2, "C2H5Zq"},
      {"Cl2 . 2 Na", 0, "Cl2Na"},
      {"CH3COO-", 0, "C2H3O2-"},
      {"C5H5N+2", 0, "C5H5N+2"},
      {"SO4-2", 0, "O4S-2"},
      {"NH4+", 0, "H4N+"},
      {"C6H6++", 0, "C6H6+2"},
      {"C2H6O+-", 0, "C2H6O"},
      {"BaBrB", 0, "BBaBr"},
      {"", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char text[kFormulaLen];
    snprintf(text, sizeof text, "%s", c.in);
    EXPECT_EQ(SortMolForm(text), c.result);
    EXPECT_STREQ(text, c.out);
  }
  // Only the first 20 characters count, even without a terminator.
  char full[kFormulaLen];
  memcpy(full, "CCCCCCCCCCCCCCCCCCCC", kFormulaLen);
  EXPECT_EQ(SortMolForm(full), 0);
  EXPECT_STREQ(full, "C20");
}

TEST(Formula, AlphabeticPart) {
  uint16_t counts[kElementCount] = {0};
  counts[C] = 4;
  counts[H] = 7;
  counts[Cl] = 2;
  counts[Ca] = 1;
  counts[Co] = 300;
  counts[B] = 1;
  counts[Ba] = 3;
  char out[64];
  ASSERT_TRUE(BuildAlphabetic(counts, out, sizeof out));
  EXPECT_STREQ(out, "BBa3CaCl2Co300");
  // Carbon is cleared like the rest but does not appear in the text, so a caller that wants its
  // count must take it before the call.
  EXPECT_EQ(counts[C], 0);
  EXPECT_EQ(counts[H], 7);  // hydrogen is the caller's
  for (int i = 2; i < kElementCount; i++) EXPECT_EQ(counts[i], 0) << i;
  counts[Cl] = 2;
  counts[Co] = 2;
  // Four bytes hold "Cl2" and its terminator and nothing more. Co2 no longer fits, so the call
  // fails, yet the buffer keeps a terminated text of whole entries.
  char small[4];
  EXPECT_FALSE(BuildAlphabetic(counts, small, sizeof small));
  EXPECT_STREQ(small, "Cl2");
}

}  // namespace
