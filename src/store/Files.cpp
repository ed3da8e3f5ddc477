// Readers and writers of the model's binary files and of the Kow text file.
// Every number goes through ByteOrder.h; no struct is written or read whole.
// Readers take the file's size first and refuse any count, offset or index
// that the file cannot hold or that would index past what it describes, so a
// cut or damaged file gives the reader's "can't read" code, never a crash.
#include "store/Files.h"
#include "store/ModelFiles.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/Crc32c.h"
#include "base/FileSystem.h"
#include "store/Manifest.h"

namespace {

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

// Closes a file that was written; false when the last buffered bytes could
// not be flushed, which is a short write like any other.
bool CloseWritten(FilePtr &f) { return fclose(f.release()) == 0; }

// dir + name into out; false when it does not fit (treated as "can't open").
bool JoinPath(char *out, size_t cap, const char *dir, const char *name) {
  if (!dir || !name) return false;
  int len = snprintf(out, cap, "%s%s", dir, name);
  return len >= 0 && static_cast<size_t>(len) < cap;
}

// Total size of an open file; the position is put back where it was.
bool StreamSize(FILE *f, uint64_t *size) {
  long here = ftell(f);
  if (here < 0 || fseek(f, 0, SEEK_END) != 0) return false;
  long end = ftell(f);
  if (end < 0 || fseek(f, here, SEEK_SET) != 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

// Bytes left between the position and the end of an open file.
bool StreamRemaining(FILE *f, uint64_t *left) {
  long here = ftell(f);
  uint64_t size = 0;
  if (here < 0 || !StreamSize(f, &size) || static_cast<uint64_t>(here) > size) return false;
  *left = size - static_cast<uint64_t>(here);
  return true;
}

bool SeekTo(FILE *f, uint64_t offset) {
  if (offset > static_cast<uint64_t>(LONG_MAX)) return false;
  return fseek(f, static_cast<long>(offset), SEEK_SET) == 0;
}

bool ReadBytes(FILE *f, uint8_t *buf, size_t len) {
  return len == 0 || fread(buf, 1, len, f) == len;
}

// Writes `count` fields of `width` bytes, each encoded by put(dest, index)
// into a stack buffer, so that the caller's arrays are never touched and a
// large block costs no allocation.
template <typename Put>
bool WriteFields(FILE *f, uint64_t count, size_t width, Put put) {
  uint8_t buf[8192];
  const size_t per = sizeof buf / width;
  for (uint64_t done = 0; done < count;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(per, count - done));
    for (size_t i = 0; i < k; ++i) put(buf + i * width, done + i);
    if (fwrite(buf, width, k, f) != k) return false;
    done += k;
  }
  return true;
}

// Reads `count` fields of `width` bytes, each decoded by get(src, index).
template <typename Get>
bool ReadFields(FILE *f, uint64_t count, size_t width, Get get) {
  uint8_t buf[8192];
  const size_t per = sizeof buf / width;
  for (uint64_t done = 0; done < count;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(per, count - done));
    if (fread(buf, width, k, f) != k) return false;
    for (size_t i = 0; i < k; ++i) get(buf + i * width, done + i);
    done += k;
  }
  return true;
}

// A file being read, taken from the disk a chunk at a time at the position
// asked for: one open, one fstat and one read for a small file (a model has
// a thousand of them), where a stream costs seeks for each size asked of it
// and refills of its own. Reads go no further than the size the file had
// when it was opened. Where the thread notes what its readers see
// (NoteSeenFiles), a file whose every byte was read is noted with its size
// and CRC when it is closed, so that the manifest check need not read it
// again.
class InFile {
 public:
  enum : size_t { kChunk = 1 << 16 };
  InFile() = default;
  ~InFile() {
    if (fd_ < 0) return;
    close(fd_);
    if (seen_ && summed_ == size_) seen_->Note(path_.c_str(), size_, crc_);
  }
  InFile(const InFile &) = delete;
  InFile &operator=(const InFile &) = delete;

  // False when the file cannot be opened or is no regular file (OpenFile's
  // refusals).
  bool Open(const char *path) {
    fd_ = OpenRegularFile(path, &size_);
    seen_ = fd_ >= 0 ? NoteSeenFiles::Current() : nullptr;
    if (seen_) {
      try {
        path_ = path;
      } catch (const std::bad_alloc &) {
        seen_ = nullptr;
      }
    }
    return fd_ >= 0;
  }
  uint64_t Size() const { return size_; }
  void Seek(uint64_t offset) { pos_ = offset; }

