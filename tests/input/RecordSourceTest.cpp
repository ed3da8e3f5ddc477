// Record sources: the same records written as .smi, .csv and .csv.gz come
// back with their entry numbers and names; rows that cannot be read keep
// their entry numbers and get a status; the conversion of single SMILES
// gives the reader's codes, and SMILES input is refused under 3D.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "input/ConvertRecord.h"
#include "input/RecordSource.h"
#include "support/ScratchDir.h"

namespace {

const char kValid[] = ORVANE_SOURCE_DIR "/../shared/data/logkow-valid.sdf";
const char kFixtures[] = ORVANE_SOURCE_DIR "/tests/data/input/";

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

void WriteGz(const std::string &path, const std::string &bytes) {
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  gzclose(gz);
}

std::string ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<RawRecord> ReadAll(const std::string &path, const SourceOptions &o = SourceOptions()) {
  ErrCode err = kOk;
  char msg[kSourceMsgLen];
  RecordSourcePtr src(OpenRecordSource(path.c_str(), o, &err, msg, sizeof msg));
  EXPECT_NE(src, nullptr) << path << ": " << msg;
  std::vector<RawRecord> all;
  if (!src) return all;
  RawRecord r[7];  // an odd chunk size, so that rows straddle calls
  int32_t n;
  while ((n = NextRecords(src.get(), r, 7)) > 0)
    for (int32_t i = 0; i < n; i++) all.push_back(r[i]);
  EXPECT_EQ(NextRecords(src.get(), r, 7), 0);
  return all;
}

// Quotes a CSV cell when it must be.
std::string CsvCell(const std::string &s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string DataItem(const std::string &text, const char *key) {
  size_t at = text.find(std::string("<") + key + ">");
  if (at == std::string::npos) return "";
  size_t start = text.find('\n', at) + 1;
  std::string v = text.substr(start, text.find('\n', start) - start);
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
  return v;
}

class Sources : public ScratchDirTest {
 protected:
  std::string Path(const char *name) const { return root + "/" + name; }
};

}  // namespace

TEST_F(Sources, SameRecordsComeBackFromEveryFormat) {
  if (!std::ifstream(kValid)) GTEST_SKIP() << "shared data missing: " << kValid;
  std::vector<RawRecord> sd = ReadAll(kValid);
  ASSERT_EQ(sd.size(), 2054u);
  // Names of every kind a table must carry: with a comma, a quote, a line
  // end, blanks; the value column as a number or empty.
  std::vector<std::string> smiles, names, values;
  for (const RawRecord &r : sd) {
    smiles.push_back(DataItem(r.text, "SMILES"));
    std::string name = r.text.substr(0, r.text.find('\n'));
    switch (r.entry % 5) {
      case 1: name += ", salt"; break;
      case 2: name += " \"free\" base"; break;
      case 3: name += "\nsecond line"; break;
      default: break;
    }
    names.push_back(name);
    values.push_back(DataItem(r.text, "LOGKOW"));
  }
  std::string smi, csv = "ID,Smiles,logkow\n";
  for (size_t i = 0; i < sd.size(); i++) {
    // A .smi name is the rest of its line: no line end inside.
    std::string name = names[i];
    for (char &c : name)
      if (c == '\n') c = ' ';
    smi += smiles[i] + (i % 2 ? "\t" : " ") + name + "\n";
    if (i % 100 == 0) smi += "\n";  // blank lines are passed over
    csv += CsvCell(names[i]) + "," + smiles[i] + "," + values[i] + (i % 3 ? "\n" : "\r\n");
  }
  WriteFile(Path("v.smi"), smi);
  WriteFile(Path("v.csv"), csv);
  WriteGz(Path("v.csv.gz"), csv);
  WriteGz(Path("v.smi.gz"), smi);
  for (const char *file : {"v.smi", "v.csv", "v.csv.gz", "v.smi.gz"}) {
    std::vector<RawRecord> got = ReadAll(Path(file));
    ASSERT_EQ(got.size(), sd.size()) << file;
    const bool table = std::string(file).find(".csv") != std::string::npos;
    for (size_t i = 0; i < got.size(); i++) {
      const RawRecord &r = got[i];
      EXPECT_EQ(r.kind, kRecordSmiles);
      EXPECT_EQ(r.entry, sd[i].entry) << file;
      EXPECT_EQ(r.status, kOk) << file << " entry " << r.entry;
      EXPECT_EQ(r.text, smiles[i]) << file << " entry " << r.entry;
      std::string name = names[i];
      if (!table)
        for (char &c : name)
          if (c == '\n') c = ' ';
      EXPECT_EQ(r.name, name) << file << " entry " << r.entry;
      EXPECT_EQ(r.value, table ? values[i] : std::string()) << file << " entry " << r.entry;
    }
  }
  // The measured value of a table row reaches the molecule as the SD data
  // item does; the name line keeps no line end.
  std::vector<RawRecord> got = ReadAll(Path("v.csv"));
  ConvertOptions o;
  o.read.keyword = "LOGKOW";
  MolRecPtr a(InitMolRec()), b(InitMolRec());
  uint8_t iso;
  for (size_t i = 0; i < 50; i++) {
    ASSERT_EQ(ConvertRecord(sd[i], o, a.get(), &iso), ConvertRecord(got[i], o, b.get(), &iso));
    EXPECT_FLOAT_EQ(a->logKow, b->logKow) << "entry " << sd[i].entry;
    EXPECT_EQ(std::string(b->name).find('\n'), std::string::npos);
  }
}

// Statuses by entry: the row's own, else the conversion's.
typedef std::vector<std::pair<int32_t, ErrCode>> Statuses;

Statuses Read(const std::string &path, const SourceOptions &o = SourceOptions()) {
  Statuses s;
  for (const RawRecord &r : ReadAll(path, o)) s.push_back({r.entry, r.status});
  return s;
}

TEST_F(Sources, BadRowsKeepTheirEntryAndGetAStatus) {
  const std::string longLine(1100000, 'C');
  struct Case {
    const char *what;
    const char *file;
    std::string bytes;
    Statuses expected;
    std::vector<std::string> names;  // of the records, when checked
  } cases[] = {
      {"unparsable SMILES", "a.csv", "smiles,name\nC1CC(,open ring\nCCO,ethanol\n", {{1, kErrReadSmiles}, {2, kOk}},
       {"open ring", "ethanol"}},
      {"row without the SMILES field", "b.csv", "name,smiles\nonly-name\nx,\ny,CCO\n",
       {{1, kErrReadSmiles}, {2, kErrReadSmiles}, {3, kOk}}, {"only-name", "x", "y"}},
      {"quote left open swallows the rest", "c.csv", "smiles,name\nCCO,\"ethanol\nCCC,propane\n",
       {{1, kErrReadSmiles}}, {}},
      {"quoted cell with a line end and a doubled quote", "d.csv", "smiles,name\n\"CCO\",\"eth\"\"a\nnol\"\nC,m\n",
       {{1, kOk}, {2, kOk}}, {"eth\"a\nnol", "m"}},
      {"CRLF lines and blank lines", "e.csv", "smiles,name\r\nCCO,ethanol\r\n\r\nCCC,propane\r\n",
       {{1, kOk}, {2, kOk}}, {"ethanol", "propane"}},
      {"UTF-8 byte-order mark before the header", "f.csv", "\xEF\xBB\xBFSMILES,Name\nCCO,ethanol\n", {{1, kOk}},
       {"ethanol"}},
      {"byte-order mark before a .smi line", "f.smi", "\xEF\xBB\xBF" "CCO ethanol\n", {{1, kOk}}, {"ethanol"}},
      {"header only", "g.csv", "smiles,name\n", {}, {}},
      {"empty .smi", "h.smi", "", {}, {}},
      {"empty SD file", "h.sdf", "", {}, {}},
      {"tab-separated, no name column", "i.tsv", "smiles\tLOGKOW\nCCO\t-0.31\n", {{1, kOk}}, {""}},
      {"over-long .smi line, then a good one", "j.smi", longLine + " long\nCCO ethanol\n",
       {{1, kErrReadSmiles}, {2, kOk}}, {"", "ethanol"}},
      {"over-long CSV row, then a good one", "j.csv", "smiles,name\n" + longLine + ",long\nCCO,ethanol\n",
       {{1, kErrReadSmiles}, {2, kOk}}, {"", "ethanol"}},
      {"last line without line end", "k.smi", "CCO ethanol\nCCC propane", {{1, kOk}, {2, kOk}},
       {"ethanol", "propane"}},
  };
  for (const Case &c : cases) {
    WriteFile(Path(c.file), c.bytes);
    std::vector<RawRecord> got = ReadAll(Path(c.file));
    Statuses s;
    for (const RawRecord &r : got) {
      MolRecPtr mol(InitMolRec());
      s.push_back({r.entry, ConvertRecord(r, ConvertOptions(), mol.get(), nullptr)});
    }
    EXPECT_EQ(s, c.expected) << c.what;
    for (size_t i = 0; i < c.names.size() && i < got.size(); i++) EXPECT_EQ(got[i].name, c.names[i]) << c.what;
  }
}

TEST_F(Sources, TablesWithoutTheirColumnsAreRefusedAtOnce) {
  struct Case {
    const char *what;
    const char *file;
    std::string bytes;
    const char *smilesColumn;
    const char *nameColumn;
  } cases[] = {
      {"no smiles column", "a.csv", "name,structure\nx,CCO\n", "", ""},
      {"named smiles column missing", "b.csv", "smiles,name\nCCO,x\n", "canonical", ""},
      {"named name column missing", "c.csv", "smiles,name\nCCO,x\n", "", "title"},
      {"empty file", "d.csv", "", "", ""},
      {"empty compressed file", "e.tsv.gz", "", "", ""},
  };
  for (const Case &c : cases) {
    if (std::string(c.file).find(".gz") != std::string::npos)
      WriteGz(Path(c.file), c.bytes);
    else
      WriteFile(Path(c.file), c.bytes);
    SourceOptions o;
    snprintf(o.smilesColumn, sizeof o.smilesColumn, "%s", c.smilesColumn);
    snprintf(o.nameColumn, sizeof o.nameColumn, "%s", c.nameColumn);
    ErrCode err = kOk;
    char msg[kSourceMsgLen] = "";
    RecordSourcePtr src(OpenRecordSource(Path(c.file).c_str(), o, &err, msg, sizeof msg));
    EXPECT_EQ(src, nullptr) << c.what;
    EXPECT_EQ(err, kErrReadSmiles) << c.what;
    EXPECT_NE(std::string(msg).find(c.file), std::string::npos) << c.what << ": " << msg;
  }
  ErrCode err = kOk;
  char msg[kSourceMsgLen];
  EXPECT_EQ(OpenRecordSource(Path("missing.smi").c_str(), SourceOptions(), &err, msg, sizeof msg), nullptr);
  EXPECT_EQ(err, kErrOpenStructure);
  WriteFile(Path("x.txt"), "CCO\n");
  EXPECT_EQ(OpenRecordSource(Path("x.txt").c_str(), SourceOptions(), &err, msg, sizeof msg), nullptr);
  EXPECT_EQ(err, kErrOpenStructure);
  // An explicit format overrides the name.
  SourceOptions smi;
  smi.format = kFormatSmi;
  EXPECT_EQ(Read(Path("x.txt"), smi), (Statuses{{1, kOk}}));
}

// SD records are cut where the reader cuts them: at every "$$$$" line, and a
// last record without one is still a record.
TEST_F(Sources, SdRecordsAreSplitAsTheReaderReadsThem) {
  std::string ethanol, benzene;
  ASSERT_TRUE(SmilesToMolBlock("CCO", "ethanol", false, &ethanol, nullptr, 0));
  ASSERT_TRUE(SmilesToMolBlock("c1ccccc1", "benzene", false, &benzene, nullptr, 0));
  std::string cutInAtoms = benzene.substr(0, benzene.find(" C ") + 20);
  std::string cutBeforeEnd = benzene.substr(0, benzene.find("M  END"));
  struct Case {
    const char *what;
    std::string bytes;
    std::vector<std::pair<ErrCode, const char *>> expected;  // converted status, name
  } cases[] = {
      {"two records", ethanol + "$$$$\n" + benzene + "$$$$\n", {{kOk, "ethanol"}, {kOk, "benzene"}}},
      {"last record without $$$$", ethanol + "$$$$\n" + benzene, {{kOk, "ethanol"}, {kOk, "benzene"}}},
      {"last record cut in its atom block", ethanol + "$$$$\n" + cutInAtoms,
       {{kOk, "ethanol"}, {kErrAtomBlock, "benzene"}}},
      {"last record cut before its end", ethanol + "$$$$\n" + cutBeforeEnd,
       {{kOk, "ethanol"}, {kErrEofEndOfMolecule, "benzene"}}},
      {"empty record between two", ethanol + "$$$$\n$$$$\n" + benzene + "$$$$\n\n",
       {{kOk, "ethanol"}, {kErrDamagedRecord, ""}, {kOk, "benzene"}}},
      {"CRLF lines", [&] {
         std::string s;
         for (char ch : ethanol + "$$$$\n") s += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return s;
       }(),
       {{kOk, "ethanol"}}},
  };
  ConvertOptions o;
  for (const Case &c : cases) {
    WriteFile(Path("s.sdf"), c.bytes);
    std::vector<RawRecord> got = ReadAll(Path("s.sdf"));
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].entry, static_cast<int32_t>(i + 1)) << c.what;
      MolRecPtr mol(InitMolRec());
      uint8_t iso;
      EXPECT_EQ(ConvertRecord(got[i], o, mol.get(), &iso), c.expected[i].first) << c.what << " record " << i + 1;
      EXPECT_STREQ(mol->name, c.expected[i].second) << c.what << " record " << i + 1;
    }
  }
}

