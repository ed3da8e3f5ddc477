// The database molecules nearest to a molecule: every molecule of the
// database finds itself at distance 0, the index's search gives what a
// search of every molecule gives, and a stored molecule reads back with its
// formula and value.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "model/Model.h"
#include "molecule/ReadSDF.h"
#include "runs/RunFixture.h"
#include "store/NameFile.h"

namespace {

class Nearest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
    dir_.Enter("/tmp/orvane-nearest-XXXXXX");
    WriteText("train.sdf", Join(Train(), 0, 600));
    ASSERT_EQ(RunNewModel("Near", "train.sdf", "", "", ""), kOk) << gJNIRes;
    char modelDir[kFileNameLen];
    ASSERT_EQ(GetModelPath(modelDir, "Near"), kOk);
    const Model *m = nullptr;
    ASSERT_EQ(OpenModel(modelDir, gPrefs.globalDir, ModelOptions(), &m), kOk);
    model_.reset(m);
  }
  void TearDown() override {
    model_.reset();
    if (HaveSharedData()) dir_.Leave();
  }

  // The records of an SD text that the reader takes.
  std::vector<MolRecPtr> Read(const std::string &text) {
    WriteText("in.sdf", text);
    FILE *f = fopen("in.sdf", "r");
    EXPECT_NE(f, nullptr);
    std::vector<MolRecPtr> out;
    for (; f;) {
      MolRecPtr mol(InitMolRec());
      mol->nRecords = 1;
      uint8_t isotopes = 0;
      ErrCode rc = ReadSDF(f, mol.get(), &isotopes, true, true, true, true, true, true);
      if (rc == kErrEofEndOfMolecule || rc == kErrEofBeginOfMolecule) break;
      if (rc == kOk) out.push_back(std::move(mol));
    }
    if (f) fclose(f);
    return out;
  }

  WorkDir dir_;
  ModelPtr model_;
};

TEST_F(Nearest, EveryDatabaseMoleculeIsNearestToItself) {
  ModelInfo info;
  GetModelInfo(model_.get(), &info);
  const std::vector<MolRecPtr> mols = Read(Join(Train(), 0, 600));
  ASSERT_EQ(mols.size(), info.molecules);  // the model took every record the reader takes
  for (size_t i = 0; i < mols.size(); i++) {
    std::vector<Neighbour> near;
    ASSERT_EQ(NearestMolecules(model_.get(), mols[i].get(), 5, &near), kOk) << "entry " << i + 1;
    ASSERT_EQ(near.size(), 5u);
    // Distance 0 but for the rounding of scores worked out anew against
    // those the build stored: itself, maybe beside molecules the scores
    // cannot tell from it.
    EXPECT_LT(near[0].distance, 1e-9) << "entry " << i + 1;
    bool self = false;
    for (const Neighbour &n : near) {
      if (n.molecule != i + 1) continue;
      self = n.distance < 1e-9;
      EXPECT_TRUE(n.named);
      EXPECT_STREQ(n.name, mols[i]->name) << "entry " << i + 1;
    }
    EXPECT_TRUE(self) << "entry " << i + 1;
    EXPECT_STREQ(near[0].formula, mols[i]->formula) << "entry " << i + 1;
  }
  MolRecPtr back(InitMolRec());
  ASSERT_EQ(ReadModelMolecule(model_.get(), 7, back.get()), kOk);
  EXPECT_STREQ(back->formula, mols[6]->formula);
  EXPECT_EQ(back->nAtoms, mols[6]->nAtoms);
  EXPECT_EQ(back->nBonds, mols[6]->nBonds);
  EXPECT_STREQ(back->name, mols[6]->name);
  std::vector<Neighbour> near;
  ASSERT_EQ(NearestMolecules(model_.get(), mols[6].get(), 5, &near), kOk);
  for (const Neighbour &n : near) {
    if (n.molecule == 7) {
      EXPECT_EQ(back->logKow, n.value);
    }
  }
  EXPECT_GT(back->logKow, -100.0f);
  EXPECT_EQ(ReadModelMolecule(model_.get(), 0, back.get()), kErrReadCt);
  EXPECT_EQ(ReadModelMolecule(model_.get(), info.molecules + 1, back.get()), kErrReadCt);
}

