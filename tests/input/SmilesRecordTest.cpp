// A SMILES goes into the molecule record without a connection table in
// between. Here every record so made is compared, field by field, with what
// the SD reader makes of the SMILES's V2000 block (SmilesToMolBlock): the
// SMILES of the shared files (their SMILES data items, and the toolkit's own
// SMILES of their SD records), the hard cases' SMILES and a table of awkward
// ones, with and without standardisation. Without it, most of them are read
// by our own reader (input/PlainSmiles), the rest by the toolkit: the
// detour, all toolkit, is the judge of both.
#include <gtest/gtest.h>

#include <GraphMol/Conformer.h>
#include <GraphMol/FileParsers/FileParsers.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/MolPickler.h>
#include <GraphMol/SmilesParse/SmilesParse.h>
#include <GraphMol/SmilesParse/SmilesWrite.h>
#include <RDGeneral/utils.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "input/ConvertRecord.h"
#include "input/PlainSmiles.h"
#include "input/RecordSource.h"

namespace {

const char kValid[] = ORVANE_SOURCE_DIR "/../shared/data/logkow-valid.sdf";
const char kTrain[] = ORVANE_SOURCE_DIR "/../shared/data/logkow-train.sdf";
const std::string kHard = ORVANE_SOURCE_DIR "/tests/data/hard/";
// The shared files' records that the standardised passes take: every 20th.
const size_t kStandardEvery = 20;
// The shared files' records compared: all of them, and under the sanitizers
// (some forty times slower) every tenth; the toolkit molecules' sample is
// thinned by as much.
#if defined(__SANITIZE_ADDRESS__)
const size_t kSharedEvery = 10;
#else
const size_t kSharedEvery = 1;
#endif

bool Exists(const char *path) {
  FILE *f = fopen(path, "r");
  if (f) fclose(f);
  return f != nullptr;
}

// A record as the runs see it, name and value left out: code, isotope count,
// formula and every atom and bond field.
struct Record {
  ErrCode status = kOk;
  int isotopes = 0;
  std::string formula;
  std::vector<MolAtom> atoms;
  std::vector<MolBond> bonds;
};

Record Take(ErrCode status, uint8_t isotopes, const MolRec &mol) {
  Record r;
  r.status = status;
  r.isotopes = isotopes;
  r.formula = mol.formula;
  if (mol.atoms) r.atoms.assign(mol.atoms, mol.atoms + mol.nAtoms);
  if (mol.bonds) r.bonds.assign(mol.bonds, mol.bonds + mol.nBonds);
  return r;
}

Record Direct(const std::string &smiles, const ConvertOptions &o) {
  RawRecord r;
  r.kind = kRecordSmiles;
  r.text = smiles;
  MolRecPtr mol(InitMolRec());
  uint8_t iso = 0;
  ErrCode rc = ConvertRecord(r, o, mol.get(), &iso);
  return Take(rc, iso, *mol);
}

// The SMILES written as a connection table and read by the SD reader with
// the flags of the use run.
Record Detour(const std::string &smiles, const ConvertOptions &o) {
  MolRecPtr mol(InitMolRec());
  std::string block;
  if (!SmilesToMolBlock(smiles, "", o.standardize, &block, nullptr, 0)) return Take(kErrReadSmiles, 0, *mol);
  FILE *f = fmemopen(const_cast<char *>(block.data()), block.size(), "r");
  if (!f) return Take(kErrMemory, 0, *mol);
  uint8_t iso = 0;
  ErrCode rc = ReadSDF(f, mol.get(), &iso, true, true, true, true, true, true, o.read);
  fclose(f);
  return Take(rc, iso, *mol);
}

// Empty when the two agree, else the first field that differs. Without
// `drawing`, the drawing coordinates are left out and wedges (5, 6) read as
// the single bonds they are.
std::string Difference(const Record &a, const Record &b, bool drawing = true) {
  std::ostringstream s;
  if (a.status != b.status) s << "status " << a.status << "/" << b.status;
  else if (a.isotopes != b.isotopes) s << "isotopes " << a.isotopes << "/" << b.isotopes;
  else if (a.formula != b.formula) s << "formula " << a.formula << "/" << b.formula;
  else if (a.atoms.size() != b.atoms.size()) s << "atoms " << a.atoms.size() << "/" << b.atoms.size();
  else if (a.bonds.size() != b.bonds.size()) s << "bonds " << a.bonds.size() << "/" << b.bonds.size();
  for (size_t i = 0; s.str().empty() && i < a.atoms.size(); i++) {
    const MolAtom &x = a.atoms[i], &y = b.atoms[i];
    if ((drawing && (memcmp(&x.x, &y.x, sizeof x.x) || memcmp(&x.y, &y.y, sizeof x.y))) ||
        memcmp(&x.x3, &y.x3, sizeof x.x3) ||
        memcmp(&x.y3, &y.y3, sizeof x.y3) || memcmp(&x.z3, &y.z3, sizeof x.z3) || x.element != y.element ||
        x.valence != y.valence || x.charge != y.charge || strcmp(x.symbol, y.symbol) != 0 || x.hField != y.hField)
      s << "atom " << i + 1 << ": " << x.symbol << " valence " << x.valence << "/" << y.valence << " charge "
        << x.charge << "/" << y.charge << " hField " << int(x.hField) << "/" << int(y.hField);
  }
  for (size_t i = 0; s.str().empty() && i < a.bonds.size(); i++) {
    const MolBond &x = a.bonds[i], &y = b.bonds[i];
    auto type = [drawing](int16_t t) { return !drawing && (t == 5 || t == 6) ? 1 : t; };
    if (x.atom1 != y.atom1 || x.atom2 != y.atom2 || type(x.type) != type(y.type))
      s << "bond " << i + 1 << ": " << x.atom1 << "-" << x.atom2 << " " << x.type << "/" << y.atom1 << "-" << y.atom2
        << " " << y.type;
  }
  return s.str();
}

// Every option set the runs use on SMILES: plain, standardised, and the
// hydrogen counts of single-entry mode.
std::vector<ConvertOptions> AllOptions() {
  ConvertOptions plain, standard, keepH;
  standard.standardize = true;
  keepH.read.keepHydrogenCounts = true;
  return {plain, standard, keepH};
}

// Compares both paths for every SMILES under every option set; returns how
// many were read (status kOk) without standardisation. With standardEvery
// above 1, the standardised paths (a canonical tautomer costs some 2 ms a
// molecule) take every standardEvery-th SMILES and each one refused without
// standardisation, which is where it acts most; the other option sets still
// take them all.
int ExpectSame(const std::vector<std::string> &smiles, const std::string &where, size_t standardEvery = 1) {
  int read = 0;
  const std::vector<ConvertOptions> options = AllOptions();
  for (size_t i = 0; i < smiles.size(); i++) {
    ErrCode plain = kOk;
    for (size_t k = 0; k < options.size(); k++) {
      if (options[k].standardize && i % standardEvery != 0 && plain == kOk) continue;
      Record a = Direct(smiles[i], options[k]), b = Detour(smiles[i], options[k]);
      EXPECT_EQ(Difference(a, b), "") << where << " " << i + 1 << " " << smiles[i] << " (options " << k << ")";
      if (k == 0) plain = a.status;
      if (k == 0 && a.status == kOk) read++;
    }
  }
  return read;
}

std::string DataItem(const std::string &text, const char *key) {
  std::string tag = std::string("<") + key + ">";
  size_t at = text.find(tag);
  if (at == std::string::npos) return "";
  size_t start = text.find('\n', at);
  size_t end = start == std::string::npos ? start : text.find('\n', start + 1);
  if (end == std::string::npos) return "";
  std::string v = text.substr(start + 1, end - start - 1);
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
  return v;
}

// The toolkit's own SMILES of an SD record (empty when it cannot read it).
std::string ToolkitSmiles(const std::string &text) {
  try {
    std::unique_ptr<RDKit::RWMol> m(RDKit::MolBlockToMol(text, true, false, true));
    return m ? RDKit::MolToSmiles(*m) : "";
  } catch (...) {
    return "";
  }
}

std::vector<RawRecord> ReadAll(const std::string &path) {
  ErrCode err;
  RecordSourcePtr src(OpenRecordSource(path.c_str(), SourceOptions(), &err, nullptr, 0));
  std::vector<RawRecord> all;
  if (!src) return all;
  RawRecord r[64];
  int32_t n;
  while ((n = NextRecords(src.get(), r, 64)) > 0)
    for (int32_t i = 0; i < n; i++) all.push_back(r[i]);
  return all;
}

}  // namespace

