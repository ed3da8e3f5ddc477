// A refined model: built from the same molecules as a plain one it holds the
// same files and two more, and gives the same estimates with a refined
// value beside them; a database molecule's refined value is its measured
// value, none leaves the measured range, the number of threads changes
// neither the trees trained nor the values estimated, and a model whose
// trees are lost or damaged does not open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model/Model.h"
#include "molecule/ReadSDF.h"
#include "runs/RunFixture.h"
#include "store/Manifest.h"
#include "store/ModelFiles.h"
#include "store/RefineFile.h"

namespace fs = std::filesystem;

namespace {

// The thresholds further down derive from this count: kTraining * 9 / 10 is 540 in whole numbers,
// so up to a tenth of the records may drop out of a build before a test fails.
const size_t kTraining = 600;

// Builds Data/<name> from train.sdf as the new-model run does, refined on
// `threads` threads when threads > 0.
ErrCode BuildNamed(const char *name, unsigned threads) {
  // Zero threads selects a build without refinement through the shared helper. The other branch
  // repeats the settings and passes a NewModelRefine, so the two kinds of model differ in that
  // argument alone.
  if (threads == 0) return RunNewModel(name, "train.sdf", "", "", "");
  std::error_code ec;
  // With an error_code argument this call does not throw, and a directory that already exists
  // counts as success.
  fs::create_directories(std::string("Data/") + name, ec);
  char model[256], sdf[256] = "train.sdf";
  // snprintf cuts the name to 255 characters, while the directory above was made from the whole
  // name; a longer name would make the two disagree.
  snprintf(model, sizeof model, "%s", name);
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  NewModelRefine refine;
  refine.refine = true;
  refine.threads = threads;
  return NewModel(model, sdf, "", "", "", nullptr, &refine);
}

// The path is absolute and ends with a slash, because callers append file names directly. It
// follows the working directory, so it is only right after SetUpTestSuite has changed into the
// temporary one.
std::string ModelDir(const std::string &name) { return fs::current_path().string() + "/Data/" + name + "/"; }

// Hands the opened model to *out and returns the code. The reset runs on failure too, so *out
// loses what it held before and becomes null if OpenModel left the pointer alone; the damage test
// relies on seeing null there.
ErrCode Open(const std::string &dir, ModelPtr *out) {
  const Model *m = nullptr;
  ErrCode err = OpenModel(dir.c_str(), (fs::current_path().string() + "/Data/Global/").c_str(), ModelOptions(), &m);
  out->reset(m);
  return err;
}

// The molecules of an SD text, read as the use run reads them.
struct Molecules {
  // Owns the records that the entries of `in` point to. Growing this vector moves the owning
  // pointers but not the records, so the raw pointers stay valid for as long as the whole struct
  // lives.
  std::vector<MolRecPtr> mols;
  std::vector<MoleculeIn> in;
};

// Returns void because ASSERT_NE needs a void function; when it fails it leaves only this helper,
// not the calling test. Entries are appended to *out, and query.sdf in the working directory is
// written anew by each call.
void ReadMolecules(const std::string &text, Molecules *out) {
  WriteText("query.sdf", text);
  FILE *f = fopen("query.sdf", "r");
  ASSERT_NE(f, nullptr);
  for (;;) {
    MolRecPtr mol(InitMolRec());
    mol->nRecords = 1;
    uint8_t isotopes = 0;
    ErrCode rc = ReadSDF(f, mol.get(), &isotopes, true, true, true, true, true, true);
    // Only the two end-of-file codes stop the loop. Any other code is kept as the entry's status,
    // so a record that fails to read still holds its place and the entry numbers match the file.
    if (rc == kErrEofEndOfMolecule || rc == kErrEofBeginOfMolecule) break;
    MoleculeIn one;
    one.mol = mol.get();
    one.status = rc;
    one.isotopes = isotopes;
    // The raw pointer was taken before the record moves into `mols`; after the move `mol` is empty
    // and could no longer supply it.
    out->in.push_back(one);
    out->mols.push_back(std::move(mol));
  }
  fclose(f);
}

std::vector<Estimate> EstimateAll(const Model *model, const Molecules &m, unsigned threads) {
  // Sized beforehand, since EstimateMolecules writes through a bare pointer and needs one slot for
  // each entry. The code is checked with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::vector<Estimate> out(m.in.size());
  EXPECT_EQ(EstimateMolecules(model, m.in.data(), static_cast<uint32_t>(m.in.size()), out.data(), threads, nullptr),
            kOk);
  return out;
}

// The hard molecules of the test data: very large ones, whose plain values
// run far beyond any measured one.
std::string HardMolecules() {
  // The texts are joined with nothing between them, so each file has to end with its own separator
  // line or two molecules would run into one record.
  std::string text;
  for (const char *f : {"chain999", "polyphenyl19", "polyphenyl20", "polyphenyl100", "acene10", "acene15",
                        "dendrimer5", "sheet8x8", "polyproline30", "cyclodextrin7"})
    text += ReadText(std::string(ORVANE_SOURCE_DIR "/tests/data/hard/") + f + ".sdf");
  return text;
}

// Builds the three models once for the whole suite, in a temporary working directory. The tests
// only read them, and the one that damages files works on a copy, so the order of the tests does
// not matter.
class Refine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the shared data nothing is built and dir_ stays empty, which is how
    // TearDownTestSuite knows there is nothing to remove.
    if (!HaveSharedData()) return;
    char tmpl[] = "/tmp/orvane-refine-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // getcwd returns its own buffer on success, hence the comparison with old_. It has to run
    // before the chdir, as teardown returns to this directory.
    ASSERT_EQ(getcwd(old_, sizeof old_), old_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    AddLibraries("");
    WriteText("train.sdf", Join(Train(), 0, kTraining));
    // All three models come from the same train.sdf, so any difference between them stems from the
    // refinement or its thread count.
    ASSERT_EQ(BuildNamed("Plain", 0), kOk) << gJNIRes;
    ASSERT_EQ(BuildNamed("Refined", 1), kOk) << gJNIRes;
    ASSERT_EQ(BuildNamed("Refined16", 16), kOk) << gJNIRes;
  }
  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    // The process leaves the temporary directory before it is deleted, so it does not go on with a
    // working directory that no longer exists.
    ASSERT_EQ(chdir(old_), 0);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
  }

  static std::string dir_;
  static char old_[1024];
};
std::string Refine::dir_;
char Refine::old_[1024] = "";

