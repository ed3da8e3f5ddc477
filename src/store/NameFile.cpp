// The database molecules' names file: written once by a build, read whole
// when a model is opened, its sizes checked before any of them is used.
#include "store/NameFile.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/ByteOrder.h"
#include "base/FileSystem.h"
#include "molecule/MolRec.h"

namespace {

enum { kPathCap = 1024 };

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};
// Closes the file on every early return below; WriteNameFile releases it first, because it needs
// the result of fclose.
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

// Joins dir and the file name as they are, so dir must end in its separator. False for a null dir
// or a path that would be cut: the writer reports that as kErrOpenData, the reader as a model
// without names.
bool NamePath(char *out, size_t cap, const char *dir) {
  if (!dir) return false;
  const int len = snprintf(out, cap, "%s%s", dir, kMolNameFile);
  return len >= 0 && static_cast<size_t>(len) < cap;
}

}  // namespace

void NameTable::Get(uint32_t i, char *out, size_t cap) const {
  if (cap == 0) return;
  out[0] = '\0';
  if (i >= ends.size()) return;
  // Name i runs from the end of the one before: with ends 3, 3, 8, name 1 is empty and name 2 is
  // the 5 bytes from offset 3.
  const uint32_t start = i > 0 ? ends[i - 1] : 0;
  size_t len = ends[i] - start;
  if (len >= cap) len = cap - 1;
  memcpy(out, text.data() + start, len);
  out[len] = '\0';
}

ErrCode WriteNameFile(const char *modelDir, uint32_t n, const char *names, size_t stride) {
  if (n > 0 && (!names || stride == 0)) return kErrWriteData;
  char path[kPathCap];
  if (!NamePath(path, sizeof path, modelDir)) return kErrOpenData;
  FilePtr f(OpenFile(path, "wb"));
  if (!f) return kErrOpenData;
  // Keeps strnlen inside the slot, which may be full and lack a terminator. Both loops must use
  // this same bound, or the offsets would not match the text.
  const size_t most = stride < kMolNameLen ? stride : kMolNameLen - 1;
  uint8_t field[4];
  PutU32BE(field, n);
  bool ok = fwrite(field, 1, 4, f.get()) == 4;
  uint32_t end = 0;
  for (uint32_t i = 0; i < n && ok; i++) {
    // Running total: "ab", "" and "cde" store 2, 2 and 5.
    end += static_cast<uint32_t>(strnlen(names + i * stride, most));
    PutU32BE(field, end);
    ok = fwrite(field, 1, 4, f.get()) == 4;
  }
  for (uint32_t i = 0; i < n && ok; i++) {
    const char *name = names + i * stride;
    const size_t len = strnlen(name, most);
    ok = len == 0 || fwrite(name, 1, len, f.get()) == len;
  }
  // Buffered bytes may reach the disk only here, so a failing close counts as a failed write.
  const bool closed = fclose(f.release()) == 0;
  return ok && closed ? kOk : kErrWriteData;
}

ErrCode ReadNameFile(const char *modelDir, NameTable *out, bool *present) {
  *out = NameTable();
  *present = false;
  char path[kPathCap];
  if (!NamePath(path, sizeof path, modelDir) || !FileExists(path)) return kOk;
  FilePtr f(OpenFile(path, "rb"));
  if (!f) return kErrReadData;
  long size = -1;
  if (fseek(f.get(), 0, SEEK_END) == 0) size = ftell(f.get());
  if (size < 4 || fseek(f.get(), 0, SEEK_SET) != 0) return kErrReadData;
  uint8_t field[4];
  if (fread(field, 1, 4, f.get()) != 4) return kErrReadData;
  const uint64_t n = GetU32BE(field);
  // In 64 bits the largest count gives 17179869184 instead of wrapping, and the check against the
  // file size comes before n sizes a buffer.
  const uint64_t indexEnd = 4 + 4 * n;
  if (indexEnd > static_cast<uint64_t>(size)) return kErrReadData;
  const uint64_t textLen = static_cast<uint64_t>(size) - indexEnd;
  try {
    out->ends.resize(n);
    std::vector<uint8_t> index(4 * n);
    if (n > 0 && fread(index.data(), 1, index.size(), f.get()) != index.size()) return kErrReadData;
    uint32_t prev = 0;
    for (uint64_t i = 0; i < n; i++) {
      const uint32_t end = GetU32BE(index.data() + 4 * i);
      // The order test comes first, since end - prev would wrap for a falling offset.
      if (end < prev || end - prev > kMolNameLen - 1 || end > textLen) {
        *out = NameTable();
        return kErrReadData;
      }
      out->ends[i] = prev = end;
    }
    // With n = 0 prev stays 0, so bytes after the count are refused.
    if (prev != textLen) {
      *out = NameTable();
      return kErrReadData;
    }
    out->text.resize(textLen);
    if (textLen > 0 && (fread(&out->text[0], 1, textLen, f.get()) != textLen ||
                        memchr(out->text.data(), '\0', textLen))) {
      *out = NameTable();
      return kErrReadData;
    }
  } catch (const std::bad_alloc &) {
    *out = NameTable();
    return kErrMemory;
  }
  *present = true;
  return kOk;
}
