// The refinement file: a header of sizes, settings and figures, the tree
// starts, the nodes, and a check sum of everything before it.
#include "store/RefineFile.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/ByteOrder.h"
#include "base/FileSystem.h"

namespace {

const uint8_t kMagic[8] = {'O', 'R', 'V', 'G', 'B', 'T', '\r', '\n'};
const uint16_t kVersion = 1;
// magic, version, three column counts, settings, figures, base, tree and
// node counts
const size_t kHeaderSize = 8 + 2 + 3 * 4 + (2 + 2 + 4 * 4 + 4 + 4 + 8) + (3 * 4 + 6 * 8) + 4 + 4 + 4;
// One node as the loops below store it: feature, value, left, right and the flag, 17 bytes. The
// header is 130 bytes, so one tree of one node makes a file of 130 + 4 + 17 + 8 = 159.
const size_t kNodeSize = 4 + 4 + 4 + 4 + 1;
const size_t kSumSize = 8;
// Far beyond any ensemble trained here (a few MB), small enough to read whole.
const uint32_t kMaxTrees = 100000;
const uint32_t kMaxNodes = 8000000;

// FNV-1a, 64 bits: enough to tell a damaged file from a sound one.
uint64_t CheckSum(const uint8_t *p, size_t n) {
  // The unsigned product wraps modulo 2^64, as the hash requires.
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Puts fields one after the other, moving p by each width without a bounds check. The buffer is
// sized beforehand from kHeaderSize and kNodeSize, so a field added or widened must change those
// constants, the Reader calls and kVersion together.
struct Writer {
  uint8_t *p;
  void U8(uint8_t v) { *p++ = v; }
  void U16(uint16_t v) { PutU16BE(p, v); p += 2; }
  void U32(uint32_t v) { PutU32BE(p, v); p += 4; }
  void U64(uint64_t v) { PutU64BE(p, v); p += 8; }
  void I32(int32_t v) { PutI32BE(p, v); p += 4; }
  void F32(float v) { PutF32BE(p, v); p += 4; }
  void F64(double v) { PutF64BE(p, v); p += 8; }
};

// Mirror of Writer, equally without bounds checks: ReadRefineFile must prove the bytes are there
// before it calls these, and must read in the order they were written.
struct Reader {
  const uint8_t *p;
  uint8_t U8() { return *p++; }
  uint16_t U16() { uint16_t v = GetU16BE(p); p += 2; return v; }
  uint32_t U32() { uint32_t v = GetU32BE(p); p += 4; return v; }
  uint64_t U64() { uint64_t v = GetU64BE(p); p += 8; return v; }
  int32_t I32() { int32_t v = GetI32BE(p); p += 4; return v; }
  float F32() { float v = GetF32BE(p); p += 4; return v; }
  double F64() { double v = GetF64BE(p); p += 8; return v; }
};

}  // namespace

ErrCode WriteRefineFile(const char *path, const RefineData &d) {
  const TreeEnsemble &t = d.trees;
  // The same limits as in ReadRefineFile, so no file is written that the reader would refuse for
  // its counts; they also make the casts to uint32_t below lossless.
  if (t.starts.size() > kMaxTrees || t.nodes.size() > kMaxNodes) return kErrWriteData;
  const size_t size = kHeaderSize + 4 * t.starts.size() + kNodeSize * t.nodes.size() + kSumSize;
  std::vector<uint8_t> buf;
  try {
    buf.resize(size);
  } catch (const std::bad_alloc &) {
    return kErrMemory;
  }
  Writer w{buf.data()};
  memcpy(w.p, kMagic, sizeof kMagic);
  w.p += sizeof kMagic;
  w.U16(kVersion);
  w.U32(d.struCols);
  w.U32(d.subCols);
  w.U32(d.extras);
  const RefineSettings &s = d.settings;
  w.U16(s.folds);
  w.U16(s.maxDepth);
  w.F32(s.eta);
  w.F32(s.subsample);
  w.F32(s.colsample);
  w.F32(s.holdout);
  w.U32(s.maxTrees);
  w.U32(s.patience);
  w.U64(s.seed);
  const RefineFigures &f = d.figures;
  w.U32(f.molecules);
  w.U32(f.held);
  w.U32(f.trees);
  w.F64(f.bestRmse);
  w.F64(f.bestMae);
  w.F64(f.heldBestRmse);
  w.F64(f.heldBestMae);
  w.F64(f.heldRefinedRmse);
  w.F64(f.heldRefinedMae);
  w.F32(t.base);
  w.U32(static_cast<uint32_t>(t.starts.size()));
  w.U32(static_cast<uint32_t>(t.nodes.size()));
  for (uint32_t start : t.starts) w.U32(start);
  for (const TreeNode &n : t.nodes) {
    w.I32(n.feature);
    w.F32(n.value);
    w.U32(n.left);
    w.U32(n.right);
    w.U8(n.defaultLeft ? 1 : 0);
  }
  // Must come last: the sum covers all the bytes before it, and w.p has by now reached size -
  // kSumSize, where it belongs.
  w.U64(CheckSum(buf.data(), size - kSumSize));

  FILE *fp = OpenFile(path, "wb");
  if (!fp) return kErrOpenData;
  const bool written = fwrite(buf.data(), 1, size, fp) == size;
  const bool closed = fclose(fp) == 0;
  return written && closed ? kOk : kErrWriteData;
}

// *out is usable only with kOk: it is filled while reading, and a later check can still fail.
ErrCode ReadRefineFile(const char *path, RefineData *out) {
  *out = RefineData();
  FILE *fp = OpenFile(path, "rb");
  if (!fp) return kErrOpenData;
  // The largest file the two limits allow: 130 + 400000 + 136000000 + 8 = 136400138 bytes.
  const size_t cap = kHeaderSize + 4 * static_cast<size_t>(kMaxTrees) + kNodeSize * kMaxNodes + kSumSize;
  std::vector<uint8_t> buf;
  // Read in pieces up to the cap: the size the header claims is checked
  // against what is there, never trusted to size a buffer.
  try {
    uint8_t piece[65536];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, fp)) > 0) {
      if (buf.size() + got > cap) {
        fclose(fp);
        return kErrDamagedModel;
      }
      buf.insert(buf.end(), piece, piece + got);
    }
  } catch (const std::bad_alloc &) {
    fclose(fp);
    return kErrMemory;
  }
  // fread returns 0 at the end and on an error alike; ferror tells them apart and has to be asked
  // before fclose.
  const bool readError = ferror(fp) != 0;
  fclose(fp);
  // At least 138 bytes, which keeps the magic, the sum and all header reads inside the buffer.
  if (readError || buf.size() < kHeaderSize + kSumSize) return kErrDamagedModel;
  if (memcmp(buf.data(), kMagic, sizeof kMagic) != 0) return kErrDamagedModel;
  if (GetU64BE(buf.data() + buf.size() - kSumSize) != CheckSum(buf.data(), buf.size() - kSumSize))
    return kErrDamagedModel;

  Reader r{buf.data() + sizeof kMagic};
  if (r.U16() != kVersion) return kErrDamagedModel;
  out->struCols = r.U32();
  out->subCols = r.U32();
  out->extras = r.U32();
  RefineSettings &s = out->settings;
  s.folds = r.U16();
  s.maxDepth = r.U16();
  s.eta = r.F32();
  s.subsample = r.F32();
  s.colsample = r.F32();
  s.holdout = r.F32();
  s.maxTrees = r.U32();
  s.patience = r.U32();
  s.seed = r.U64();
  RefineFigures &f = out->figures;
  f.molecules = r.U32();
  f.held = r.U32();
  f.trees = r.U32();
  f.bestRmse = r.F64();
  f.bestMae = r.F64();
  f.heldBestRmse = r.F64();
  f.heldBestMae = r.F64();
  f.heldRefinedRmse = r.F64();
  f.heldRefinedMae = r.F64();
  TreeEnsemble &t = out->trees;
  t.base = r.F32();
  const uint32_t nTrees = r.U32(), nNodes = r.U32();
  if (nTrees > kMaxTrees || nNodes > kMaxNodes) return kErrDamagedModel;
  // An exact match, so missing and surplus bytes are both refused, and the unchecked reads of
  // starts and nodes below stay in range. One tree with 3 nodes needs 130 + 4 + 51 + 8 = 193
  // bytes.
  if (buf.size() != kHeaderSize + 4 * static_cast<size_t>(nTrees) + kNodeSize * nNodes + kSumSize)
    return kErrDamagedModel;
  // Summed in 64 bits, because three large counts could wrap to a small, plausible number in 32.
  // The total is not stored in the file but derived from the counts here.
  const uint64_t features = static_cast<uint64_t>(out->struCols) + out->subCols + out->extras;
  if (features == 0 || features > 1000000) return kErrDamagedModel;
  t.features = static_cast<uint32_t>(features);
  try {
    t.starts.resize(nTrees);
    t.nodes.resize(nNodes);
  } catch (const std::bad_alloc &) {
    return kErrMemory;
  }
  for (uint32_t k = 0; k < nTrees; k++) t.starts[k] = r.U32();
  for (uint32_t k = 0; k < nNodes; k++) {
    TreeNode &n = t.nodes[k];
    n.feature = r.I32();
    n.value = r.F32();
    n.left = r.U32();
    n.right = r.U32();
    const uint8_t flag = r.U8();
    if (flag > 1) return kErrDamagedModel;
    n.defaultLeft = flag == 1;
  }
  // The first tree begins at node 0 and each later one strictly after the one before: starts 0, 3,
  // 7 pass, 0, 3, 3 do not.
  if (nTrees > 0 && t.starts[0] != 0) return kErrDamagedModel;
  for (uint32_t k = 1; k < nTrees; k++)
    if (t.starts[k] <= t.starts[k - 1]) return kErrDamagedModel;
  // Child links and feature numbers were copied unchecked above; this judges the ensemble as a
  // whole, so it runs once features, starts and nodes are all set.
  if (!TreesWellFormed(t)) return kErrDamagedModel;
  return kOk;
}
