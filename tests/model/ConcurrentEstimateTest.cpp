// One opened model shared by many threads at once: every thread estimates
// the validation molecules chunk by chunk with the same Model and must get,
// field for field, what one thread gets alone, and what the use run writes
// to its ranking file. Run also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/Messages.h"
#include "model/Model.h"
#include "base/ModelConstants.h"
#include "molecule/ReadSDF.h"
#include "runs/RunFixture.h"

namespace {

class ConcurrentEstimate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSharedData()) GTEST_SKIP() << SharedDataMissing();
    dir_.Enter("/tmp/orvane-concurrent-XXXXXX");
    WriteText("train.sdf", Join(Train(), 0, 600));
    ASSERT_EQ(RunNewModel("Conc", "train.sdf", "", "", ""), kOk) << gJNIRes;
    WriteText("query.sdf", Join(Valid(), 0, 300));
    ReadMolecules("query.sdf");
    char modelDir[kFileNameLen];
    ASSERT_EQ(GetModelPath(modelDir, "Conc"), kOk);
    const Model *m = nullptr;
    ASSERT_EQ(OpenModel(modelDir, gPrefs.globalDir, ModelOptions(), &m), kOk);
    model_.reset(m);
  }
  void TearDown() override {
    model_.reset();
    if (!HaveSharedData()) return;
    dir_.Leave();
  }

  // Every record of the file as the use run reads it.
  void ReadMolecules(const char *path) {
    FILE *f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    for (;;) {
      MolRecPtr mol(InitMolRec());
      ASSERT_NE(mol, nullptr);
      mol->nRecords = 1;
      uint8_t isotopes = 0;
      ErrCode rc = ReadSDF(f, mol.get(), &isotopes, true, true, true, true, true, true);
      if (rc == kErrEofEndOfMolecule || rc == kErrEofBeginOfMolecule) break;
      MoleculeIn in;
      in.mol = mol.get();
      in.status = rc;
      in.isotopes = isotopes;
      in_.push_back(in);
      mols_.push_back(std::move(mol));
    }
    fclose(f);
    ASSERT_EQ(in_.size(), 300u);
  }

  // All molecules in chunks of the use run's size, on `threads` threads.
  ErrCode EstimateAll(unsigned threads, std::vector<Estimate> *out) const {
    out->assign(in_.size(), Estimate());
    for (size_t at = 0; at < in_.size(); at += kChunkEntries) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kChunkEntries, in_.size() - at));
      ErrCode err = EstimateMolecules(model_.get(), in_.data() + at, n, out->data() + at, threads, nullptr);
      if (err != kOk) return err;
    }
    return kOk;
  }

  WorkDir dir_;
  std::vector<MolRecPtr> mols_;
  std::vector<MoleculeIn> in_;
  ModelPtr model_;
};

bool SameEstimate(const Estimate &a, const Estimate &b) {
  return a.status == b.status && a.best == b.best && a.global == b.global && a.local == b.local &&
         a.localModel == b.localModel && a.found == b.found && a.dbValue == b.dbValue && a.acids == b.acids &&
         a.bases == b.bases && a.isotopes == b.isotopes && a.leverage == b.leverage &&
         a.highLeverage == b.highLeverage && a.outsideRange == b.outsideRange;
}

// A ranking line as the use run writes it.
std::string RankLine(const Estimate &e) {
  char line[kErrStrLen + 16];
  if (e.status != kOk) {
    char msg[kErrStrLen];
    GetErrStr(e.status, msg);
    snprintf(line, sizeof line, "44\t%s\n", msg);
  } else if (e.found) {
    snprintf(line, sizeof line, "0\t%5.2f\n", static_cast<double>(e.dbValue));
  } else if (e.localModel) {
    snprintf(line, sizeof line, "1\t%5.2f\n", static_cast<double>(e.local));
  } else {
    snprintf(line, sizeof line, "2\t%5.2f\n", static_cast<double>(e.global));
  }
  return line;
}

