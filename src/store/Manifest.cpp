// The model manifest: a text file of "CRC SIZE NAME" lines under a header
// line, read with every count and length checked before it is trusted.
#include "store/Manifest.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Crc32c.h"
#include "base/FileSystem.h"
#include "base/Parallel.h"

namespace {

const char kHeader[] = "# model checksums: CRC-32C, size in bytes, file name\n";
// No model has more files than this; a manifest that lists more is damage.
const size_t kMaxFiles = 1u << 20;

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

bool Join(char *out, size_t cap, const char *dir, const char *name) {
  const int len = snprintf(out, cap, "%s%s", dir, name);
  return len >= 0 && static_cast<size_t>(len) < cap;
}

// Size and CRC of a whole file; false when it cannot be opened or read.
// One open, one fstat and a read per quarter megabyte: the bytes its size
// says, so that a small file costs no read that finds its end.
bool SumFile(const char *path, uint64_t *size, uint32_t *crc) {
  uint64_t stated = 0;
  const int fd = OpenRegularFile(path, &stated);
  if (fd < 0) return false;
  static thread_local std::vector<unsigned char> buf(1 << 18);
  uint64_t n = 0;
  uint32_t c = 0;
  bool ok = true;
  while (n < stated) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), stated - n));
    const long got = ReadAt(fd, buf.data(), want, n);
    if (got < 0) ok = false;
    if (got <= 0) break;
    c = Crc32c(c, buf.data(), static_cast<size_t>(got));
    n += static_cast<uint64_t>(got);
    if (static_cast<size_t>(got) < want) break;  // cut since its size was taken
  }
  close(fd);
  if (!ok) return false;
  *size = n;
  *crc = c;
  return true;
}

void Say(char *out, size_t cap, const char *text) {
  if (out && cap) snprintf(out, cap, "%s", text);
}

}  // namespace

ErrCode WriteManifest(const char *dir, const char *alsoDir, const char *const *alsoNames, size_t nAlso) {
  std::vector<std::string> names;
  if (!dir || !ListFiles(dir, &names)) return kErrOpenMatrix;
  std::vector<std::string> elsewhere;
  char path[kFileNameLen * 2], aside[kFileNameLen * 2], final[kFileNameLen * 2];
  for (size_t i = 0; alsoDir && alsoNames && i < nAlso; i++)
    if (std::find(names.begin(), names.end(), alsoNames[i]) == names.end() &&
        Join(path, sizeof path, alsoDir, alsoNames[i]) && FileExists(path)) {
      names.push_back(alsoNames[i]);
      elsewhere.push_back(alsoNames[i]);
    }
  std::sort(names.begin(), names.end());
  if (!Join(aside, sizeof aside, dir, ".checksums.new") || !Join(final, sizeof final, dir, kManifestFile))
    return kErrWriteData;
  FilePtr out(OpenFile(aside, "wb"));
  if (!out) return kErrWriteData;
  bool ok = fputs(kHeader, out.get()) >= 0;
  for (const std::string &n : names) {
    if (!ok) break;
    if (n == kManifestFile || n[0] == '.' || n.find_first_of(" \t\r\n") != std::string::npos) continue;
    uint64_t size = 0;
    uint32_t crc = 0;
    const bool there = std::find(elsewhere.begin(), elsewhere.end(), n) == elsewhere.end();
    ok = Join(path, sizeof path, there ? dir : alsoDir, n.c_str()) && SumFile(path, &size, &crc) &&
         fprintf(out.get(), "%08" PRIx32 " %" PRIu64 " %s\n", crc, size, n.c_str()) > 0;
  }
  ok = fflush(out.get()) == 0 && ok;
  ok = fclose(out.release()) == 0 && ok;
  if (!ok || RenameFile(aside, final) != 0) {
    RemoveFile(aside);
    return kErrWriteData;
  }
  return kOk;
}

void SeenFiles::Note(const char *path, uint64_t size, uint32_t crc) {
  try {
    std::lock_guard<std::mutex> hold(lock_);
    files_[path] = std::make_pair(size, crc);
  } catch (const std::bad_alloc &) {
    // Not noted: the check reads the file itself.
  }
}

