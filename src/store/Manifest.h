// The checksums of a model's files: one text file in the model directory
// listing every file the model consists of (the copied libraries included)
// with its size and CRC-32C, written when the model is built and checked
// when it is opened. Not for the files a caller keeps beside a model.
#ifndef ORVANE_MANIFEST_H
#define ORVANE_MANIFEST_H

#include <cstddef>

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

// Checks every file the manifest of `dir` lists: present, of its size, of
// its CRC. *present tells whether there is a manifest (none: 0 and nothing
// checked, a model built before manifests). kErrDamagedModel when a file is
// missing or differs, or the manifest cannot be read (its name in `file`
// then), with the file's name in `file` (cap bytes) and what is wrong in
// `what` (cap bytes): "is missing", "has N bytes, not M", "does not match
// its checksum". `files`, when given, receives the count of files listed.
// The files are read on up to `threads` worker threads (0: WorkerThreads();
// 1: all on the calling thread, which leaves the worker pool to others), or
// with `ownThreads` on `threads` threads of the call's own, the calling one
// among them, which leaves the pool to others too (a check beside the
// pool's work).
ErrCode CheckManifest(const char *dir, bool *present, char *file, char *what, size_t cap,
                      size_t *files = nullptr, unsigned threads = 0, bool ownThreads = false);

#endif