TEST_F(Refine, RefinedModelIsThePlainOneWithItsTreesBeside) {
  std::vector<std::string> plain, refined;
  for (const auto &e : fs::directory_iterator(ModelDir("Plain"))) plain.push_back(e.path().filename());
  for (const auto &e : fs::directory_iterator(ModelDir("Refined"))) refined.push_back(e.path().filename());
  // directory_iterator gives names in no specified order, so both lists are sorted before they are
  // compared.
  std::sort(plain.begin(), plain.end());
  std::sort(refined.begin(), refined.end());
  std::vector<std::string> expected = plain;
  expected.push_back(kRefineClaimFile);
  expected.push_back(kRefineTreesFile);
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(refined, expected);
  for (const std::string &f : plain) {
    std::string refinedText = ReadText(ModelDir("Refined") + f);
    // The checksums list the two files of the refinement too.
    if (f == kManifestFile)
      for (const char *name : {kRefineClaimFile, kRefineTreesFile}) {
        // The space in front and the line end behind keep the search from matching a name that is
        // only part of a longer one.
        const size_t at = refinedText.find(std::string(" ") + name + "\n");
        ASSERT_NE(at, std::string::npos) << name;
        // If the entry is on the first line, rfind returns npos, and adding 1 wraps to 0, the
        // start of the text.
        const size_t start = refinedText.rfind('\n', at) + 1;
        // The 2 covers the space and the line end. For a line "x abc" starting at 10, `at` is 11
        // and 11 + 3 + 2 - 10 = 6 characters go, the line end included.
        refinedText.erase(start, at + strlen(name) + 2 - start);
      }
    EXPECT_EQ(ReadText(ModelDir("Plain") + f), refinedText) << f;
  }
  // Under the size the model files may take.
  EXPECT_LT(FileSize(ModelDir("Refined") + kRefineTreesFile), 10L * 1024 * 1024);

  ModelPtr a, b;
  ASSERT_EQ(Open(ModelDir("Plain"), &a), kOk);
  ASSERT_EQ(Open(ModelDir("Refined"), &b), kOk);
  ModelInfo ia, ib;
  GetModelInfo(a.get(), &ia);
  GetModelInfo(b.get(), &ib);
  EXPECT_FALSE(ia.refined);
  ASSERT_TRUE(ib.refined);
  EXPECT_EQ(ib.refineSettings.folds, 5);
  EXPECT_GT(ib.refineFigures.trees, 0u);
  EXPECT_GT(ib.refineFigures.molecules, kTraining * 9 / 10);
  Molecules m;
  ReadMolecules(Join(Valid(), 0, 200), &m);
  const std::vector<Estimate> ea = EstimateAll(a.get(), m, 0), eb = EstimateAll(b.get(), m, 0);
  // Estimates are compared for exact equality, not closeness: the trees must leave the plain
  // value, status and leverage untouched. A refined value exists exactly where the status is kOk,
  // and in the plain model the field stays at zero.
  for (size_t i = 0; i < ea.size(); i++) {
    EXPECT_FALSE(ea[i].hasRefined) << "entry " << i + 1;
    EXPECT_EQ(ea[i].refined, 0.0f) << "entry " << i + 1;
    EXPECT_EQ(ea[i].status, eb[i].status) << "entry " << i + 1;
    EXPECT_EQ(ea[i].best, eb[i].best) << "entry " << i + 1;
    EXPECT_EQ(ea[i].leverage, eb[i].leverage) << "entry " << i + 1;
    EXPECT_EQ(eb[i].hasRefined, eb[i].status == kOk) << "entry " << i + 1;
  }
}

