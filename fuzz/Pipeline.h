// The road every molecule of a use-model entry takes after it has been read,
// shared by the fuzz targets that produce molecules (the SD reader and the
// model database's connection tables): search structure with rings, structure
// descriptor, substructure row, acid and base counts. LoadPipeline sets up the
// run settings, the fixed atom types and the libraries of data/Global once.
#ifndef ORVANE_FUZZ_PIPELINE_H
#define ORVANE_FUZZ_PIPELINE_H

#include <cstdio>
#include <memory>

#include "FuzzUtil.h"
#include "control/Globals.h"
#include "control/Settings.h"
#include "molecule/MolRec.h"
#include "molecule/ReadSDF.h"
#include "numerics/Matrix.h"
#include "store/Files.h"
#include "structure/Describe.h"
#include "structure/MolStruDesc.h"
#include "structure/MolVector.h"
#include "structure/StruAssign.h"
#include "structure/StruClassify.h"

namespace fuzz {

// Run settings of a use-model job with the project's libraries; aborts when
// they cannot be loaded, since nothing could then be tested.
inline void LoadPipeline() {
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  snprintf(gPrefs.globalDir, sizeof gPrefs.globalDir, "%s/data/Global/", ORVANE_SOURCE_DIR);
  free(gStruElem);
  gStruElem = SetStaticAtomTypes();
  if (!gStruElem) abort();
  // The scratch directory holds no library, so all three come from globalDir.
  const ErrCode err = SetSubArrays(ScratchDir().c_str(), false, true);
  if (err != kOk) {
    fprintf(stderr, "cannot load the libraries from %s: code %d\n", gPrefs.globalDir, ErrValue(err));
    abort();
  }
}

// The record keeps the promise every later pass relies on: arrays of the
// announced sizes, bonds naming its own atoms, terminated texts.
inline void CheckMolRec(const MolRec *mol) {
  FUZZ_CHECK(mol->nAtoms >= 0 && mol->nBonds >= 0);
  FUZZ_CHECK(mol->nAtoms == 0 || mol->atoms != nullptr);
  FUZZ_CHECK(mol->nBonds == 0 || mol->bonds != nullptr);
  FUZZ_CHECK(memchr(mol->name, '\0', sizeof mol->name) != nullptr);
  FUZZ_CHECK(memchr(mol->formula, '\0', sizeof mol->formula) != nullptr);
  for (int16_t b = 0; b < mol->nBonds; ++b) {
    const MolBond &bond = mol->bonds[b];
    FUZZ_CHECK(bond.atom1 >= 1 && bond.atom1 <= mol->nAtoms);
    FUZZ_CHECK(bond.atom2 >= 1 && bond.atom2 <= mol->nAtoms);
  }
  volatile int16_t sink = 0;
  for (int16_t a = 0; a < mol->nAtoms; ++a) sink = static_cast<int16_t>(sink + mol->atoms[a].element);
}

// Everything a use-model entry goes through after the reader, in the run's
// order; each step's failure is a per-molecule status, never a crash.
inline void DescribeMolecule(const MolRec *mol) {
  SubRecPtr sub(InitSubRec(1));
  if (!sub) abort();
  if (TransferSDFInfo(0, sub.get(), mol) && FillUpBindingIndices(sub.get())) {
    ClassifyTheAtoms(sub.get());
    if (FindAllRings(sub.get())) FUZZ_CHECK(sub->nRings >= 0 && sub->nRings <= kMaxRings);
  }

  // The description every run takes, with and without the group counts.
  const DescriptorLayout layout = CurrentLayout();
  for (bool groups : {true, false}) {
    Description d;
    const ErrCode err = ::DescribeMolecule(mol, layout, LoadedLibraries(), groups, &d);
    if (d.stru) FUZZ_CHECK(d.stru->rows == 1 && d.stru->cols == StruColumns(layout));
    if (d.sub) FUZZ_CHECK(d.sub->rows == 1 && d.sub->cols == static_cast<uint32_t>(gSubArray[0].nEntries));
    if (err == kOk) FUZZ_CHECK(d.stru && d.sub);
  }
}

struct FileCloser {
  void operator()(FILE *f) const { if (f) fclose(f); }
};
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

// Records per input; more only repeat what one record can show.
const int kMaxRecords = 16;

// The SD file at `path` as a use-model run takes it: the counters first
// (unless bit 7 of flags is set), then up to kMaxRecords records with the
// reader flags of bits 0-5 (pruneH, checkValences, checkFragments,
// rejectCharged, makeFormula, dtAsHydrogen; the runs set all six), each
// accepted molecule described with the 2D or, with bit 6, the 3D descriptor.
inline void ReadSdFile(const char *path, uint8_t flags) {
  FilePtr f(fopen(path, "r"));
  if (!f) abort();
  if (!(flags & 0x80)) {
    const int32_t all = CountSDF(f.get());
    FUZZ_CHECK(all >= 0);
    FUZZ_CHECK(CountLotSDF(f.get(), 3) <= all);
    int32_t withKow = -1;
    FUZZ_CHECK(CountKowSDF(f.get(), &withKow, gPrefs.keyword) == all);
    // A data item after the last "$$$$" counts as keyed without being a
    // record, so the keyed count is not bounded by the records.
    FUZZ_CHECK(withKow >= 0);
  }
  gPrefs.dimension = (flags & 0x40) ? '3' : '2';
  MolRecPtr mol(InitMolRec());
  if (!mol) abort();
  mol->nRecords = 1;
  for (int i = 0; i < kMaxRecords; ++i) {
    ClearMolRec(mol.get());
    uint8_t isotopes = 0;
    const ErrCode rc = ReadSDF(f.get(), mol.get(), &isotopes, flags & 1, flags & 2, flags & 4,
                               flags & 8, flags & 16, flags & 32, ReadOptionsOfSettings());
    CheckMolRec(mol.get());
    if (rc == kErrEofEndOfMolecule || rc == kErrEofBeginOfMolecule) break;
    if (rc != kOk) continue;
    DescribeMolecule(mol.get());
  }
  gPrefs.dimension = '2';
}

// Connection-table records of `recSize` bytes read one after the other from
// the stream, as the new-model run reads another model's database, each
// molecule described; stops at the first record refused or after `max`.
inline void ReadCtRecords(FILE *ct, uint32_t recSize, uint32_t max) {
  MolRecPtr mol(InitMolRec());
  if (!mol) abort();
  for (uint32_t e = 0; e < max; ++e) {
    const ErrCode rc = ReadMolCTData(ct, recSize, mol.get());
    CheckMolRec(mol.get());
    if (rc != kOk) return;
    DescribeMolecule(mol.get());
  }
}

}  // namespace fuzz

#endif