bool SeenFiles::Find(const char *path, uint64_t *size, uint32_t *crc) const {
  try {
    std::lock_guard<std::mutex> hold(lock_);
    const auto at = files_.find(path);
    if (at == files_.end()) return false;
    *size = at->second.first;
    *crc = at->second.second;
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

namespace {
SeenFiles *&SeenOfThread() {
  static thread_local SeenFiles *seen = nullptr;
  return seen;
}
}  // namespace

NoteSeenFiles::NoteSeenFiles(SeenFiles *seen) : saved_(SeenOfThread()) { SeenOfThread() = seen; }
NoteSeenFiles::~NoteSeenFiles() { SeenOfThread() = saved_; }
SeenFiles *NoteSeenFiles::Current() { return SeenOfThread(); }

ErrCode CheckManifest(const char *dir, bool *present, char *file, char *what, size_t cap, size_t *files,
                      unsigned threads, const SeenFiles *seen) {
  *present = false;
  Say(file, cap, "");
  Say(what, cap, "");
  if (files) *files = 0;
  char path[kFileNameLen * 2];
  if (!dir || !Join(path, sizeof path, dir, kManifestFile)) return kErrDamagedModel;
  FilePtr in(OpenFile(path, "rb"));
  if (!in) {
    // No manifest at all is a model from before them; one that is there
    // but cannot be opened (no regular file, no permission) is damage.
    if (!SameFile(path, path)) return kOk;
    *present = true;
    Say(file, cap, kManifestFile);
    Say(what, cap, "cannot be read");
    return kErrDamagedModel;
  }
  *present = true;
  auto damagedManifest = [&]() {
    Say(file, cap, kManifestFile);
    Say(what, cap, "is not a list of checksums");
    return kErrDamagedModel;
  };
  // The whole list is read and checked for form first; the files are then
  // summed on the worker threads (a model has a thousand small files, and
  // opening them one after the other costs more than their bytes).
  struct Listed {
    uint32_t crc;
    uint64_t size;
    std::string name;
  };
  std::vector<Listed> listed;
  char line[kFileNameLen + 64];
  if (!fgets(line, sizeof line, in.get()) || strcmp(line, kHeader) != 0) return damagedManifest();
  while (fgets(line, sizeof line, in.get())) {
    const size_t len = strlen(line);
    if (len == 0 || line[len - 1] != '\n' || listed.size() >= kMaxFiles) return damagedManifest();
    line[len - 1] = '\0';
    // "%08x %u %s": eight hex digits, a blank, digits, a blank, the name.
    char *p = line;
    for (int i = 0; i < 8; i++)
      if (!isxdigit(static_cast<unsigned char>(p[i]))) return damagedManifest();
    if (p[8] != ' ' || !isdigit(static_cast<unsigned char>(p[9]))) return damagedManifest();
    Listed e;
    e.crc = static_cast<uint32_t>(strtoul(p, nullptr, 16));
    p += 9;
    e.size = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
      if (e.size > (UINT64_MAX - 9) / 10) return damagedManifest();  // no overflow
      e.size = e.size * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (*p != ' ' || p[1] == '\0' || p[1] == '.' || strpbrk(p + 1, "/\\ ")) return damagedManifest();
    e.name = p + 1;
    listed.push_back(std::move(e));
  }
  if (ferror(in.get())) return damagedManifest();
  in.reset();
  // 0 sound, 1 missing, 2 of another size, 3 of another CRC; sizes as found.
  std::vector<uint8_t> state(listed.size(), 0);
  std::vector<uint64_t> found(listed.size(), 0);
  // The largest first, so that no thread is left with a large file at the end.
  std::vector<uint32_t> order(listed.size());
  for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return listed[a].size > listed[b].size; });
  ParallelFor(static_cast<uint32_t>(listed.size()), threads ? threads : WorkerThreads(), [&](uint32_t k, unsigned) {
    const uint32_t i = order[k];
    char filePath[kFileNameLen * 2];
    uint32_t crc = 0;
    if (!Join(filePath, sizeof filePath, dir, listed[i].name.c_str()) ||
        (!(seen && seen->Find(filePath, &found[i], &crc)) && !SumFile(filePath, &found[i], &crc)))
      state[i] = 1;
    else if (found[i] != listed[i].size)
      state[i] = 2;
    else if (crc != listed[i].crc)
      state[i] = 3;
  });
  for (size_t i = 0; i < listed.size(); i++) {
    if (state[i] == 0) continue;
    Say(file, cap, listed[i].name.c_str());
    char text[96];
    if (state[i] == 1)
      snprintf(text, sizeof text, "is missing");
    else if (state[i] == 2)
      snprintf(text, sizeof text, "has %" PRIu64 " bytes, not %" PRIu64, found[i], listed[i].size);
    else
      snprintf(text, sizeof text, "does not match its checksum");
    Say(what, cap, text);
    return kErrDamagedModel;
  }
  const size_t count = listed.size();
  if (files) *files = count;
  return kOk;
}
