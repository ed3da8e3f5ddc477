// The SD-file reader: every code with the record that follows it, the counting
// operations, end-of-file rules, line pieces, hostile input and the shared
// validation file. Every text is read with LF and with CRLF line ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SdfFixture.h"
#include "control/Settings.h"
#include "molecule/ReadSDF.h"

namespace {

// The six switches of ReadSDF, all on by default. A test turns one off to look past a check that
// would otherwise refuse its molecule.
struct Flags {
  bool prune = true, valences = true, fragments = true, charged = true, formula = true,
       dt = true;
};

ErrCode Read(FILE *f, MolRec *mol, uint8_t *iso, const Flags &fl = Flags()) {
  // The same record is reused for many reads, so it is cleared first; otherwise a name, formula or
  // value from the previous record could pass for one just read.
  ClearMolRec(mol);
  SdfReadOptions options;
  options.keyword = "LOGKOW";
  return ReadSDF(f, mol, iso, fl.prune, fl.valences, fl.fragments, fl.charged, fl.formula, fl.dt, options);
}

class ReadSDFTest : public ::testing::Test {
 protected:
  void SetUp() override { InitGlobals(kModeHost, "", "LOGKOW", '2', 'l'); }
};

const char *kEndings[] = {"LF", "CRLF"};
// `ending` indexes kEndings as well: 0 leaves the text with LF, 1 converts it, so the trace
// message names the form that was read.
std::string WithEnding(const std::string &s, int ending) { return ending ? ToCRLF(s) : s; }

// Writes the three header lines, the third of them blank, and takes the counts line as raw text,
// so that a case can pass one that CountsLine would not produce.
std::string Header(const std::string &name, const std::string &counts) {
  return name + "\n  Orvane            2D\n\n" + counts;
}

const std::string kAtomC = "    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n";

// One record that must fail, the code it must give and the switches it is read with. The record
// normally brings its own separator, because the test puts a good record straight behind it.
struct FailCase {
  const char *what;
  std::string record;
  ErrCode code;
  Flags flags;
};

std::vector<FailCase> FailCases() {
  // Twelve unbonded atoms would already be refused as separate fragments; without that check the
  // record gets as far as its formula.
  Flags noFrag;
  noFrag.fragments = false;
  // Each row has to pass the checks that come before the one it aims at. The query bond joins two
  // tungsten atoms, whose valence is not checked, so type 7 first fails in the formula. With 999
  // atoms announced and two present, the bond line is taken for the third atom and fails as an
  // unknown element.
  return {
      {"counts line without atoms", Header("zero", "  0  0  0  0  0  0  0  0  0  0999 V2000\n") +
                                        "M  END\n$$$$\n",
       kErrAtomBlock, Flags()},
      {"counts line with negative bonds",
       Header("negb", "  2 -1  0  0  0  0  0  0  0  0999 V2000\n") + kAtomC + kAtomC +
           "M  END\n$$$$\n",
       kErrBondBlock, Flags()},
      {"unreadable coordinate",
       Header("coord", CountsLine(1, 0)) + "    0.0000    abc    0.0000 C   0  0  0  0  0  0\n" +
           "M  END\n$$$$\n",
       kErrAtomBlock, Flags()},
      {"fewer than six atom fields",
       Header("fields", CountsLine(1, 0)) + "    0.0000    0.0000    0.0000 C   0  0\n" +
           "M  END\n$$$$\n",
       kErrAtomBlock, Flags()},
      {"unknown element", Record(Molfile("unknown", {{"C"}, {"Xx"}}, {{1, 2, 1}})),
       kErrUnknownElement, Flags()},
      {"unreadable bond line", Header("bondline", CountsLine(2, 1)) + kAtomC + kAtomC +
                                   "  1\nM  END\n$$$$\n",
       kErrBondBlock, Flags()},
      {"bond to an atom beyond the block",
       Record(Molfile("beyond", {{"C"}, {"C"}}, {{1, 3, 1}})), kErrBondBlock, Flags()},
      {"bond to atom 0", Record(Molfile("zeroatom", {{"C"}, {"C"}}, {{0, 1, 1}})),
       kErrBondBlock, Flags()},
      {"negative bond atom", Record(Molfile("negatom", {{"C"}, {"C"}}, {{-1, 2, 1}})),
       kErrBondBlock, Flags()},
      {"pentavalent carbon",
       Record(Molfile("penta", {{"C"}, {"C"}, {"C"}, {"C"}, {"C"}, {"C"}},
                      {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}, {1, 6, 1}})),
       kErrValenceTooHigh, Flags()},
      {"two waters", Record(Molfile("waters", {{"O"}, {"O"}}, {})), kErrMultipleFragments,
       Flags()},
      {"charge entry missing",
       Record(Molfile("chg7", {{"C"}, {"O"}}, {{1, 2, 1}}, "M  CHG  2   2  -1\n")),
       kErrChargeIsoKeyword, Flags()},
      {"charge entry on atom beyond the block",
       Record(Molfile("chg9", {{"C"}, {"O"}}, {{1, 2, 1}}, "M  CHG  1   9  -1\n")),
       kErrChargeIsoKeyword, Flags()},
      {"charge entry on atom 0",
       Record(Molfile("chg0", {{"C"}, {"O"}}, {{1, 2, 1}}, "M  CHG  1   0  -1\n")),
       kErrChargeIsoKeyword, Flags()},
      {"charge count far beyond the line",
       Record(Molfile("chgmany", {{"C"}, {"O"}}, {{1, 2, 1}}, "M  CHG 99   2  -1\n")),
       kErrChargeIsoKeyword, Flags()},
      {"acetate", Record(Molfile("acetate", {{"C"}, {"C"}, {"O"}, {"O"}},
                                 {{1, 2, 1}, {2, 3, 2}, {2, 4, 1}}, "M  CHG  1   4  -1\n")),
       kErrCharged, Flags()},
      {"radical", Record(Molfile("radical", {{"C"}, {"C"}}, {{1, 2, 1}}, "M  RAD  1   1   2\n")),
       kErrRadical, Flags()},
      {"hydrogen molecule", Record(Molfile("h2", {{"H"}, {"H"}}, {{1, 2, 1}})), kErrAtomBlock,
       Flags()},
      {"hydrogens bonded to each other",
       Record(Molfile("hh", {{"C"}, {"H"}, {"H"}}, {{2, 3, 1}})), kErrBondBlock, Flags()},
      {"hydrogen without a bond",
       Record(Molfile("loneh", {{"C"}, {"C"}, {"H"}}, {{1, 2, 1}})), kErrPruneProtons, Flags()},
      {"query bond type", Record(Molfile("query", {{"W"}, {"W"}}, {{1, 2, 7}})), kErrFormula,
       Flags()},
      {"formula too long for its field",
       Record(Molfile("long", {{"Na"}, {"K"}, {"Br"}, {"I"}, {"F"}, {"Cl"}, {"Li"}, {"Rb"}, {"Cs"}, {"Ca"}, {"Ba"}, {"Sr"}}, {})),
       kErrFormula, noFrag},
      {"unknown element in formula item",
       Record(Molfile("zq", {{"C"}, {"O"}}, {{1, 2, 1}}), Item("formula", "C2H5Zq")),
       kErrSortFormula, Flags()},
      {"charge line without count",
       Record(Molfile("chg18", {{"C"}, {"O"}}, {{1, 2, 1}}, "M  CHG\n")), kErrNumCharges,
       Flags()},
      {"isotope line without count",
       Record(Molfile("iso19", {{"C"}, {"O"}}, {{1, 2, 1}}, "M  ISO  x\n")), kErrNumIsotopes,
       Flags()},
      {"counts line announcing more bonds",
       Header("morebonds", CountsLine(2, 5)) + kAtomC + kAtomC + "  1  2  1  0\nM  END\n$$$$\n",
       kErrBondBlock, Flags()},
      {"counts line announcing more atoms",
       Header("moreatoms", CountsLine(999, 1)) + kAtomC + kAtomC + "  1  2  1  0\nM  END\n$$$$\n",
       kErrUnknownElement, Flags()},
      // Impossible structures are refused, not read as the nearest molecule.
      {"carbon with five hydrogens",
       Record(Molfile("ch5", {{"C"}, {"H"}, {"H"}, {"H"}, {"H"}, {"H"}},
                      {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}, {1, 6, 1}})),
       kErrValenceTooHigh, Flags()},
      {"ethane whose carbon has four hydrogens",
       Record(Molfile("c2h7", {{"C"}, {"C"}, {"H"}, {"H"}, {"H"}, {"H"}, {"H"}},
                      {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}, {1, 6, 1}, {2, 7, 1}})),
       kErrValenceTooHigh, Flags()},
      {"five-bonded carbon with a valence field of 5",
       Record(Molfile("cv5", {{"C", 0, 0, 0, 5}, {"C"}, {"C"}, {"C"}, {"C"}, {"C"}},
                      {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}, {1, 6, 1}})),
       kErrValenceTooHigh, Flags()},
      {"NaN coordinate", Header("nan", CountsLine(1, 0)) +
                             "       nan    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
                             "M  END\n$$$$\n",
       kErrCoordinates, Flags()},
      {"infinite coordinate", Header("inf", CountsLine(1, 0)) +
                                  "    0.0000      -inf    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
                                  "M  END\n$$$$\n",
       kErrCoordinates, Flags()},
      {"coordinate beyond a float", Header("huge", CountsLine(1, 0)) +
                                        "    0.0000    0.0000     1e39 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
                                        "M  END\n$$$$\n",
       kErrCoordinates, Flags()},
      // Records that are not one molfile: an error of their own, and the
      // next record is the next one after the "$$$$".
      {"comment line missing", "short\n  Orvane            2D\n" + CountsLine(1, 0) + kAtomC + "M  END\n$$$$\n",
       kErrDamagedRecord, Flags()},
      {"a separator alone", "$$$$\n", kErrDamagedRecord, Flags()},
      {"blank lines and a separator", "\n\n\n\n\n\n$$$$\n", kErrDamagedRecord, Flags()},
      {"text that is no molfile", "garbage\nmore garbage\n1 2 3\nend\n$$$$\n", kErrDamagedRecord, Flags()},
      {"lost separator: a V2000 counts line after the END line",
       Molfile("first", {{"C"}, {"O"}}, {{1, 2, 1}}) + Item("LOGKOW", "1.0") +
           Record(Molfile("second", {{"C"}, {"O"}}, {{1, 2, 1}})),
       kErrDamagedRecord, Flags()},
      {"lost separator: a second END line",
       Molfile("first", {{"C"}, {"O"}}, {{1, 2, 1}}) + Header("second", "  1  0\n") + kAtomC + "M  END\n$$$$\n",
       kErrDamagedRecord, Flags()},
      {"a line longer than the limit",
       Record(Molfile("long", {{"C"}, {"O"}}, {{1, 2, 1}}), Item("SMILES", std::string(kMaxLineChars + 1, 'C'))),
       kErrDamagedRecord, Flags()},
  };
}

