// Fuzz target: a substructure, acid or base library found in a model
// directory (SD files of query molecules, copied in from elsewhere). Input:
// one byte (value modulo 3 picks substru.sdf, acids.sdf or bases.sdf; bit 2
// rejectIsotopes, bit 3 checkValences), then the library file. The other two
// libraries are the first entry of the project's own. A library that loads is
// then searched in the molecules of tests/data/structure.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "FuzzUtil.h"
#include "Pipeline.h"
#include "molecule/ReadSDF.h"
#include "control/Globals.h"

namespace {

std::vector<MolRecPtr> gMolecules;
std::string gLibDir;

// The first record of a library file, up to and including its "$$$$" line.
std::string FirstRecord(const char *file) {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/data/Global/" + file);
  std::string text, line;
  while (std::getline(in, line)) {
    text += line + "\n";
    if (line.compare(0, 4, "$$$$") == 0) break;
  }
  if (text.empty()) abort();
  return text;
}

void ReadMolecules(const char *file) {
  const std::string path = std::string(ORVANE_SOURCE_DIR) + "/tests/data/structure/" + file;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) abort();
  for (;;) {
    MolRecPtr mol(InitMolRec());
    mol->nRecords = 1;
    uint8_t isotopes = 0;
    const ErrCode rc = ReadSDF(f, mol.get(), &isotopes, true, true, true, true, true, true);
    if (rc == kErrEofEndOfMolecule || rc == kErrEofBeginOfMolecule) break;
    if (rc == kOk) gMolecules.push_back(std::move(mol));
  }
  fclose(f);
}

void ReleaseLibraries() {
  for (SubRec **lib : {&gSubArray, &gAcidArray, &gBaseArray}) {
    FreeSubRec(*lib);
    *lib = nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::LoadPipeline();
  ReleaseLibraries();
  ReadMolecules("ring_kekule.sdf");
  ReadMolecules("desc_propane.sdf");
  if (gMolecules.empty()) abort();
  gLibDir = fuzz::Scratch("lib/");
  mkdir(gLibDir.c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in{data, size};
  const uint8_t pick = in.U8();
  const char *const names[] = {kSubstruFileName, kAcidsFileName, kBasesFileName};
  static const std::string small[] = {FirstRecord(kSubstruFileName), FirstRecord(kAcidsFileName),
                                      FirstRecord(kBasesFileName)};
  for (int i = 0; i < 3; ++i) {
    const std::string path = gLibDir + names[i];
    if (i == pick % 3)
      fuzz::WriteBytes(path, in.p, in.left);
    else
      fuzz::WriteBytes(path, reinterpret_cast<const uint8_t *>(small[i].data()), small[i].size());
  }
  const ErrCode err = SetSubArrays(gLibDir.c_str(), pick & 4, pick & 8);
  if (err == kOk) {
    FUZZ_CHECK(gSubArray && gAcidArray && gBaseArray);
    for (const MolRecPtr &mol : gMolecules) fuzz::DescribeMolecule(mol.get());
  }
  ReleaseLibraries();
  return 0;
}