// A compressed file cut short: the records before the cut come as they are,
// the record at the cut reports it, and nothing follows.
TEST_F(Sources, CompressedFileCutShortReportsTheCut) {
  std::string smi, sdf, block;
  for (int i = 1; i <= 3000; i++) smi += "CC(=O)Oc1ccccc1C(=O)O aspirin-" + std::to_string(i) + "\n";
  ASSERT_TRUE(SmilesToMolBlock("CC(=O)Oc1ccccc1C(=O)O", "aspirin", false, &block, nullptr, 0));
  for (int i = 1; i <= 300; i++) sdf += block + "$$$$\n";
  struct Case {
    const char *file;
    const std::string &bytes;
    ErrCode atCut;
  } cases[] = {{"cut.smi.gz", smi, kErrReadSmiles}, {"cut.sdf.gz", sdf, kErrEofEndOfMolecule}};
  for (const Case &c : cases) {
    WriteGz(Path(c.file), c.bytes);
    std::string whole = ReadBytes(Path(c.file));
    WriteFile(Path(c.file), whole.substr(0, whole.size() / 2));
    ErrCode err;
    RecordSourcePtr src(OpenRecordSource(Path(c.file).c_str(), SourceOptions(), &err, nullptr, 0));
    ASSERT_NE(src, nullptr);
    std::vector<RawRecord> got;
    RawRecord r[50];
    int32_t n;
    while ((n = NextRecords(src.get(), r, 50)) > 0)
      for (int32_t i = 0; i < n; i++) got.push_back(r[i]);
    EXPECT_TRUE(SourceDamaged(src.get())) << c.file;
    ASSERT_GT(got.size(), 10u) << c.file;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].entry, static_cast<int32_t>(i + 1)) << c.file;
      EXPECT_EQ(got[i].status, i + 1 == got.size() ? c.atCut : kOk) << c.file << " record " << i + 1;
    }
  }
}

