// Counts that outgrow their 8-bit fields: substructure, acid and base counts
// of molecules with 200 copies of a group stay at 127 on every path that
// makes them, and the estimate of a long alkane keeps growing with its
// length instead of jumping when a count passes 127.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "control/Globals.h"
#include "control/Settings.h"
#include "molecule/ReadSDF.h"
#include "runs/RunFixture.h"
#include "structure/StruAssign.h"

namespace {

// Side group hung on every carbon of a chain.
enum class Side { kNone, kHydroxyl, kAmino, kCarboxyl };

// An SD record of a chain of n carbons, each carrying the side group; the
// reader fills in the hydrogens.
std::string Chain(int n, Side side) {
  std::vector<std::string> atoms;
  std::vector<std::array<int, 3>> bonds;
  for (int i = 0; i < n; ++i) {
    atoms.push_back("C");
    const int c = static_cast<int>(atoms.size());
    if (i > 0) bonds.push_back({c - (side == Side::kCarboxyl ? 4 : side == Side::kNone ? 1 : 2), c, 1});
    switch (side) {
      case Side::kNone:
        break;
      case Side::kHydroxyl:
      case Side::kAmino:
        atoms.push_back(side == Side::kHydroxyl ? "O" : "N");
        bonds.push_back({c, c + 1, 1});
        break;
      case Side::kCarboxyl:
        atoms.push_back("C");
        atoms.push_back("O");
        atoms.push_back("O");
        bonds.push_back({c, c + 1, 1});
        bonds.push_back({c + 1, c + 2, 2});
        bonds.push_back({c + 1, c + 3, 1});
        break;
    }
  }
  char line[128];
  std::string out = "chain\n  OrvaneT          2D\n\n";
  snprintf(line, sizeof line, "%3zu%3zu  0  0  0  0  0  0  0  0999 V2000\n", atoms.size(), bonds.size());
  out += line;
  for (size_t k = 0; k < atoms.size(); ++k) {
    snprintf(line, sizeof line, "%10.4f%10.4f%10.4f %-3s 0  0  0  0  0  0  0  0  0  0  0  0\n",
             1.5 * static_cast<double>(k % 40), 1.5 * static_cast<double>(k / 40), 0.0, atoms[k].c_str());
    out += line;
  }
  for (const auto &b : bonds) {
    snprintf(line, sizeof line, "%3d%3d%3d  0\n", b[0], b[1], b[2]);
    out += line;
  }
  return out + "M  END\n$$$$\n";
}

// An alkane of n carbons drawn with all its hydrogens explicit: two
// deuterium atoms on every carbon, one protium at each end, so that it has
// 2n labelled centres.
std::string DeuteratedChain(int n) {
  std::vector<std::string> atoms;
  std::vector<std::array<int, 2>> bonds;
  for (int i = 0; i < n; ++i) atoms.push_back("C");
  for (int i = 1; i < n; ++i) bonds.push_back({i, i + 1});
  for (int i = 1; i <= n; ++i)
    for (const char *h : {"D", "D"}) {
      atoms.push_back(h);
      bonds.push_back({i, static_cast<int>(atoms.size())});
    }
  for (int end : {1, n}) {
    atoms.push_back("H");
    bonds.push_back({end, static_cast<int>(atoms.size())});
  }
  char line[128];
  std::string out = "deuterated chain\n  OrvaneT          2D\n\n";
  snprintf(line, sizeof line, "%3zu%3zu  0  0  0  0  0  0  0  0999 V2000\n", atoms.size(), bonds.size());
  out += line;
  for (size_t k = 0; k < atoms.size(); ++k) {
    snprintf(line, sizeof line, "%10.4f%10.4f%10.4f %-3s 0  0  0  0  0  0  0  0  0  0  0  0\n",
             1.5 * static_cast<double>(k % 40), 1.5 * static_cast<double>(k / 40), 0.0, atoms[k].c_str());
    out += line;
  }
  for (const auto &b : bonds) {
    snprintf(line, sizeof line, "%3d%3d  1  0\n", b[0], b[1]);
    out += line;
  }
  return out + "M  END\n$$$$\n";
}

MolRecPtr ReadMol(const std::string &sd) {
  MolRecPtr mol(InitMolRec());
  FILE *f = fmemopen(const_cast<char *>(sd.data()), sd.size(), "r");
  EXPECT_NE(f, nullptr);
  uint8_t iso = 0;
  EXPECT_EQ(ReadSDF(f, mol.get(), &iso, true, true, true, true, true, true), kOk);
  fclose(f);
  return mol;
}

void WriteFile(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

void ReleaseLibraries() {
  FreeSubRec(gSubArray);
  FreeSubRec(gAcidArray);
  FreeSubRec(gBaseArray);
  gSubArray = gAcidArray = gBaseArray = nullptr;
}

// Libraries of our own in a scratch model directory: the substructure
// entries CH2 and OH; acids carboxyl and hydroxyl (so that a polyacid sums
// two entries of 200 each); bases NH2.
class SaturationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane_saturation_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = std::string(tmpl) + "/";
    snprintf(gPrefs.globalDir, sizeof gPrefs.globalDir, "%s", root_.c_str());
    gPrefs.runMode = kModeHost;
    WriteFile(root_ + kSubstruFileName, Entry("CH2", "C", 2) + Entry("OH", "O", 1));
    WriteFile(root_ + kAcidsFileName, Carboxyl() + Entry("OH", "O", 1));
    WriteFile(root_ + kBasesFileName, Entry("NH2", "N", 2));
    ASSERT_EQ(SetSubArrays(root_.c_str(), false, true), kOk);
  }
  void TearDown() override {
    ReleaseLibraries();
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // One atom line; the atom block's hydrogen field holds the count plus one.
  static std::string Atom(double x, const char *symbol, int h) {
    char line[96];
    snprintf(line, sizeof line, "%10.4f%10.4f%10.4f %-3s 0  0  0%3d  0  0  0  0  0  0  0  0\n", x, 0.0, 0.0,
             symbol, h + 1);
    return line;
  }
  static std::string Head(const char *name, int atoms, int bonds) {
    char line[64];
    snprintf(line, sizeof line, "%3d%3d  0  0  0  0  0  0  0  0999 V2000\n", atoms, bonds);
    return std::string(name) + "\n  OrvaneT          2D\n\n" + line;
  }
  // A one-atom entry with a given hydrogen count.
  static std::string Entry(const char *name, const char *symbol, int h) {
    return Head(name, 1, 0) + Atom(0, symbol, h) + "M  END\n$$$$\n";
  }
  // C(=O)[OH]
  static std::string Carboxyl() {
    return Head("carboxyl", 3, 2) + Atom(0, "C", -1) + Atom(1.5, "O", -1) + Atom(3, "O", 1) +
           "  1  2  2  0\n  1  3  1  0\nM  END\n$$$$\n";
  }
  std::string root_;
};

TEST_F(SaturationTest, TwoHundredGroupsCountAs127OnEveryPath) {
  struct Case {
    const char *what;
    int n;
    Side side;
    int ch2, oh, acids, bases;  // expected counts
  } cases[] = {
      // An alkane's CH2 are all but its two ends; a chain with a group on
      // every carbon has CH2 only at its ends.
      {"C200 alkane", 200, Side::kNone, 127, 0, 0, 0},
      {"C100 alkane stays exact", 100, Side::kNone, 98, 0, 0, 0},
      {"polyol", 200, Side::kHydroxyl, 2, 127, 127, 0},
      {"polyamine", 200, Side::kAmino, 2, 0, 0, 127},
      {"polyacid: 200 carboxyl + 200 hydroxyl", 200, Side::kCarboxyl, 2, 127, 127, 0},
      {"100 carboxyl + 100 hydroxyl: the sum saturates", 100, Side::kCarboxyl, 2, 100, 127, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int n = c.n;
    MolRecPtr mol = ReadMol(Chain(n, c.side));
    ASSERT_EQ(mol->nAtoms, n * (c.side == Side::kCarboxyl ? 4 : c.side == Side::kNone ? 1 : 2));

    ErrCode err = kErrMemory;
    MatrixPtr row(AssignSubMatrix(mol.get(), false, &err));
    ASSERT_EQ(err, kOk);
    ASSERT_TRUE(row);
    ASSERT_EQ(row->cols, 2u);
    EXPECT_EQ(row->data[0], c.ch2);
    EXPECT_EQ(row->data[1], c.oh);
    EXPECT_EQ(CountAcids(mol.get(), &err), c.acids);
    EXPECT_EQ(err, kOk);
    EXPECT_EQ(CountBases(mol.get(), &err), c.bases);
    EXPECT_EQ(err, kOk);

    // The runs' path: all three libraries on one prepared molecule.
    Matrix *sub = nullptr;
    int8_t acids = -1, bases = -1;
    ASSERT_EQ(AssignAllLibraries(mol.get(), &sub, &acids, &bases), kOk);
    MatrixPtr held(sub);
    EXPECT_EQ(sub->data[0], c.ch2);
    EXPECT_EQ(sub->data[1], c.oh);
    EXPECT_EQ(acids, c.acids);
    EXPECT_EQ(bases, c.bases);
  }
}

// A model of the shared training records, and alkanes from C100 to C200
// estimated with it: no estimate falls below the one of the chain one
// carbon shorter, across the length where the CH2 count reaches 127.
class LongAlkaneRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ReadRecords(kShared + "logkow-train.sdf", 1).empty())
      GTEST_SKIP() << "no shared data in " << kShared;
    dir_.Enter("/tmp/orvane_alkanes_XXXXXX");
  }
  void TearDown() override {
    if (!IsSkipped()) dir_.Leave();
  }
  WorkDir dir_;
};

