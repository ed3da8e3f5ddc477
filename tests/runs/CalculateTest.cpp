// The new-model and use-model runs end to end on small SD files cut from the
// shared training and validation data: the files a model directory holds and
// their formats, the counting rules that end a run early, the database
// take-over, the chunks of a use-model run and the isotope rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runs/RunFixture.h"
#include "store/NameFile.h"

namespace {

// Removes the LOGKOW data item of a record.
std::string WithoutValue(const std::string &rec) {
  size_t p = rec.find("<LOGKOW>");
  if (p == std::string::npos) return rec;
  p = rec.rfind('\n', p) + 1;
  size_t end = rec.find("\n\n", p);
  return rec.substr(0, p) + rec.substr(end + 2);
}

// Adds a charge to atom 1 of a record.
std::string Charged(const std::string &rec) {
  size_t p = rec.find("M  END");
  return rec.substr(0, p) + "M  CHG  1   1   1\n" + rec.substr(p);
}

// Labels atom 1 of a record with an isotope mass.
std::string Labelled(const std::string &rec) {
  size_t p = rec.find("M  END");
  return rec.substr(0, p) + "M  ISO  1   1  13\n" + rec.substr(p);
}

size_t CountLines(const std::string &text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
    work_.Enter("/tmp/orvane-runs-XXXXXX");
    InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  }
  void TearDown() override {
    if (!IsSkipped()) work_.Leave();
  }

  ErrCode New(const char *model, const std::string &sdfText, const char *kow = "", const char *delim = "",
              const char *db = "") {
    WriteText("train.sdf", sdfText);
    return RunNewModel(model, "train.sdf", kow, delim, db);
  }

  ErrCode Use(const char *model, const std::string &sdfText, const char *res, bool results = true,
              bool ranking = false) {
    WriteText("query.sdf", sdfText);
    return RunUseModel(model, "query.sdf", res, results, ranking);
  }

  WorkDir work_;
};