// Each kind of atom, bond and label the conversion has to carry over, and the
// ways a SMILES is refused.
TEST(SmilesRecord, AwkwardCasesAsTheConnectionTableGivesThem) {
  const std::vector<std::string> cases = {
      // aromatic heteroatoms, kekulised
      "c1ccncc1", "c1cc[nH]c1", "c1ccoc1", "c1ccsc1", "c1ncncn1", "Cn1cnc2c1c(=O)n(C)c(=O)n2C", "c1cc[se]c1",
      "c1ccc2[nH]ccc2c1", "O=c1cc[nH]cc1", "c1cn[nH]n1", "[nH]1cccc1-c1ccccn1", "c1ccc2c(c1)oc1ccccc12",
      "C1=CC=CN=C1", "c1ccpcc1", "C C",
      // charge pairs read in their uncharged form, and real charges
      "C[N+](=O)[O-]", "C[N+](C)(C)[O-]", "CN=[N+]=[N-]", "[N-]=[N+]=NCc1ccccc1", "C=[N+]=[N-]",
      "C[N+](C)(C)[N-]C(C)=O", "c1cc[n+]([O-])cc1", "[NH4+]", "CC(=O)[O-]", "[Na+].[Cl-]", "C[S+](C)[O-]",
      "O=[N+]([O-])c1ccc([N+](=O)[O-])cc1", "[O-][N+]#N", "C[N+]#[C-]", "[C+100]", "[N-100]",
      // isotopes: one, several, more than a property line holds, and hydrogen isotopes
      "[13CH4]", "[2H]C([2H])([2H])Cl", "[2H]O[2H]", "[3H]C", "OC[14C](=O)O",
      "[13CH3][13CH2][13CH2][13CH2][13CH2][13CH2][13CH2][13CH2][13CH2][13CH2]O", "[2H][2H]", "[1H]C",
      // explicit hydrogens and hydrogen counts
      "[H]C([H])([H])[H]", "[CH4]", "[H][H]", "[H]O[H]", "[H]", "[H+]", "C[H]", "[CH2]=[CH2]", "[SH2]", "[PH3]",
      "[BH3]", "[SiH4]", "O=[SH2]=O", "C[SH](C)C", "[CH3]C", "[NH3]", "[OH2]",
      // stereo, which the record has no place for
      "C/C=C/C", "C/C=C\\C", "F[C@H](Cl)Br", "F[C@@H](Cl)Br", "N[C@@H](C)C(=O)O", "C[C@]12CC[C@H](C1)C2",
      // valences: hypervalent main-group atoms, iodine(III) and (V), too many bonds
      "CS(=O)(=O)C", "OP(=O)(O)O", "FS(F)(F)(F)(F)F", "FI(F)F", "O=I(=O)c1ccccc1", "CC(=O)OI(OC(C)=O)c1ccccc1",
      "C(C)(C)(C)(C)C", "N(C)(C)(C)C", "O(C)(C)C", "Cl(=O)(=O)(=O)O", "C[As](=O)(O)O", "[Se](=O)(O)O",
      "P(C)(C)(C)(C)C", "ClCl(Cl)Cl", "C=S(=O)=O",
      // radicals, metals, elements the tables lack, fragments, salts drawn covalent
      "[CH3]", "C[O]", "[O][O]", "[Fe]", "[Fe+2]", "Cl[Hg]Cl", "C[Sn](C)(C)C", "[Am]", "[U]", "*C", "CC*",
      "CC.O", "CCO.CCO", "O=C(O[Na])c1ccccc1", "CCCCS(=O)(=O)O[K]", "[Na]OC(=O)C", "C[Pb](C)(C)C", "[Pb]",
      "[Ag]", "[Xe]", "[He]", "[Og]", "[Cf]",
      // not SMILES at all, or nothing
      "", "C1CC", "C(", "c1cccc1", "Xx", "C%", "[Cx]", "C1=CC=CC=C1C1=CC=CC=C1C",
      // branches and closures the toolkit refuses though each token is one
      // the subset reads: a branch opened twice or holding no atom, %00 to %09
      "C((C))C", "C(C)((C))C", "C(((C)))C", "CC((C))C", "C1((C))CC1", "c1ccccc1((C))", "C(=1)CC1", "C(-1)CC1",
      "C%05CC5", "C5CC%05", "C%00CC%00", "C%01CC%01", "C%09CC%09", "(C)C", "C()C",
      // ring closures: two-digit, several and reused on one atom, out of
      // order, bond symbols on either end, closures between aromatic atoms
      "C%10CC%10", "C%12CC%12C1CC1", "C12CC2C1", "C21CC2C1", "C1CC1C1CC1", "C12C3C1C23", "C1CC2CCC1C2",
      "C=1CC1", "C1CC=1", "C=1CC=1", "C-1CC1", "C=1CC-1", "C#1CC1", "C1CC11", "C11", "C1C1", "C/1CC/1", "C1CC\\1",
      "c1ccccc1C1CC1", "c1cc%11ccccc%11cc1", "C1CCC2(CC1)CC2", "c%99ccccc%99", "c1ccc2c(c1)CCC2",
      // aromatic rings as the toolkit kekulises them: where the walk starts,
      // backtracking, rings joined by a bond with or without its symbol,
      // exocyclic double bonds, aromatic atoms outside the subset
      "c1ccoc1C", "Cc1ccco1", "c1ccsc1", "c1cc[nH]c1C", "Cc1cc[nH]c1", "Cn1cccc1", "c1cnc[nH]1", "c1ncc[nH]1",
      "c1ccccc1c1ccccc1", "c1ccccc1-c1ccccc1", "c1ccc(cc1)-c1ccncc1", "O=c1cccc[nH]1", "O=c1ccoc(=O)c1",
      "N=c1cccc[nH]1", "C=c1cccccc1", "c1cc(C=O)ccc1O", "Oc1ccc(cc1)C(c1ccccc1)c1ccccc1", "c1ccccc1=C",
      "c1ccccc1/C=C/c1ccccc1", "c1ccccc1/c1ccccc1", "c1cc[c-]c1", "[cH]1ccccc1", "c1cc[se]c1", "c1ccbcc1",
      "c1ccnnc1", "n1ccccc1N", "c1ccc[n+]([O-])c1", "C[n+]1ccccc1", "c1cc[nH+]cc1", "c1ccc2cccc[n+]2c1",
      "[O-][n+]1ccc2ccccc2c1", "[O-][n+]1c2ccccc2[n+]([O-])c2ccccc12", "c1cc[n+]cc1", "[13c]1ccccc1", "[13CH3]c1ccccc1", "c1ccc2ccccc2c1",
      "c12ccccc1cccc2", "c1ccc2cc3ccccc3cc2c1", "C1=CC=CC=C1", "c1ccccc1c", "c1cccc1C", "c1cccccc1", "s1cccc1",
      // charges and brackets at the edges of the subset
      "[NH4+]C", "C[NH3+]", "[O-]C", "C[N-]C", "[OH-]", "[NH2-]", "[O+](C)(C)C", "C[S-]", "[C@@H](F)(Cl)Br",
      "C[C@@](F)(Cl)Br", "[CH2]C", "[CH]", "[N]", "[NH]", "[NH2]C", "C[PH2]", "[PH](C)(C)(C)C", "[SH](=O)(=O)C",
      "[2CH4]", "[012CH4]", "[C:1]", "[CH4+2]", "[N++]", "[N+1](C)(C)(C)C", "[Cl-]C", "BrC(Br)Br", "IC", "ICl",
      "C(F)(F)(F)S(=O)(=O)O", "CP(=O)(O)O", "CS(C)=O", "CSC", "CS", "C=S", "S=S", "P", "PC", "P(=O)(C)C"};
  ExpectSame(cases, "case");
}

