// Conversion from many threads gives what one thread gives, entry by entry;
// and the rates of reading the shared validation molecules: SMILES against
// the SD records on one thread, and whole files, plain and compressed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/Settings.h"
#include "input/ConvertRecord.h"
#include "input/RecordSource.h"
#include "molecule/ReadSDF.h"
#include "support/ScratchDir.h"

namespace {

// The path steps out of the source tree to a sibling directory, so the data may be absent from a
// checkout; SetUp tests for it and skips.
const char kValid[] = ORVANE_SOURCE_DIR "/../shared/data/logkow-valid.sdf";

typedef std::chrono::steady_clock Clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Copies out every record in batches of up to 100. A source that does not open gives an empty
// vector, and a batch count of 0 or less ends the loop, so any early stop shows only as a short
// result: the caller must check the size.
std::vector<RawRecord> ReadAll(const std::string &path) {
  ErrCode err;
  RecordSourcePtr src(OpenRecordSource(path.c_str(), SourceOptions(), &err, nullptr, 0));
  std::vector<RawRecord> all;
  if (!src) return all;
  RawRecord r[100];
  int32_t n;
  while ((n = NextRecords(src.get(), r, 100)) > 0)
    for (int32_t i = 0; i < n; i++) all.push_back(r[i]);
  return all;
}

// Value of the first data item named `key`: the single line after the one holding "<key>". From ">
// <SMILES>\nCCO\n" it takes "CCO"; an absent key gives "", and a last line without a newline is
// taken to the end of the text.
std::string DataItem(const std::string &text, const char *key) {
  size_t at = text.find(std::string("<") + key + ">");
  if (at == std::string::npos) return "";
  size_t start = text.find('\n', at) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// What a conversion gave, to compare runs.
std::string Outcome(const RawRecord &r, const ConvertOptions &o, MolRec *mol) {
  // Set beforehand so that the compared text is determinate even if the conversion returns without
  // writing it.
  uint8_t iso = 0;
  ErrCode rc = ConvertRecord(r, o, mol, &iso);
  return std::to_string(r.entry) + ":" + std::to_string(ErrValue(rc)) + ":" + mol->formula + ":" + std::to_string(mol->nAtoms) +
         ":" + std::to_string(mol->nBonds) + ":" + std::to_string(iso);
}

class Throughput : public ScratchDirTest {
 protected:
  // Fills two lists of equal length and order, so index i is the same molecule as SD text and as
  // SMILES. The skip returns before the base class is set up.
  void SetUp() override {
    if (!std::ifstream(kValid)) GTEST_SKIP() << "shared data missing: " << kValid;
    ScratchDirTest::SetUp();
    sd_ = ReadAll(kValid);
    // Pins the record count, which also catches a failed or partial read by ReadAll; a mismatch
    // keeps the test body from running.
    ASSERT_EQ(sd_.size(), 2054u);
    for (const RawRecord &r : sd_) {
      RawRecord s;
      s.kind = kRecordSmiles;
      s.entry = r.entry;
      s.text = DataItem(r.text, "SMILES");
      // The first line of an SD record is its title.
      s.name = r.text.substr(0, r.text.find('\n'));
      smiles_.push_back(s);
    }
  }
  std::vector<RawRecord> sd_, smiles_;
};

}  // namespace

TEST_F(Throughput, ManyThreadsConvertAsOneDoes) {
  for (bool standardize : {false, true}) {
    ConvertOptions o;
    o.standardize = standardize;
    for (const std::vector<RawRecord> *records : {&sd_, &smiles_}) {
      const size_t n = records->size();
      // Sized up front: each thread then assigns only its own elements, so no lock is needed and
      // nothing reallocates.
      std::vector<std::string> serial(n), parallel(n);
      // One MolRec serves all records in turn, here after record i - 1 and in a thread after
      // record i - 4, so values left over from an earlier record could show up as a difference.
      MolRecPtr mol(InitMolRec());
      for (size_t i = 0; i < n; i++) serial[i] = Outcome((*records)[i], o, mol.get());
      const unsigned kThreads = 4;
      std::vector<std::thread> threads;
      for (unsigned t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
          // Conversion writes into the MolRec, so each thread needs its own; the records and
          // options are shared but only read.
          MolRecPtr own(InitMolRec());
          // Strided split: thread 1 takes 1, 5, 9 and so on, which covers every index exactly
          // once.
          for (size_t i = t; i < n; i += kThreads) parallel[i] = Outcome((*records)[i], o, own.get());
        });
      for (std::thread &t : threads) t.join();
      for (size_t i = 0; i < n; i++) EXPECT_EQ(parallel[i], serial[i]) << "standardize " << standardize;
    }
  }
}

