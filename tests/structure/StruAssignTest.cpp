// Substructure assignment: the search rules (used-up atoms, generic atoms,
// hydrogen counts, query symbols, aromatic bonds), the loaders and their
// codes, and the content of the shipped libraries: what each kind of entry
// must and must not match, and the acid and base counts of familiar molecules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "control/Globals.h"
#include "control/Settings.h"
#include "molecule/ReadSDF.h"
#include "structure/StruAssign.h"

namespace {

// Ends in a slash because EntryNames appends the file name to it directly, just as LoadOwn does
// with model_.
const char kShipped[] = ORVANE_SOURCE_DIR "/data/Global/";

// ---- Molecules from a line notation ---------------------------------------
// Bare symbols (C N O S P F Cl Br I H and the query symbols A Ap Ao Cc Cp R X)
// leave hydrogens to the valence; [SymHn] gives the hydrogen count n through
// the atom block's hydrogen field, [Sym+] / [Sym-] a charge. Bonds - = # :,
// branches ( ), ring closures 1-9. Rings are drawn in Kekule form.

struct TAtom {
  // Copied unchanged into the atom block by Record, query symbols such as Ap or Cc included; Parse
  // does not check a bracketed symbol against kSymbols.
  std::string sym;
  int h = -1;  // -1: no hydrogen count in the file
  // Written to an M  CHG line by Record; the charge column of the atom block stays 0.
  int charge = 0;
};

// The first symbol that fits wins, so two-letter symbols must stand before the one-letter ones.
// With C ahead of Cl, "CCl" would give two carbons and then fail on the "l".
const char *const kSymbols[] = {"Cl", "Br", "Cc", "Cp", "Ap", "Ao", "Si", "C", "N", "O",
                                "S",  "P",  "F",  "I",  "H",  "A",  "R",  "X"};

// Atoms are numbered from 1 in the order they are written, and a bond is {atom, atom, type}. Both
// vectors must come in empty, since an atom's number is taken from the size of the vector after it
// is added. False means an unknown symbol, a bracket without its end, a stray ")" or a ring or
// branch left open; the vectors then hold what was read up to that point.
bool Parse(const std::string &text, std::vector<TAtom> *atoms,
           std::vector<std::array<int, 3>> *bonds) {
  std::vector<int> stack;
  std::map<char, std::pair<int, int>> rings;
  // An atom number of 0 stands for "no atom yet", so the first atom gets no bond. The pending type
  // applies to the next bond made and falls back to single after each use.
  int prev = 0, pending = 1;
  size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (ch == '-' || ch == '=' || ch == '#' || ch == ':') {
      // The values are the molfile bond types: 1 single, 2 double, 3 triple, 4 aromatic. Record
      // writes them out unchanged.
      pending = ch == '-' ? 1 : ch == '=' ? 2 : ch == '#' ? 3 : 4;
      ++i;
    } else if (ch == '(') {
      // The branch point is remembered so that the text after the ")" continues from it. In
      // CC(=O)O the stack holds atom 2, the first O becomes atom 3 on it, and after the ")" the
      // last O, atom 4, is bonded to atom 2 as well.
      stack.push_back(prev);
      ++i;
    } else if (ch == ')') {
      if (stack.empty()) return false;
      prev = stack.back();
      stack.pop_back();
      ++i;
    } else if (isdigit(static_cast<unsigned char>(ch))) {
      auto it = rings.find(ch);
      if (it == rings.end()) {
        // The first sight of a digit opens a ring. The bond type pending at that point is kept
        // with the atom, because the type may be written at either end.
        rings[ch] = {prev, pending};
      } else {
        // The higher of the two types counts, so it is enough to write it once: C1:C:C:C:C:C:1
        // opens with 1, closes with 4 and gets an aromatic closing bond.
        bonds->push_back({it->second.first, prev, std::max(it->second.second, pending)});
        // A closed digit is free again. Biphenyl, C1=CC=C(C=C1)C1=CC=CC=C1, uses 1 for both rings.
        rings.erase(it);
      }
      // The bond symbol before the digit belongs to the ring closure, so it must not carry over to
      // the atom that follows.
      pending = 1;
      ++i;
    } else {
      TAtom atom;
      if (ch == '[') {
        size_t end = text.find(']', i);
        if (end == std::string::npos) return false;
        std::string body = text.substr(i + 1, end - i - 1);
        // The first letter always belongs to the symbol and lower-case letters extend it: [Sn]
        // gives Sn, while [OH] stops at the H and gives O.
        size_t p = 1;
        while (p < body.size() && islower(static_cast<unsigned char>(body[p]))) ++p;
        atom.sym = body.substr(0, p);
        // Brackets state the hydrogen count even when no H is written, so [N] means a nitrogen
        // with none, while a bare N leaves the count open at -1.
        atom.h = 0;
        if (p < body.size() && body[p] == 'H') {
          atom.h = 1;
          // H without a digit means one hydrogen. A single digit is read, so 9 is the highest
          // count that can be written.
          if (++p < body.size() && isdigit(static_cast<unsigned char>(body[p])))
            atom.h = body[p++] - '0';
        }
        // What is left is the sign, and one unit of charge is all it can express: "+" gives 1,
        // anything else -1.
        if (p < body.size()) atom.charge = body[p] == '+' ? 1 : -1;
        i = end + 1;
      } else {
        bool found = false;
        for (const char *s : kSymbols) {
          if (text.compare(i, strlen(s), s) == 0) {
            atom.sym = s;
            i += strlen(s);
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      atoms->push_back(atom);
      const int idx = static_cast<int>(atoms->size());
      // Atom numbers start at 1, so prev is zero just for the first atom of the text.
      if (prev) bonds->push_back({prev, idx, pending});
      prev = idx;
      pending = 1;
    }
  }
  // A digit used once or a "(" without its end leaves something behind here, which turns a typing
  // slip into a failure in Record instead of a different molecule.
  return rings.empty() && stack.empty();
}

// One SD record (V2000) of the molecule, with its name line.
std::string Record(const std::string &name, const std::string &text) {
  std::vector<TAtom> atoms;
  std::vector<std::array<int, 3>> bonds;
  // EXPECT, since the ASSERT macros of GoogleTest return without a value and cannot be used in a
  // function that returns one. After a failed parse the record is still built from what was read,
  // so the message with the text is the one to look at first.
  EXPECT_TRUE(Parse(text, &atoms, &bonds)) << text;
  char line[128];
  std::string out = name + "\n  OrvaneT          2D\n\n";
  // The counts are fixed columns of three characters with no blank between them; the chain of 130
  // carbons gives "130129". More than 999 atoms or bonds would break the columns.
  snprintf(line, sizeof line, "%3zu%3zu  0  0  0  0  0  0  0  0999 V2000\n", atoms.size(),
           bonds.size());
  out += line;
  std::string chg;
  int nChg = 0;
  for (size_t k = 0; k < atoms.size(); ++k) {
    // The hydrogen field holds the count plus one, so that 0 can mean "not stated": a bare C
    // writes 0, [N] writes 1 and [CH3] writes 4. The x coordinate grows by 1.5 per atom, so no two
    // atoms lie on the same spot.
    snprintf(line, sizeof line, "%10.4f%10.4f%10.4f %-3s 0  0  0%3d  0  0  0  0  0  0  0  0\n",
             1.5 * static_cast<double>(k), 0.0, 0.0, atoms[k].sym.c_str(),
             atoms[k].h < 0 ? 0 : atoms[k].h + 1);
    out += line;
    if (atoms[k].charge) {
      // Atom numbers in the file start at 1, hence k + 1. The pairs are gathered first because
      // their number has to stand in front of them.
      snprintf(line, sizeof line, " %3zu %3d", k + 1, atoms[k].charge);
      chg += line;
      ++nChg;
    }
  }
  for (const auto &b : bonds) {
    // Higher number first: "%3hd" skips blanks before it counts digits, so
    // " 99100" would read as 991.
    snprintf(line, sizeof line, "%3d%3d%3d  0\n", std::max(b[0], b[1]), std::min(b[0], b[1]),
             b[2]);
    out += line;
  }
  if (nChg) {
    // For a nitro group that starts [O-][N+] the line reads "M  CHG  2   1  -1   2   1". All pairs
    // go on this one line, for which the V2000 format allows at most eight.
    snprintf(line, sizeof line, "M  CHG%3d", nChg);
    out += line + chg + "\n";
  }
  // The closing $$$$ line is part of the record, so Library can join records by plain appending.
  return out + "M  END\n$$$$\n";
}

// Reads one molecule as the modelling runs do (all six reader flags set).
MolRecPtr ReadMol(const std::string &text) {
  // The stream reads straight from this string, so the string has to outlive it; it is closed
  // before the function returns.
  std::string sd = Record("query", text);
  MolRecPtr mol(InitMolRec());
  FILE *f = fmemopen(const_cast<char *>(sd.data()), sd.size(), "r");
  EXPECT_NE(f, nullptr);
  uint8_t iso = 0;
  // A read that fails marks the test as failed but still returns the record, as ASSERT cannot be
  // used here.
  ErrCode rc = ReadSDF(f, mol.get(), &iso, true, true, true, true, true, true);
  fclose(f);
  EXPECT_EQ(rc, kOk) << text;
  return mol;
}

struct Entry {
  const char *name;
  const char *text;
};

// The order of the entries is the order of the columns that SubVector returns, which is why tests
// can address v[0], v[1] and so on.
std::string Library(const std::vector<Entry> &entries) {
  std::string sd;
  for (const Entry &e : entries) sd += Record(e.name, e.text);
  return sd;
}

// An existing file is cut to nothing first, so a test can write a new library over the one from
// its last case. The ASSERT ends just this helper; the calling test goes on.
void WriteText(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Clearing the pointers allows a second release: tests call this in the middle of their work and
// TearDown calls it again.
void ReleaseLibraries() {
  FreeSubRec(gSubArray);
  FreeSubRec(gAcidArray);
  FreeSubRec(gBaseArray);
  gSubArray = gAcidArray = gBaseArray = nullptr;
}

// A model directory and a shared directory of our own, removed afterwards.
class AssignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/orvane_assign_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The trailing slash is needed here and for the shared directory, because file names are
    // appended without a separator.
    model_ = root_ + "/model/";
    global_ = root_ + "/global/";
    ASSERT_EQ(mkdir(model_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(global_.c_str(), 0700), 0);
    // The shared directory starts empty, so a library is found there only if the test itself
    // writes it.
    snprintf(gPrefs.globalDir, sizeof gPrefs.globalDir, "%s", global_.c_str());
    // The run mode affects how entries are loaded (see the test on explicit hydrogens), so it is
    // fixed before a test loads anything.
    gPrefs.runMode = kModeHost;
  }
  void TearDown() override {
    ReleaseLibraries();
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Writes the three libraries into the model directory and loads them.
  ErrCode LoadOwn(const std::vector<Entry> &sub, const std::vector<Entry> &acids = {{"c", "C"}},
                  const std::vector<Entry> &bases = {{"n", "N"}}) {
    // All three files are written even when a test cares about one, because loading stops with an
    // error when a library is missing. The one-atom defaults for acids and bases fill that need.
    WriteText(model_ + kSubstruFileName, Library(sub));
    WriteText(model_ + kAcidsFileName, Library(acids));
    WriteText(model_ + kBasesFileName, Library(bases));
    // The second argument refuses isotopes and the third turns on the valence check.
    return SetSubArrays(model_.c_str(), false, true);
  }
  std::string root_, model_, global_;
};

// Needs a loaded substructure library. The result has one count per entry, in library order; it is
// empty when no matrix came back, so the case loops assert the size before they index it.
std::vector<double> SubVector(const char *text) {
  MolRecPtr mol = ReadMol(text);
  ErrCode err = kOk;
  MatrixPtr m(AssignSubMatrix(mol.get(), false, &err));
  EXPECT_EQ(err, kOk) << text;
  if (!m) return {};
  EXPECT_EQ(m->rows, 1u);
  // The values are copied out because the matrix is freed when the function returns.
  return std::vector<double>(m->data, m->data + m->cols);
}

// ---- The search rules ------------------------------------------------------

struct SearchCase {
  const char *why;
  const char *entry;
  const char *molecule;
  int expected;
};

TEST_F(AssignTest, SearchRulesCountDisjointOccurrences) {
  // Specific atoms are used up by a match and generic ones are not. In CCCC the pair 1-2 goes
  // first, which leaves 3-4, so the count is 2; in CCC atom 3 has no partner left. For CN(C)C,
  // [CH3]Ap gives 3 because the nitrogen is shared, but [CH3]R gives 1 because R takes the
  // nitrogen with the first methyl.
  const SearchCase cases[] = {
      {"C-C in butane: the first pair is used up", "CC", "CCCC", 2},
      {"C-C in propane", "CC", "CCC", 1},
      {"generic A-O in dimethyl ether uses up only the oxygen", "AO", "COC", 1},
      {"generic neighbours are shared: two OH on one carbon chain", "[OH]Cc", "OCCO", 2},
      {"hydrogen count exact: CH3 in propane", "[CH3]", "CCC", 2},
      {"hydrogen count exact: CH2 in propane", "[CH2]", "CCC", 1},
      {"no hydrogen count: every carbon", "C", "CC(C)(C)C", 5},
      {"X takes the four halogens and nothing else", "X", "FC(Cl)(Br)CI", 4},
      {"Cc takes carbons only", "[OH]Cc", "CNO", 0},
      {"Cp refuses aromatic carbons", "[CH3]Cp", "CC1=CC=CC=C1", 0},
      {"Ao takes aromatic atoms", "[CH3]Ao", "CC1=CC=CC=C1", 1},
      {"Ao takes aromatic nitrogen", "[CH3]Ao", "CN1C=CC=C1", 1},
      {"Ap refuses aromatic atoms", "[CH3]Ap", "CC1=CC=CC=C1", 0},
      {"Ap takes non-aromatic atoms", "[CH3]Ap", "CN(C)C", 3},
      {"R is used up: methyl pairs on one nitrogen", "[CH3]R", "CN(C)C", 1},
      {"aromatic entry matches a Kekule benzene", "C1:C:C:C:C:C:1", "C1=CC=CC=C1", 1},
      {"aromatic entry refuses cyclohexadiene", "C1:C:C:C:C:C:1", "C1=CCC=CC1", 0},
      {"Kekule entry ring is perceived aromatic too", "C1=CC=CC=C1", "C1=CC=CC=C1", 1},
      {"Kekule double bond refuses an aromatic one", "C=C", "C1=CC=CC=C1", 0},
      {"bond type is compared from the anchor", "C=O", "CC(=O)OC", 1},
      {"a ring entry needs the ring closure", "C1CCCCC1", "CCCCCC", 0},
      {"a ring entry in a larger ring", "C1CCC1", "C1CCCCC1", 0},
      {"backtracking over the anchor's neighbours", "C(=O)[OH]", "OCC(=O)OC(=O)CC(O)=O", 1},
      {"one atom entry", "[N]", "CN(C)C", 1},
  };
  for (const SearchCase &c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts with no library, so an entry from the case before cannot be searched by
    // mistake.
    ReleaseLibraries();
    ASSERT_EQ(LoadOwn({{"entry", c.entry}}), kOk);
    std::vector<double> v = SubVector(c.molecule);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], c.expected) << c.entry << " in " << c.molecule;
  }
}

TEST_F(AssignTest, ExplicitHydrogenOnAnEntryBecomesItsHydrogenCount) {
  // C(=O)O-H drawn with its hydrogen: outside single-entry mode the oxygen
  // keeps one hydrogen, so the ester does not match.
  ASSERT_EQ(LoadOwn({{"acid with explicit H", "C(=O)OH"}}), kOk);
  // Four atoms were written, C, O, O and H; the hydrogen has been folded into its oxygen, which
  // leaves three.
  ASSERT_EQ(gSubArray[0].nAtoms, 3);
  EXPECT_EQ(SubVector("CC(=O)O")[0], 1);
  EXPECT_EQ(SubVector("CC(=O)OC")[0], 0);
}

TEST_F(AssignTest, EntryOfGenericAtomsOnlyCountsOnce) {
  // Nothing is used up, so without the bound the search would never end.
  ASSERT_EQ(LoadOwn({{"A-A", "AA"}, {"Cc", "Cc"}, {"aromatic ring of Ao", "Ao1:Ao:Ao:Ao:Ao:Ao:1"}}),
            kOk);
  std::vector<double> v = SubVector("CCCCC1=CC=C(C2=CC=CC=C2)C=C1");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 1);
  // The molecule has two aromatic six-membered rings, yet the count is 1: an entry made of generic
  // atoms says whether the pattern occurs, not how often.
  EXPECT_EQ(v[2], 1);
  EXPECT_EQ(SubVector("O")[0], 0);  // one atom: no A-A
}

TEST_F(AssignTest, CountsStayAtTheInt8Maximum) {
  ASSERT_EQ(LoadOwn({{"carbon", "C"}}), kOk);
  // Without the limit the entry would be found 130 times, which a signed 8-bit count cannot hold.
  std::string chain(130, 'C');
  EXPECT_EQ(SubVector(chain.c_str())[0], 127);
}

TEST_F(AssignTest, AcidAndBaseSumsRunOverTheirEntries) {
  ASSERT_EQ(LoadOwn({{"c", "C"}},
                    {{"carboxyl", "C(=O)[OH]"}, {"sulfonic", "S(=O)(=O)[OH]"}, {"OH", "[OH]"}},
                    {{"NH2", "[NH2]"}}),
            kOk);
  // One carboxyl, no sulfonic acid, two OH groups: 1 + 0 + 2.
  MolRecPtr mol = ReadMol("OC(=O)CCO");
  // Starts with an error code on purpose, so that the check for kOk proves the call has set it.
  ErrCode err = kErrMemory;
  // Atoms are used up within one entry only: the OH of the carboxyl group is counted under
  // "carboxyl" and once more under "OH".
  EXPECT_EQ(CountAcids(mol.get(), &err), 3);
  EXPECT_EQ(err, kOk);
  EXPECT_EQ(CountBases(mol.get(), &err), 0);
  mol = ReadMol("NCCN");
  EXPECT_EQ(CountBases(mol.get(), &err), 2);
}

TEST_F(AssignTest, MoleculesThePreparationCannotHoldAreRefused) {
  ASSERT_EQ(LoadOwn({{"c", "C"}}), kOk);
  ErrCode err = kOk;
  // Eight neighbours on one atom: the neighbour slots hold seven.
  MolRecPtr mol = ReadMol("C[Sn](C)(C)(C)(C)(C)(C)C");
  EXPECT_EQ(AssignSubMatrix(mol.get(), false, &err), nullptr);
  EXPECT_EQ(err, kErrSubstruVector);
  // A refused molecule also yields 0, the same number as a molecule without acids, so the code has
  // to be looked at to tell them apart.
  EXPECT_EQ(CountAcids(mol.get(), &err), 0);
  EXPECT_EQ(err, kErrSubstruVector);
  // A ladder of 16 squares closes 136 distinct cycles, more than the ring
  // search keeps.
  std::string ladder = "ladder\n  OrvaneT\n\n";
  char line[96];
  const int rungs = 17;
  // For 17 rungs this gives 34 atoms and 49 bonds: 17 rungs plus two rails of 16 bonds each.
  snprintf(line, sizeof line, "%3d%3d  0  0  0  0  0  0  0  0999 V2000\n", 2 * rungs,
           3 * rungs - 2);
  ladder += line;
  for (int k = 0; k < 2 * rungs; ++k)
    ladder += "    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0\n";
  // Atoms 1 to 17 form one rail and 18 to 34 the other. Rung k joins k and k + 17, and every rung
  // but the last adds the two rail bonds to the next. The higher number comes first, for the
  // column reason given in Record.
  for (int k = 1; k <= rungs; ++k) {
    snprintf(line, sizeof line, "%3d%3d  1  0\n", k + rungs, k);
    ladder += line;
    if (k < rungs) {
      snprintf(line, sizeof line, "%3d%3d  1  0\n%3d%3d  1  0\n", k + 1, k, k + rungs + 1,
               k + rungs);
      ladder += line;
    }
  }
  ladder += "M  END\n$$$$\n";
  FILE *f = fmemopen(const_cast<char *>(ladder.data()), ladder.size(), "r");
  ASSERT_NE(f, nullptr);
  uint8_t iso = 0;
  ASSERT_EQ(ReadSDF(f, mol.get(), &iso, true, true, true, true, true, true), kOk);
  fclose(f);
  EXPECT_EQ(AssignSubMatrix(mol.get(), false, &err), nullptr);
  EXPECT_EQ(err, kErrTooManyRings);
  // No library loaded.
  ReleaseLibraries();
  mol = ReadMol("CCO");
  // The absent library gives the same code as the atom with too many neighbours above, so the code
  // alone does not say which of the two happened.
  EXPECT_EQ(AssignSubMatrix(mol.get(), false, &err), nullptr);
  EXPECT_EQ(err, kErrSubstruVector);
  EXPECT_EQ(CountBases(mol.get(), &err), 0);
  EXPECT_EQ(err, kErrSubstruVector);
}

// ---- Loading ---------------------------------------------------------------

TEST_F(AssignTest, ModelDirectoryFirstThenSharedDirectory) {
  // The substructure file exists in both places with different lengths, 1 and 2 entries, so the
  // entry count shows which was read. Acids and bases exist in the shared directory alone and must
  // be found there.
  WriteText(model_ + kSubstruFileName, Library({{"one", "C"}}));
  WriteText(global_ + kSubstruFileName, Library({{"one", "C"}, {"two", "N"}}));
  WriteText(global_ + kAcidsFileName, Library({{"a", "O"}, {"b", "O"}, {"c", "O"}}));
  WriteText(global_ + kBasesFileName, Library({{"n", "N"}}));
  ASSERT_EQ(SetSubArrays(model_.c_str(), false, true), kOk);
  EXPECT_EQ(gSubArray[0].nEntries, 1);
  EXPECT_EQ(gAcidArray[0].nEntries, 3);
  EXPECT_EQ(gBaseArray[0].nEntries, 1);
  // The loaded libraries come with what the search needs of them, worked out
  // once (without, every molecule described works them out again: describe
  // took 14 ms a record); an array put in place by other means gets none.
  Libraries libs = LoadedLibraries();
  EXPECT_TRUE(libs.subNeeds && libs.acidNeeds && libs.baseNeeds);
  SubRec *loaded = gSubArray;
  // The array pointer no longer matches what was loaded, so the worked-out data must not be handed
  // out with it.
  gSubArray = nullptr;
  EXPECT_EQ(LoadedLibraries().subNeeds, nullptr);
  // Put back so that TearDown frees the array.
  gSubArray = loaded;
}

TEST_F(AssignTest, MissingAcidFileStopsAfterSubstructures) {
  // The libraries load in the order substructures, acids, bases. The base file is present here, so
  // a null gBaseArray can only mean that loading ended at the acids.
  WriteText(global_ + kSubstruFileName, Library({{"one", "C"}}));
  WriteText(global_ + kBasesFileName, Library({{"n", "N"}}));
  EXPECT_EQ(SetSubArrays(model_.c_str(), false, true), kErrOpenSubstru);
  ASSERT_NE(gSubArray, nullptr);
  EXPECT_EQ(gSubArray[0].nEntries, 1);
  EXPECT_EQ(gBaseArray, nullptr);
}

TEST_F(AssignTest, UnusableLibrariesGiveTheirCodes) {
  struct Case {
    const char *why;
    std::string substru;
    bool rejectIsotopes;
    ErrCode expected;
  };
  std::string isotope = Record("isotope", "CC");
  // One pair, atom 1 with mass 13, placed before M  END so that it still belongs to the property
  // block.
  isotope.insert(isotope.find("M  END"), "M  ISO  1   1  13\n");
  std::string badCharge = Record("charge line without count", "CC");
  badCharge.insert(badCharge.find("M  END"), "M  CHG\n");
  std::string unknown = Record("unknown element", "CC");
  // The replacement has the same four characters as the text it replaces, so the columns behind it
  // do not move.
  unknown.replace(unknown.find(" C  "), 4, " Zz ");
  // The isotope record appears twice and differs only in the flag. The entry with eight neighbours
  // has its own code: the record can be read, but it does not fit the seven neighbour slots.
  const Case cases[] = {
      {"empty file", "", false, kErrReadSubstru},
      {"unknown element", unknown, false, kErrReadSubstru},
      {"charged entry", Record("charged", "CC(=O)[O-]"), false, kErrReadSubstru},
      {"two fragments",
       "fragments\n  OrvaneT\n\n  2  0  0  0  0  0  0  0  0  0999 V2000\n"
       "    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0\n"
       "    1.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0\n"
       "M  END\n$$$$\n",
       false, kErrReadSubstru},
      {"charge line without its count", badCharge, false, kErrReadSubstru},
      {"isotope refused when asked", isotope, true, kErrReadSubstru},
      {"isotope accepted otherwise", isotope, false, kOk},
      {"atom with eight neighbours", Record("eight", "A(C)(C)(C)(C)(C)(C)(C)C"), false,
       kErrSubstruVector},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // Without this the pointer check at the end of the loop could see the array of an earlier
    // case.
    ReleaseLibraries();
    WriteText(model_ + kSubstruFileName, c.substru);
    // Acids and bases are valid in every case, so an error code can only come from the
    // substructure file.
    WriteText(model_ + kAcidsFileName, Library({{"a", "O"}}));
    WriteText(model_ + kBasesFileName, Library({{"b", "N"}}));
    EXPECT_EQ(SetSubArrays(model_.c_str(), c.rejectIsotopes, true), c.expected);
    EXPECT_EQ(gSubArray != nullptr, c.expected == kOk);
  }
}

// ---- The shipped libraries -------------------------------------------------

// Name lines of a library file, in file order.
std::vector<std::string> EntryNames(const char *fileName) {
  std::vector<std::string> names;
  std::string path = std::string(kShipped) + fileName;
  FILE *f = fopen(path.c_str(), "r");
  // EXPECT with an early return stands in for ASSERT, which cannot be used in a function that
  // returns a value. Callers then get an empty list and fail on its length.
  EXPECT_NE(f, nullptr) << path;
  if (!f) return names;
  MolRecPtr mol(InitMolRec());
  for (;;) {
    uint8_t iso = 0;
    ErrCode rc = ReadSDF(f, mol.get(), &iso, true, true, true, true, true, false);
    // The file ended before another record began, so there is no name to store. This has to come
    // before the code check, which would report it as a failure.
    if (rc == kErrEofBeginOfMolecule) break;
    // The formula codes are accepted because only the name is wanted from the record.
    EXPECT_TRUE(rc == kOk || rc == kErrFormula || rc == kErrSortFormula) << mol->name;
    names.push_back(mol->name);
    // A record cut off by the end of the file fails the check above but is still listed; leaving
    // the loop here avoids reading on at the end of the file.
    if (rc == kErrEofEndOfMolecule) break;
  }
  fclose(f);
  return names;
}

class ShippedLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    gPrefs.runMode = kModeHost;
    // gPrefs is shared by the whole test program, and AssignTest leaves the path of its removed
    // directory in it.
    gPrefs.globalDir[0] = 0;
    ASSERT_EQ(SetSubArrays(kShipped, false, true), kOk);
  }
  void TearDown() override { ReleaseLibraries(); }
};