TEST_F(RunTest, NewModelWritesAWholeModelDirectory) {
  ASSERT_EQ(New("Small", Join(Train(), 0, kModelSize)), kOk) << gJNIRes;
  EXPECT_NE(strstr(gJNIRes, "Entries in SD-file:          200\n"), nullptr) << gJNIRes;
  EXPECT_NE(strstr(gJNIRes, "Entries used for modeling:"), nullptr);

  const std::string m = "Data/Small/";
  for (const char *f : {"mol_ct", "mol_cti", "mol_form", "mol_data", "z_pls_2d", "z_pls_su", "w_pls_2d", "p_pls_2d",
                        "w_pls_su", "p_pls_su", "t_pls_2s", "c_avr_pd", "c_coord", "b_linreg", "z_linreg",
                        "mol_name", "substru.sdf", "acids.sdf", "bases.sdf"})
    EXPECT_TRUE(Exists(m + f)) << f;

  // The database files agree with each other and with their formats.
  long forms = FileSize(m + "mol_form");
  ASSERT_GT(forms, 0);
  ASSERT_EQ(forms % 20, 0);
  long n = forms / 20;
  EXPECT_GE(n, 32);
  EXPECT_EQ(FileSize(m + "mol_cti"), 4 + 4 * n);
  EXPECT_EQ(FileSize(m + "mol_data"), 40 * n - 28);
  std::string cti = ReadText(m + "mol_cti");
  auto be32 = [&](size_t off) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(cti[off])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(cti[off + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(cti[off + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(cti[off + 3]));
  };
  EXPECT_EQ(be32(0), static_cast<uint32_t>(n));
  EXPECT_EQ(static_cast<long>(be32(4 * n)), FileSize(m + "mol_ct"));
  // The zero-values file of the structure descriptor records the static
  // atom types: flags at offsets 1 to 5, 7, 8 and 15.
  std::string z = ReadText(m + "z_pls_2d");
  ASSERT_GE(z.size(), 102u);
  EXPECT_EQ(z[0], 'd');
  EXPECT_EQ(z.substr(1, 19), "1111101100000010000");
  // Temporary files and per-cluster score files are gone.
  for (const char *f : {"Data/temp_y", "Data/temp_su", "Data/temp_2d"}) EXPECT_FALSE(Exists(f));
  std::string ls = "ls Data | grep -c '^temp_' > count.txt";
  (void)system(ls.c_str());
  EXPECT_EQ(ReadText("count.txt"), "0\n");
  EXPECT_FALSE(Exists(m + "t_pls_2s.1"));
}

TEST_F(RunTest, UseModelWritesTableAndRankingInChunks) {
  ASSERT_EQ(New("Small", Join(Train(), 0, kModelSize)), kOk) << gJNIRes;
  struct Case {
    size_t entries;
    const char *summary;
    bool lastUnterminated;  // the file's last "$$$$" line is missing
  } cases[] = {{20, "Entries in SD-file:           20\n", false},
               {100, "Entries in SD-file:          100\n", false},
               {250, "Entries in SD-file:          250\n", false},
               {2, "Entries in SD-file:            2\n", true},
               {37, "Entries in SD-file:           37\n", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entries);
    std::string sdf = Join(Valid(), 0, c.entries);
    if (c.lastUnterminated) sdf.resize(sdf.rfind("$$$$"));
    ASSERT_EQ(Use("Small", sdf, "out.xls", true, true), kOk) << gJNIRes;
    EXPECT_NE(strstr(gJNIRes, c.summary), nullptr) << gJNIRes;
    std::string table = ReadText("out.xls");
    EXPECT_EQ(CountLines(table), c.entries + 2) << c.entries;
    EXPECT_EQ(table.rfind("Entry\tName\tFormula\tBest\tGlobal\tLocal\tModel\tExp\tAcidic\tBasic\tIsotopes\tErrors\n\n", 0),
              0u);
    std::string last = std::to_string(c.entries) + "\tvalidation-";
    EXPECT_NE(table.find("\n" + last), std::string::npos) << "entries numbered through the file";
    EXPECT_EQ(CountLines(ReadText("out.xls.rnk")), c.entries);
  }
}

TEST_F(RunTest, RunsEndEarlyOnTooFewUsableEntries) {
  // 40 entries, 31 with a value: ends before the database pass.
  std::string few;
  for (size_t i = 0; i < 40; i++) few += i < 31 ? Train()[i] : WithoutValue(Train()[i]);
  EXPECT_EQ(New("Few", few), kErrTooFewEntries);
  EXPECT_FALSE(Exists("Data/Few/mol_ct"));

  // 40 entries with values of which 9 are charged: ends after the pass. A
  // model is put in place only when it is complete, so the directory keeps
  // nothing of the failed run.
  std::string charged;
  for (size_t i = 0; i < 40; i++) charged += i < 31 ? Train()[i] : Charged(Train()[i]);
  EXPECT_EQ(New("Charged", charged), kErrTooFewEntries);
  EXPECT_FALSE(Exists("Data/Charged/mol_ct"));
  EXPECT_FALSE(Exists("Data/Charged/mol_cti"));
  (void)system("ls -A Data/Charged | wc -l > count.txt");
  EXPECT_EQ(ReadText("count.txt"), "0\n");

  // A Kow text file with fewer values than entries.
  std::string kow;
  for (int i = 0; i < 39; i++) kow += "1.5\n";
  WriteText("kow.txt", kow);
  EXPECT_EQ(New("Kow", Join(Train(), 0, 40), "kow.txt", "NewLine"), kErrKowEntries);

  // No model directory to write into.
  char name[256] = "Missing", sdf[256] = "train.sdf";
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  EXPECT_EQ(NewModel(name, sdf, "", "", ""), kErrNoEmptyDir);
}

TEST_F(RunTest, DatabaseTakeOver) {
  ASSERT_EQ(New("Base", Join(Train(), 0, kModelSize)), kOk) << gJNIRes;
  std::string baseForms = ReadText("Data/Base/mol_form");
  ASSERT_EQ(New("Grown", Join(Train(), 300, 10), "", "", "Base"), kOk) << gJNIRes;
  EXPECT_NE(strstr(gJNIRes, "Entries with Kow values:      10\n"), nullptr) << gJNIRes;
  long baseN = static_cast<long>(baseForms.size() / 20);
  const char *p = strstr(gJNIRes, "Entries used for modeling:");
  ASSERT_NE(p, nullptr);
  long used = strtol(p + strlen("Entries used for modeling:"), nullptr, 10);
  EXPECT_GT(used, baseN);
  EXPECT_LE(used, baseN + 10);
  std::string grownForms = ReadText("Data/Grown/mol_form");
  EXPECT_EQ(grownForms.substr(0, baseForms.size()), baseForms);
  // The names of the database's molecules come along with them.
  NameTable baseNames, grownNames;
  bool named = false;
  ASSERT_EQ(ReadNameFile("Data/Base/", &baseNames, &named), kOk);
  ASSERT_TRUE(named);
  ASSERT_EQ(ReadNameFile("Data/Grown/", &grownNames, &named), kOk);
  ASSERT_EQ(baseNames.Count(), static_cast<uint32_t>(baseN));
  ASSERT_EQ(grownNames.Count(), static_cast<uint32_t>(used));
  for (uint32_t i = 0; i < baseNames.Count(); i++) {
    char a[kMolNameLen], b[kMolNameLen];
    baseNames.Get(i, a, sizeof a);
    grownNames.Get(i, b, sizeof b);
    ASSERT_STREQ(a, b) << i;
  }

  // The same molecules again on top of the database: every molecule twice.
  // Duplicates make some local score columns collinear; the model is still
  // built.
  EXPECT_EQ(New("Doubled", Join(Train(), 0, kModelSize), "", "", "Base"), kOk) << gJNIRes;

  // A database whose formula file is shorter than its index.
  std::string cut = baseForms.substr(0, baseForms.size() - 20);
  WriteText("Data/Base/mol_form", cut);
  EXPECT_EQ(New("Broken", Join(Train(), 300, 10), "", "", "Base"), kErrFormEntries);
}

TEST_F(RunTest, IsotopeLabelledMoleculeIsNeverFound) {
  ASSERT_EQ(New("Small", Join(Train(), 0, kModelSize)), kOk) << gJNIRes;
  // A training molecule itself is found in the database; with a label it is
  // estimated instead.
  ASSERT_EQ(Use("Small", Train()[5] + Labelled(Train()[5]) + Train()[6], "iso.xls"), kOk) << gJNIRes;
  std::string table = ReadText("iso.xls");
  std::istringstream lines(table);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line))
    if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u);
  auto column = [](const std::string &row, int k) {
    std::vector<std::string> cols;
    std::string cell;
    std::istringstream in(row);
    while (std::getline(in, cell, '\t')) cols.push_back(cell);
    return k < static_cast<int>(cols.size()) ? cols[k] : std::string();
  };
  EXPECT_NE(column(rows[0], 7), "") << rows[0];   // Exp filled: found
  EXPECT_EQ(column(rows[1], 7), "") << rows[1];   // labelled: not found
  EXPECT_EQ(column(rows[1], 10), "1") << rows[1]; // one labelled centre
}

TEST_F(RunTest, UseModelFailures) {
  ASSERT_EQ(New("Small", Join(Train(), 0, kModelSize)), kOk) << gJNIRes;
  EXPECT_EQ(Use("NoSuch", Join(Valid(), 0, 3), "x.xls"), kErrOpenMatrix);
  EXPECT_EQ(Use("Small", "", "x.xls"), kErrNoRecords);
  // A rejected entry is reported with its message, the run completes.
  ASSERT_EQ(Use("Small", Valid()[0] + Charged(Valid()[1]) + Valid()[2], "bad.xls"), kOk);
  EXPECT_NE(ReadText("bad.xls").find("Error: Can't handle charged molecules"), std::string::npos);
  // The test variant of a single entry returns its one-entry text.
  ASSERT_EQ(Use("Small", Valid()[0], ""), kOk);
  EXPECT_NE(strstr(gJNIRes, "log Kow ="), nullptr) << gJNIRes;
}

}  // namespace