// After every failure the next record is read whole: by skipping, or by
// passing over lines up to the next counts line.
TEST_F(ReadSDFTest, EveryCodeLeavesTheNextRecordReadable) {
  for (int ending = 0; ending < 2; ending++) {
    for (const FailCase &c : FailCases()) {
      SCOPED_TRACE(std::string(c.what) + ", " + kEndings[ending]);
      // The good record follows directly, so a reader that stops too early or skips too far shows
      // up in the next read.
      FilePtr f = TempFileWith(WithEnding(c.record + Ethanol("after"), ending));
      MolRecPtr mol(InitMolRec());
      uint8_t iso = 0;
      EXPECT_EQ(Read(f.get(), mol.get(), &iso, c.flags), c.code);
      // Whatever happened, the arrays hold what the counts announce.
      EXPECT_TRUE(mol->nAtoms == 0 || mol->atoms);
      EXPECT_TRUE(mol->nBonds == 0 || mol->bonds);
      // The second read must give the ethanol and the third the end of the file: a failed record
      // yields exactly one result and swallows nothing of its neighbour.
      ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
      EXPECT_STREQ(mol->name, "after");
      EXPECT_STREQ(mol->formula, "C2H6O");
      EXPECT_EQ(Read(f.get(), mol.get(), &iso), kErrEofBeginOfMolecule);
    }
  }
}