  // The next len bytes (at most kChunk), valid until the next call; null
  // when the file ends before them or cannot be read.
  const uint8_t *Take(size_t len) {
    if (pos_ > size_ || len > size_ - pos_) return nullptr;
    if (pos_ < start_ || pos_ - start_ + len > held_) {
      const size_t cap = static_cast<size_t>(std::min<uint64_t>(kChunk, std::max<uint64_t>(size_, 1)));
      if (len > cap) return nullptr;
      if (!chunk_) chunk_.reset(new (std::nothrow) uint8_t[cap]);
      if (!chunk_) return nullptr;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(cap, size_ - pos_));
      const long got = ReadAt(fd_, chunk_.get(), want, pos_);
      held_ = 0;
      if (got < 0 || static_cast<size_t>(got) < len) return nullptr;
      start_ = pos_;
      held_ = static_cast<size_t>(got);
      Sum(chunk_.get(), start_, held_);
    }
    const uint8_t *p = chunk_.get() + (pos_ - start_);
    pos_ += len;
    return p;
  }

  // Copies the next len bytes into out; false when the file ends first.
  bool Read(uint8_t *out, size_t len) {
    if (len == 0) return true;
    if (len <= kChunk) {
      const uint8_t *p = Take(len);
      if (p) memcpy(out, p, len);
      return p != nullptr;
    }
    // More than a chunk goes straight where it belongs.
    if (pos_ > size_ || len > size_ - pos_) return false;
    const long got = ReadAt(fd_, out, len, pos_);
    if (got < 0 || static_cast<size_t>(got) != len) return false;
    Sum(out, pos_, len);
    pos_ += len;
    return true;
  }

 private:
  // Continues the CRC over bytes [at, at + n) read from the file, where they
  // follow those summed so far without a gap.
  void Sum(const uint8_t *bytes, uint64_t at, size_t n) {
    if (!seen_ || at > summed_ || at + n <= summed_) return;
    const size_t skip = static_cast<size_t>(summed_ - at);
    crc_ = Crc32c(crc_, bytes + skip, n - skip);
    summed_ = at + n;
  }

  int fd_ = -1;
  SeenFiles *seen_ = nullptr;
  std::string path_;
  uint64_t summed_ = 0;  // bytes from the start in crc_
  uint32_t crc_ = 0;
  uint64_t size_ = 0, pos_ = 0;
  uint64_t start_ = 0;  // the chunk holds the bytes from start_
  size_t held_ = 0;     // and this many of them
  std::unique_ptr<uint8_t[]> chunk_;
};

bool StreamSize(InFile &f, uint64_t *size) {
  *size = f.Size();
  return true;
}

bool SeekTo(InFile &f, uint64_t offset) {
  f.Seek(offset);
  return true;
}

bool ReadBytes(InFile &f, uint8_t *buf, size_t len) { return f.Read(buf, len); }

// Reads `count` fields of `width` bytes, each decoded by get(src, index)
// straight from the file's chunk.
template <typename Get>
bool ReadFields(InFile &f, uint64_t count, size_t width, Get get) {
  const size_t per = InFile::kChunk / width;
  for (uint64_t done = 0; done < count;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(per, count - done));
    const uint8_t *p = f.Take(k * width);
    if (!p) return false;
    for (size_t i = 0; i < k; ++i) get(p + i * width, done + i);
    done += k;
  }
  return true;
}

// The largest record a molecule can have: both counts are 16-bit.
const uint32_t kCtMaxRecord = kCtHeadLen + (kCtAtomLen + kCtBondLen) * 32767u;
const uint32_t kCtMinRecord = kCtHeadLen + kCtAtomLen;

// Rows of the element-flag table; a kind 'd' record cannot name more types.
const int16_t kMaxAtomTypes = 14;

}  // namespace

// ---- Binary matrix file ---------------------------------------------------

ErrCode WriteBinMatrix(const MatrixInf *mi, const char *path) {
  // A record whose arrays do not match its matrix cannot be stored without
  // reading past them; refuse it before an existing file is truncated.
  if (!mi || !mi->matrix) return kErrWriteMatrix;
  const Matrix *m = mi->matrix;
  const uint64_t elems = static_cast<uint64_t>(m->rows) * m->cols;
  const uint32_t nObjects = mi->objectsAreRows ? m->rows : m->cols;
  const uint32_t nVars = mi->objectsAreRows ? m->cols : m->rows;
  if (elems > 0 && !m->data) return kErrWriteMatrix;
  if (mi->nClusters != 0 &&
      (!mi->clusterOf || !mi->clusterSizes || mi->nObjects != nObjects))
    return kErrWriteMatrix;
  if (mi->hasRowIds && !mi->rowIds) return kErrWriteMatrix;

  FilePtr f(OpenFile(path, "wb"));
  if (!f) return kErrOpenMatrix;

  uint8_t h[kBinHeaderLen] = {};
  PutU32BE(h + 0, mi->nClusters);
  PutU32BE(h + 4, m->rows);
  PutU32BE(h + 8, m->cols);
  PutU32BE(h + 12, 1);
  PutU32BE(h + 16, nVars < 2 ? 1 : 2);
  PutU16BE(h + 20, 2);
  h[22] = mi->objectsAreRows;
  h[23] = mi->hasRowIds;
  h[24] = mi->fileFlag;
  h[25] = static_cast<uint8_t>(mi->dataCode);
  h[26] = 0x30;
  h[27] = 0xFF;
  PutI32BE(h + 28, -1);
  PutU16BE(h + 96, 42);
  PutU16BE(h + 98, 6);
  PutU16BE(h + 100, 384);
  PutU16BE(h + 102, 500);
  if (fwrite(h, 1, sizeof h, f.get()) != sizeof h) return kErrWriteMatrix;
  // A matrix without elements has an empty data block, which counts as short.
  if (elems == 0) return kErrWriteMatrix;

  const double *data = m->data;
  if (!WriteFields(f.get(), elems, 8, [data](uint8_t *p, uint64_t i) { PutF64BE(p, data[i]); }))
    return kErrWriteMatrix;
  if (mi->nClusters != 0) {
    const uint16_t *of = mi->clusterOf;
    const uint32_t *sizes = mi->clusterSizes;
    if (!WriteFields(f.get(), nObjects, 2, [of](uint8_t *p, uint64_t i) { PutU16BE(p, of[i]); }) ||
        !WriteFields(f.get(), mi->nClusters, 4,
                     [sizes](uint8_t *p, uint64_t i) { PutU32BE(p, sizes[i]); }))
      return kErrWriteMatrix;
  }
  if (mi->hasRowIds) {
    const uint32_t *ids = mi->rowIds;
    if (!WriteFields(f.get(), m->rows, 4, [ids](uint8_t *p, uint64_t i) { PutU32BE(p, ids[i]); }))
      return kErrWriteMatrix;
  }
  return CloseWritten(f) ? kOk : kErrWriteMatrix;
}