TEST_F(ConcurrentEstimate, ManyThreadsShareOneModel) {
  std::vector<Estimate> alone;
  ASSERT_EQ(EstimateAll(1, &alone), kOk);
  // The estimates are those of the use run, one thread or several.
  for (const char *threads : {"1", "5"}) {
    setenv("ORVANE_THREADS", threads, 1);
    ASSERT_EQ(RunUseModel("Conc", "query.sdf", "rank.rnk", false, true), kOk) << gJNIRes;
    unsetenv("ORVANE_THREADS");
    std::string want;
    for (const Estimate &e : alone) want += RankLine(e);
    EXPECT_EQ(ReadText("rank.rnk"), want) << threads << " threads";
  }
  size_t kinds[3] = {0, 0, 0};  // found, local, global
  for (const Estimate &e : alone)
    if (e.status == kOk) kinds[e.found ? 0 : e.localModel ? 1 : 2]++;
  EXPECT_GT(kinds[1], 0u);
  EXPECT_GT(kinds[2], 0u);

  for (unsigned callers : {1u, 4u, 16u}) {
    std::vector<std::vector<Estimate>> got(callers);
    std::vector<ErrCode> codes(callers, kOk);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < callers; t++)
      pool.emplace_back([&, t] { codes[t] = EstimateAll(t % 3 == 0 ? 0 : t % 3, &got[t]); });
    for (std::thread &th : pool) th.join();
    for (unsigned t = 0; t < callers; t++) {
      ASSERT_EQ(codes[t], kOk) << callers << " callers, caller " << t;
      for (size_t i = 0; i < alone.size(); i++)
        ASSERT_TRUE(SameEstimate(got[t][i], alone[i])) << callers << " callers, caller " << t << ", entry " << i;
    }
  }
}

// Each molecule estimated in a call of its own, as the Python module's
// estimate([smiles]) and a server request of one molecule estimate it, by
// several callers at once: field for field what its chunk gives it.
TEST_F(ConcurrentEstimate, OneMoleculeACallMatchesItsChunk) {
  std::vector<Estimate> chunked;
  ASSERT_EQ(EstimateAll(1, &chunked), kOk);
  const unsigned callers = 4;
  std::vector<std::vector<Estimate>> got(callers, std::vector<Estimate>(in_.size()));
  std::vector<ErrCode> codes(callers, kOk);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < callers; t++)
    pool.emplace_back([&, t] {
      for (size_t i = 0; i < in_.size() && codes[t] == kOk; i++)
        codes[t] = EstimateMolecules(model_.get(), &in_[i], 1, &got[t][i], 1, nullptr);
    });
  for (std::thread &th : pool) th.join();
  for (unsigned t = 0; t < callers; t++) {
    ASSERT_EQ(codes[t], kOk) << "caller " << t;
    for (size_t i = 0; i < in_.size(); i++) ASSERT_TRUE(SameEstimate(got[t][i], chunked[i])) << "caller " << t << ", entry " << i;
  }
}

// A stored molecule's text as a front end would make it.
bool FormulaOf(const MolRec &mol, std::string *out) {
  *out = mol.formula;
  return true;
}