// Which SMILES our own reader takes and which it leaves to the toolkit: the
// common subset is read without it, and what it cannot be sure to read as
// the toolkit does goes to the toolkit (the records of both agree, above).
TEST(SmilesRecord, CommonSubsetReadWithoutTheToolkit) {
  struct Case {
    const char *smiles;
    bool plain;
  };
  const Case cases[] = {
      {"CCO", true}, {"c1ccccc1", true}, {"c1cc[nH]c1", true}, {"Cn1cccc1", true}, {"O=c1cccc[nH]1", true},
      {"C[N+](=O)[O-]", true}, {"[13CH4]", true}, {"F[C@H](Cl)Br", true}, {"C/C=C/C", true}, {"C%10CC%10", true},
      {"c1ccccc1-c1ccccc1", true}, {"c1ccccc1c1ccccc1", true}, {"CS(=O)(=O)C", true}, {"OP(=O)(O)O", true},
      {"  CCO\t", true},
      {"c1ccc2c(c1)CCC2", true}, {"c1ccc2c(c1)OCO2", true}, {"Oc1ccc2c(c1)CCC1C2CCC2(C)C(O)CCC12", true},
      // fused aromatic rings, peri-fused, spiro and bridged systems with
      // aromatic atoms, ring systems whose perception starts at an atom
      // that is not aromatic, whose aromatic parts the walk reaches from two
      // starts, a four-membered ring of single bonds between aromatic atoms,
      // cages beside an aromatic ring (rings the perception finds twice or
      // more than it keeps)
      {"c1ccc2ccccc2c1", true}, {"c1ccc2[nH]ccc2c1", true}, {"c1ccn2ccnc2c1", true},
      {"c12c3c(n(C=O)c1cccc2)CNCC3", true}, {"c1cc2ccc3cccc4ccc(c1)c2c34", true},
      {"c1cc2cccc3c4cccc5cccc(c(c1)c23)c54", true}, {"C1CC2(C1)c1ccccc21", true}, {"c1ccc2c(c1)C1CCC2C1", true},
      {"C1Cc2ccccc2C1", true}, {"c1ccc2c(c1)Cc1ccccc1C2", true}, {"c1ccc2c(c1)-c1ccccc1-2", true},
      {"OC(CCN1CCCCC1)(c1ccccc1)C1CC2C=CC1C2", true}, {"c1nnn(C23CC4CC(CC(C4)C2)C3)n1", true},
      {"c1ccc2c(c1)=c1ccccc1=2", false}, {"c1ccc2c(c1)c1ccccc1c1ccccc21", true},
      // aromatic [n+] with four bonds (N-oxides, pyridinium, [nH+], a
      // ring-fusion nitrogen), not with three
      {"c1cc[n+]([O-])cc1", true}, {"C[n+]1ccccc1", true}, {"c1cc[nH+]cc1", true}, {"c1ccc2cccc[n+]2c1", true},
      {"c1ccc2c[n+]ccc2c1", false}, {"c1cc[n+](=O)cc1", false}, {"c1cc[nH2+]cc1", false},
      // outside the subset: other elements, hydrogen atoms, fragments,
      // radicals, valences the toolkit changes or refuses, wildcards, text
      {"B(O)(O)O", false}, {"[Na+].[Cl-]", false}, {"[H]C", false}, {"[2H]C", false}, {"[CH3]", false},
      {"CN(=O)=O", false}, {"C(C)(C)(C)(C)C", false}, {"*C", false}, {"c1ccccc1*", false}, {"[se]1cccc1", false},
      {"C:C", false}, {"", false}, {"C C", false}, {"C1CC", false}, {"c1cccc1", false},
      {"C\xc3\xa9", false}};
  PlainMolecule m;
  for (const Case &c : cases)
    EXPECT_EQ(ReadPlainSmiles(c.smiles, strlen(c.smiles), 999, &m), c.plain) << c.smiles;
  // The atom limit is the connection table's.
  std::string chain(1000, 'C');
  EXPECT_TRUE(ReadPlainSmiles(chain.data(), 999, 999, &m));
  EXPECT_FALSE(ReadPlainSmiles(chain.data(), 1000, 999, &m));
  if (!Exists(kValid) || !Exists(kTrain)) GTEST_SKIP() << "shared data missing: " << kValid;
  size_t all = 0, plain = 0;
  for (const char *file : {kValid, kTrain})
    for (const RawRecord &r : ReadAll(file)) {
      const std::string s = DataItem(r.text, "SMILES");
      all++;
      if (ReadPlainSmiles(s.data(), s.size(), 999, &m)) plain++;
    }
  printf("shared files: %zu of %zu SMILES read without the toolkit, %zu by the toolkit\n", plain, all, all - plain);
  EXPECT_GT(plain, all * 3 / 4);
}

