// Fuzz target: the model directory's small files, one reader per input. The
// first byte picks the reader (value modulo 8):
//   0 zero-values file            4 value file (mol_data) with n, w, numbers
//   1 selection file              5 connection-table records of a given size
//   2 database index + records    6 atom types restored from a zero-values file
//   3 formula file (mol_form)     7 zero-variance columns removed as recorded
// Molecules read from connection tables go on through the whole descriptor
// road, as the database molecules of a new model do.
#include <cstring>
#include <vector>

#include "FuzzUtil.h"
#include "Pipeline.h"
#include "control/Globals.h"
#include "control/Settings.h"
#include "molecule/MolRec.h"
#include "numerics/Matrix.h"
#include "store/Files.h"
#include "store/ModelWrites.h"
#include "store/ModelReads.h"
#include "structure/MolStruDesc.h"

namespace {

// Bounds the work per input; a database of more molecules adds nothing new.
const uint32_t kMaxRecords = 32;

using fuzz::FilePtr;

// A small molecule with every kind of atom the descriptor types select, a
// ring and 3D coordinates, for the restored atom types to describe.
MolRecPtr gSample;

void BuildSample() {
  static const int16_t kElements[] = {6, 6, 8, 7, 6, 16, 15, 17, 9, 35, 53, 14, 6, 6};
  const int16_t n = static_cast<int16_t>(sizeof kElements / sizeof kElements[0]);
  gSample.reset(InitMolRec());
  MolRec *m = gSample.get();
  m->atoms = static_cast<MolAtom *>(calloc(n, sizeof(MolAtom)));
  m->bonds = static_cast<MolBond *>(calloc(n, sizeof(MolBond)));
  if (!m->atoms || !m->bonds) abort();
  m->nAtoms = n;
  for (int16_t i = 0; i < n; ++i) {
    MolAtom &a = m->atoms[i];
    a.element = kElements[i];
    a.x3 = 1.1f * i;
    a.y3 = 0.3f * (i % 3);
    a.z3 = 0.2f * (i % 2);
    a.x = a.x3 * 13;
    a.y = a.y3 * 13;
  }
  // A chain 1-2-...-n, closed into a six-ring by 6-1 and with a double bond.
  int16_t b = 0;
  for (int16_t i = 1; i < n; ++i, ++b) m->bonds[b] = {i, static_cast<int16_t>(i + 1), 1};
  m->bonds[b++] = {6, 1, 1};
  m->bonds[1].type = 2;
  m->nBonds = b;
  snprintf(m->name, sizeof m->name, "sample");
}

std::string ModelDir() { return fuzz::ScratchDir(); }

std::string FileInModel(const char *name) { return ModelDir() + name; }

void ZeroValues(const uint8_t *data, size_t size) {
  const std::string path = fuzz::Scratch("zero");
  fuzz::WriteBytes(path, data, size);
  ErrCode err = kOk;
  InfoHeadPtr h(ReadZeroValues(path.c_str(), &err));
  FUZZ_CHECK((h == nullptr) == (err != kOk));
  if (!h) return;
  FUZZ_CHECK(memchr(h->elemFlags, '\0', sizeof h->elemFlags) != nullptr);
  FUZZ_CHECK(h->zeroCount == 0 || h->zeroCols != nullptr);
  for (uint32_t i = 1; i < h->zeroCount; ++i) FUZZ_CHECK(h->zeroCols[i] > h->zeroCols[i - 1]);
}

void Selection(const uint8_t *data, size_t size) {
  const std::string path = fuzz::Scratch("selection");
  fuzz::WriteBytes(path, data, size);
  ErrCode err = kOk;
  int16_t t = 0;
  MallocPtr<int16_t> cols(ReadSelection(&t, path.c_str(), &err));
  if (err != kOk) {
    FUZZ_CHECK(!cols);
    return;
  }
  FUZZ_CHECK(t >= 0);
  if (t <= 1) {
    FUZZ_CHECK(!cols);
    return;
  }
  FUZZ_CHECK(cols != nullptr);
  for (int16_t i = 0; i < t - 1; ++i) FUZZ_CHECK(cols.get()[i] >= 0);
}

// Reads the records one after the other from the stream, as the new-model
// run does with another model's database, and describes each molecule.
void DescribeRecords(FILE *ct, const uint32_t *ends, uint32_t n) {
  MolRecPtr mol(InitMolRec());
  if (!mol) abort();
  for (uint32_t e = 0; e < n && e < kMaxRecords; ++e) {
    const uint32_t start = e > 0 ? ends[e - 1] : 0;
    FUZZ_CHECK(ends[e] > start);
    if (ReadMolCTData(ct, ends[e] - start, mol.get()) != kOk) return;
    fuzz::CheckMolRec(mol.get());
    fuzz::DescribeMolecule(mol.get());
  }
}

void Database(fuzz::Input in) {
  size_t indexLen = 0, dataLen = 0;
  const uint8_t *index = in.Take(in.U16(), &indexLen);
  const uint8_t *data = in.Take(in.left, &dataLen);
  fuzz::WriteBytes(FileInModel(gPrefs.molCtiName), index, indexLen);
  fuzz::WriteBytes(FileInModel(gPrefs.molCtName), data, dataLen);
  uint32_t n = 0;
  ErrCode err = kOk;
  MallocPtr<uint32_t> ends(ReadCtIndex(ModelDir().c_str(), &n, &err));
  FUZZ_CHECK((ends == nullptr) == (err != kOk));
  if (!ends) return;
  FilePtr ct(fopen(FileInModel(gPrefs.molCtName).c_str(), "rb"));
  if (!ct) abort();
  DescribeRecords(ct.get(), ends.get(), n);
}

void Formulas(const uint8_t *data, size_t size) {
  fuzz::WriteBytes(FileInModel(gPrefs.molFormName), data, size);
  uint32_t n = 0;
  ErrCode err = kOk;
  MallocPtr<char> forms(ReadAllForms(&n, &err, ModelDir().c_str()));
  FUZZ_CHECK((forms == nullptr) == (err != kOk));
  if (!forms) return;
  FUZZ_CHECK(static_cast<uint64_t>(n) * kFormRecLen <= size);
  for (uint32_t i = 0; i < n; ++i) FUZZ_CHECK(strnlen(forms.get() + i * kFormRecLen, kFormRecLen) < kFormRecLen);
}

void Values(fuzz::Input in) {
  const uint32_t n = in.U8() % 33;
  const uint32_t w = in.U8() % 12;  // past the 8 slots too
  const bool numbered = in.U8() & 1;
  std::vector<uint32_t> objNums(n ? n : 1);
  for (uint32_t i = 0; i < n; ++i) objNums[i] = in.U16();
  size_t size = 0;
  const uint8_t *data = in.Take(in.left, &size);
  fuzz::WriteBytes(FileInModel(gPrefs.molDataName), data, size);
  // Exactly the n * w floats asked for, so that ASan sees a write past them.
  MallocPtr<float> values(static_cast<float *>(malloc(sizeof(float) * (n * w ? n * w : 1))));
  ReadFloatData(n, numbered ? objNums.data() : nullptr, w, values.get(), ModelDir().c_str());
}

void CtRecords(fuzz::Input in) {
  const uint32_t recSize = in.U32();
  size_t size = 0;
  const uint8_t *data = in.Take(in.left, &size);
  const std::string path = FileInModel(gPrefs.molCtName);
  fuzz::WriteBytes(path, data, size);
  FilePtr ct(fopen(path.c_str(), "rb"));
  if (!ct) abort();
  fuzz::ReadCtRecords(ct.get(), recSize, kMaxRecords);
}

// Restores the atom types of a model as model selection does, describes the
// sample with them and removes the columns the same record lists, as the
// use-model run does with every entry; then puts the fixed types back.
void RestoredTypes(fuzz::Input in) {
  const bool threeD = in.U8() & 1;
  char path[kFileNameLen];
  if (!BuildZeroValuesName(path, sizeof path, 'd', 0, ModelDir().c_str())) abort();
  size_t size = 0;
  const uint8_t *data = in.Take(in.left, &size);
  fuzz::WriteBytes(path, data, size);

  ErrCode err = kOk;
  int8_t *codes = SetAtomTypes(&err, ModelDir().c_str());
  FUZZ_CHECK((codes == nullptr) == (err != kOk));
  if (codes) {
    free(gStruElem);
    gStruElem = codes;
    gPrefs.dimension = threeD ? '3' : '2';
    MolT *walk = StruDescOutput(gSample.get(), nullptr);
    FUZZ_CHECK(walk != nullptr);
    MatrixPtr row(CreateStruDesc(walk, false));
    DelMol(walk);
    FUZZ_CHECK(row != nullptr);
    FUZZ_CHECK(row->cols == static_cast<uint32_t>(gVecnum) * (static_cast<uint32_t>(gVeclen) + 1));
    const uint32_t before = row->cols;
    InfoHeadPtr h(ReadZeroValues(path, &err));
    FUZZ_CHECK(h != nullptr);
    if (RemGivenZeroVarCol(row.get(), 'd', 0, ModelDir().c_str()) == kOk)
      FUZZ_CHECK(row->cols + h->zeroCount == before);
    gPrefs.dimension = '2';
    free(gStruElem);
    gStruElem = SetStaticAtomTypes();
    if (!gStruElem) abort();
  }
  remove(path);
}

void RecordedColumns(fuzz::Input in) {
  static const char kKinds[] = {'d', 'u', 's'};
  const char kind = kKinds[in.U8() % 3];
  const int16_t index = static_cast<int16_t>(in.U8() % 3);
  const uint32_t rows = 1 + in.U8() % 3;
  const uint32_t cols = in.U16() % 4096;
  char path[kFileNameLen];
  if (!BuildZeroValuesName(path, sizeof path, kind, index, ModelDir().c_str())) abort();
  size_t size = 0;
  const uint8_t *data = in.Take(in.left, &size);
  fuzz::WriteBytes(path, data, size);
  MatrixPtr m(InitMatrix("m", rows, cols));
  if (!m) abort();
  for (uint64_t i = 0; i < static_cast<uint64_t>(rows) * cols; ++i) m->data[i] = static_cast<double>(i % cols);
  const ErrCode err = RemGivenZeroVarCol(m.get(), kind, index, ModelDir().c_str());
  if (err != kOk) {
    FUZZ_CHECK(m->cols == cols && m->rows == rows);
    return;
  }
  // What is left must be the columns not listed, in their order.
  FUZZ_CHECK(m->cols <= cols);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 1; c < m->cols; ++c)
      FUZZ_CHECK(m->data[static_cast<uint64_t>(r) * m->cols + c] > m->data[static_cast<uint64_t>(r) * m->cols + c - 1]);
  // Remove the file, so that the next input of another kind starts clean.
  remove(path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::LoadPipeline();
  BuildSample();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in{data, size};
  const uint8_t which = in.U8() % 8;
  switch (which) {
    case 0: ZeroValues(in.p, in.left); break;
    case 1: Selection(in.p, in.left); break;
    case 2: Database(in); break;
    case 3: Formulas(in.p, in.left); break;
    case 4: Values(in); break;
    case 5: CtRecords(in); break;
    case 6: RestoredTypes(in); break;
    default: RecordedColumns(in); break;
  }
  return 0;
}
