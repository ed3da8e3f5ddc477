// The file-system boundary: every open, create, rename and delete of the
// system goes through these, which turn the logical backslash separator into
// '/'.
#ifndef ORVANE_FILESYSTEM_H
#define ORVANE_FILESYSTEM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/ErrorCodes.h"

// Room for a file name or a model directory, terminator included: every path
// buffer of the runs and the files has it.
enum { kFileNameLen = 256 };

// True when the file is a regular file that can be opened for reading.
bool FileExists(const char *path);

// True when a file can be created (and is removed again) in the directory,
// whose path ends in a backslash. False for every kind of failure.
bool DirExists(const char *dirPath);

// Closes each file that is not null.
void CloseFiles(FILE *a, FILE *b, FILE *c);

// NativePath gives kErrVariableSizes (native empty) when the path does not
// fit cap bytes.
ErrCode NativePath(const char *logical, char *native, size_t cap);
// fopen of a logical path. A read-only mode ("r", "rb") opens regular files
// only: a FIFO, a device, a socket or a directory gives null at once, as a
// missing file does, without waiting for a FIFO's writer.
FILE *OpenFile(const char *logicalPath, const char *mode);
int RemoveFile(const char *logicalPath);
// Opens a regular file of a logical path for reading, as OpenFile does (a
// FIFO, a device, a socket or a directory is refused at once), as a
// descriptor with its size: for the readers that take a file whole, one
// open and one fstat, with no stream between. Returns the descriptor (close
// it with close()) and *size, or -1.
int OpenRegularFile(const char *logicalPath, uint64_t *size);
// Reads up to n bytes at `offset` of a descriptor, in as many reads as it
// takes; returns the count read (below n only at the end of the file), or
// -1 on an error.
long ReadAt(int fd, void *buf, size_t n, uint64_t offset);
// Copies one file byte for byte; false on any failure (the partial copy is
// removed).
bool CopyFile(const char *fromLogical, const char *toLogical);
// Creates an empty file that did not exist before (never opening one that
// does); 0 on success, -1 with errno EEXIST when the name is taken.
int CreateNewFile(const char *logicalPath);
// Replaces `toLogical` by `fromLogical` (one step on the same file system);
// 0 on success.
int RenameFile(const char *fromLogical, const char *toLogical);
// Creates / removes an (empty) directory; 0 on success.
int MakeDir(const char *logicalDir);
int RemoveDir(const char *logicalDir);
// The names of the regular files (or, with `directories`, of the
// subdirectories) directly in a directory; false when it cannot be read.
bool ListFiles(const char *logicalDir, std::vector<std::string> *names, bool directories = false);
// True when both paths name one existing file.
bool SameFile(const char *logicalA, const char *logicalB);

#endif