TEST_F(Refine, DatabaseValuesStayMeasuredAndNoneLeavesTheRange) {
  ModelPtr model;
  ASSERT_EQ(Open(ModelDir("Refined"), &model), kOk);
  ModelInfo info;
  GetModelInfo(model.get(), &info);
  Molecules m;
  // Three sources for three outcomes: training records that the database holds, validation records
  // that need an estimate, and extreme ones that push the value to the edge of the range.
  ReadMolecules(Join(Train(), 0, kTraining) + Join(Valid(), 0, 300) + HardMolecules(), &m);
  const std::vector<Estimate> est = EstimateAll(model.get(), m, 0);
  size_t found = 0, clamped = 0, corrected = 0;
  for (size_t i = 0; i < est.size(); i++) {
    const Estimate &e = est[i];
    // Entries without an estimate are passed over. The counters checked after the loop make sure
    // that enough entries reached the checks.
    if (e.status != kOk) continue;
    ASSERT_TRUE(e.hasRefined) << "entry " << i + 1;
    EXPECT_GE(e.refined, info.minValue) << "entry " << i + 1;
    EXPECT_LE(e.refined, info.maxValue) << "entry " << i + 1;
    if (e.found) {
      EXPECT_EQ(e.refined, e.dbValue) << "entry " << i + 1;
      found++;
    } else {
      // A comparison adds 0 or 1. A value lying exactly on either bound is taken as one that was
      // cut back.
      clamped += e.refined == info.minValue || e.refined == info.maxValue;
      corrected += e.refined != e.best;
    }
  }
  EXPECT_GT(found, kTraining * 9 / 10);  // the training molecules themselves
  EXPECT_GT(clamped, 0u);                // some hard molecule's value was cut back
  EXPECT_GT(corrected, 250u);
}