// One SMILES, converted: the SD reader's codes and formula, as a drawn
// molfile of the structure would get them.
TEST(ConvertSmiles, GivesTheReadersCodes) {
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  struct Case {
    const char *what;
    const char *smiles;
    bool standardize;
    ErrCode status;
    const char *formula;
    int isotopes;
    const char *changes;
  } cases[] = {
      {"plain", "CCO", false, kOk, "C2H6O", 0, ""},
      {"aromatic, kekulised", "c1ccc2[nH]ccc2c1", false, kOk, "C8H7N", 0, ""},
      {"nitro drawn charged", "CC[N+](=O)[O-]", false, kOk, "C2H5NO2", 0, ""},
      {"nitro drawn pentavalent", "CCN(=O)=O", false, kOk, "C2H5NO2", 0, ""},
      {"azide drawn charged", "CN=[N+]=[N-]", false, kOk, "CH3N3", 0, ""},
      {"N-oxide", "C[N+]1=CC=CC=C1[O-]", false, kErrCharged, "", 0, ""},
      {"pyridine N-oxide", "[O-][n+]1ccccc1", false, kOk, "C5H5NO", 0, ""},
      {"sulfone", "CS(C)(=O)=O", false, kOk, "C2H6O2S", 0, ""},
      {"iodine(III)", "O=Ic1ccccc1", false, kOk, "C6H5IO", 0, ""},
      {"metal atom without the hydrogens of its table valence", "C[Pt]C", false, kOk, "C2H6Pt", 0, ""},
      {"deuterium", "[2H]C(Cl)(Cl)Cl", false, kOk, "CHCl3", 1, ""},
      {"carbon-13", "[13CH4]", false, kOk, "CH4", 1, ""},
      {"ammonium", "C[NH3+]", false, kErrCharged, "", 0, ""},
      {"salt", "CC(=O)[O-].[Na+]", false, kErrCharged, "", 0, ""},
      {"two neutral fragments", "CCO.O", false, kErrMultipleFragments, "", 0, ""},
      {"radical", "C[CH2]", false, kErrRadical, "", 0, ""},
      {"carbene", "[CH2]", false, kErrRadical, "", 0, ""},
      {"quaternary carbon", "CC(C)(C)C", false, kOk, "C5H12", 0, ""},
      {"pentavalent carbon", "C(C)(C)(C)(C)C", false, kErrValenceTooHigh, "", 0, ""},
      {"tetravalent oxygen", "CO(C)(C)C", false, kErrValenceTooHigh, "", 0, ""},
      {"unknown element", "*C", false, kErrUnknownElement, "", 0, ""},
      {"unclosed ring", "C1CC", false, kErrReadSmiles, "", 0, ""},
      {"not a SMILES", "hello", false, kErrReadSmiles, "", 0, ""},
      {"cannot be kekulised", "c1cccc1", false, kErrReadSmiles, "", 0, ""},
      {"salt, standardised", "CC(=O)[O-].[Na+]", true, kOk, "C2H4O2", 0, "kept the largest of 2 fragments; neutralised 1 charged atom"},
      {"zwitterion, standardised", "[NH3+]CC(=O)[O-]", true, kOk, "C2H5NO2", 0, "neutralised 2 charged atoms"},
      {"hydrochloride, standardised", "CCN.Cl", true, kOk, "C2H7N", 0, "kept the largest of 2 fragments"},
      {"betaine stays charged", "C[N+](C)(C)CC(=O)[O-]", true, kErrCharged, "", 0, ""},
      {"nothing to standardise", "CCO", true, kOk, "C2H6O", 0, ""},
  };
  for (const Case &c : cases) {
    RawRecord r;
    r.kind = kRecordSmiles;
    r.entry = 1;
    r.text = c.smiles;
    r.name = "x";
    ConvertOptions o;
    o.standardize = c.standardize;
    MolRecPtr mol(InitMolRec());
    uint8_t iso = 99;
    char changes[kChangesLen] = "?";
    EXPECT_EQ(ConvertRecord(r, o, mol.get(), &iso, changes, sizeof changes), c.status) << c.what << " " << c.smiles;
    if (c.status == kOk) {
      EXPECT_STREQ(mol->formula, c.formula) << c.what;
    }
    EXPECT_EQ(iso, c.isotopes) << c.what;
    EXPECT_STREQ(changes, c.changes) << c.what;
    EXPECT_STREQ(mol->name, "x") << c.what;
  }
  // A molecule of more atoms than the connection table holds is refused as
  // such, also when its SMILES is far too long to be parsed at all; one of
  // 999 atoms is still read, and a long text of few atoms is no molecule.
  const std::string ring = "C1" + std::string(999, 'C') + "1";  // 1000 atoms, 1000 bonds
  for (const auto &c : {std::make_pair(std::string(999, 'C'), kOk), std::make_pair(std::string(1000, 'C'), kErrTooManyAtoms),
                        std::make_pair(std::string(998, 'C') + "O", kOk), std::make_pair(ring, kErrTooManyAtoms),
                        std::make_pair(std::string(20000, 'C'), kErrTooManyAtoms),
                        std::make_pair(std::string(2000000, 'C'), kErrTooManyAtoms),
                        std::make_pair("C" + std::string(20000, '('), kErrReadSmiles)}) {
    RawRecord r;
    r.kind = kRecordSmiles;
    r.entry = 1;
    r.text = c.first;
    MolRecPtr mol(InitMolRec());
    EXPECT_EQ(ConvertRecord(r, ConvertOptions(), mol.get(), nullptr), c.second) << c.first.size() << " atoms";
  }
}