TEST_F(LongAlkaneRun, EstimateGrowsWithTheChain) {
  WriteText("train.sdf", Join(Train(), 0, kModelSize));
  ASSERT_EQ(RunNewModel("M", "train.sdf", "", "", ""), kOk) << gJNIRes;
  std::string sd;
  const int first = 100, last = 200;
  for (int n = first; n <= last; ++n) sd += Chain(n, Side::kNone);
  WriteText("alkanes.sdf", sd);
  ASSERT_EQ(RunUseModel("M", "alkanes.sdf", "alkanes.xls", true, false), kOk) << gJNIRes;

  // Entry, Name, Formula, Best, ...: the best value of each line.
  std::vector<double> best;
  std::string table = ReadText("alkanes.xls");
  size_t at = 0;
  for (int line = 0; at < table.size(); ++line) {
    size_t end = table.find('\n', at);
    std::string text = table.substr(at, end - at);
    at = end == std::string::npos ? table.size() : end + 1;
    if (line < 2) continue;
    size_t tab = 0;
    for (int col = 0; col < 3; ++col) tab = text.find('\t', tab) + 1;
    best.push_back(strtod(text.c_str() + tab, nullptr));
  }
  ASSERT_EQ(best.size(), static_cast<size_t>(last - first + 1));
  // The path counts of the structure descriptor move the estimate by a
  // hundredth now and then; the substructure counts must never make it jump.
  for (size_t i = 1; i < best.size(); ++i)
    EXPECT_GE(best[i], best[i - 1] - 0.015) << "C" << first + i << " against C" << first + i - 1;
  EXPECT_GT(best.back(), best.front() + 1.0);
}