TEST(SmilesRecord, HardCasesAsTheConnectionTableGivesThem) {
  DIR *dir = opendir(kHard.c_str());
  ASSERT_NE(dir, nullptr) << kHard;
  std::vector<std::string> smiles;
  while (dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".sdf") != 0) continue;
    for (const RawRecord &r : ReadAll(kHard + name)) {
      std::string s = ToolkitSmiles(r.text);
      if (!s.empty()) smiles.push_back(s);
    }
  }
  closedir(dir);
  ASSERT_GT(smiles.size(), 20u);
  ExpectSame(smiles, "hard case");
}

// The shared files' SMILES, as given and as the toolkit writes them from the
// SD records: both paths agree on every one (standardised: on a fixed sample
// of them, see ExpectSame), and most are read.
TEST(SmilesRecord, SharedFilesAsTheConnectionTableGivesThem) {
  if (!Exists(kValid) || !Exists(kTrain)) GTEST_SKIP() << "shared data missing: " << kValid;
  for (const char *file : {kValid, kTrain}) {
    std::vector<std::string> given, written;
    const std::vector<RawRecord> all = ReadAll(file);
    for (size_t i = 0; i < all.size(); i += kSharedEvery) {
      given.push_back(DataItem(all[i].text, "SMILES"));
      written.push_back(ToolkitSmiles(all[i].text));
    }
    ASSERT_GT(given.size(), 2000u / kSharedEvery) << file;
    EXPECT_GT(ExpectSame(given, std::string(file) + " SMILES", kStandardEvery),
              static_cast<int>(given.size() * 9 / 10));
    EXPECT_GT(ExpectSame(written, std::string(file) + " written", kStandardEvery),
              static_cast<int>(given.size() * 9 / 10));
  }
}