// The toolkit reads a SMILES up to the first byte it does not know and
// gives the molecule before it: any byte outside printable ASCII refuses the
// SMILES instead. Blanks around it are no part of it.
TEST(ConvertSmiles, BytesOutsidePrintableAsciiAreRefused) {
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  const std::pair<std::string, ErrCode> cases[] = {
      {"CC\xc3\x96", kErrReadSmiles},              // "CCÖ" in UTF-8
      {std::string("CC\0O", 4), kErrReadSmiles},  // a NUL inside
      {"c1ccccc1\xc3\x96", kErrReadSmiles},
      {"CCN\xc2\xa3", kErrReadSmiles},  // "CCN£"
      {"CC\xffO", kErrReadSmiles},      // no UTF-8 at all
      {"CC\x7fO", kErrReadSmiles},
      {"CC\x01O", kErrReadSmiles},
      {"CC O", kErrReadSmiles},
      {"CC\tO", kErrReadSmiles},
      {"CC\nO", kErrReadSmiles},
      {" CCO\t\r", kOk},
      // Every printable character a SMILES uses.
      {"[2H]C(=O)/C=C\\[C@@H](C#N)[C@H]1CC[N+](C)(C)CC1.[Cl-]%10", kErrReadSmiles},  // ring bond left open
      {"[2H]OC(=O)/C=C\\[C@@H](C#N)C1=CC=C(S(=O)(=O)N)C=C1*", kErrUnknownElement},
      {"[13CH3]C(=O)O[C@@H](C)/C=C/C%11CC%11c1ccc([N+](=O)[O-])cc1Br", kOk},
  };
  for (const auto &c : cases) {
    RawRecord r;
    r.kind = kRecordSmiles;
    r.entry = 1;
    r.text = c.first;
    MolRecPtr mol(InitMolRec());
    EXPECT_EQ(ConvertRecord(r, ConvertOptions(), mol.get(), nullptr), c.second) << "'" << c.first << "'";
    std::string block;
    EXPECT_EQ(SmilesToMolBlock(c.first, "", false, &block, nullptr, 0), c.second != kErrReadSmiles) << c.first;
  }
}

