// Records whose graphs are hard on the ring search, the path walks and the
// substructure search (cages, ladders, acenes, chains of rings, atoms at and
// above the neighbour limit, the library entries themselves) go through every
// step a use-model run takes per molecule. Each must end with its expected
// status within a bound that holds even under the sanitizers.
// The fixtures are written by bench/hardcases.py.
#include <gtest/gtest.h>

#include <time.h>
#include <cstdio>
#include <string>

#include "control/Globals.h"
#include "control/Settings.h"
#include "molecule/MolRec.h"
#include "molecule/ReadSDF.h"
#include "numerics/Matrix.h"
#include "structure/MolStruDesc.h"
#include "structure/MolVector.h"
#include "structure/StruAssign.h"
#include "structure/StruClassify.h"

namespace {

const std::string kHard = ORVANE_SOURCE_DIR "/tests/data/hard/";
const char kLibraries[] = ORVANE_SOURCE_DIR "/data/Global/";
// The worst record takes 0.43 s optimised, 1.2 s unoptimised and 4.3 s
// unoptimised under the sanitizers on the machine these were measured on;
// each bound leaves room for a slower machine (processor time of the
// thread, so that a busy machine does not count). Optimised, it is the promise of
// the system: a second or so per molecule, whatever its graph.
#if defined(__SANITIZE_ADDRESS__)
const double kBoundSeconds = 10.0;
#elif defined(NDEBUG)
const double kBoundSeconds = 1.5;
#else
const double kBoundSeconds = 4.0;
#endif

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};

// The per-molecule steps of a use-model run, in its order; the first failure
// is the status.
ErrCode Describe(MolRec *mol) {
  MolTPtr walk(StruDescOutput(mol, nullptr));
  if (!walk) return kErrTopoVector;
  MatrixPtr stru(CreateStruDesc(walk.get(), false));
  if (!stru) return kErrStruVector;
  if (stru->cols != static_cast<uint32_t>(gVeclen + 1) * static_cast<uint32_t>(gVecnum)) return kErrDimensions;
  ErrCode err = kOk;
  MatrixPtr sub(AssignSubMatrix(mol, false, &err));
  if (!sub) return err != kOk ? err : kErrSubstruVector;
  CountAcids(mol, &err);
  if (err == kOk) CountBases(mol, &err);
  return err;
}

// The processor time of this thread: the work of one record, whatever else
// the machine runs at the same time (the steps run on this thread alone).
double ThreadSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

struct Timed {
  ErrCode status;
  double seconds;
};

// Reads every record of a file and describes it; one result per record.
std::vector<Timed> DescribeFile(const std::string &path) {
  std::vector<Timed> out;
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "r"));
  EXPECT_TRUE(f) << path;
  if (!f) return out;
  MolRecPtr mol(InitMolRec());
  mol->nRecords = 1;
  for (;;) {
    ClearMolRec(mol.get());
    uint8_t iso = 0;
    const double t0 = ThreadSeconds();
    ErrCode rc = ReadSDF(f.get(), mol.get(), &iso, true, true, true, true, true, true);
    if (rc == kErrEofEndOfMolecule || rc == kErrEofBeginOfMolecule) break;
    if (rc == kOk) rc = Describe(mol.get());
    const double s = ThreadSeconds() - t0;
    out.push_back({rc, s});
  }
  return out;
}

class HardCases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
    free(gStruElem);
    gStruElem = SetStaticAtomTypes();
    ASSERT_NE(gStruElem, nullptr);
    ASSERT_EQ(SetSubArrays(kLibraries, false, true), kOk);
  }
  static void TearDownTestSuite() {
    FreeSubRec(gSubArray);
    FreeSubRec(gAcidArray);
    FreeSubRec(gBaseArray);
    gSubArray = gAcidArray = gBaseArray = nullptr;
    free(gStruElem);
    gStruElem = nullptr;
  }
};

TEST_F(HardCases, EveryGraphEndsInTimeWithItsStatus) {
  struct Case {
    const char *file;
    ErrCode status;
  } cases[] = {
      // Cages: more simple cycles than the search keeps.
      {"fullerene", kErrTooManyRings},
      {"dodecahedrane", kErrTooManyRings},
      {"cage40d4", kErrTooManyRings},
      // Fused ladders: k fused rings have k(k+1)/2 simple cycles; 15 fit.
      {"acene15", kOk},
      {"acene16", kErrTooManyRings},
      {"ladder15", kOk},
      {"ladder200", kErrTooManyRings},
      {"sheet12x12", kErrTooManyRings},
      // Rings in series: the simple paths double with every ring, so the
      // search ends at its step bound long before it runs out of rings.
      {"polyphenyl19", kOk},
      {"polyphenyl20", kErrTooManyRings},
      {"polyphenyl100", kErrTooManyRings},
      {"polyproline30", kErrTooManyRings},
      // A macrocycle of seven rings: 2^7 ways round it, plus the seven.
      {"cyclodextrin7", kErrTooManyRings},
      // Big acyclic graphs.
      {"chain999", kOk},
      {"dendrimer5", kOk},
      // Seven neighbours fit; eight and more are refused, not overrun.
      {"rhenium7", kOk},
      // Iodine heptafluoride: seven neighbours and iodine(VII), read as it is.
      {"iodine7", kOk},
      {"uranium8", kErrTopoVector},
      {"osmium9", kErrTopoVector},
      {"ferrocene", kErrTopoVector},
      {"chromocene12", kErrTopoVector},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<Timed> r = DescribeFile(kHard + c.file + ".sdf");
    ASSERT_EQ(r.size(), 1u);
    printf("%-14s %3d %7.3f s\n", c.file, ErrValue(r[0].status), r[0].seconds);
    EXPECT_EQ(r[0].status, c.status);
    EXPECT_LT(r[0].seconds, kBoundSeconds);
  }
}

// The step bound alone ends the search: a chain of 20 benzene rings has only
// 20 rings, far below the ring limit, yet the search gives up with the
// ring code and leaves a record that can be released.
TEST_F(HardCases, StepBoundEndsTheRingSearch) {
  std::unique_ptr<FILE, FileCloser> f(fopen((kHard + "polyphenyl20.sdf").c_str(), "r"));
  ASSERT_TRUE(f);
  MolRecPtr mol(InitMolRec());
  mol->nRecords = 1;
  uint8_t iso = 0;
  ASSERT_EQ(ReadSDF(f.get(), mol.get(), &iso, true, true, true, true, true, true), kOk);
  SubRecPtr rec(InitSubRec(1));
  ASSERT_TRUE(rec);
  ASSERT_TRUE(TransferSDFInfo(0, rec.get(), mol.get()));
  ASSERT_TRUE(FillUpBindingIndices(rec.get()));
  ClassifyTheAtoms(rec.get());
  EXPECT_FALSE(FindAllRings(rec.get()));
  EXPECT_GE(rec->nRings, 0);
  EXPECT_LE(rec->nRings, 20);
}

// The library entries (generic atoms, query symbols) read as molecules.
TEST_F(HardCases, LibraryEntriesAsInput) {
  for (const char *lib : {"substru.sdf", "acids.sdf", "bases.sdf"}) {
    SCOPED_TRACE(lib);
    std::vector<Timed> r = DescribeFile(std::string(kLibraries) + lib);
    EXPECT_GT(r.size(), 10u);
    for (size_t i = 0; i < r.size(); i++) EXPECT_LT(r[i].seconds, kBoundSeconds) << "entry " << i + 1;
  }
}

}  // namespace
