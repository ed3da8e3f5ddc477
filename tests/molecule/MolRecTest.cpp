// The molecule record: a fresh record and its release.
#include <gtest/gtest.h>

#include "molecule/MolRec.h"

TEST(MolRec, FreshRecordIsEmpty) {
  MolRecPtr mol(InitMolRec());
  ASSERT_NE(mol, nullptr);
  EXPECT_STREQ(mol->name, "");
  EXPECT_STREQ(mol->formula, "");
  EXPECT_EQ(mol->nAtoms, 0);
  EXPECT_EQ(mol->nBonds, 0);
  EXPECT_EQ(mol->atoms, nullptr);
  EXPECT_EQ(mol->bonds, nullptr);
  EXPECT_EQ(mol->reserved, 0u);
  EXPECT_FLOAT_EQ(mol->logKow, -999.999f);
  FreeMolRec(nullptr);  // ignored
}
