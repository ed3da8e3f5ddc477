// Shared pieces of the fuzz targets: a scratch directory of this process (in
// /dev/shm when there is one, so that writing every input to a file is cheap),
// writing an input to a file there, and a trap for broken contracts that the
// sanitizers cannot see by themselves.
#ifndef ORVANE_FUZZ_FUZZUTIL_H
#define ORVANE_FUZZ_FUZZUTIL_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// Directory of this process, ending in '/'; created on the first call.
inline const std::string &ScratchDir() {
  static std::string dir;
  if (dir.empty()) {
    struct stat st;
    const char *base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/orvane-fuzz-XXXXXX";
    if (!mkdtemp(&tmpl[0])) abort();
    dir = tmpl + "/";
  }
  return dir;
}

// Path of `name` in the scratch directory.
inline std::string Scratch(const char *name) { return ScratchDir() + name; }

// Writes the bytes to `path`, replacing the file; aborts when that fails, since
// every later step would test nothing.
inline void WriteBytes(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  if (fclose(f) != 0) abort();
}

// A reader broke its stated contract; report it like a crash.
#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: contract broken: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                    \
    }                                                                             \
  } while (0)

// Reads the input from the front: fixed-width fields, then the rest.
struct Input {
  const uint8_t *p;
  size_t left;
  uint8_t U8() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  // Most significant byte first; the reads are sequenced one by one.
  uint16_t U16() {
    const uint16_t hi = U8();
    return static_cast<uint16_t>((hi << 8) | U8());
  }
  uint32_t U32() {
    const uint32_t hi = U16();
    return (hi << 16) | U16();
  }
  // Takes up to n bytes; *got receives how many were there.
  const uint8_t *Take(size_t n, size_t *got) {
    const uint8_t *q = p;
    *got = n < left ? n : left;
    p += *got;
    left -= *got;
    return q;
  }
};

}  // namespace fuzz

#endif