TEST_F(ReadSDFTest, EndOfFile) {
  // A complete molfile without "$$$$"; the rows cut it at various places or add to it.
  const std::string body = Molfile("m", {{"C"}, {"O"}}, {{1, 2, 1}});
  struct {
    const char *what;
    std::string text;
    // The results of successive reads. Every list ends with kErrEofBeginOfMolecule, the one code
    // that says no record is left; a record broken off by the end of the file is reported first
    // under another code.
    std::vector<ErrCode> codes;
  } cases[] = {
      {"empty file", "", {kErrEofBeginOfMolecule}},
      {"blank lines only", "\n  \n\t\n\n\n\n", {kErrEofBeginOfMolecule}},
      // A record cut short is a result of its own; only then is the file done.
      {"header only", "name\nprogram\n", {kErrEofEndOfMolecule, kErrEofBeginOfMolecule}},
      {"header and counts line", Header("cut", CountsLine(3, 0)), {kErrAtomBlock, kErrEofBeginOfMolecule}},
      {"molfile without separator", body, {kOk, kErrEofBeginOfMolecule}},
      {"data items without separator", body + Item("LOGKOW", "1.5"), {kOk, kErrEofBeginOfMolecule}},
      {"last separator without line end", body + "$$$$", {kOk, kErrEofBeginOfMolecule}},
      {"END line without line end", body.substr(0, body.size() - 1), {kOk, kErrEofBeginOfMolecule}},
      {"end inside the bond block", body.substr(0, body.find("  1  2")),
       {kErrBondBlock, kErrEofBeginOfMolecule}},
      {"end inside the atom block", Header("cut", CountsLine(3, 0)) + kAtomC,
       {kErrAtomBlock, kErrEofBeginOfMolecule}},
      {"end after the bonds", body.substr(0, body.find("M  END")),
       {kErrEofEndOfMolecule, kErrEofBeginOfMolecule}},
      {"counts line of 999 atoms at the end", Header("big", CountsLine(999, 999)),
       {kErrAtomBlock, kErrEofBeginOfMolecule}},
      {"a record without END line ends at its $$$$", body.substr(0, body.find("M  END")) + "$$$$\n" + body,
       {kOk, kOk, kErrEofBeginOfMolecule}},
  };
  for (int ending = 0; ending < 2; ending++)
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + kEndings[ending]);
      FilePtr f = TempFileWith(WithEnding(c.text, ending));
      MolRecPtr mol(InitMolRec());
      uint8_t iso = 0;
      for (ErrCode code : c.codes) EXPECT_EQ(Read(f.get(), mol.get(), &iso), code);
    }
}

TEST_F(ReadSDFTest, CountingAndRewinding) {
  const std::string a = Ethanol("a"), b = Ethanol("b");
  const std::string withKow = Record(Molfile("k", {{"C"}, {"O"}}, {{1, 2, 1}}),
                                     Item("LOGKOW", "1.0"));
  // Two matching items in one record still count as one record with a value.
  const std::string twiceKow = Record(Molfile("kk", {{"C"}, {"O"}}, {{1, 2, 1}}),
                                      Item("LOGKOW", "1.0") + Item("LOGKOW", "2.0"));
  // Neither key matches: the first differs in case, the second only begins with the keyword.
  const std::string otherKey = Record(Molfile("o", {{"C"}, {"O"}}, {{1, 2, 1}}),
                                      Item("logkow", "1.0") + Item("LOGKOW2", "1.0"));
  const std::string lastWithoutSep = a + b + Molfile("c", {{"C"}}, {});
  struct {
    const char *what;
    std::string text;
    // The expected results of CountSDF, of CountLotSDF with a lot of 2, and of the keyword count.
    // The second is the smaller of 2 and the number of records, so it tells nothing of what lies
    // beyond the lot.
    int32_t count, lot2, kow;
  } cases[] = {
      {"empty", "", 0, 0, 0},
      {"one molfile without separator", Molfile("m", {{"C"}}, {}), 1, 1, 0},
      // The last record counts although its separator is missing: the
      // reader reads it, and a run must not leave it out.
      {"three records, the last without separator", lastWithoutSep, 3, 2, 0},
      {"keyword items counted once per record", withKow + twiceKow + a + otherKey, 4, 2, 2},
      {"keyword in the record without separator", a + Molfile("k", {{"C"}}, {}) +
                                                      Item("LOGKOW", "3"), 2, 2, 1},
      {"text after the last separator that is no record", a + b + "\n\n", 2, 2, 0},
      // What the reader returns as a record of its own counts as one.
      {"a last record cut short", a + b + "cut\n  Orvane\n", 3, 2, 0},
      {"an empty record between two", a + "$$$$\n" + b, 3, 2, 0},
      {"a long line whose 128th character begins $$$$",
       Record(Molfile("k", {{"C"}, {"O"}}, {{1, 2, 1}}), Item("SMILES", std::string(127, 'C') + "$$$$")) + a, 2, 2,
       0},
  };
  for (int ending = 0; ending < 2; ending++)
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + kEndings[ending]);
      FilePtr f = TempFileWith(WithEnding(c.text, ending));
      // The calls follow one another with no rewind between them, so each right result also shows
      // that the call before it went back to the start.
      EXPECT_EQ(CountSDF(f.get()), c.count);
      EXPECT_EQ(CountLotSDF(f.get(), 2), c.lot2);
      // Starts at -1, so an expected 0 has to be written by the call.
      int32_t kow = -1;
      EXPECT_EQ(CountKowSDF(f.get(), &kow, "LOGKOW"), c.count);
      EXPECT_EQ(kow, c.kow);
      // Rewound: the first record reads again.
      MolRecPtr mol(InitMolRec());
      uint8_t iso = 0;
      EXPECT_EQ(Read(f.get(), mol.get(), &iso), c.count ? kOk : kErrEofBeginOfMolecule);
    }

  FilePtr f = TempFileWith(a + b + a + b + a);
  // Five records: a lot of 3 stops at 3, and a lot of 100 gives the 5 there are.
  EXPECT_EQ(CountLotSDF(f.get(), 3), 3);
  EXPECT_EQ(CountLotSDF(f.get(), 100), 5);
  MolRecPtr mol(InitMolRec());
  uint8_t iso = 0;
  ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
  // One record has been read, so four of five remain. The two functions differ here: CountSDF
  // counts from where the file stands, while CountKowSDF further down gives 5 because it goes to
  // the start first.
  EXPECT_EQ(CountSDF(f.get()), 4);  // from the current position
  ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
  EXPECT_STREQ(mol->name, "a");  // rewound to the start
  int32_t kow = 0;
  ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
  EXPECT_EQ(CountKowSDF(f.get(), &kow, "LOGKOW"), 5);  // rewinds before counting
}