TEST_F(Refine, ThreadsChangeNeitherTreesNorValues) {
  EXPECT_EQ(ReadText(ModelDir("Refined") + kRefineTreesFile), ReadText(ModelDir("Refined16") + kRefineTreesFile));
  ModelPtr model;
  ASSERT_EQ(Open(ModelDir("Refined"), &model), kOk);
  Molecules m;
  ReadMolecules(Join(Valid(), 0, 300), &m);
  const std::vector<Estimate> one = EstimateAll(model.get(), m, 1), many = EstimateAll(model.get(), m, 16);
  ASSERT_EQ(one.size(), many.size());
  for (size_t i = 0; i < one.size(); i++) {
    EXPECT_EQ(one[i].hasRefined, many[i].hasRefined) << "entry " << i + 1;
    // Compares the bits, so even a zero of the other sign would count as a difference between 1
    // and 16 threads.
    EXPECT_EQ(memcmp(&one[i].refined, &many[i].refined, sizeof(float)), 0) << "entry " << i + 1;
  }
}

TEST_F(Refine, LostOrDamagedTreesFailToOpen) {
  const std::string good = ReadText(ModelDir("Refined") + kRefineTreesFile);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char *what;
    bool claim;             // the claim file is there
    const char *trees;      // "" no trees file; "good"; else a damage
    ErrCode expected;
  };
  // A trees file counts even when no claim names it, as the fourth row shows; only with both files
  // gone does the directory open as a plain model.
  const Case cases[] = {
      {"claim without trees", true, "", kErrDamagedModel},
      {"trees cut short", true, "cut", kErrDamagedModel},
      {"a byte of a tree changed", true, "flip", kErrDamagedModel},
      {"damaged trees without their claim", false, "flip", kErrDamagedModel},
      {"trees of other columns", true, "columns", kErrDamagedModel},
      {"neither: a plain model", false, "", kOk},
  };
  fs::copy(ModelDir("Refined"), "Data/Copy", fs::copy_options::recursive);
  const std::string dir = ModelDir("Copy");
  // Without the checksums, which name any change of the refinement's files
  // first: what the refinement's own reader makes of each.
  fs::remove(dir + kManifestFile);
  for (const Case &c : cases) {
    // Each case starts with neither file in place. fs::remove returns false and does not throw for
    // a file that is not there, so cases that wrote only one of them need no special handling.
    fs::remove(dir + kRefineClaimFile);
    fs::remove(dir + kRefineTreesFile);
    if (c.claim) WriteText(dir + kRefineClaimFile, std::string(kRefineTreesFile) + " 1\n");
    std::string trees = c.trees;
    if (trees == "cut") WriteText(dir + kRefineTreesFile, good.substr(0, good.size() / 2));
    if (trees == "flip") {
      std::string b = good;
      // Toggling the lowest bit changes the byte whatever its value was, so the damage cannot turn
      // out to be none.
      b[good.size() / 2] = static_cast<char>(b[good.size() / 2] ^ 1);
      WriteText(dir + kRefineTreesFile, b);
    }
    if (trees == "columns") {
      RefineData d;
      ASSERT_EQ(ReadRefineFile((ModelDir("Refined") + kRefineTreesFile).c_str(), &d), kOk);
      // One column moves from subCols to extras, so their sum stays the same while the split no
      // longer fits the model. The file is written whole by the regular writer; nothing in it is
      // cut or flipped.
      d.subCols -= 1;
      d.extras += 1;
      ASSERT_EQ(WriteRefineFile((dir + kRefineTreesFile).c_str(), d), kOk);
    }
    ModelPtr model;
    EXPECT_EQ(Open(dir, &model), c.expected) << c.what;
    EXPECT_EQ(model != nullptr, c.expected == kOk) << c.what;
    // Only the row expecting kOk gets past this line; it shows that the model without the two
    // files reports no refinement and gives no refined values.
    if (!model) continue;
    ModelInfo info;
    GetModelInfo(model.get(), &info);
    EXPECT_FALSE(info.refined) << c.what;
    Molecules m;
    ReadMolecules(Join(Valid(), 0, 20), &m);
    for (const Estimate &e : EstimateAll(model.get(), m, 0)) EXPECT_FALSE(e.hasRefined) << c.what;
  }
}

}  // namespace