namespace {

// What a matrix file's header says, checked against the file's size.
struct BinHeader {
  uint32_t clusters32 = 0, rows = 0, cols = 0, nObjects = 0;
  uint8_t objectsAreRows = 0, hasRowIds = 0, fileFlag = 0, dataCode = 0;
  uint64_t elems = 0;  // rows * cols
};

// Reads the header; kOk, or kErrReadMatrix when it is cut or names blocks
// that the file cannot hold.
ErrCode ReadBinHeader(InFile &f, BinHeader *bh) {
  uint64_t size = 0;
  uint8_t h[kBinHeaderLen];
  if (!StreamSize(f, &size) || size < kBinHeaderLen || !ReadBytes(f, h, sizeof h)) return kErrReadMatrix;
  bh->clusters32 = GetU32BE(h + 0);
  bh->rows = GetU32BE(h + 4);
  bh->cols = GetU32BE(h + 8);
  bh->objectsAreRows = h[22];
  bh->hasRowIds = h[23];
  bh->fileFlag = h[24];
  bh->dataCode = h[25];
  bh->nObjects = bh->objectsAreRows ? bh->rows : bh->cols;

  // Every block must fit in what the file holds. rows * cols < 2^64 and the
  // other terms are checked one at a time against the bytes left, so none of
  // the sums can overflow. A count of clusters above 16 bits cannot be kept
  // in the record.
  uint64_t left = size - kBinHeaderLen;
  bh->elems = static_cast<uint64_t>(bh->rows) * bh->cols;
  bool fits = bh->elems != 0 && bh->clusters32 <= 0xFFFF && bh->elems <= left / 8;
  if (fits) left -= bh->elems * 8;
  if (fits && bh->clusters32 != 0) {
    const uint64_t clusterBytes =
        2 * static_cast<uint64_t>(bh->nObjects) + 4 * static_cast<uint64_t>(bh->clusters32);
    fits = clusterBytes <= left;
    if (fits) left -= clusterBytes;
  }
  if (fits && bh->hasRowIds) fits = 4 * static_cast<uint64_t>(bh->rows) <= left;
  return fits ? kOk : kErrReadMatrix;
}

// Reads the data block into mi's matrix, or skips it.
ErrCode ReadBinData(InFile &f, const BinHeader &bh, bool loadData, MatrixInf *mi) {
  if (!loadData) return SeekTo(f, kBinHeaderLen + bh.elems * 8) ? kOk : kErrReadMatrix;
  double *data = mi->matrix->data;
  // A NaN or an infinity is no number a model holds: the file is damaged.
  bool finite = true;
  if (!ReadFields(f, bh.elems, 8, [data, &finite](const uint8_t *p, uint64_t i) {
        data[i] = GetF64BE(p);
        if (!std::isfinite(data[i])) finite = false;
      }) || !finite)
    return kErrReadMatrix;
  return kOk;
}

// Reads the cluster block into mi (its arrays then belong to mi) and checks
// it against the objects.
ErrCode ReadBinClusters(InFile &f, const BinHeader &bh, MatrixInf *mi) {
  const uint16_t nClusters = static_cast<uint16_t>(bh.clusters32);
  const uint32_t nObjects = bh.nObjects;
  // Set the count first: the record's release frees the arrays by it.
  mi->nClusters = nClusters;
  mi->clusterOf = static_cast<uint16_t *>(malloc(sizeof(uint16_t) * nObjects));
  mi->clusterSizes = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * nClusters));
  MallocPtr<uint32_t> members(static_cast<uint32_t *>(calloc(nClusters, sizeof(uint32_t))));
  if (!mi->clusterOf || !mi->clusterSizes || !members) return kErrMemory;
  uint16_t *of = mi->clusterOf;
  uint32_t *sizes = mi->clusterSizes;
  if (!ReadFields(f, nObjects, 2, [of](const uint8_t *p, uint64_t i) { of[i] = GetU16BE(p); }) ||
      !ReadFields(f, nClusters, 4, [sizes](const uint8_t *p, uint64_t i) { sizes[i] = GetU32BE(p); }))
    return kErrReadMatrix;
  // Cluster numbers index clusterSizes, and the sizes are trusted by every
  // loop over a cluster's members, so both must agree with the objects.
  uint32_t *count = members.get();
  for (uint32_t i = 0; i < nObjects; ++i) {
    if (of[i] > nClusters) return kErrReadMatrix;
    if (of[i] != 0) ++count[of[i] - 1];
  }
  for (uint32_t c = 0; c < nClusters; ++c)
    if (count[c] != sizes[c]) return kErrReadMatrix;
  return kOk;
}