// The one-entry text of a molecule with more labelled centres than a signed
// 8-bit count holds still warns of them, in the host's test run and in the
// single-entry run that prints its text.
class LabelledRun : public LongAlkaneRun {};

TEST_F(LabelledRun, ManyLabelledCentresStillWarn) {
  WriteText("train.sdf", Join(Train(), 0, kModelSize));
  ASSERT_EQ(RunNewModel("M", "train.sdf", "", "", ""), kOk) << gJNIRes;
  const std::string warning = "Warning: 130 isotopically labeled centers in the molecule";
  for (int n : {65, 64}) {
    SCOPED_TRACE(std::to_string(2 * n) + " labelled centres");
    WriteText("one.sdf", DeuteratedChain(n));
    uint8_t iso = 0;
    MolRecPtr mol(InitMolRec());
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen("one.sdf", "r"), fclose);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ReadSDF(f.get(), mol.get(), &iso, true, true, true, true, true, true), kOk);
    EXPECT_EQ(iso, 2 * n);
    const std::string expected = n == 65 ? warning : "Warning: 128 isotopically labeled centers";

    ASSERT_EQ(RunUseModel("M", "one.sdf", "", false, false), kOk) << gJNIRes;
    EXPECT_NE(std::string(gJNIRes).find(expected), std::string::npos) << gJNIRes;

    ASSERT_EQ(SetModel("M", false, true), kOk);
    gPrefs.runMode = kModeSingle;
    char sdfName[256] = "one.sdf", resName[256] = "";
    testing::internal::CaptureStdout();
    const ErrCode err = UseModel("M", sdfName, resName, "Tab", false, false);
    const std::string printed = testing::internal::GetCapturedStdout();
    gPrefs.runMode = kModeHost;
    ASSERT_EQ(err, kOk) << printed;
    EXPECT_NE(printed.find(expected), std::string::npos) << printed;
    EXPECT_NE(printed.find("<I>"), std::string::npos) << printed;
  }
}

}  // namespace