TEST_F(ShippedLibraries, EveryEntryLoadsInEveryMode) {
  // The addresses of the global pointers are kept, not the arrays, because each round of the mode
  // loop frees the arrays and loads new ones.
  const struct {
    const char *file;
    SubRec **array;
  } libs[] = {{kSubstruFileName, &gSubArray}, {kAcidsFileName, &gAcidArray},
              {kBasesFileName, &gBaseArray}};
  for (int16_t mode : {kModeConsole, kModeSingle, kModeHost}) {
    // The mode has to be set before loading, since it is during loading that it changes what
    // becomes of an entry.
    gPrefs.runMode = mode;
    ReleaseLibraries();
    // Isotopes rejected and valences checked: the strictest way a model loads.
    ASSERT_EQ(SetSubArrays(kShipped, true, true), kOk) << "mode " << mode;
    for (const auto &lib : libs) {
      std::vector<std::string> names = EntryNames(lib.file);
      // ASSERT, because s indexes both the array and the names below; with fewer names than
      // entries it would run past the end.
      ASSERT_EQ((*lib.array)[0].nEntries, static_cast<int16_t>(names.size())) << lib.file;
      for (int16_t s = 0; s < (*lib.array)[0].nEntries; ++s) {
        const SubRec &e = (*lib.array)[s];
        bool usesUp = false;
        // Atoms are numbered from 1. One atom at or below kLastSpecificElement is enough for the
        // search to use something up and so to count real occurrences.
        for (int16_t k = 1; k <= e.nAtoms; ++k)
          usesUp |= e.atoms[k].element <= kLastSpecificElement;
        // An entry of generic atoms only would be a mere presence flag.
        EXPECT_TRUE(usesUp) << lib.file << ": " << names[s];
        EXPECT_FALSE(names[s].empty()) << lib.file << " entry " << s + 1;
      }
    }
  }
  // The acid and base sums are 8-bit over at most 127 entries.
  EXPECT_LE(gAcidArray[0].nEntries, 127);
  EXPECT_LE(gBaseArray[0].nEntries, 127);
  EXPECT_GE(gSubArray[0].nEntries, 100);
}

