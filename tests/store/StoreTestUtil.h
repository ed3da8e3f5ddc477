// Small helpers for the model-store tests: a scratch directory per test, and
// raw file bytes in and out, so that tests can compare against hand-written
// bytes and build cut or damaged copies of real files.
#ifndef ORVANE_TESTS_STORETESTUTIL_H
#define ORVANE_TESTS_STORETESTUTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/Settings.h"
#include "support/ScratchDir.h"

typedef std::vector<uint8_t> Bytes;

// Reads a whole file; empty when it cannot be opened.
inline Bytes ReadFileBytes(const std::string &path) {
  Bytes out;
  FILE *f = OpenFile(path.c_str(), "rb");
  if (!f) return out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return out;
}

inline void WriteFileBytes(const std::string &path, const Bytes &bytes) {
  FILE *f = OpenFile(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  fclose(f);
}

inline void WriteFileText(const std::string &path, const std::string &text) {
  WriteFileBytes(path, Bytes(text.begin(), text.end()));
}

// A fresh directory per test, removed afterwards. `dir` ends in the logical
// separator, as model directories do.
class StoreTest : public ScratchDirTest {
 public:
  // Logical path of a file in the scratch directory.
  std::string Path(const std::string &name) const { return dir + name; }
};

#endif