// The shared molecules written from other atoms: where our reader's Kekule
// form depends on the order of the atoms (the atom its ring walk starts at,
// the order of the bonds), the toolkit's non-canonical SMILES rooted at
// three atoms of every third molecule, two random SMILES of it, and its
// Kekule SMILES.
TEST(SmilesRecord, SharedMoleculesWrittenFromOtherAtoms) {
  if (!Exists(kValid) || !Exists(kTrain)) GTEST_SKIP() << "shared data missing: " << kValid;
  for (const char *file : {kValid, kTrain}) {
    std::vector<std::string> smiles;
    const std::vector<RawRecord> all = ReadAll(file);
    RDKit::getRandomGenerator(30);
    for (size_t i = 0; i < all.size(); i += 3 * kSharedEvery) {
      std::unique_ptr<RDKit::RWMol> m;
      try {
        m.reset(RDKit::MolBlockToMol(all[i].text, true, true, true));
      } catch (...) {
        m.reset();
      }
      if (!m || m->getNumAtoms() == 0) continue;
      const int n = static_cast<int>(m->getNumAtoms());
      try {
        for (int root : {n / 3, 2 * n / 3, n - 1})
          smiles.push_back(RDKit::MolToSmiles(*m, true, false, root, false));
        for (int k = 0; k < 2; k++) smiles.push_back(RDKit::MolToSmiles(*m, true, false, -1, false, false, false, true));
        RDKit::RWMol kekule(*m);
        RDKit::MolOps::Kekulize(kekule);
        smiles.push_back(RDKit::MolToSmiles(kekule, true, true));
      } catch (...) {
        continue;  // a molecule of several parts: rooted in one of them only
      }
    }
    ASSERT_GT(smiles.size(), 2000u / kSharedEvery) << file;
    EXPECT_GT(ExpectSame(smiles, std::string(file) + " rooted", smiles.size()),
              static_cast<int>(smiles.size() * 9 / 10));
  }
}

