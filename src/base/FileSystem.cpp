// The one file-system boundary: every open, create, rename and delete of the
// system goes through here, where a logical path (backslash separators)
// becomes a path of this platform. Nothing here knows of models or runs.
#include "base/FileSystem.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool FileExists(const char *path) {
  FILE *f = OpenFile(path, "rb");
  if (!f) return false;
  fclose(f);
  return true;
}

bool DirExists(const char *dirPath) {
  if (!dirPath) return false;
  // The probe file is created under a fresh name, so that a file of the user
  // that happens to be called "test" is neither truncated nor deleted.
  std::string probe = std::string(dirPath) + "testXXXXXX";
  for (char &ch : probe)
    if (ch == '\\') ch = '/';
  int fd = mkstemp(&probe[0]);
  if (fd < 0) return false;
  close(fd);
  return remove(probe.c_str()) == 0;
}

void CloseFiles(FILE *a, FILE *b, FILE *c) {
  if (a) fclose(a);
  if (b) fclose(b);
  if (c) fclose(c);
}

ErrCode NativePath(const char *logical, char *native, size_t cap) {
  if (cap == 0) return kErrVariableSizes;
  size_t len = logical ? strlen(logical) : 0;
  if (len >= cap) {
    native[0] = '\0';
    return kErrVariableSizes;
  }
  for (size_t i = 0; i < len; ++i) native[i] = logical[i] == '\\' ? '/' : logical[i];
  native[len] = '\0';
  return kOk;
}

namespace {

// True for a mode that only reads ("r", "rb", but not "r+").
bool ReadOnlyMode(const char *mode) { return mode[0] == 'r' && !strchr(mode, '+'); }

// Opens a file for reading only when it is a regular file. A FIFO, a
// device such as /dev/zero, a socket or a directory would make a reader wait
// for a writer, read without end, or fail later in a way that looks like a
// damaged file; they are refused as a missing file is. The open does not
// wait for a FIFO's writer (O_NONBLOCK), and the flag is cleared again once
// the file is known to be regular.
FILE *OpenRegularForReading(const std::string &native, const char *mode) {
  int fd = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int flags = -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (flags = fcntl(fd, F_GETFL)) < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  FILE *f = fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}

}  // namespace

FILE *OpenFile(const char *logicalPath, const char *mode) {
  if (!logicalPath || !mode) return nullptr;
  std::string native(logicalPath);
  for (char &ch : native)
    if (ch == '\\') ch = '/';
  if (ReadOnlyMode(mode)) return OpenRegularForReading(native, mode);
  return fopen(native.c_str(), mode);
}

int OpenRegularFile(const char *logicalPath, uint64_t *size) {
  if (!logicalPath || !size) return -1;
  // The native path on the stack: a model's thousand files cost no
  // allocation for their names.
  char native[4096];
  if (NativePath(logicalPath, native, sizeof native) != kOk) return -1;
  // O_NONBLOCK keeps a FIFO's open from waiting; the file is then refused,
  // and reads of a regular file do not heed the flag.
  const int fd = open(native, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

long ReadAt(int fd, void *buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, static_cast<char *>(buf) + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<long>(done);
}

int RemoveFile(const char *logicalPath) {
  if (!logicalPath) return -1;
  std::string native(logicalPath);
  for (char &ch : native)
    if (ch == '\\') ch = '/';
  return remove(native.c_str());
}

int CreateNewFile(const char *logicalPath) {
  if (!logicalPath) return -1;
  std::string native(logicalPath);
  for (char &ch : native)
    if (ch == '\\') ch = '/';
  int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

namespace {
std::string Native(const char *logical) {
  std::string native(logical);
  for (char &ch : native)
    if (ch == '\\') ch = '/';
  return native;
}
}  // namespace

int MakeDir(const char *logicalDir) {
  if (!logicalDir) return -1;
  return mkdir(Native(logicalDir).c_str(), 0777);
}

int RemoveDir(const char *logicalDir) {
  if (!logicalDir) return -1;
  return rmdir(Native(logicalDir).c_str());
}

bool ListFiles(const char *logicalDir, std::vector<std::string> *names, bool directories) {
  names->clear();
  if (!logicalDir) return false;
  DIR *d = opendir(Native(logicalDir).c_str());
  if (!d) return false;
  std::string base = Native(logicalDir);
  while (struct dirent *e = readdir(d)) {
    struct stat st;
    std::string path = base + "/" + e->d_name;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (lstat(path.c_str(), &st) == 0 && (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
      names->push_back(e->d_name);
  }
  closedir(d);
  return true;
}

bool SameFile(const char *logicalA, const char *logicalB) {
  struct stat a, b;
  if (!logicalA || !logicalB) return false;
  if (stat(Native(logicalA).c_str(), &a) != 0 || stat(Native(logicalB).c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int RenameFile(const char *fromLogical, const char *toLogical) {
  if (!fromLogical || !toLogical) return -1;
  std::string from(fromLogical), to(toLogical);
  for (char &ch : from)
    if (ch == '\\') ch = '/';
  for (char &ch : to)
    if (ch == '\\') ch = '/';
  return rename(from.c_str(), to.c_str());
}

bool CopyFile(const char *from, const char *to) {
  FILE *in = OpenFile(from, "rb");
  if (!in) return false;
  FILE *out = OpenFile(to, "wb");
  if (!out) {
    fclose(in);
    return false;
  }
  char buf[8192];
  bool ok = true;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0)
    if (fwrite(buf, 1, n, out) != n) {
      ok = false;
      break;
    }
  if (ferror(in)) ok = false;
  fclose(in);
  if (fclose(out) != 0) ok = false;
  if (!ok) RemoveFile(to);
  return ok;
}