// In the space of each molecule's estimate: a database value's neighbours
// are in the global scores, itself first; and every database molecule of a
// cluster, taken as a local value of its cluster's model, is nearest to
// itself among the cluster in that model's scores.
TEST_F(Nearest, EveryDatabaseMoleculeIsNearestToItselfInItsEstimatesSpace) {
  const std::vector<MolRecPtr> mols = Read(Join(Train(), 0, 600));
  std::vector<MoleculeIn> in(mols.size());
  for (size_t i = 0; i < mols.size(); i++) in[i].mol = mols[i].get();
  std::vector<Estimate> est(mols.size());
  std::vector<Description> d;
  ASSERT_EQ(EstimateMolecules(model_.get(), in.data(), static_cast<uint32_t>(in.size()), est.data(), 2, nullptr, &d),
            kOk);
  size_t local = 0, given = 0, outside = 0;
  for (size_t i = 0; i < mols.size(); i++) {
    ASSERT_EQ(est[i].status, kOk) << "entry " << i + 1;
    ASSERT_NE(est[i].found, 0u) << "entry " << i + 1;
    std::vector<Neighbour> near, global;
    ASSERT_EQ(NearestForEstimate(model_.get(), d[i], est[i], 5, &near), kOk) << "entry " << i + 1;
    ASSERT_EQ(NearestDescribed(model_.get(), d[i], 5, &global), kOk);
    ASSERT_EQ(near.size(), global.size());
    for (size_t k = 0; k < near.size(); k++) {
      EXPECT_EQ(near[k].molecule, global[k].molecule) << "entry " << i + 1;
      EXPECT_EQ(near[k].localModel, 0u) << "entry " << i + 1;
    }
    if (!est[i].localModel) continue;
    Estimate asLocal = est[i];
    asLocal.found = 0;
    ASSERT_EQ(NearestForEstimate(model_.get(), d[i], asLocal, 5, &near), kOk) << "entry " << i + 1;
    ASSERT_FALSE(near.empty()) << "entry " << i + 1;
    bool self = false;
    for (size_t k = 0; k < near.size(); k++) {
      EXPECT_EQ(near[k].localModel, est[i].localModel) << "entry " << i + 1;
      if (k > 0) {
        EXPECT_LE(near[k - 1].distance, near[k].distance);
      }
      self = self || (near[k].molecule == i + 1 && near[k].distance < 1e-9);
    }
    // A molecule of no cluster may lie nearest to one whose local model
    // would apply, but it is not among its molecules: all of them asked for,
    // it is not there.
    std::vector<Neighbour> members;
    ASSERT_EQ(NearestForEstimate(model_.get(), d[i], asLocal, 100000, &members), kOk);
    bool member = false;
    for (const Neighbour &n : members) member = member || n.molecule == i + 1;
    if (!member) {
      outside++;
      continue;
    }
    // The local space is made from the stored connection tables, which keep
    // no hydrogen count the record gave (an N-nitroso nitrogen drawn with
    // valence 5): such a molecule is described a little differently there.
    bool counted = false;
    for (int16_t a = 0; a < mols[i]->nAtoms; a++) counted = counted || mols[i]->atoms[a].hField != 0;
    if (counted && !self) {
      given++;
      continue;
    }
    EXPECT_TRUE(self) << "entry " << i + 1;
    EXPECT_LT(near[0].distance, 1e-9) << "entry " << i + 1;
    local++;
  }
  printf("%zu of %zu database molecules found themselves in their cluster's local scores, %zu with given hydrogen "
         "counts did not, %zu are of no cluster\n", local, mols.size(), given, outside);
  EXPECT_GT(local, mols.size() / 2);
  EXPECT_LT(given, mols.size() / 50);
}