// Explanations and neighbours from many threads at once on a model that
// has made none yet (what the first of them works out once is shared):
// every caller gets what one caller alone gets from another opening.
TEST_F(ConcurrentEstimate, ExplanationsAndNeighboursFromManyThreads) {
  std::vector<Estimate> est;
  ASSERT_EQ(EstimateAll(1, &est), kOk);
  const size_t n = 60;
  auto explainAll = [&](const Model *model, std::vector<std::string> *out) {
    out->assign(n, std::string());
    for (size_t i = 0; i < n; i++) {
      if (est[i].status != kOk) continue;
      Explanation x;
      std::vector<Neighbour> near;
      if (ExplainEstimate(model, in_[i].mol, est[i], &x) != kOk ||
          NearestMolecules(model, in_[i].mol, 3, &near) != kOk) {
        (*out)[i] = "failed";
        continue;
      }
      char line[96];
      snprintf(line, sizeof line, "%.17g %.17g %zu", x.globalIntercept, x.localIntercept, x.terms.size());
      (*out)[i] = line;
      for (const ExplainedTerm &t : x.terms) {
        snprintf(line, sizeof line, " %u:%.17g:%.17g", t.column, t.global, t.local);
        (*out)[i] += line;
      }
      for (const Neighbour &nb : near) {
        snprintf(line, sizeof line, " n%u:%.17g", nb.molecule, nb.distance);
        (*out)[i] += line;
      }
      // In the space of the estimate: a local value's cluster, whose
      // molecules the first caller describes, and their stored texts.
      Description d;
      if (DescribeForModel(model, in_[i].mol, &d) != kOk || NearestForEstimate(model, d, est[i], 3, &near) != kOk) {
        (*out)[i] = "failed";
        continue;
      }
      for (const Neighbour &nb : near) {
        std::string text;
        if (StoredMoleculeText(model, nb.molecule, FormulaOf, &text) != kOk) text = "unread";
        snprintf(line, sizeof line, " l%u:%u:%.17g:%s", nb.localModel, nb.molecule, nb.distance, text.c_str());
        (*out)[i] += line;
      }
      MolRecPtr stored(InitMolRec());
      if (near.empty() || ReadModelMolecule(model, near[0].molecule, stored.get()) != kOk) (*out)[i] += " unread";
    }
  };
  std::vector<std::string> alone;
  explainAll(model_.get(), &alone);
  char modelDir[kFileNameLen];
  ASSERT_EQ(GetModelPath(modelDir, "Conc"), kOk);
  const Model *fresh = nullptr;
  ASSERT_EQ(OpenModel(modelDir, gPrefs.globalDir, ModelOptions(), &fresh), kOk);
  ModelPtr other(fresh);
  const unsigned callers = 8;
  std::vector<std::vector<std::string>> got(callers);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < callers; t++) pool.emplace_back([&, t] { explainAll(other.get(), &got[t]); });
  for (std::thread &th : pool) th.join();
  for (unsigned t = 0; t < callers; t++)
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(got[t][i], alone[i]) << "caller " << t << ", entry " << i + 1;
      EXPECT_NE(alone[i], "failed") << "entry " << i + 1;
    }
}

// The hooks of a call: a stop request ends the call with its code, and a
// model opened twice gives the same estimates (nothing is left behind by
// the first).
TEST_F(ConcurrentEstimate, StopRequestAndSecondOpening) {
  struct Counter {
    int polls = 0, stopAt = 0;
  } counter;
  RunHooks hooks;
  hooks.context = &counter;
  hooks.stopRequested = [](void *c) {
    Counter *k = static_cast<Counter *>(c);
    return ++k->polls == k->stopAt;
  };
  std::vector<Estimate> out(kChunkEntries);
  ASSERT_EQ(EstimateMolecules(model_.get(), in_.data(), kChunkEntries, out.data(), 2, &hooks), kOk);
  const int polls = counter.polls;
  ASSERT_GT(polls, 3);
  for (int k = 1; k <= polls; k++) {
    counter = Counter();
    counter.stopAt = k;
    EXPECT_EQ(EstimateMolecules(model_.get(), in_.data(), kChunkEntries, out.data(), 2, &hooks), kErrStopped)
        << "poll " << k;
  }

  std::vector<Estimate> first, second;
  ASSERT_EQ(EstimateAll(0, &first), kOk);
  char modelDir[kFileNameLen];
  ASSERT_EQ(GetModelPath(modelDir, "Conc"), kOk);
  const Model *again = nullptr;
  ASSERT_EQ(OpenModel(modelDir, gPrefs.globalDir, ModelOptions(), &again), kOk);
  model_.reset(again);
  ASSERT_EQ(EstimateAll(0, &second), kOk);
  for (size_t i = 0; i < first.size(); i++) EXPECT_TRUE(SameEstimate(first[i], second[i])) << i;
  ModelInfo info;
  GetModelInfo(model_.get(), &info);
  EXPECT_GT(info.molecules, 500u);
  EXPECT_GT(info.clusters, 0u);
  EXPECT_LT(info.minValue, info.maxValue);
}

}  // namespace