TEST(ConvertSmiles, ValuesAndThreeDimensions) {
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  struct Case {
    const char *value;
    float logKow;
  } cases[] = {{"-0.31", -0.31f}, {"", static_cast<float>(kEmptyValue)}, {"n/a", static_cast<float>(kEmptyValue)},
               {"1.5x", static_cast<float>(kEmptyValue)}, {"2e1", 20.0f}};
  for (const Case &c : cases) {
    RawRecord r;
    r.kind = kRecordSmiles;
    r.text = "CCO";
    r.value = c.value;
    MolRecPtr mol(InitMolRec());
    ASSERT_EQ(ConvertRecord(r, ConvertOptions(), mol.get(), nullptr), kOk);
    EXPECT_FLOAT_EQ(mol->logKow, c.logKow) << "'" << c.value << "'";
  }
  RawRecord r;
  r.kind = kRecordSmiles;
  r.text = "CCO";
  r.name = "ethanol";
  ConvertOptions threeD;
  threeD.threeD = true;
  MolRecPtr mol(InitMolRec());
  EXPECT_EQ(ConvertRecord(r, threeD, mol.get(), nullptr), kErrCoordinates);
  EXPECT_STREQ(mol->name, "ethanol");
}

// The small fixtures beside the tests: one of each format, the same three
// molecules (one drawn charged, one a salt), read through the whole path,
// with and without standardisation; the values where the format has them.
TEST(Fixtures, EveryFormatGivesTheSameMolecules) {
  struct File {
    const char *name;
    bool values;
  } files[] = {{"three.sdf", true}, {"three.smi", false}, {"three.csv", true}, {"three.tsv", true},
               {"three.smi.gz", false}};
  const std::vector<std::string> expected[2] = {
      {"1 0 ethanol C2H6O", "2 0 nitrobenzene C6H5NO2", "3 8 sodium acetate "},
      {"1 0 ethanol C2H6O", "2 0 nitrobenzene C6H5NO2", "3 0 sodium acetate C2H4O2"}};
  const float values[] = {-0.31f, 1.85f, static_cast<float>(kEmptyValue)};
  for (bool standardize : {false, true}) {
    ConvertOptions o;
    o.standardize = standardize;
    o.read.keyword = "LOGKOW";
    for (const File &f : files) {
      std::vector<RawRecord> got = ReadAll(std::string(kFixtures) + f.name);
      ASSERT_EQ(got.size(), 3u) << f.name;
      std::vector<std::string> seen;
      for (size_t i = 0; i < got.size(); i++) {
        MolRecPtr mol(InitMolRec());
        uint8_t iso;
        ErrCode rc = ConvertRecord(got[i], o, mol.get(), &iso);
        seen.push_back(std::to_string(got[i].entry) + " " + std::to_string(ErrValue(rc)) + " " + mol->name + " " +
                       mol->formula);
        EXPECT_FLOAT_EQ(mol->logKow, f.values ? values[i] : static_cast<float>(kEmptyValue)) << f.name;
      }
      EXPECT_EQ(seen, expected[standardize]) << f.name << (standardize ? ", standardised" : "");
    }
  }
}