TEST_F(ReadSDFTest, ChargesAndNitroGroups) {
  Flags keepCharges;
  // With this check off, a molecule that keeps its charges is returned with kOk, so the charges
  // themselves can be looked at.
  keepCharges.charged = false;
  // Five records in one file, read in this order by the five blocks below; a block cannot be moved
  // or left out without shifting the others.
  FilePtr f = TempFileWith(
      Record(Molfile("chg", {{"C"}, {"C"}, {"C"}}, {{1, 2, 1}, {2, 3, 1}},
                     "M  CHG  2   1  -1   3   1\n")) +
      // Nitrobenzene drawn as N(+)(=O)O(-), charges in the atom block and in
      // a property line.
      Record(Molfile("nitro", {{"C"}, {"C"}, {"C"}, {"C"}, {"C"}, {"C"}, {"N", 0, 3}, {"O"}, {"O", 0, 5}},
                     {{1, 2, 2}, {2, 3, 1}, {3, 4, 2}, {4, 5, 1}, {5, 6, 2}, {6, 1, 1},
                      {1, 7, 1}, {7, 8, 2}, {7, 9, 1}})) +
      Record(Molfile("nitro2", {{"C"}, {"N"}, {"O"}, {"O"}}, {{1, 2, 1}, {2, 3, 1}, {2, 4, 2}},
                     "M  CHG  2   2   1   3  -1\n")) +
      // As current writers draw it: valence fields 4 on N(+) and 1 on O(-).
      Record(Molfile("fields", {{"C"}, {"N", 0, 0, 0, 4}, {"O"}, {"O", 0, 0, 0, 1}},
                     {{1, 2, 1}, {2, 3, 2}, {2, 4, 1}}, "M  CHG  2   2   1   4  -1\n")) +
      // Both oxygen anions of one nitrogen are neutralised.
      Record(Molfile("twoanions", {{"C"}, {"N"}, {"O"}, {"O"}}, {{1, 2, 1}, {2, 3, 1}, {2, 4, 1}},
                     "M  CHG  3   2   1   3  -1   4  -1\n")));
  MolRecPtr mol(InitMolRec());
  uint8_t iso = 0;
  ASSERT_EQ(Read(f.get(), mol.get(), &iso, keepCharges), kOk);
  // The property line holds pairs of atom number and charge: 1 with -1 and 3 with 1. They add up
  // to zero, so the formula carries no sign.
  EXPECT_EQ(mol->atoms[0].charge, -1);
  EXPECT_EQ(mol->atoms[1].charge, 0);
  EXPECT_EQ(mol->atoms[2].charge, 1);
  EXPECT_STREQ(mol->formula, "C3H8");

  ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
  EXPECT_STREQ(mol->formula, "C6H5NO2");
  // Bond 8 was drawn double and bond 9 single; both are double once the charges are gone. In the
  // atom block the charges were codes, 4 - 3 = +1 for nitrogen and 4 - 5 = -1 for oxygen.
  EXPECT_EQ(mol->bonds[7].type, 2);
  EXPECT_EQ(mol->bonds[8].type, 2);
  EXPECT_EQ(mol->atoms[6].valence, 5);
  // Means no hydrogens: the nitrogen's bonds 1 + 2 + 2 already use all of its five valences.
  EXPECT_EQ(mol->atoms[6].hField, 1);

  ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
  EXPECT_STREQ(mol->formula, "CH3NO2");

  ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
  EXPECT_STREQ(mol->formula, "CH3NO2");
  // The file's fields said 4 and 1, which suited the charged drawing; after neutralisation they
  // are replaced by 5 and 2.
  EXPECT_EQ(mol->atoms[1].valence, 5);
  EXPECT_EQ(mol->atoms[3].valence, 2);

  ASSERT_EQ(Read(f.get(), mol.get(), &iso, keepCharges), kOk);
  // Drawn with +1 and two -1, the group has a net charge of -1, and yet no charge is left on any
  // atom.
  for (int i = 0; i < 4; i++) EXPECT_EQ(mol->atoms[i].charge, 0) << i;
  EXPECT_EQ(mol->bonds[1].type, 2);
  EXPECT_EQ(mol->bonds[2].type, 2);
}

// A valence field counts only where the atom, with its charge, can have that
// valence; otherwise the atom keeps its element's valence and the structure
// is checked as drawn.
TEST_F(ReadSDFTest, ValenceFieldsWithinTheElementsValences) {
  Flags keepCharges;
  keepCharges.charged = false;
  // Atom 2 is the centre and has four single bonds, which a nitrogen can only carry with a
  // positive charge.
  const std::vector<TB> ammonium = {{1, 2, 1}, {2, 3, 1}, {2, 4, 1}, {2, 5, 1}};
  // The last number of the nitrogen's entry is its valence field. The same atoms serve with and
  // without the charge line, so the charge alone decides whether the 4 is taken.
  const std::vector<TA> quat = {{"C"}, {"N", 0, 0, 0, 4}, {"C"}, {"C"}, {"C"}};
  struct Case {
    const char *what;
    std::string record;
    Flags flags;
    ErrCode code;
    // Compared only for rows that read with kOk, so refused ones leave it empty. It shows which
    // valence was used: C=N with valence 5 gives the carbon 4 - 2 = 2 hydrogens and the nitrogen 5
    // - 2 = 3, hence CH5N, while a bare N whose 5 is not taken gives H3N.
    const char *formula;
  } cases[] = {
      {"no valence (15) on carbon is not taken", Record(Molfile("c", {{"C", 0, 0, 0, 15}, {"O"}}, {{1, 2, 1}})),
       Flags(), kOk, "CH4O"},
      {"valence 3 on carbon is not taken", Record(Molfile("c", {{"C", 0, 0, 0, 3}, {"O"}}, {{1, 2, 1}})), Flags(),
       kOk, "CH4O"},
      {"valence 4 on N(+) is taken", Record(Molfile("n", quat, ammonium, "M  CHG  1   2   1\n")), keepCharges, kOk,
       "C4H12N+"},
      {"and the charged molecule is refused as charged",
       Record(Molfile("n", quat, ammonium, "M  CHG  1   2   1\n")), Flags(), kErrCharged, ""},
      {"valence 4 on an uncharged nitrogen is not taken", Record(Molfile("n", quat, ammonium)), Flags(),
       kErrValenceTooHigh, ""},
      // Five-valent N, P and As need a double bond to carry the fifth bond.
      {"valence 5 on a bare nitrogen is not taken", Record(Molfile("n", {{"N", 0, 0, 0, 5}}, {})), Flags(), kOk,
       "H3N"},
      {"valence 5 on a bare arsenic is not taken", Record(Molfile("as", {{"As", 0, 0, 0, 5}}, {})), Flags(), kOk,
       "H3As"},
      {"a nitrogen drawn with five hydrogens and valence 5 is refused",
       Record(Molfile("nh5", {{"N", 0, 0, 0, 5}, {"H"}, {"H"}, {"H"}, {"H"}, {"H"}},
                      {{1, 2, 1}, {1, 3, 1}, {1, 4, 1}, {1, 5, 1}, {1, 6, 1}})),
       Flags(), kErrValenceTooHigh, ""},
      {"valence 5 on a nitro nitrogen is taken",
       Record(Molfile("nitro", {{"C"}, {"N", 0, 0, 0, 5}, {"O"}, {"O"}}, {{1, 2, 1}, {2, 3, 2}, {2, 4, 2}})),
       Flags(), kOk, "CH3NO2"},
      {"valence 5 on a nitrogen double-bonded to carbon is taken",
       Record(Molfile("ylide", {{"C"}, {"N", 0, 0, 0, 5}}, {{1, 2, 2}})), Flags(), kOk, "CH5N"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FilePtr f = TempFileWith(c.record);
    MolRecPtr mol(InitMolRec());
    uint8_t iso = 0;
    ASSERT_EQ(Read(f.get(), mol.get(), &iso, c.flags), c.code);
    if (c.code == kOk) {
      EXPECT_STREQ(mol->formula, c.formula);
    }
  }
}

TEST_F(ReadSDFTest, IsotopeCounts) {
  Flags dtOff;
  // With this switch off, D stays a symbol of its own: it appears in the formula and adds nothing
  // to the isotope count.
  dtOff.dt = false;
  const std::vector<TB> chain = {{1, 2, 1}, {2, 3, 1}};
  struct {
    const char *what;
    std::string record;
    Flags flags;
    // An isotope line discards what the atom block gave, so two marks there and a line of three
    // give 3, not 5. Later lines add to the first, 2 + 1 = 3. Read as hydrogen, a deuterium adds 1
    // and a tritium 2.
    uint8_t iso;
    const char *formula;
  } cases[] = {
      {"mass differences", Record(Molfile("m", {{"C", 1}, {"C"}, {"C", -1}}, chain)), Flags(), 1,
       "C3H8"},
      {"isotope line replaces the atom block",
       Record(Molfile("m", {{"C", 1}, {"C", 2}, {"C"}}, chain, "M  ISO  3   1  13   2  14   3  13\n")),
       Flags(), 3, "C3H8"},
      {"further isotope lines add",
       Record(Molfile("m", {{"C", 1}, {"C"}, {"C"}}, chain,
                      "M  ISO  2   1  13   2  13\nM  ISO  1   3  13\n")),
       Flags(), 3, "C3H8"},
      {"deuterium as hydrogen", Record(Molfile("d", {{"C"}, {"D"}}, {{1, 2, 1}})), Flags(), 1,
       "CH4"},
      {"tritium as hydrogen", Record(Molfile("t", {{"C"}, {"T"}}, {{1, 2, 1}})), Flags(), 2, "CH4"},
      {"deuterium as its own symbol", Record(Molfile("d", {{"C"}, {"D"}}, {{1, 2, 1}})), dtOff, 0,
       "CH3D"},
  };
  for (int ending = 0; ending < 2; ending++)
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + kEndings[ending]);
      FilePtr f = TempFileWith(WithEnding(c.record, ending));
      MolRecPtr mol(InitMolRec());
      // A value no row expects, so the reader must have set the count itself.
      uint8_t iso = 99;
      ASSERT_EQ(Read(f.get(), mol.get(), &iso, c.flags), kOk);
      EXPECT_EQ(iso, c.iso);
      EXPECT_STREQ(mol->formula, c.formula);
    }
  // The count saturates instead of wrapping round to "no isotopes".
  FilePtr f = TempFileWith(Record(Molfile("m", {{"C"}, {"C"}}, {{1, 2, 1}},
                                          "M  ISO 200   1  13\nM  ISO 100   1  13\n")));
  MolRecPtr mol(InitMolRec());
  uint8_t iso = 0;
  ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
  EXPECT_EQ(iso, 255);
}