// Fused ring systems, where the Kekule form follows the toolkit's ring
// perception and the walk over the system's atoms: each written from every
// one of its atoms, as random SMILES and in Kekule form. Aromatic systems
// of two to seven rings, peri-fused and helical ones, heteroatoms and [nH],
// rings of other atoms fused to them (the perception then may start
// outside the aromatic atoms), single bonds between aromatic atoms,
// bridged, spiro and caged neighbours. The toolkit reads all of them; ours
// nearly all.
TEST(SmilesRecord, FusedRingSystemsWrittenFromEveryAtom) {
  const char *systems[] = {
      "c1cc2cccc3c4cccc5cccc(c(c1)c23)c54", "c1cc2ccc3ccc4ccc5ccc6ccc1c1c2c3c4c5c61", "c1ccc2cccc2cc1",
      "c1ccc2[nH]ccc2c1", "c1ncc2[nH]cnc2n1", "c1ccc2ncccc2c1", "c1ccc2cnccc2c1", "c1ccc2c(c1)CCCC2",
      "C1Cc2ccccc2C1", "c1ccc2c(c1)Cc1ccccc12", "O1CCCc2ccccc21", "c1ccc2c(c1)-c1ccccc1-2",
      "C1=Cc2cccc3cccc1c23", "c1cc2ccc3cccc4ccc(c1)c2c34", "c1ccc2c(c1)c1ccccc1c1ccccc21",
      "c1ccc2c(c1)ccc1ccccc12", "c1ccc2cc3ccccc3cc2c1", "c1ccc2c(c1)ccc1ccc3ccccc3c12",
      "c1ccc2c(c1)ccc1ccc3ccc4ccccc4c3c12", "c1cc2cc3ccc(cc4ccc(cc5ccc(cc1n2)[nH]5)n4)[nH]3",
      "c1ccc2c(c1)[nH]c1ccccc12", "c1ccc2[nH]cnc2c1", "c1ccc2sccc2c1", "c1ccc2occc2c1",
      "c1ccc2c(c1)sc1ccccc12", "c1ccc2c(c1)oc1ccccc12", "c1csc2ccsc12", "Oc1ccc2c(c1)CCC1C2CCC2(C)C(O)CCC12",
      "c1ccc2c(c1)-c1cccc3cccc-2c13", "O=C1c2ccccc2-c2ccccc21", "O=C1c2ccccc2C(=O)c2ccccc21",
      "c1ccc2nc3ccccc3cc2c1", "c1ccc2nc3ccccc3nc2c1", "c1cnc2c(c1)ccc1cccnc12", "c1ccc2c(c1)[nH]c1cnccc12",
      "O=c1ccc2ccccc2o1", "Cn1cnc2c1c(=O)n(C)c(=O)n2C", "c1ccc2c(c1)C1CCC2C1", "C1CC2(C1)c1ccccc21",
      "c1ccc2c(c1)C1c3ccccc3C2c2ccccc21", "c1ccc2c(c1)C=Cc1ccccc1C=C2", "Cc1ccc2cc3ccc4cccc5ccc(c2c1)c3c45",
      "c1cc2ccc3cccc4c3c2c(c1)s4", "c1ccc2c(c1)c1cccc3c1c2ccc3", "O=c1c2ccccc2[nH]c2ccccc12",
      "c1ccc2c(c1)oc(=O)c1ccccc12", "c1ccc2c(c1)CC1(C2)Cc2ccccc2C1", "OC(CCN1CCCCC1)(c1ccccc1)C1CC2C=CC1C2",
      "c1nnn(C23CC4CC(CC(C4)C2)C3)n1", "CC(=O)OC(C(=O)ON=C(C)C12CC3CC(CC(C3)C1)C2)c1ccccc1",
      // rings of two sizes beside cages, whose extra rings reorder them all
      "C1Cc2cc(C34CC5CC(CC(C5)C3)C4)ccc2C1", "c1ccc2c(c1)ccn2C12CC3CC(CC(C3)C1)C2",
      "c1ccc2cc(C3CC4C=CC3C4)cc2cc1", "c1ccc2c(c1)CCC2C1CC2CC1C=C2", "c1ccc2c(c1)Cc1cc(C34CC5CC(CC(C5)C3)C4)ccc1-2",
      "C12C3C4C1C5C2C3C45c1ccc2ccccc2c1", "c1ccc2c(c1)CC1(C2)C2CC3CC1CC(C3)C2"};
  RDKit::getRandomGenerator(30);
  std::vector<std::string> smiles;
  for (const char *s : systems) {
    std::unique_ptr<RDKit::RWMol> m(RDKit::SmilesToMol(s));
    ASSERT_TRUE(m) << s;
    smiles.push_back(s);
    const int n = static_cast<int>(m->getNumAtoms());
    for (int root = 0; root < n; root++) smiles.push_back(RDKit::MolToSmiles(*m, true, false, root, false));
    for (int k = 0; k < 8; k++) smiles.push_back(RDKit::MolToSmiles(*m, true, false, -1, false, false, false, true));
    RDKit::RWMol kekule(*m);
    RDKit::MolOps::Kekulize(kekule);
    smiles.push_back(RDKit::MolToSmiles(kekule, true, true));
  }
  // Standardised on a sample only (see ExpectSame).
  const int read = ExpectSame(smiles, "fused", 25);
  EXPECT_EQ(read, static_cast<int>(smiles.size()));
  PlainMolecule m;
  size_t plain = 0;
  for (const std::string &s : smiles) plain += ReadPlainSmiles(s.data(), s.size(), 999, &m);
  printf("fused systems: %zu of %zu SMILES read without the toolkit\n", plain, smiles.size());
  EXPECT_GT(plain, smiles.size() * 9 / 10);
}