struct ContentCase {
  // Compared letter by letter, so renaming an entry in the library means changing it here too.
  const char *entry;     // name line of a substru.sdf entry
  const char *molecule;  // line notation, Kekule rings
  int expected;
};

TEST_F(ShippedLibraries, SubstructureEntriesMatchWhatTheirNamesSay) {
  // Many entries come with a near miss that must give 0. Some counts also show that neighbours are
  // shared: cyclohexane has 6 methylenes though each touches two others, and tetrachloromethane
  // gives 4 chlorines on a single carbon. The nitro group has to count the same with two double
  // bonds and with separated charges.
  const ContentCase cases[] = {
      {"methyl on non-aromatic carbon", "CCC", 2},
      {"methyl on non-aromatic carbon", "CC1=CC=CC=C1", 0},
      {"methyl on aromatic atom", "CC1=CC=CC=C1", 1},
      {"methyl on aromatic atom", "CCC1=CC=CC=C1", 0},
      {"methylene between two non-aromatic carbons", "CCCC", 2},
      {"methylene between two non-aromatic carbons", "C1CCCCC1", 6},
      {"methylene between two non-aromatic carbons", "C=CC", 0},
      {"tertiary sp3 CH", "CC(C)C", 1},
      {"tertiary sp3 CH", "CC(C)=C", 0},
      {"sodium atom", "CC(=O)O[Na]", 1},
      {"carboxylate sodium salt", "CC(=O)O[Na]", 1},
      {"carboxylate sodium salt", "CC(=O)OC", 0},
      {"amino acid NH2 on alpha carbon", "CC(N)C(O)=O", 1},
      {"amino acid NH2 on alpha carbon", "CC(NC)C(O)=O", 0},
      {"beta-amino acid", "NCCC(O)=O", 1},
      {"gamma-amino acid", "NCCC(O)=O", 0},
      {"benzene ring", "C1=CC=C(C=C1)C1=CC=CC=C1", 2},
      {"benzene ring", "N1=CC=CC=C1", 0},
      {"aromatic fusion carbon", "C1=CC=C2C=CC=CC2=C1", 2},
      {"aromatic fusion carbon", "C1=CC=CC=C1", 0},
      {"saturated six-membered carbocycle", "C1CCCCC1", 1},
      {"saturated six-membered carbocycle", "C1=CCCCC1", 0},
      {"chlorine on aromatic atom", "ClC1=CC=CC=C1", 1},
      {"chlorine on aromatic atom", "ClCC1=CC=CC=C1", 0},
      {"chlorine on non-aromatic carbon", "ClCC1=CC=CC=C1", 1},
      {"chlorine on non-aromatic carbon", "ClC(Cl)(Cl)Cl", 4},
      {"chlorine on non-aromatic carbon", "ClC1=CC=CC=C1", 0},
      {"trifluoromethyl", "FC(F)(F)C1=CC=CC=C1", 1},
      {"trifluoromethyl", "CC(F)F", 0},
      {"primary alcohol", "CCO", 1},
      {"primary alcohol", "OCCO", 2},
      {"primary alcohol", "CC(C)O", 0},
      {"primary alcohol", "OC1=CC=CC=C1", 0},
      {"secondary alcohol", "CC(C)O", 1},
      {"tertiary alcohol", "CC(C)(C)O", 1},
      {"phenol OH", "OC1=CC=CC=C1O", 2},
      {"phenol OH", "OCC1=CC=CC=C1", 0},
      {"dialkyl ether oxygen", "CCOCC", 1},
      {"dialkyl ether oxygen", "COC1=CC=CC=C1", 0},
      {"alkyl aryl ether oxygen", "COC1=CC=CC=C1", 1},
      {"alkyl aryl ether oxygen", "CCOCC", 0},
      {"alkyl aryl ether oxygen", "COC1=CC=CC=C1", 1},
      {"alkyl aryl ether oxygen", "C1=CC=C(C=C1)OC1=CC=CC=C1", 0},
      {"aldehyde", "CC=O", 1},
      {"aldehyde", "CC(C)=O", 0},
      {"ketone", "CC(C)=O", 1},
      {"ketone", "CC(O)=O", 0},
      {"ketone", "CC=O", 0},
      {"carboxylic acid", "CC(O)=O", 1},
      {"carboxylic acid", "CC(=O)OC", 0},
      {"ester", "CC(=O)OC", 1},
      {"ester", "O=C1CCCO1", 1},
      {"ester", "CC(O)=O", 0},
      {"lactone, five-membered", "O=C1CCCO1", 1},
      {"lactone, five-membered", "CC(=O)OC", 0},
      {"methyl on carbonyl carbon", "CC(N)=O", 1},
      {"methyl on carbonyl carbon", "CCC(N)=O", 0},
      {"secondary amide", "CNC(C)=O", 1},
      {"secondary amide", "CC(N)=O", 0},
      {"tertiary amide", "CN(C)C(C)=O", 1},
      {"gamma-lactam", "O=C1CCCN1", 1},
      {"gamma-lactam", "CNC(C)=O", 0},
      {"beta-lactam", "O=C1CCN1", 1},
      {"carbamate", "CCOC(N)=O", 1},
      {"carbamate", "NC(N)=O", 0},
      {"urea", "NC(N)=O", 1},
      {"urea", "CC(N)=O", 0},
      {"imide", "O=C1CCC(=O)N1", 1},
      {"imide", "CC(N)=O", 0},
      {"primary aliphatic amine", "CCN", 1},
      {"primary aliphatic amine", "NC1=CC=CC=C1", 0},
      {"secondary aliphatic amine", "CCNCC", 1},
      {"tertiary aliphatic amine", "CCN(CC)CC", 1},
      {"primary aromatic amine", "NC1=CC=CC=C1", 1},
      {"primary aromatic amine", "NCC1=CC=CC=C1", 0},
      {"pyridine-type nitrogen in six-membered aromatic ring", "N1=CC=CC=C1", 1},
      {"pyridine-type nitrogen in six-membered aromatic ring", "N1=CN=CC=C1", 2},
      {"pyridine-type nitrogen in six-membered aromatic ring", "N1CCCCC1", 0},
      {"pyridine-type nitrogen in six-membered aromatic ring", "N1C=CC=C1", 0},
      {"pyrimidine ring", "N1=CN=CC=C1", 1},
      {"pyrimidine ring", "N1=CC=NC=C1", 0},
      {"aromatic NH in five-membered ring", "N1C=CC=C1", 1},
      {"aromatic NH in five-membered ring", "N1C=CC2=CC=CC=C12", 1},
      {"aromatic NH in five-membered ring", "N1CCCC1", 0},
      {"N-substituted pyrrole-type nitrogen", "CN1C=CC=C1", 1},
      {"N-substituted pyrrole-type nitrogen", "N1C=CC=C1", 0},
      {"thiophene-type sulfur", "CC1=CC=CS1", 1},
      {"thiophene-type sulfur", "C1CCSC1", 0},
      {"thiophene-type sulfur", "S1C=CC=C1", 1},
      {"aromatic nitro", "O=N(=O)C1=CC=CC=C1", 1},
      {"aromatic nitro", "[O-][N+](=O)C1=CC=CC=C1", 1},
      {"aromatic nitro", "CN(=O)=O", 0},
      {"aliphatic nitro", "CN(=O)=O", 1},
      {"aromatic N-oxide", "O=N1=CC=CC=C1", 1},
      {"aromatic N-oxide", "N1=CC=CC=C1", 0},
      {"nitrile", "CC#N", 1},
      {"azo N=N", "C1=CC=C(C=C1)N=NC1=CC=CC=C1", 1},
      {"hydrazine N-N (non-aromatic)", "CNNC", 1},
      {"thiol", "CCS", 1},
      {"thiol", "CSC", 0},
      {"dialkyl sulfide", "CSC", 1},
      {"sulfoxide or sulfone (S=O between two carbons)", "CS(C)=O", 1},
      {"sulfoxide or sulfone (S=O between two carbons)", "CS(C)(=O)=O", 1},
      {"sulfoxide or sulfone (S=O between two carbons)", "CSC", 0},
      {"sulfone", "CS(C)(=O)=O", 1},
      {"sulfone", "CS(C)=O", 0},
      {"sulfonamide", "CS(N)(=O)=O", 1},
      {"phosphate P(=O)(O)(O)O", "COP(=O)(OC)OC", 1},
      {"phosphate P(=O)(O)(O)O", "COP(=S)(OC)OC", 0},
      {"thiophosphate P(=S)(O)(O)O", "COP(=S)(OC)OC", 1},
      {"1,2-diol", "OCCO", 1},
      {"1,2-diol", "OCCCO", 0},
      {"1,3-diol", "OCCCO", 1},
      {"two halogens on one carbon", "CC(Cl)Cl", 1},
      {"two halogens on one carbon", "ClCCCl", 0},
      {"halogens on neighbouring carbons", "ClCCCl", 1},
      {"halogens on neighbouring carbons", "CC(Cl)Cl", 0},
      {"ortho dihalo aromatic", "ClC1=CC=CC=C1Cl", 1},
      {"ortho dihalo aromatic", "ClC1=CC=C(Cl)C=C1", 0},
      {"ortho hydroxy carbonyl (salicyl-type hydrogen bond)", "OC(=O)C1=CC=CC=C1O", 1},
      {"ortho hydroxy carbonyl (salicyl-type hydrogen bond)", "OC(=O)C1=CC=C(O)C=C1", 0},
      {"ortho hydroxy nitro (hydrogen bond)", "OC1=CC=CC=C1N(=O)=O", 1},
      {"ortho hydroxy nitro (hydrogen bond)", "OC1=CC=C(C=C1)N(=O)=O", 0},
      {"ortho NH amide carbonyl (anthranilamide-type)", "CNC1=CC=CC=C1C(N)=O", 1},
      {"ortho NH amide carbonyl (anthranilamide-type)", "CC(=O)NC1=CC=CC=C1C(C)=O", 1},
      {"ortho NH amide carbonyl (anthranilamide-type)", "NC1=CC=CC=C1C(N)=O", 0},
      {"ortho NH amide carbonyl (anthranilamide-type)", "CNC1=CC=C(C=C1)C(N)=O", 0},
  };
  // The position of a name in this list is also the column of that entry in the vector, since both
  // follow the order of the file.
  std::vector<std::string> names = EntryNames(kSubstruFileName);
  for (const ContentCase &c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " in " + c.molecule);
    size_t idx = 0;
    while (idx < names.size() && names[idx] != c.entry) ++idx;
    // An entry that was renamed or removed stops the test here with its name, before idx is used.
    ASSERT_LT(idx, names.size()) << "no entry named " << c.entry;
    std::vector<double> v = SubVector(c.molecule);
    ASSERT_EQ(v.size(), names.size());
    EXPECT_EQ(v[idx], c.expected);
  }
}