// Batches by bytes: records come in whole chunks, and a batch ends after the
// chunk in which its texts reach the cap, so that a run's memory follows the
// bytes read; the rest comes in the next batches, in order, and the end of
// the file is told once fewer records than asked for were there.
TEST_F(Sources, BatchesEndAfterTheChunkThatReachesTheByteCap) {
  std::string smi;
  for (int k = 1; k <= 23; k++)
    smi += "C n" + std::to_string(k) + (k == 6 ? std::string(1000, 'x') : std::string()) + "\n";
  WriteFile(Path("b.smi"), smi);
  struct Case {
    const char *what;
    int32_t n, chunk;
    size_t cap;
    std::vector<int32_t> batches;  // the last one ends the file
  } cases[] = {
      {"no cap reached", 10, 4, 1u << 20, {10, 10, 3}},
      {"every chunk reaches the cap", 10, 4, 1, {4, 4, 4, 4, 4, 3}},
      {"the long record's chunk ends its batch", 12, 4, 500, {8, 12, 3}},
      {"a chunk larger than the batch", 5, 8, 1, {5, 5, 5, 5, 3}},
  };
  for (const Case &c : cases) {
    ErrCode err = kOk;
    char msg[kSourceMsgLen];
    RecordSourcePtr src(OpenRecordSource(Path("b.smi").c_str(), SourceOptions(), &err, msg, sizeof msg));
    ASSERT_NE(src, nullptr) << msg;
    std::vector<RawRecord> raw(static_cast<size_t>(c.n));
    std::vector<int32_t> batches;
    int32_t entry = 0;
    bool ended = false;
    while (!ended) {
      const int32_t got = NextRecordsWithin(src.get(), raw.data(), c.n, c.chunk, c.cap, &ended);
      batches.push_back(got);
      for (int32_t i = 0; i < got; i++) EXPECT_EQ(raw[static_cast<size_t>(i)].entry, ++entry) << c.what;
      ASSERT_LE(batches.size(), 30u) << c.what;
    }
    EXPECT_EQ(batches, c.batches) << c.what;
    EXPECT_EQ(entry, 23) << c.what;
  }
}