TEST_F(ReadSDFTest, HeaderNamesAndItems) {
  // Both are longer than the 99 characters a name keeps, one for the header line and one for a
  // data item.
  const std::string long120(120, 'n'), long150(150, 'm');
  const std::vector<TA> co = {{"C"}, {"O"}};
  const std::vector<TB> b = {{1, 2, 1}};
  struct {
    const char *what;
    std::string record;
    // What the record must hold after the read. An item overrides the header or the structure: the
    // last name item wins, and a formula item of C2H6O stands although the atoms drawn give CH4O.
    std::string name, formula;
    // -999.999 marks a record without a value. Text that is no number, infinities, NaN and numbers
    // too large for a float all lead to it.
    float logKow;
  } cases[] = {
      {"header name", Record(Molfile("ethanol", co, b)), "ethanol", "CH4O", -999.999f},
      {"empty header name", Record(Molfile("", co, b)), "", "CH4O", -999.999f},
      {"header name cut to 99", Record(Molfile(long120, co, b)), long120.substr(0, 99), "CH4O",
       -999.999f},
      {"name item overrides", Record(Molfile("header", co, b), Item("Name", "item")), "item",
       "CH4O", -999.999f},
      {"last name item wins",
       Record(Molfile("h", co, b), Item("Molname", "first") + Item("COMPOUND_PARENT", "second")),
       "second", "CH4O", -999.999f},
      {"name item of 150 characters", Record(Molfile("h", co, b), Item("name", long150)),
       long150.substr(0, 99), "CH4O", -999.999f},
      {"key compared exactly", Record(Molfile("h", co, b), Item("NAME", "x") + Item(" name", "y")),
       "h", "CH4O", -999.999f},
      {"formula item sorted", Record(Molfile("h", co, b), Item("Formula", "O C H4")), "h", "CH4O",
       -999.999f},
      {"formula item kept as given", Record(Molfile("h", co, b), Item("F", "C2H6O")), "h",
       "C2H6O", -999.999f},
      {"log Kow", Record(Molfile("h", co, b), Item("LOGKOW", "-0.77")), "h", "CH4O", -0.77f},
      // A missing measurement written as text is no value, and the record reads.
      {"log Kow nan", Record(Molfile("h", co, b), Item("LOGKOW", "nan")), "h", "CH4O", -999.999f},
      {"log Kow NaN", Record(Molfile("h", co, b), Item("LOGKOW", "NaN")), "h", "CH4O", -999.999f},
      {"log Kow inf", Record(Molfile("h", co, b), Item("LOGKOW", "inf")), "h", "CH4O", -999.999f},
      {"log Kow -Infinity", Record(Molfile("h", co, b), Item("LOGKOW", "-Infinity")), "h", "CH4O",
       -999.999f},
      {"log Kow beyond float", Record(Molfile("h", co, b), Item("LOGKOW", "1e99")), "h", "CH4O",
       -999.999f},
      {"log Kow n/a", Record(Molfile("h", co, b), Item("LOGKOW", "n/a")), "h", "CH4O", -999.999f},
      {"log Kow blank", Record(Molfile("h", co, b), Item("LOGKOW", "")), "h", "CH4O", -999.999f},
      {"a long value line does not end the record",
       Record(Molfile("h", co, b), Item("SMILES", std::string(300, 'C')) + Item("name", "late")),
       "late", "CH4O", -999.999f},
      {"a value line at the length limit",
       Record(Molfile("h", co, b), Item("SMILES", std::string(kMaxLineChars, 'C')) + Item("LOGKOW", "2.5")),
       "h", "CH4O", 2.5f},
      {"a value of exactly 127 characters",
       Record(Molfile("h", co, b), Item("SMILES", std::string(127, 'C')) + Item("LOGKOW", "1.25")),
       "h", "CH4O", 1.25f},
  };
  for (int ending = 0; ending < 2; ending++)
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + kEndings[ending]);
      FilePtr f = TempFileWith(WithEnding(c.record, ending));
      MolRecPtr mol(InitMolRec());
      uint8_t iso = 0;
      // Every row must read with kOk, including those with an unusable measurement: it costs the
      // record its value but not its structure.
      ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
      EXPECT_EQ(std::string(mol->name), c.name);
      EXPECT_EQ(std::string(mol->formula), c.formula);
      EXPECT_FLOAT_EQ(mol->logKow, c.logKow);
    }
}

