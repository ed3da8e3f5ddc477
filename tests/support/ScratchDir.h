// A test fixture with fresh settings and a scratch directory of its own,
// removed after the test: for the tests that write model files.
#ifndef ORVANE_TESTS_SUPPORT_SCRATCHDIR_H
#define ORVANE_TESTS_SUPPORT_SCRATCHDIR_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "control/Settings.h"

// `root` is the directory's real path; `dir` its logical path, ending in the
// separator as model directories do.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
    char tmpl[] = "/tmp/orvane-scratch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root + "\\";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Whether the file `name` is in the directory.
  bool Exists(const std::string &name) const { return std::filesystem::exists(root + "/" + name); }

  std::string root;
  std::string dir;
};

#endif