// Reads the row numbers into mi (the array then belongs to mi).
ErrCode ReadBinRowIds(InFile &f, const BinHeader &bh, MatrixInf *mi) {
  mi->rowIds = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * bh.rows));
  if (!mi->rowIds) return kErrMemory;
  uint32_t *ids = mi->rowIds;
  if (!ReadFields(f, bh.rows, 4, [ids](const uint8_t *p, uint64_t i) { ids[i] = GetU32BE(p); }))
    return kErrReadMatrix;
  return kOk;
}

}  // namespace

MatrixInf *ReadBinMatrix(const char *path, bool loadData, ErrCode *err) {
  *err = kOk;
  InFile f;
  if (!f.Open(path)) {
    *err = kErrOpenMatrix;
    return nullptr;
  }
  BinHeader bh;
  if ((*err = ReadBinHeader(f, &bh)) != kOk) return nullptr;
  Matrix *m = InitMatrix("rMatrix", bh.rows, bh.cols);
  if (!m) {
    *err = kErrMemory;
    return nullptr;
  }
  MatrixInfPtr mi(InitMatrixInf(m, bh.objectsAreRows));
  if (!mi) {
    FreeMatrix(m);
    *err = kErrMemory;
    return nullptr;
  }
  mi->dataCode = static_cast<char>(bh.dataCode);
  if (bh.fileFlag == 1) mi->fileFlag = 1;
  mi->hasRowIds = bh.hasRowIds;
  if ((*err = ReadBinData(f, bh, loadData, mi.get())) != kOk) return nullptr;
  if (bh.clusters32 != 0 && (*err = ReadBinClusters(f, bh, mi.get())) != kOk) return nullptr;
  if (bh.hasRowIds && (*err = ReadBinRowIds(f, bh, mi.get())) != kOk) return nullptr;
  return mi.release();
}

// ---- Molecule database ------------------------------------------------------

ErrCode WriteMolCTData(FILE *ct, uint32_t recSize, const MolRec *mol) {
  if (!ct || !mol) return kErrWriteCt;
  const int16_t a = mol->nAtoms, b = mol->nBonds;
  if (a < 1 || b < 0 || !mol->atoms || (b > 0 && !mol->bonds)) return kErrWriteCt;
  if (recSize < CtRecordSize(a, b)) return kErrWriteCt;

  MallocPtr<uint8_t> buf(static_cast<uint8_t *>(calloc(recSize, 1)));
  if (!buf) return kErrMemory;
  uint8_t *p = buf.get();
  PutI16BE(p + 0, a);
  PutI16BE(p + 2, b);
  PutU32BE(p + 4, 0);
  p += kCtHeadLen;
  for (int16_t i = 0; i < a; ++i, p += kCtAtomLen) {
    const MolAtom &at = mol->atoms[i];
    p[0] = static_cast<uint8_t>(at.element);
    p[1] = static_cast<uint8_t>(at.valence);
    p[2] = static_cast<uint8_t>(at.charge);
    PutF32BE(p + 8, at.x);
    PutF32BE(p + 12, at.y);
    PutF32BE(p + 16, at.x3);
    PutF32BE(p + 20, at.y3);
    PutF32BE(p + 24, at.z3);
  }
  for (int16_t i = 0; i < b; ++i, p += kCtBondLen) {
    const MolBond &bd = mol->bonds[i];
    p[0] = static_cast<uint8_t>(bd.type);
    PutI16BE(p + 4, bd.atom1);
    PutI16BE(p + 6, bd.atom2);
  }
  return fwrite(buf.get(), 1, recSize, ct) == recSize ? kOk : kErrWriteCt;
}