namespace {

// A file named .gz is gzip-compressed or refused; the magic is not needed
// where the name does not ask for it.
TEST_F(Sources, AGzNameWithoutTheGzipMagicIsRefused) {
  WriteFile(Path("plain.smi.gz"), "CCO ethanol\n");
  WriteFile(Path("random.csv.gz"), std::string("\x1f\x00smiles\nCCO\n", 13));
  for (const char *file : {"plain.smi.gz", "random.csv.gz"}) {
    ErrCode err = kOk;
    char msg[kSourceMsgLen] = "";
    RecordSourcePtr src(OpenRecordSource(Path(file).c_str(), SourceOptions(), &err, msg, sizeof msg));
    EXPECT_EQ(src, nullptr) << file;
    EXPECT_EQ(err, kErrOpenStructure) << file;
    EXPECT_EQ(std::string(msg), Path(file) + ": not a gzip file");
  }
  WriteGz(Path("real.smi.gz"), "CCO ethanol\n");
  EXPECT_EQ(ReadAll(Path("real.smi.gz")).size(), 1u);
  WriteGz(Path("gz-named-plain.smi"), "CCO ethanol\nCCC propane\n");
  EXPECT_EQ(ReadAll(Path("gz-named-plain.smi")).size(), 2u);
}

std::atomic<bool> sStop{false};
bool StopNow() { return sStop.load(); }

// A FIFO is read as a stream, plain or compressed, to its writer's end; one
// without a writer waits until a stop is asked for, and then ends stopped.
TEST_F(Sources, FifosAreStreamsThatAStopEnds) {
  const std::string fifo = Path("f.smi");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(IsStreamPath(fifo.c_str()));
  EXPECT_FALSE(IsStreamPath(Path("").c_str()));
  std::string lines;
  for (int i = 0; i < 2000; i++) lines += "CCO e" + std::to_string(i) + "\n";
  WriteGz(Path("lines.gz"), lines);
  for (const std::string &bytes : {lines, ReadBytes(Path("lines.gz"))}) {
    std::thread writer([&] { WriteFile(fifo, bytes); });
    const std::vector<RawRecord> got = ReadAll(fifo);
    writer.join();
    ASSERT_EQ(got.size(), 2000u);
    EXPECT_EQ(got.back().name, "e1999");
    EXPECT_EQ(got.back().status, kOk);
  }
  sStop = false;
  SourceOptions o;
  o.stopRequested = StopNow;
  ErrCode err = kOk;
  RecordSourcePtr src(OpenRecordSource(fifo.c_str(), o, &err, nullptr, 0));
  ASSERT_NE(src, nullptr);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sStop = true;
  });
  RawRecord r;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(NextRecords(src.get(), &r, 1), 0);
  stopper.join();
  EXPECT_TRUE(SourceStopped(src.get()));
  EXPECT_FALSE(SourceDamaged(src.get()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