struct GroupCase {
  const char *molecule;
  const char *text;
  // Totals over all entries of a library, so one molecule can score in both: glycine gives 1 and
  // 1.
  int acids, bases;
};

TEST_F(ShippedLibraries, AcidAndBaseCountsOfFamiliarMolecules) {
  // The counts are per group and not per hydrogen: glyphosate has three acidic OH but counts 2,
  // one for the carboxyl and one for the phosphonic group, as methyl phosphate with two OH counts
  // 1. Weak cases mark the border: 4-nitrophenol gives 0 and 2,4-dinitrophenol 1, pyridine 0 and
  // 4-aminopyridine 1. Clonidine must count the same in both tautomers.
  const GroupCase cases[] = {
      {"acetic acid", "CC(O)=O", 1, 0},
      {"benzoic acid", "OC(=O)C1=CC=CC=C1", 1, 0},
      {"methyl acetate", "CC(=O)OC", 0, 0},
      {"ethanol", "CCO", 0, 0},
      {"phenol", "OC1=CC=CC=C1", 0, 0},
      {"4-nitrophenol", "OC1=CC=C(C=C1)N(=O)=O", 0, 0},
      {"2,4-dinitrophenol", "OC1=C(C=C(C=C1)N(=O)=O)N(=O)=O", 1, 0},
      {"pentachlorophenol", "OC1=C(Cl)C(Cl)=C(Cl)C(Cl)=C1Cl", 1, 0},
      {"methanesulfonic acid", "CS(=O)(=O)O", 1, 0},
      {"methyl phosphate", "COP(O)(O)=O", 1, 0},
      {"5-phenyltetrazole", "C1(=NN=NN1)C1=CC=CC=C1", 1, 0},
      {"saccharin", "O=C1NS(=O)(=O)C2=CC=CC=C12", 1, 0},
      {"tolbutamide", "CCCCNC(=O)NS(=O)(=O)C1=CC=C(C)C=C1", 1, 0},
      {"sulfamethoxazole", "CC1=CC(NS(=O)(=O)C2=CC=C(N)C=C2)=NO1", 1, 0},
      {"sulfanilamide", "NC1=CC=C(C=C1)S(N)(=O)=O", 0, 0},
      {"phenobarbital", "CCC1(C2=CC=CC=C2)C(=O)NC(=O)NC1=O", 1, 0},
      {"warfarin", "CC(=O)CC(C1=CC=CC=C1)C1=C(O)C2=CC=CC=C2OC1=O", 1, 0},
      {"triethylamine", "CCN(CC)CC", 0, 1},
      {"tert-butylamine", "CC(C)(C)N", 0, 1},
      {"piperidine", "C1CCNCC1", 0, 1},
      {"morpholine", "C1COCCN1", 0, 1},
      {"benzylamine", "NCC1=CC=CC=C1", 0, 1},
      {"ethylenediamine", "NCCN", 0, 2},
      {"piperazine", "C1CNCCN1", 0, 2},
      {"amphetamine", "CC(N)CC1=CC=CC=C1", 0, 1},
      {"diphenhydramine", "CN(C)CCOC(C1=CC=CC=C1)C1=CC=CC=C1", 0, 1},
      {"lidocaine", "CCN(CC)CC(=O)NC1=C(C)C=CC=C1C", 0, 1},
      {"aniline", "NC1=CC=CC=C1", 0, 0},
      {"N,N-dimethylaniline", "CN(C)C1=CC=CC=C1", 0, 0},
      {"pyrrole", "N1C=CC=C1", 0, 0},
      {"pyridine", "N1=CC=CC=C1", 0, 0},
      {"2-aminopyridine", "NC1=CC=CC=N1", 0, 0},
      {"4-aminopyridine", "NC1=CC=NC=C1", 0, 1},
      {"4-dimethylaminopyridine", "CN(C)C1=CC=NC=C1", 0, 1},
      {"acetamide", "CC(N)=O", 0, 0},
      {"N,N-dimethylacetamide", "CN(C)C(C)=O", 0, 0},
      {"urea", "NC(N)=O", 0, 0},
      {"nitrobenzene", "O=N(=O)C1=CC=CC=C1", 0, 0},
      {"nitromethane", "CN(=O)=O", 0, 0},
      {"acetonitrile", "CC#N", 0, 0},
      {"atrazine", "CCNC1=NC(Cl)=NC(NC(C)C)=N1", 0, 0},
      {"caffeine", "CN1C=NC2=C1C(=O)N(C)C(=O)N2C", 0, 0},
      {"imidazole", "C1=CN=CN1", 0, 1},
      {"1-methylimidazole", "CN1C=CN=C1", 0, 1},
      {"1-acetylimidazole", "CC(=O)N1C=CN=C1", 0, 0},
      {"metronidazole", "CC1=NC=C(N1CCO)N(=O)=O", 0, 0},
      {"2-nitroimidazole", "[O-][N+](=O)C1=NC=CN1", 0, 0},
      {"histamine", "NCCC1=CNC=N1", 0, 2},
      {"4-methylimidazole", "CC1=CN=CN1", 0, 1},
      {"2-methylimidazole", "CC1=NC=CN1", 0, 1},
      {"benzimidazole", "N1C=NC2=CC=CC=C12", 0, 0},
      {"guanidine", "NC(N)=N", 0, 1},
      {"benzamidine", "NC(=N)C1=CC=CC=C1", 0, 1},
      {"metformin", "CN(C)C(=N)NC(N)=N", 0, 1},
      {"2-methyl-2-imidazoline", "CC1=NCCN1", 0, 1},
      {"clonidine", "ClC1=CC=CC(Cl)=C1N=C1NCCN1", 0, 1},
      {"clonidine drawn as amino tautomer", "ClC1=CC=CC(Cl)=C1NC1=NCCN1", 0, 1},
      {"DBU", "C1CCC2=NCCCN2CC1", 0, 1},
      {"2-aminopyrimidine drawn as its imine", "N=C1NC=CC=N1", 0, 0},
      {"glycine drawn neutral", "NCC(O)=O", 1, 1},
      {"alanine drawn neutral", "CC(N)C(O)=O", 1, 1},
      {"glyphosate", "OC(=O)CNCP(O)(O)=O", 2, 1},
  };
  for (const GroupCase &c : cases) {
    SCOPED_TRACE(c.molecule);
    MolRecPtr mol = ReadMol(c.text);
    ErrCode err = kErrMemory;
    EXPECT_EQ(CountAcids(mol.get(), &err), c.acids);
    EXPECT_EQ(err, kOk);
    // Set back to an error so that the kOk left by CountAcids cannot pass for the result of
    // CountBases.
    err = kErrMemory;
    EXPECT_EQ(CountBases(mol.get(), &err), c.bases);
    EXPECT_EQ(err, kOk);
  }
}

}  // namespace