// A line longer than the buffer is one line all the same: a header name line
// of 200 characters gives its first 99 as the name, and the record reads.
TEST_F(ReadSDFTest, LongHeaderLineIsOneLine) {
  // The letter changes at character 128. If the rest of the line were taken for a new line, it
  // would stand in for the program line and push the counts line out of place.
  std::string name(127, 'a');
  name += std::string(73, 'b');
  FilePtr f = TempFileWith(Record(Molfile(name, {{"C"}, {"O"}}, {{1, 2, 1}})) + Ethanol("next"));
  MolRecPtr mol(InitMolRec());
  uint8_t iso = 0;
  ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
  EXPECT_EQ(std::string(mol->name), std::string(99, 'a'));
  EXPECT_STREQ(mol->formula, "CH4O");
  // A second read shows that the long line did not disturb the position in the file.
  ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
  EXPECT_STREQ(mol->name, "next");
}

// A record given up anywhere (atom or bond block, a radical, its keyword
// value, a charge or isotope line) is skipped to its end, still taking its
// name and formula items.
TEST_F(ReadSDFTest, FailedRecordKeepsItsNameAndFormulaItems) {
  // In a record that reads well, "CQq" would give the code for an unsortable formula. Here the
  // first failure's code must survive, and the text is stored just as it stands.
  const std::string items = Item("name", "from item") + Item("formula", "CQq");
  const std::vector<TA> co = {{"C"}, {"O"}};
  struct {
    const char *what;
    std::string record;
    ErrCode code;
    const char *name, *formula;
  } cases[] = {
      {"unknown element", Record(Molfile("header", {{"C"}, {"Qq"}}, {{1, 2, 1}}), items),
       kErrUnknownElement, "from item", "CQq"},
      {"radical", Record(Molfile("header", co, {{1, 2, 1}}, "M  RAD  1   1   2\n"), items),
       kErrRadical, "from item", "CQq"},
      {"charge entry", Record(Molfile("header", co, {{1, 2, 1}}, "M  CHG  1   7   1\n"), items),
       kErrChargeIsoKeyword, "from item", "CQq"},
      {"isotope count", Record(Molfile("header", co, {{1, 2, 1}}, "M  ISO\n"), items),
       kErrNumIsotopes, "from item", "CQq"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A good record comes after the failed one, to show that taking the items did not run past the
    // separator.
    FilePtr f = TempFileWith(c.record + Ethanol("next"));
    MolRecPtr mol(InitMolRec());
    uint8_t iso = 0;
    ASSERT_EQ(Read(f.get(), mol.get(), &iso), c.code);
    EXPECT_STREQ(mol->name, c.name);
    EXPECT_STREQ(mol->formula, c.formula);
    ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
    EXPECT_STREQ(mol->name, "next");
  }
}

TEST_F(ReadSDFTest, UnknownElementInTheMiddleOfFiveRecords) {
  std::string text;
  for (int i = 1; i <= 5; i++) {
    std::string name = "rec" + std::to_string(i);
    // Only the third record has an element the table lacks; the others are plain ethanol under
    // their own names.
    text += i == 3 ? Record(Molfile(name, {{"C"}, {"Zx"}}, {{1, 2, 1}})) : Ethanol(name);
  }
  FilePtr f = TempFileWith(text);
  MolRecPtr mol(InitMolRec());
  uint8_t iso = 0;
  const ErrCode codes[] = {kOk, kOk, kErrUnknownElement, kOk, kOk, kErrEofBeginOfMolecule};
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Read(f.get(), mol.get(), &iso), codes[i]);
    // The failed record has its name too, since the header comes before the atom that stops it.
    // The sixth read finds no record, so it has no name to compare.
    if (i < 5) {
      EXPECT_EQ(std::string(mol->name), "rec" + std::to_string(i + 1));
    }
  }
}

TEST_F(ReadSDFTest, CoordinatesBondTypesAndHydrogens) {
  struct {
    // The program line tells 2D from 3D by characters 21 and 22. Both styles reach that place, one
    // with digits before it and one with blanks, and an empty line counts as 2D.
    const char *program;
    bool is3D;
  } programs[] = {
      {"  -ISIS-  01229912003D", true},
      {"  -ISIS-  01229912002D", false},
      {"     RDKit          3D", true},  // a blank date
      {"     RDKit          2D", false},
      {"", false},
  };
  for (const auto &p : programs) {
    SCOPED_TRACE(p.program);
    FilePtr f = TempFileWith(Record(Molfile("c", {{"C"}, {"C"}}, {{1, 2, 1}}, "", p.program)));
    MolRecPtr mol(InitMolRec());
    uint8_t iso = 0;
    ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
    const MolAtom &a = mol->atoms[1];  // file coordinates 1.5, -0.5, 0.25
    if (p.is3D) {
      EXPECT_FLOAT_EQ(a.x3, 1.5f);
      EXPECT_FLOAT_EQ(a.y3, -0.5f);
      EXPECT_FLOAT_EQ(a.z3, 0.25f);
    } else {
      // In a 2D record the spatial coordinates keep the marker for no value, even though the file
      // has numbers there.
      EXPECT_FLOAT_EQ(a.x3, -999.999f);
      EXPECT_FLOAT_EQ(a.z3, -999.999f);
    }
    // The drawing coordinates are filled in both cases and scaled by 13, so 1.5 becomes 19.5 and
    // -0.5 becomes -6.5.
    EXPECT_FLOAT_EQ(a.x, 1.5f * 13);
    EXPECT_FLOAT_EQ(a.y, -0.5f * 13);
  }

  // Stereo marks 1 and 6 turn single bonds into types 5 and 6; explicit
  // hydrogens go, leaving their count on the carbon.
  FilePtr f = TempFileWith(Record(Molfile(
      "stereo", {{"H"}, {"C"}, {"C"}, {"O"}, {"H"}, {"H"}, {"H"}},
      {{1, 2, 1, 1}, {2, 3, 1, 6}, {3, 4, 1, 4}, {2, 5, 1}, {6, 2, 1}, {7, 4, 1}})));
  MolRecPtr mol(InitMolRec());
  uint8_t iso = 0;
  ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
  ASSERT_EQ(mol->nAtoms, 3);
  ASSERT_EQ(mol->nBonds, 2);
  EXPECT_EQ(mol->bonds[0].atom1, 1);
  EXPECT_EQ(mol->bonds[0].atom2, 2);
  // The bond 2-3 had stereo mark 6. The next bond had mark 4, which leaves it an ordinary single
  // bond.
  EXPECT_EQ(mol->bonds[0].type, 6);
  EXPECT_EQ(mol->bonds[1].atom1, 2);
  EXPECT_EQ(mol->bonds[1].atom2, 3);
  EXPECT_EQ(mol->bonds[1].type, 1);
  EXPECT_EQ(mol->atoms[0].hField, 4);  // three hydrogens
  // No hydrogen was removed here, so no count is stated. The formula still gives this carbon two
  // from its free valences: 3 + 2 + 1 = 6 in all.
  EXPECT_EQ(mol->atoms[1].hField, 0);
  EXPECT_EQ(mol->atoms[2].hField, 2);
  EXPECT_STREQ(mol->formula, "C2H6O");
}