namespace {

// What a record holds beside its atoms: its name and measured value.
struct Labels {
  std::string name;
  float logKow = 0;
  bool refused = false;
  bool operator==(const Labels &o) const {
    return name == o.name && memcmp(&logKow, &o.logKow, sizeof logKow) == 0 && refused == o.refused;
  }
};

Labels LabelsOf(const MolRec &mol) { return {mol.name, mol.logKow, mol.logKowRefused}; }

// A toolkit molecule as the Python module gives it to the conversion (its
// pickle, name and value line), and the SMILES that came with the record.
Record MolDirect(const RDKit::ROMol &m, const std::string &name, const std::string &value,
                 const ConvertOptions &o, std::string *smiles, Labels *labels) {
  RawRecord r;
  r.kind = kRecordMol;
  r.name = name;
  r.value = value;
  RDKit::MolPickler::pickleMol(m, r.text);
  MolRecPtr mol(InitMolRec());
  uint8_t iso = 0;
  ErrCode rc = ConvertMolRecord(r, o, mol.get(), &iso, smiles);
  *labels = LabelsOf(*mol);
  return Take(rc, iso, *mol);
}

// The toolkit's molfile block of the molecule with its name and value as an
// SD record, read by the SD reader: the way such molecules went before.
Record MolDetour(const RDKit::ROMol &m, const std::string &name, const std::string &value,
                 const ConvertOptions &o, Labels *labels) {
  RDKit::RWMol named(m);
  named.setProp(RDKit::common_properties::_Name, name);
  RawRecord r;
  r.kind = kRecordSD;
  try {
    r.text = RDKit::MolToMolBlock(named);
  } catch (...) {
    MolRecPtr none(InitMolRec());
    *labels = LabelsOf(*none);
    return Take(kErrReadSmiles, 0, *none);
  }
  if (!value.empty()) r.text += "> <LOGKOW>\n" + value + "\n\n";
  r.text += "$$$$\n";
  MolRecPtr mol(InitMolRec());
  uint8_t iso = 0;
  ErrCode rc = ConvertRecord(r, o, mol.get(), &iso);
  *labels = LabelsOf(*mol);
  return Take(rc, iso, *mol);
}

// Both ways for the molecule under every option set, its SMILES as the
// toolkit writes it without hydrogen atoms; returns whether it was read.
bool ExpectSameMol(const RDKit::ROMol &m, const std::string &value, const std::string &where) {
  bool read = false;
  for (const ConvertOptions &base : AllOptions()) {
    ConvertOptions o = base;
    o.read.keyword = "LOGKOW";
    std::string smiles;
    Labels x, y;
    const Record a = MolDirect(m, "mol " + where, value, o, &smiles, &x);
    const Record b = MolDetour(m, "mol " + where, value, o, &y);
    EXPECT_EQ(Difference(a, b, m.getNumConformers() > 0), "") << where << " " << RDKit::MolToSmiles(m);
    if (a.status != kOk) continue;
    EXPECT_TRUE(x == y) << where << ": " << x.name << " " << x.logKow << " " << x.refused << " / " << y.name << " "
                        << y.logKow << " " << y.refused;
    read = true;
    std::unique_ptr<RDKit::ROMol> plain(RDKit::MolOps::removeHs(m));
    EXPECT_EQ(smiles, RDKit::MolToSmiles(*plain)) << where;
  }
  return read;
}

}  // namespace

