// The checksums of a model's files: one text file in the model directory
// listing every file the model consists of (the copied libraries included)
// with its size and CRC-32C, written when the model is built and checked
// when it is opened. Not for the files a caller keeps beside a model.
#ifndef ORVANE_MANIFEST_H
#define ORVANE_MANIFEST_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/ErrorCodes.h"

// The manifest's name in a model directory.
constexpr const char kManifestFile[] = "checksums";

// Writes the manifest of `dir` (a logical path ending in a separator) over
// every regular file in it but the manifest itself and hidden names (a
// leading '.'), in name order. It is written aside and renamed into place.
// Each of the `nAlso` names of `alsoNames` that is not in `dir` is summed
// from `alsoDir` instead and listed too: a file the model takes from its
// caller's directory when it is put in place (its own libraries).
// Returns 0, kErrOpenMatrix when the directory cannot be read, or
// kErrWriteData.
ErrCode WriteManifest(const char *dir, const char *alsoDir = nullptr, const char *const *alsoNames = nullptr,
                      size_t nAlso = 0);

// The size and CRC of each file that the readers of a model took whole,
// noted as its bytes went by (see NoteSeenFiles), by its path as the reader
// opened it: a check of the manifest then reads only the others, and what it
// checks is what the readers took. Any number of threads may note at once.
class SeenFiles {
 public:
  void Note(const char *path, uint64_t size, uint32_t crc);
  bool Find(const char *path, uint64_t *size, uint32_t *crc) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::pair<uint64_t, uint32_t>> files_;
};

// For its lifetime, the binary readers of store/Files.h on this thread note
// each file they take whole in `seen` (null: nowhere).
class NoteSeenFiles {
 public:
  explicit NoteSeenFiles(SeenFiles *seen);
  ~NoteSeenFiles();
  NoteSeenFiles(const NoteSeenFiles &) = delete;
  NoteSeenFiles &operator=(const NoteSeenFiles &) = delete;
  // Where the readers of this thread note, or null.
  static SeenFiles *Current();

 private:
  SeenFiles *saved_;
};

// Checks every file the manifest of `dir` lists: present, of its size, of
// its CRC. *present tells whether there is a manifest (none: 0 and nothing
// checked, a model built before manifests). kErrDamagedModel when a file is
// missing or differs, or the manifest cannot be read (its name in `file`
// then), with the file's name in `file` (cap bytes) and what is wrong in
// `what` (cap bytes): "is missing", "has N bytes, not M", "does not match
// its checksum". `files`, when given, receives the count of files listed.
// The files are read on up to `threads` worker threads (0: WorkerThreads();
// 1: all on the calling thread, which leaves the worker pool to others),
// except those `seen` holds (the path `dir` + name), whose figures are
// taken from there.
ErrCode CheckManifest(const char *dir, bool *present, char *file, char *what, size_t cap,
                      size_t *files = nullptr, unsigned threads = 0, const SeenFiles *seen = nullptr);

#endif