ErrCode ReadMolCTData(FILE *ct, uint32_t recSize, MolRec *mol) {
  if (!ct || !mol) return kErrReadCt;
  uint64_t left = 0;
  if (recSize < kCtMinRecord || recSize > kCtMaxRecord || !StreamRemaining(ct, &left) ||
      recSize > left)
    return kErrReadCt;
  MallocPtr<uint8_t> buf(static_cast<uint8_t *>(malloc(recSize)));
  if (!buf) return kErrMemory;
  if (!ReadBytes(ct, buf.get(), recSize)) return kErrReadCt;

  const uint8_t *p = buf.get();
  const int16_t a = GetI16BE(p + 0), b = GetI16BE(p + 2);
  if (a < 1 || b < 0 || CtRecordSize(a, b) > recSize) return kErrReadCt;
  MallocPtr<MolAtom> atoms(static_cast<MolAtom *>(calloc(a, sizeof(MolAtom))));
  MallocPtr<MolBond> bonds(b > 0 ? static_cast<MolBond *>(calloc(b, sizeof(MolBond))) : nullptr);
  if (!atoms || (b > 0 && !bonds)) return kErrMemory;

  const uint32_t reserved = GetU32BE(p + 4);
  p += kCtHeadLen;
  for (int16_t i = 0; i < a; ++i, p += kCtAtomLen) {
    MolAtom &at = atoms.get()[i];
    at.element = static_cast<int8_t>(p[0]);
    at.valence = static_cast<int8_t>(p[1]);
    at.charge = static_cast<int8_t>(p[2]);
    at.x = GetF32BE(p + 8);
    at.y = GetF32BE(p + 12);
    at.x3 = GetF32BE(p + 16);
    at.y3 = GetF32BE(p + 20);
    at.z3 = GetF32BE(p + 24);
  }
  for (int16_t i = 0; i < b; ++i, p += kCtBondLen) {
    MolBond &bd = bonds.get()[i];
    bd.type = static_cast<int8_t>(p[0]);
    bd.atom1 = GetI16BE(p + 4);
    bd.atom2 = GetI16BE(p + 6);
    // Bond atoms index the atom array in every later pass.
    if (bd.atom1 < 1 || bd.atom1 > a || bd.atom2 < 1 || bd.atom2 > a) return kErrReadCt;
  }
  free(mol->atoms);
  free(mol->bonds);
  mol->atoms = atoms.release();
  mol->bonds = bonds.release();
  mol->nAtoms = a;
  mol->nBonds = b;
  mol->reserved = reserved;
  return kOk;
}

ErrCode WriteCtIndex(const char *modelDir, uint32_t n, const uint32_t *endOffsets) {
  if (n > 0 && !endOffsets) return kErrWriteCt;
  char path[kFileNameLen];
  if (!JoinPath(path, sizeof path, modelDir, kMolCtiFile)) return kErrCreateCtIndex;
  FilePtr f(OpenFile(path, "wb"));
  if (!f) return kErrCreateCtIndex;
  uint8_t head[4];
  PutU32BE(head, n);
  if (fwrite(head, 1, sizeof head, f.get()) != sizeof head ||
      !WriteFields(f.get(), n, 4, [endOffsets](uint8_t *p, uint64_t i) { PutU32BE(p, endOffsets[i]); }))
    return kErrWriteCt;
  return CloseWritten(f) ? kOk : kErrWriteCt;
}

uint32_t *ReadCtIndex(const char *modelDir, uint32_t *n, ErrCode *err) {
  *n = 0;
  *err = kOk;
  char path[kFileNameLen];
  if (!JoinPath(path, sizeof path, modelDir, kMolCtiFile)) {
    *err = kErrOpenCt;
    return nullptr;
  }
  InFile f;
  if (!f.Open(path)) {
    *err = kErrOpenCt;
    return nullptr;
  }
  uint64_t size = 0;
  uint8_t head[4];
  if (!StreamSize(f, &size) || !ReadBytes(f, head, sizeof head)) {
    *err = kErrReadCt;
    return nullptr;
  }
  const uint32_t count = GetU32BE(head);
  if (4 + 4 * static_cast<uint64_t>(count) > size) {
    *err = kErrReadCt;
    return nullptr;
  }

  // The offsets point into the data file, so it bounds the last of them.
  uint64_t dataSize = 0;
  {
    char dataPath[kFileNameLen];
    InFile data;
    if (!JoinPath(dataPath, sizeof dataPath, modelDir, kMolCtFile) || !data.Open(dataPath)) {
      *err = kErrOpenCt;
      return nullptr;
    }
    if (!StreamSize(data, &dataSize)) {
      *err = kErrReadCt;
      return nullptr;
    }
  }

  MallocPtr<uint32_t> ends(static_cast<uint32_t *>(malloc(sizeof(uint32_t) * std::max<uint32_t>(count, 1))));
  if (!ends) {
    *err = kErrMemory;
    return nullptr;
  }
  uint32_t *e = ends.get();
  if (!ReadFields(f, count, 4, [e](const uint8_t *p, uint64_t i) { e[i] = GetU32BE(p); })) {
    *err = kErrReadCt;
    return nullptr;
  }
  // Each record holds at least one atom and at most what 16-bit counts allow.
  uint32_t prev = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (e[i] <= prev || e[i] - prev < kCtMinRecord || e[i] - prev > kCtMaxRecord || e[i] > dataSize) {
      *err = kErrReadCt;
      return nullptr;
    }
    prev = e[i];
  }
  *n = count;
  return ends.release();
}