// Only counts and the share of successes are checked; the rates are printed, since they depend on
// the machine.
TEST_F(Throughput, Rates) {
  ConvertOptions o;
  MolRecPtr mol(InitMolRec());
  uint8_t iso;
  auto rate = [](size_t n, double s) { return s > 0 ? n / s : 0.0; };

  // The core reader on the file, as the use run reads it.
  Clock::time_point t0 = Clock::now();
  FILE *f = fopen(kValid, "r");
  ASSERT_NE(f, nullptr);
  size_t read = 0;
  for (;;) {
    ClearMolRec(mol.get());
    ErrCode rc = ReadSDF(f, mol.get(), &iso, true, true, true, true, true, true);
    // Just the two end-of-file codes stop the loop; a record that fails otherwise still counts as
    // read.
    if (rc == kErrEofBeginOfMolecule || rc == kErrEofEndOfMolecule) break;
    read++;
  }
  fclose(f);
  double core = Seconds(t0);
  EXPECT_EQ(read, sd_.size());

  t0 = Clock::now();
  for (const RawRecord &r : sd_) ConvertRecord(r, o, mol.get(), &iso);
  double sdRecords = Seconds(t0);
  t0 = Clock::now();
  size_t ok = 0;
  for (const RawRecord &r : smiles_) ok += ConvertRecord(r, o, mol.get(), &iso) == kOk;
  double smilesRecords = Seconds(t0);
  // Integer arithmetic: 2054 * 9 / 10 is 1848, so at least 1849 SMILES must convert.
  EXPECT_GT(ok, smiles_.size() * 9 / 10);

  ConvertOptions standard;
  standard.standardize = true;
  t0 = Clock::now();
  for (const RawRecord &r : sd_) ConvertRecord(r, standard, mol.get(), &iso);
  double sdStandard = Seconds(t0);
  t0 = Clock::now();
  for (const RawRecord &r : smiles_) ConvertRecord(r, standard, mol.get(), &iso);
  double smilesStandard = Seconds(t0);

  // Whole files through a source, plain and compressed.
  std::string smi, sdf;
  for (const RawRecord &r : smiles_) smi += r.text + " " + r.name + "\n";
  for (const RawRecord &r : sd_) sdf += r.text;
  struct File {
    const char *name;
    // A reference, so the plain and compressed entries share one text; smi and sdf must outlive
    // the array.
    const std::string &bytes;
    bool gz;
  } files[] = {{"v.smi", smi, false}, {"v.smi.gz", smi, true}, {"v.sdf", sdf, false}, {"v.sdf.gz", sdf, true}};
  printf("one thread, %zu validation records:\n", sd_.size());
  printf("  core SD reader on the file       %8.0f records/s\n", rate(read, core));
  printf("  SD records from memory           %8.0f records/s\n", rate(sd_.size(), sdRecords));
  printf("  SMILES from memory               %8.0f records/s\n", rate(smiles_.size(), smilesRecords));
  printf("  SD records, standardised         %8.0f records/s\n", rate(sd_.size(), sdStandard));
  printf("  SMILES, standardised             %8.0f records/s\n", rate(smiles_.size(), smilesStandard));
  for (const File &file : files) {
    std::string path = root + "/" + file.name;
    if (file.gz) {
      gzFile gz = gzopen(path.c_str(), "wb");
      ASSERT_NE(gz, nullptr);
      gzwrite(gz, file.bytes.data(), static_cast<unsigned>(file.bytes.size()));
      gzclose(gz);
    } else {
      // The temporary stream closes at the end of this statement, so the file is complete before
      // it is opened for reading.
      std::ofstream(path, std::ios::binary) << file.bytes;
    }
    // Restarted after the file is written: the rate covers opening, reading, any decompression and
    // conversion.
    t0 = Clock::now();
    ErrCode err;
    RecordSourcePtr src(OpenRecordSource(path.c_str(), SourceOptions(), &err, nullptr, 0));
    ASSERT_NE(src, nullptr);
    RawRecord r[100];
    int32_t n;
    size_t count = 0;
    while ((n = NextRecords(src.get(), r, 100)) > 0)
      for (int32_t i = 0; i < n; i++, count++) ConvertRecord(r[i], o, mol.get(), &iso);
    double s = Seconds(t0);
    EXPECT_EQ(count, sd_.size()) << file.name;
    printf("  %-8s read and converted        %8.0f records/s\n", file.name, rate(count, s));
  }
}