// Cut and damaged copies of a small file: every read ends, nothing is read
// outside its buffer (checked by the sanitizer build), every code is one of
// the reader's, the arrays always match the counts, and the reader returns
// exactly as many records as CountSDF counts.
TEST_F(ReadSDFTest, DamagedFilesEndAndStayInBounds) {
  const std::string text =
      Record(Molfile("one", {{"C", 0, 3}, {"N"}, {"O", 0, 5}, {"O"}}, {{1, 2, 1}, {2, 3, 1}, {2, 4, 2}},
                     "M  CHG  2   2   1   3  -1\nM  ISO  1   1  13\n"),
             Item("name", "first") + Item("LOGKOW", "1.5")) +
      Ethanol("two") + Record(Molfile("three", {{"C"}, {"H"}, {"Cl"}}, {{1, 2, 1}, {1, 3, 1}}));
  // Mostly characters the format itself uses: digits, line ends, the separator's "$" and the
  // letters of the property lines. Edits therefore tend to yield lines that nearly make sense.
  const std::string alphabet = " 0123456789-+.\n\r$M<>CHGNOISRADEN";
  // The seed is fixed and the sequence of mt19937 is laid down by the standard, so the same
  // damaged texts come up in each run.
  std::mt19937 rng(12345);
  std::vector<std::string> variants;
  // Cuts at every third position, from the empty text onwards, so the file ends inside every kind
  // of line.
  for (size_t cut = 0; cut < text.size(); cut += 3) variants.push_back(text.substr(0, cut));
  for (int k = 0; k < 1500; k++) {
    std::string v = text;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      size_t pos = rng() % v.size();
      switch (rng() % 3) {
        case 0: v[pos] = alphabet[rng() % alphabet.size()]; break;
        // erase stops at the end of the string, so a length reaching beyond it does no harm.
        case 1: v.erase(pos, 1 + rng() % 8); break;
        // Up to 150 copies of one character, enough to make a line longer than 127 characters.
        default: v.insert(pos, std::string(1 + rng() % 150, alphabet[rng() % alphabet.size()]));
      }
      // An erase can empty the string, and the next edit would then take a remainder by zero.
      if (v.empty()) v = "x";
    }
    variants.push_back(v);
  }
  for (const std::string &v : variants) {
    FilePtr f = TempFileWith(v);
    // Counted before the reads; CountSDF goes back to the start, so the loop sees the whole text.
    const int32_t records = CountSDF(f.get());
    MolRecPtr mol(InitMolRec());
    uint8_t iso = 0;
    int reads = 0;
    ErrCode code;
    for (;;) {
      code = Read(f.get(), mol.get(), &iso);
      // The code must lie in the range an SD file can give; kErrReadSmiles falls inside it but
      // belongs to another kind of input.
      ASSERT_TRUE(ErrValue(code) >= 0 && code < kErrVariableSizes && code != kErrReadSmiles) << code;
      ASSERT_TRUE(mol->nAtoms == 0 || mol->atoms);
      ASSERT_TRUE(mol->nBonds == 0 || mol->bonds);
      // Bonds number atoms from 1, so 0 is as wrong as a number above nAtoms. This holds after
      // failed reads as well, since the check runs for every code.
      for (int i = 0; i < mol->nBonds; i++) {
        ASSERT_GE(mol->bonds[i].atom1, 1);
        ASSERT_LE(mol->bonds[i].atom1, mol->nAtoms);
        ASSERT_GE(mol->bonds[i].atom2, 1);
        ASSERT_LE(mol->bonds[i].atom2, mol->nAtoms);
      }
      // Leaves before the count is raised, so `reads` holds records only and can be compared with
      // CountSDF.
      if (code == kErrEofBeginOfMolecule) break;
      // Turns a reader that never reaches the end into a failed test instead of a hang.
      ASSERT_LT(++reads, 1000) << "reading does not end";
    }
    // However damaged, the records read are the records counted.
    ASSERT_EQ(reads, records) << v;
  }
}

// The validation set: every record is found and reading ends at the end.
TEST_F(ReadSDFTest, ValidationFile) {
  // The handle is tested before FilePtr takes it over; without the file the test is skipped, not
  // failed.
  FILE *raw = OpenFile(ORVANE_SOURCE_DIR "/../shared/data/logkow-valid.sdf", "r");
  if (!raw) GTEST_SKIP() << "the shared data (../shared/data/logkow-valid.sdf) is missing";
  FilePtr f(raw);
  int32_t kow = 0;
  EXPECT_EQ(CountSDF(f.get()), 2054);
  EXPECT_EQ(CountKowSDF(f.get(), &kow, "LOGKOW"), 2054);
  EXPECT_EQ(kow, 2054);
  MolRecPtr mol(InitMolRec());
  uint8_t iso = 0;
  int32_t entries = 0, ok = 0, named = 0, withKow = 0;
  for (;;) {
    ErrCode code = Read(f.get(), mol.get(), &iso);
    if (code == kErrEofBeginOfMolecule) break;
    // The limit lies well above the 2054 records expected and only serves to stop a loop that does
    // not end.
    ASSERT_LT(++entries, 3000) << "reading does not end";
    if (code == kOk) ok++;
    // 11 is the length of "validation-", so only the start of the name is compared and the number
    // after it may be anything.
    if (strncmp(mol->name, "validation-", 11) == 0) named++;
    // The marker for no value is -999.999, so anything above -999 is a measurement.
    if (mol->logKow > -999.0f) withKow++;
  }
  EXPECT_EQ(entries, 2054);
  EXPECT_EQ(named, 2054);  // the header is found for every record
  EXPECT_GT(ok, 2000);
  // Failed records may have kept their value or lost it, so the two numbers need not be equal;
  // records with a value must be at least as many as those read well.
  EXPECT_GE(withKow, ok);
}

}  // namespace

