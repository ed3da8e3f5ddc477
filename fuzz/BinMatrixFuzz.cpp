// Fuzz target: the binary matrix file. The input is the file; it is read with
// and without its data block. A record that reads back must be whole (every
// array it announces is there and in bounds) and must survive being written
// and read again unchanged.
#include <cstring>

#include "FuzzUtil.h"
#include "control/Settings.h"
#include "numerics/Matrix.h"
#include "store/Files.h"

namespace {

// Touches every element the record announces, so that ASan sees a short array.
void CheckWhole(const MatrixInf *mi, bool withData) {
  FUZZ_CHECK(mi->matrix != nullptr);
  const Matrix *m = mi->matrix;
  const uint64_t elems = static_cast<uint64_t>(m->rows) * m->cols;
  FUZZ_CHECK(elems > 0 && m->data != nullptr);
  double sum = 0;
  for (uint64_t i = 0; i < elems; ++i) sum += m->data[i];
  if (!withData) FUZZ_CHECK(sum == 0);
  const uint32_t nObjects = mi->objectsAreRows ? m->rows : m->cols;
  if (mi->nClusters != 0) {
    FUZZ_CHECK(mi->clusterOf && mi->clusterSizes);
    uint64_t members = 0, sized = 0;
    for (uint32_t i = 0; i < nObjects; ++i) {
      FUZZ_CHECK(mi->clusterOf[i] <= mi->nClusters);
      if (mi->clusterOf[i] != 0) ++members;
    }
    for (uint32_t c = 0; c < mi->nClusters; ++c) sized += mi->clusterSizes[c];
    FUZZ_CHECK(members == sized);
  }
  if (mi->hasRowIds) {
    FUZZ_CHECK(mi->rowIds != nullptr);
    uint64_t ids = 0;
    for (uint32_t r = 0; r < m->rows; ++r) ids += mi->rowIds[r];
    (void)ids;
  }
}

bool SameRecord(const MatrixInf *a, const MatrixInf *b) {
  const Matrix *ma = a->matrix, *mb = b->matrix;
  if (ma->rows != mb->rows || ma->cols != mb->cols || a->objectsAreRows != b->objectsAreRows ||
      a->hasRowIds != b->hasRowIds || a->nClusters != b->nClusters || a->dataCode != b->dataCode ||
      a->fileFlag != b->fileFlag)
    return false;
  const size_t elems = static_cast<size_t>(ma->rows) * ma->cols;
  if (memcmp(ma->data, mb->data, elems * sizeof(double)) != 0) return false;
  const uint32_t nObjects = a->objectsAreRows ? ma->rows : ma->cols;
  if (a->nClusters != 0 &&
      (memcmp(a->clusterOf, b->clusterOf, nObjects * sizeof(uint16_t)) != 0 ||
       memcmp(a->clusterSizes, b->clusterSizes, a->nClusters * sizeof(uint32_t)) != 0))
    return false;
  if (a->hasRowIds && memcmp(a->rowIds, b->rowIds, ma->rows * sizeof(uint32_t)) != 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string in = fuzz::Scratch("matrix.bin");
  static const std::string again = fuzz::Scratch("again.bin");
  fuzz::WriteBytes(in, data, size);

  ErrCode errHead = kOk, errFull = kOk;
  MatrixInfPtr head(ReadBinMatrix(in.c_str(), false, &errHead));
  MatrixInfPtr full(ReadBinMatrix(in.c_str(), true, &errFull));
  FUZZ_CHECK((head == nullptr) == (errHead != kOk));
  FUZZ_CHECK((full == nullptr) == (errFull != kOk));
  if (head) CheckWhole(head.get(), false);
  if (!full) return 0;
  // Reading the data block cannot make a file that was sound without it fail
  // other than by memory, nor the other way round.
  FUZZ_CHECK(head != nullptr);
  CheckWhole(full.get(), true);

  FUZZ_CHECK(WriteBinMatrix(full.get(), again.c_str()) == kOk);
  ErrCode errAgain = kOk;
  MatrixInfPtr back(ReadBinMatrix(again.c_str(), true, &errAgain));
  FUZZ_CHECK(back != nullptr && errAgain == kOk);
  FUZZ_CHECK(SameRecord(full.get(), back.get()));
  return 0;
}