// RDKit molecules straight into the record, as the toolkit's molfile block
// of them gives it: the shared files' records (with their 2D coordinates,
// with hydrogens added, and from their SMILES without coordinates), and the
// awkward cases, some with hydrogen atoms and charges drawn; measured values
// as numbers, blanks and text.
TEST(SmilesRecord, ToolkitMoleculesAsTheirMolfileBlockGivesThem) {
  std::vector<std::string> awkward = {
      "c1ccncc1", "c1cc[nH]c1", "C[N+](=O)[O-]", "c1cc[n+]([O-])cc1", "CC(=O)[O-]", "[NH4+]", "[Na+].[Cl-]",
      "[13CH4]", "[2H]C([2H])([2H])Cl", "[3H]C", "[H]C([H])([H])[H]", "[H]O[H]", "C[H]", "[SH2]", "O=[SH2]=O",
      "F[C@H](Cl)Br", "C/C=C/C", "CS(=O)(=O)C", "FI(F)F", "O=I(=O)c1ccccc1", "[CH3]", "[Fe]", "C[Sn](C)(C)C",
      "*C", "CC.O", "O=C(O[Na])c1ccccc1", "C[Pb](C)(C)C", "CN=[N+]=[N-]", "C[S+](C)[O-]", "[N-]=[N+]=NCc1ccccc1"};
  const char *values[] = {"", "1.25", " ", "-0.5 estimated", "n/a", "nan", "1e999"};
  int k = 0;
  for (const std::string &s : awkward) {
    std::unique_ptr<RDKit::RWMol> m(RDKit::SmilesToMol(s));
    ASSERT_TRUE(m) << s;
    ExpectSameMol(*m, values[k++ % 7], "case " + s);
    std::unique_ptr<RDKit::ROMol> h(RDKit::MolOps::addHs(static_cast<const RDKit::ROMol &>(*m)));
    ExpectSameMol(*h, values[k++ % 7], "case with hydrogens " + s);
  }
  // Stereocentres drawn: the atoms on a circle, each centre's wedges a
  // wedge or a hash as the circle gives them.
  for (const char *s : {"F[C@H](Cl)Br", "F[C@@H](Cl)Br", "N[C@@H](C)C(=O)O", "C[C@]12CC[C@H](C1)C2",
                        "O[C@H]1CC[C@@H](C)CC1", "C[C@@H](O)[C@H](C)N"}) {
    std::unique_ptr<RDKit::RWMol> m(RDKit::SmilesToMol(s));
    ASSERT_TRUE(m) << s;
    auto *conf = new RDKit::Conformer(m->getNumAtoms());
    for (unsigned i = 0; i < m->getNumAtoms(); i++) {
      const double t = 6.283185307179586 * i / m->getNumAtoms();
      conf->setAtomPos(i, RDGeom::Point3D(1.5 * std::cos(t), 1.5 * std::sin(t), 0.0));
    }
    conf->set3D(false);
    m->addConformer(conf, true);
    ExpectSameMol(*m, "2.5", std::string("drawn ") + s);
  }
  if (!Exists(kValid) || !Exists(kTrain)) GTEST_SKIP() << "shared data missing: " << kValid;
  for (const char *file : {kValid, kTrain}) {
    std::vector<RawRecord> all = ReadAll(file);
    ASSERT_GT(all.size(), 2000u) << file;
    int tried = 0, read = 0;
    // Every eleventh record: a sample of some 1060 across both files.
    for (size_t i = 0; i < all.size(); i += 11 * kSharedEvery) {
      std::unique_ptr<RDKit::RWMol> m;
      try {
        m.reset(RDKit::MolBlockToMol(all[i].text, true, true, true));
      } catch (...) {
        m.reset();
      }
      if (!m) continue;
      const std::string where = std::string(file) + " " + std::to_string(i + 1);
      const std::string value = DataItem(all[i].text, "LOGKOW");
      tried++;
      if (ExpectSameMol(*m, value, where)) read++;
      std::unique_ptr<RDKit::ROMol> h(RDKit::MolOps::addHs(static_cast<const RDKit::ROMol &>(*m), false, true));
      ExpectSameMol(*h, value, where + " with hydrogens");
      std::unique_ptr<RDKit::RWMol> fromSmiles(RDKit::SmilesToMol(RDKit::MolToSmiles(*m)));
      if (fromSmiles) ExpectSameMol(*fromSmiles, value, where + " from its SMILES");
    }
    EXPECT_GT(tried, static_cast<int>(180 / kSharedEvery));
    EXPECT_GT(read, tried * 9 / 10);
  }
}