// Counts and bond lines are fixed columns of three characters: a molecule of
// 100 atoms or more has lines such as " 99100  1  0", which must read as atoms
// 99 and 100, not as 991 and 0.
TEST_F(ReadSDFTest, ThreeDigitAtomNumbersInFixedColumns) {
  const int n = 120;
  std::vector<TA> atoms(n, TA{"C"});
  std::vector<TB> bonds;
  for (int i = 1; i < n; i++) bonds.push_back(TB{i, i + 1, 1});
  std::string rec = Record(Molfile("chain", atoms, bonds));
  // Makes sure the text really has the line in which two numbers touch; otherwise the test could
  // pass without meeting that case.
  ASSERT_NE(rec.find(" 99100  1  0"), std::string::npos);
  FilePtr f = TempFileWith(rec);
  MolRecPtr mol(InitMolRec());
  uint8_t iso = 0;
  ASSERT_EQ(Read(f.get(), mol.get(), &iso), kOk);
  EXPECT_EQ(mol->nAtoms, n);
  EXPECT_EQ(mol->nBonds, n - 1);
  // Bond i joins atoms i and i + 1, so index 98 is the 99th bond, from atom 99 to 100.
  EXPECT_EQ(mol->bonds[98].atom1, 99);
  EXPECT_EQ(mol->bonds[98].atom2, 100);
  // The two end carbons have 3 hydrogens and the 118 inner ones 2: 6 + 236 = 242.
  EXPECT_STREQ(mol->formula, "C120H242");

  // Numbers separated by blanks, outside the columns, still read.
  FilePtr g = TempFileWith(Header("free", "2 1\n") + kAtomC + kAtomC + "1 2 1 0\nM  END\n$$$$\n");
  ASSERT_EQ(Read(g.get(), mol.get(), &iso), kOk);
  EXPECT_EQ(mol->nBonds, 1);
}

// Coordinates read exactly as strtof reads them: every field of the table and
// a sweep of plain decimals (signs, leading zeros, up to ten digits and
// eleven decimals, some beyond 24 bits) as x, y and z of a 3D record, bit for
// bit. A field strtof does not read, or reads as no finite number, fails the
// record as before.
TEST_F(ReadSDFTest, CoordinatesReadAsStrtofReadsThem) {
  // Edge cases chosen by hand: zeros with a sign, numbers without digits on one side of the point,
  // and exponents and hexadecimal forms. 16777217 is 2^24 + 1, which a float cannot hold, so it
  // tests the rounding. The last few are no numbers at all.
  std::vector<std::string> fields = {
      "1.5", "-0.0000", "+2.5", "-0", "0.", "7.", ".5", "-.5", "+.5", "0009.5000", "000000001.5",
      "16777216", "16777217", "16777215.0", "1677721.6", "1.23456789", "1.0000001", "0.1", "0.3",
      "2.675", "0.0000000001", "0.00000000001", "12345678.9", "99999999.9", "4294967296",
      "123456789012", "1e3", "1E3", "1.5e-2", "-2.5E+1", "0x1p3", "0X1.8P1", "3.4e38", "1e-40",
      "-1e-46", "inf", "-inf", "nan", "INFINITY", "3.5e39", "abc", "-", "+", ".", "e5", "--1"};
  std::mt19937 rng(30);
  for (int k = 0; k < 3000; k++) {
    const int digits = 1 + static_cast<int>(rng() % 10), decimals = static_cast<int>(rng() % 12);
    std::string s;
    for (int d = 0; d < digits; d++) s += static_cast<char>('0' + rng() % 10);
    // With fewer decimals than digits the point goes inside, so 12345 with 2 decimals becomes
    // 123.45. Otherwise zeros fill the gap, so 123 with 5 decimals becomes .00123. With 0 decimals
    // the text stays a whole number.
    if (decimals > 0 && decimals < digits) s.insert(s.size() - decimals, ".");
    else if (decimals >= digits) s = "." + std::string(decimals - digits, '0') + s;
    const char *signs[] = {"", "-", "+"};
    fields.push_back(signs[rng() % 3] + s);
  }
  for (int ending = 0; ending < 2; ending++) {
    // The field under test takes each axis in turn while the other two are zero, so an error
    // points to one coordinate.
    for (int axis = 0; axis < 3; axis++) {
      std::string text;
      for (const std::string &field : fields) {
        std::string xyz[3] = {"0.0000", "0.0000", "0.0000"};
        xyz[axis] = field;
        // The field also serves as the record's name. Fields differ in length, so the coordinates
        // do not sit in fixed columns here, and the program line says 3D so that x3, y3 and z3 are
        // filled.
        text += field + "\n  Orvane            3D\n\n" + CountsLine(1, 0) + "    " + xyz[0] + "    " +
                xyz[1] + "    " + xyz[2] + " C   0  0  0  0  0  0  0  0  0  0  0  0\nM  END\n$$$$\n";
      }
      FilePtr f = TempFileWith(WithEnding(text, ending));
      MolRecPtr mol(InitMolRec());
      for (const std::string &field : fields) {
        SCOPED_TRACE(field + " as axis " + std::to_string(axis) + ", " + kEndings[ending]);
        char *end = nullptr;
        // strtof itself supplies the expected value. 3.4e38 still fits a float, but 13 times as
        // much does not, so it must fail as x or y and read normally as z, which is not scaled.
        const float want = strtof(field.c_str(), &end);
        const bool whole = end != field.c_str() && *end == '\0';
        uint8_t iso = 0;
        const ErrCode rc = Read(f.get(), mol.get(), &iso);
        // strtof took no character at all, as with "abc" or a sign alone; such a field is an error
        // of the atom block, not of the coordinate's value.
        if (end == field.c_str()) {
          EXPECT_EQ(rc, kErrAtomBlock);
        } else if (!std::isfinite(want) || (axis < 2 && !std::isfinite(want * 13))) {
          // No finite number, or none once scaled to the drawing.
          EXPECT_EQ(rc, kErrCoordinates);
        } else if (whole) {
          ASSERT_EQ(rc, kOk);
          const float got[3] = {mol->atoms[0].x3, mol->atoms[0].y3, mol->atoms[0].z3};
          // Compares bits, since == would accept 0 for -0. "-0.0000" and "-1e-46", which is too
          // small for a float, both have to keep their sign.
          EXPECT_EQ(memcmp(&got[axis], &want, sizeof want), 0) << got[axis] << " against " << want;
          if (axis < 2) {
            // The product is formed here in float as well, so it rounds as the expected drawing
            // coordinate does and can be compared bit for bit.
            const float drawn = axis == 0 ? mol->atoms[0].x : mol->atoms[0].y, want13 = want * 13;
            EXPECT_EQ(memcmp(&drawn, &want13, sizeof want), 0);
          }
        }
      }
    }
  }
}