ErrCode WriteAllForms(uint32_t n, const char *forms, const char *modelDir) {
  if (n > 0 && !forms) return kErrWriteData;
  char path[kFileNameLen];
  if (!JoinPath(path, sizeof path, modelDir, kMolFormFile)) return kErrOpenData;
  FilePtr f(OpenFile(path, "wb"));
  if (!f) return kErrOpenData;
  // Each record is stored as its text, a terminator and zeros, whatever the
  // caller's slot holds after its terminator.
  auto put = [forms](uint8_t *p, uint64_t i) {
    const char *src = forms + i * kFormRecLen;
    size_t len = strnlen(src, kFormRecLen - 1);
    memset(p, 0, kFormRecLen);
    memcpy(p, src, len);
  };
  if (!WriteFields(f.get(), n, kFormRecLen, put)) return kErrWriteData;
  return CloseWritten(f) ? kOk : kErrWriteData;
}

char *ReadAllForms(uint32_t *n, ErrCode *err, const char *modelDir) {
  *n = 0;
  *err = kOk;
  char path[kFileNameLen];
  InFile f;
  if (!JoinPath(path, sizeof path, modelDir, kMolFormFile) || !f.Open(path)) {
    *err = kErrOpenData;
    return nullptr;
  }
  uint64_t size = 0;
  if (!StreamSize(f, &size) || size / kFormRecLen > UINT32_MAX) {
    *err = kErrReadData;
    return nullptr;
  }
  const uint32_t count = static_cast<uint32_t>(size / kFormRecLen);
  const size_t bytes = static_cast<size_t>(count) * kFormRecLen;
  MallocPtr<char> forms(static_cast<char *>(malloc(std::max<size_t>(bytes, 1))));
  if (!forms) {
    *err = kErrMemory;
    return nullptr;
  }
  if (!ReadBytes(f, reinterpret_cast<uint8_t *>(forms.get()), bytes)) {
    *err = kErrReadData;
    return nullptr;
  }
  // Formulas are used as C strings; a slot without its terminator is damage.
  for (uint32_t i = 0; i < count; ++i) {
    if (!memchr(forms.get() + static_cast<size_t>(i) * kFormRecLen, '\0', kFormRecLen)) {
      *err = kErrReadData;
      return nullptr;
    }
  }
  *n = count;
  return forms.release();
}

ErrCode WriteFloatData(const Matrix *values, const char *modelDir) {
  // More values than slots would run into the next molecule's group.
  if (!values || values->cols > kFloatMaxValues ||
      (static_cast<uint64_t>(values->rows) * values->cols > 0 && !values->data))
    return kErrWriteKow;
  char path[kFileNameLen];
  FilePtr f(JoinPath(path, sizeof path, modelDir, kMolDataFile) ? OpenFile(path, "wb") : nullptr);
  if (!f) return kErrOpenKow;
  const uint32_t w = values->cols;
  for (uint32_t r = 0; r < values->rows; ++r) {
    uint8_t buf[4 * kFloatMaxValues];
    for (uint32_t k = 0; k < w; ++k)
      PutF32BE(buf + 4 * k, static_cast<float>(values->data[static_cast<uint64_t>(r) * w + k]));
    if (!SeekTo(f.get(), kFloatValueOffset + static_cast<uint64_t>(kFloatRecLen) * r) ||
        fwrite(buf, 4, w, f.get()) != w)
      return kErrWriteKow;
  }
  return CloseWritten(f) ? kOk : kErrWriteKow;
}

ErrCode ReadFloatData(uint32_t n, const uint32_t *objNums, uint32_t w,
                      float *values, const char *modelDir) {
  char path[kFileNameLen];
  InFile f;
  if (!JoinPath(path, sizeof path, modelDir, kMolDataFile) || !f.Open(path)) return kErrOpenResult;
  if (w > kFloatMaxValues || (n > 0 && w > 0 && !values)) return kErrReadKow;
  uint64_t size = 0;
  if (!StreamSize(f, &size)) return kErrReadKow;
  auto object = [objNums](uint32_t i) -> uint64_t { return objNums ? objNums[i] : uint64_t(i) + 1; };
  auto start = [](uint64_t obj) { return kFloatValueOffset + kFloatRecLen * (obj - 1); };
  // Check every request first, so that a bad one leaves the output untouched.
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t obj = object(i);
    if (obj != 0 && start(obj) + 4 * w > size) return kErrReadKow;
  }
  // The values are read aside and stored only when every one is a number:
  // a NaN or an infinity in the file is damage, never an experimental value.
  const size_t total = static_cast<size_t>(n) * w;  // w <= 8: no overflow
  if (total == 0) return kOk;
  MallocPtr<float> read(static_cast<float *>(malloc(total * sizeof(float))));
  if (!read) return kErrMemory;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t obj = object(i);
    if (obj == 0) continue;
    uint8_t buf[4 * kFloatMaxValues];
    if (!SeekTo(f, start(obj)) || !ReadBytes(f, buf, 4 * w)) return kErrReadKow;
    for (uint32_t k = 0; k < w; ++k) {
      const float v = GetF32BE(buf + 4 * k);
      if (!std::isfinite(v)) return kErrReadKow;
      read.get()[static_cast<size_t>(i) * w + k] = v;
    }
  }
  for (uint32_t i = 0; i < n; ++i)
    if (object(i) != 0)
      memcpy(values + static_cast<size_t>(i) * w, read.get() + static_cast<size_t>(i) * w, sizeof(float) * w);
  return kOk;
}