// A model built before names were kept (no names file) opens and gives
// neighbours without names; a names file that does not fit the database
// makes the model damaged.
TEST_F(Nearest, NamesWhereTheModelKeepsThem) {
  ModelInfo info;
  GetModelInfo(model_.get(), &info);
  EXPECT_TRUE(info.named);
  const std::vector<MolRecPtr> mols = Read(Join(Train(), 0, 3));
  ASSERT_EQ(mols.size(), 3u);
  ASSERT_NE(mols[2]->name[0], '\0') << "the shared records are named";
  ASSERT_EQ(system("cp -r Data/Near Data/Old && rm Data/Old/mol_name Data/Old/checksums"), 0);
  char dir[kFileNameLen];
  ASSERT_EQ(GetModelPath(dir, "Old"), kOk);
  const Model *old = nullptr;
  ASSERT_EQ(OpenModel(dir, gPrefs.globalDir, ModelOptions(), &old), kOk);
  ModelPtr oldModel(old);
  GetModelInfo(old, &info);
  EXPECT_FALSE(info.named);
  std::vector<Neighbour> near;
  ASSERT_EQ(NearestMolecules(old, mols[2].get(), 2, &near), kOk);
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0].molecule, 3u);
  EXPECT_FALSE(near[0].named);
  EXPECT_STREQ(near[0].name, "");
  MolRecPtr back(InitMolRec());
  ASSERT_EQ(ReadModelMolecule(old, 3, back.get()), kOk);
  EXPECT_STREQ(back->name, "");
  // One name fewer than molecules: damaged, as any file that disagrees.
  const std::vector<char> none(static_cast<size_t>(kMolNameLen) * info.molecules, '\0');
  ASSERT_EQ(WriteNameFile(dir, info.molecules - 1, none.data(), kMolNameLen), kOk);
  const Model *bad = nullptr;
  EXPECT_EQ(OpenModel(dir, gPrefs.globalDir, ModelOptions(), &bad), kErrDamagedModel);
  EXPECT_EQ(bad, nullptr);
}

std::atomic<int> sMade{0};
bool FormulaText(const MolRec &mol, std::string *out) {
  sMade++;
  *out = mol.formula;
  return mol.nAtoms > 1;  // a one-atom molecule "cannot be written"
}

// A front end's text of a database molecule is made once, whatever the
// threads that ask for it at the same time, and kept.
TEST_F(Nearest, AStoredMoleculesTextIsMadeOnce) {
  ModelInfo info;
  GetModelInfo(model_.get(), &info);
  const uint32_t n = 60;
  std::vector<std::vector<std::string>> seen(4, std::vector<std::string>(n));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (uint32_t k = 0; k < n; k++) {
        const uint32_t molecule = t % 2 ? n - k : k + 1;
        if (StoredMoleculeText(model_.get(), molecule, FormulaText, &seen[t][molecule - 1]) != kOk)
          seen[t][molecule - 1] = "failed";
      }
    });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(sMade.load(), static_cast<int>(n));
  for (uint32_t k = 0; k < n; k++) {
    MolRecPtr back(InitMolRec());
    ASSERT_EQ(ReadModelMolecule(model_.get(), k + 1, back.get()), kOk);
    for (int t = 0; t < 4; t++) EXPECT_EQ(seen[t][k], back->nAtoms > 1 ? back->formula : "") << k;
  }
  std::string text = "left";
  EXPECT_EQ(StoredMoleculeText(model_.get(), 0, FormulaText, &text), kErrReadCt);
  EXPECT_EQ(StoredMoleculeText(model_.get(), info.molecules + 1, FormulaText, &text), kErrReadCt);
  EXPECT_EQ(text, "");
  EXPECT_EQ(sMade.load(), static_cast<int>(n));
}

// The search through the index against the whole database in order of
// distance (asking for every molecule visits every one).
TEST_F(Nearest, TheIndexFindsWhatAFullSearchFinds) {
  ModelInfo info;
  GetModelInfo(model_.get(), &info);
  const std::vector<MolRecPtr> mols = Read(Join(Valid(), 0, 300));
  ASSERT_GT(mols.size(), 250u);
  for (size_t i = 0; i < mols.size(); i++) {
    std::vector<Neighbour> near, all;
    ASSERT_EQ(NearestMolecules(model_.get(), mols[i].get(), 5, &near), kOk);
    ASSERT_EQ(NearestMolecules(model_.get(), mols[i].get(), info.molecules + 10, &all), kOk);
    ASSERT_EQ(all.size(), info.molecules);
    ASSERT_EQ(near.size(), 5u);
    for (size_t k = 0; k < near.size(); k++) {
      EXPECT_EQ(near[k].molecule, all[k].molecule) << "entry " << i + 1 << " neighbour " << k;
      EXPECT_EQ(near[k].distance, all[k].distance) << "entry " << i + 1 << " neighbour " << k;
      if (k > 0) {
        EXPECT_LE(near[k - 1].distance, near[k].distance);
      }
    }
  }
}

}  // namespace