// ---- Zero-values and selection files ----------------------------------------

bool WriteZeroValues(const InfoHead *h, const char *path) {
  if (!h || (h->zeroCount > 0 && !h->zeroCols)) return false;
  FilePtr f(OpenFile(path, "wb"));
  if (!f) return false;
  uint8_t head[kZeroHeadLen] = {};
  head[0] = static_cast<uint8_t>(h->kind);
  memcpy(head + 1, h->elemFlags, kElemFlagsLen - 1);
  head[kElemFlagsLen] = 0;  // the flags' terminator, whatever the record holds
  PutI16BE(head + 22, h->vecLen);
  PutI16BE(head + 24, h->atomTypes);
  PutU32BE(head + 94, h->zeroCount);
  // Bytes 98 to 101 stay zero: the indices follow the whole 102-byte header,
  // which is what files of this format hold (102 + 4 bytes per column).
  const uint32_t *cols = h->zeroCols;
  if (fwrite(head, 1, sizeof head, f.get()) != sizeof head ||
      !WriteFields(f.get(), h->zeroCount, 4, [cols](uint8_t *p, uint64_t i) { PutU32BE(p, cols[i]); }))
    return false;
  return CloseWritten(f);
}

InfoHead *ReadZeroValues(const char *path, ErrCode *err) {
  *err = kOk;
  InFile f;
  if (!f.Open(path)) {
    *err = kErrOpenData;
    return nullptr;
  }
  InfoHeadPtr info(InitInfoHead('?'));
  if (!info) {
    *err = kErrMemory;
    return nullptr;
  }
  uint64_t size = 0;
  uint8_t head[kZeroHeadLen];
  if (!StreamSize(f, &size) || size < kZeroHeadLen || !ReadBytes(f, head, sizeof head)) {
    *err = kErrReadData;
    return nullptr;
  }
  info->kind = static_cast<char>(head[0]);
  memcpy(info->elemFlags, head + 1, kElemFlagsLen);
  info->vecLen = GetI16BE(head + 22);
  info->atomTypes = GetI16BE(head + 24);
  const uint32_t count = GetU32BE(head + 94);

  bool sound = info->elemFlags[kElemFlagsLen - 1] == '\0' &&
               kZeroHeadLen + 4 * static_cast<uint64_t>(count) <= size;
  for (int i = 0; sound && i < kElemFlagsLen - 1; ++i)
    sound = info->elemFlags[i] == '0' || info->elemFlags[i] == '1';
  // A structure-descriptor record describes its own width; its indices must
  // lie inside it (an unset width, 0 types, is left to the caller).
  uint64_t width = 0;
  if (sound && info->kind == 'd') {
    sound = info->vecLen >= 0 && info->atomTypes >= 0 && info->atomTypes <= kMaxAtomTypes;
    const uint64_t types = static_cast<uint64_t>(info->atomTypes);
    width = types * (types + 1) / 2 * (static_cast<uint64_t>(info->vecLen) + 1);
  }
  if (!sound) {
    *err = kErrReadData;
    return nullptr;
  }
  if (count > 0) {
    info->zeroCols = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * count));
    if (!info->zeroCols) {
      *err = kErrMemory;
      return nullptr;
    }
    info->zeroCount = count;
    uint32_t *cols = info->zeroCols;
    if (!ReadFields(f, count, 4, [cols](const uint8_t *p, uint64_t i) { cols[i] = GetU32BE(p); })) {
      *err = kErrReadData;
      return nullptr;
    }
    // The removal walks the columns and this list side by side; it needs the
    // list strictly ascending.
    for (uint32_t i = 0; i < count; ++i) {
      if ((i > 0 && cols[i] <= cols[i - 1]) || (width > 0 && cols[i] >= width)) {
        *err = kErrReadData;
        return nullptr;
      }
    }
  }
  return info.release();
}

bool WriteSelection(int16_t t, const int16_t *cols, const char *path) {
  if (t > 1 && !cols) return false;
  FilePtr f(OpenFile(path, "wb"));
  if (!f) return false;
  uint8_t head[2];
  PutI16BE(head, t);
  bool ok = fwrite(head, 1, sizeof head, f.get()) == sizeof head;
  if (ok && t > 1)
    ok = WriteFields(f.get(), static_cast<uint64_t>(t - 1), 2,
                     [cols](uint8_t *p, uint64_t i) { PutI16BE(p, cols[i]); });
  return CloseWritten(f) && ok;
}

int16_t *ReadSelection(int16_t *t, const char *path, ErrCode *err) {
  *t = 0;
  *err = kOk;
  InFile f;
  if (!f.Open(path)) {
    *err = kErrOpenData;
    return nullptr;
  }
  uint64_t size = 0;
  uint8_t head[2];
  if (!StreamSize(f, &size) || !ReadBytes(f, head, sizeof head)) {
    *err = kErrReadData;
    return nullptr;
  }
  const int16_t terms = GetI16BE(head);
  if (terms < 0) {
    *err = kErrReadData;
    return nullptr;
  }
  if (terms <= 1) {
    *t = terms;
    return nullptr;
  }
  const uint32_t count = static_cast<uint32_t>(terms - 1);
  if (2 + 2 * static_cast<uint64_t>(count) > size) {
    *err = kErrReadData;
    return nullptr;
  }
  MallocPtr<int16_t> cols(static_cast<int16_t *>(malloc(sizeof(int16_t) * count)));
  if (!cols) {
    *err = kErrMemory;
    return nullptr;
  }
  int16_t *c = cols.get();
  if (!ReadFields(f, count, 2, [c](const uint8_t *p, uint64_t i) { c[i] = GetI16BE(p); })) {
    *err = kErrReadData;
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (c[i] < 0) {
      *err = kErrReadData;
      return nullptr;
    }
  }
  *t = terms;
  return cols.release();
}

// ---- Kow text file ------------------------------------------------------------

namespace {

bool IsWhiteSpaceName(const char *d) {
  static const char *const kNames[] = {"NewLine", "newline", "Space", "space", "Tab", "tab"};
  for (const char *name : kNames)
    if (strcmp(d, name) == 0) return true;
  return false;
}

// Matches the literal separator after a number the way formatted input
// matches the ordinary characters of its format: white space in the
// separator skips any amount of white space, every other character must come
// next; the first one that does not is left unread.
void MatchSeparator(FILE *f, const char *sep) {
  for (const char *s = sep; *s; ++s) {
    int c;
    if (isspace(static_cast<unsigned char>(*s))) {
      while ((c = getc(f)) != EOF && isspace(c)) {
      }
      if (c != EOF) ungetc(c, f);
      continue;
    }
    c = getc(f);
    if (c != static_cast<unsigned char>(*s)) {
      if (c != EOF) ungetc(c, f);
      return;
    }
  }
}

}  // namespace

ErrCode ReadKowTxt(uint32_t n, const char *path, const char *delimiter, float *values) {
  FilePtr f(OpenFile(path, "r"));
  if (!f) return kErrOpenKow;
  if (n > 0 && !values) return kErrKowEntries;
  const char *sep = (!delimiter || IsWhiteSpaceName(delimiter)) ? "" : delimiter;
  uint32_t stored = 0;
  char text[kErrDetailLen];
  while (stored < n) {
    float v;
    const int got = fscanf(f.get(), "%f", &v);
    if (got == 0) {
      snprintf(text, sizeof text, "Error: Value %u of the Kow text file is not a number", stored + 1);
      SetErrDetail(text);
      return kErrKowEntries;
    }
    if (got != 1) break;
    // "nan", "inf" and numbers beyond single precision convert, but are no
    // log Kow; nor is anything beyond kKowTextLimit, which no measurement
    // reaches (the empty-value marker -999.999 among them).
    if (!IsMeasuredValue(v)) {
      snprintf(text, sizeof text,
               "Error: Value %u of the Kow text file is not a number between %g and %g",
               stored + 1, -kKowTextLimit, kKowTextLimit);
      SetErrDetail(text);
      return kErrReadKow;
    }
    values[stored++] = v;
    MatchSeparator(f.get(), sep);
    if (feof(f.get())) break;
  }
  if (stored >= n) return kOk;
  snprintf(text, sizeof text, "Error: The Kow text file holds %u values for %u entries", stored, n);
  SetErrDetail(text);
  return kErrKowEntries;
}

// ---- Failure detail -------------------------------------------------------------

namespace {
std::mutex gDetailLock;
char gDetail[kErrDetailLen];
}  // namespace

void SetErrDetail(const char *text) {
  std::lock_guard<std::mutex> hold(gDetailLock);
  snprintf(gDetail, sizeof gDetail, "%s", text ? text : "");
}

void ClearErrDetail() {
  std::lock_guard<std::mutex> hold(gDetailLock);
  gDetail[0] = '\0';
}

bool GetErrDetail(char *out, size_t cap) {
  if (!out || cap == 0) return false;
  std::lock_guard<std::mutex> hold(gDetailLock);
  snprintf(out, cap, "%s", gDetail);
  return gDetail[0] != '\0';
}

