// The checksums of a model's files: the CRC itself (the instruction and the
// tables agree, over the block boundaries of the former), and the manifest
// written over a small directory and checked after each kind of damage.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/Crc32c.h"
#include "store/Files.h"
#include "store/Manifest.h"
#include "store/StoreTestUtil.h"

namespace {

TEST(Crc32cTest, KnownValuesAndBothWaysAgree) {
  EXPECT_EQ(Crc32c(0, "123456789", 9), 0xe3069283u);
  EXPECT_EQ(Crc32cPortable(0, "123456789", 9), 0xe3069283u);
  EXPECT_EQ(Crc32c(0, "", 0), 0u);
  std::mt19937 gen(7);
  std::vector<unsigned char> data(100000);
  for (unsigned char &c : data) c = static_cast<unsigned char>(gen());
  // Around the three-block stride of the instruction's path (3 x 8192).
  for (size_t n : {1u, 7u, 8u, 9u, 24575u, 24576u, 24577u, 49159u, 100000u}) {
    SCOPED_TRACE(n);
    const uint32_t whole = Crc32cPortable(0, data.data(), n);
    EXPECT_EQ(Crc32c(0, data.data(), n), whole);
    const size_t cut = n / 3;
    EXPECT_EQ(Crc32c(Crc32c(0, data.data(), cut), data.data() + cut, n - cut), whole);
  }
}

class ManifestTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    WriteFileBytes(dir + "b_linreg", Bytes(1000, 0x3f));
    WriteFileText(dir + "acids.sdf", "acid\n$$$$\n");
    WriteFileBytes(dir + "empty", Bytes());
  }
  ErrCode Check(std::string *file, std::string *what, bool *present) {
    char f[96], w[96];
    const ErrCode err = CheckManifest(dir.c_str(), present, f, w, sizeof f);
    *file = f;
    *what = w;
    return err;
  }
};

TEST_F(ManifestTest, NoManifestIsAModelFromBefore) {
  std::string file, what;
  bool present = true;
  EXPECT_EQ(Check(&file, &what, &present), kOk);
  EXPECT_FALSE(present);
}

TEST_F(ManifestTest, EachDamageNamesItsFile) {
  ASSERT_EQ(WriteManifest(dir.c_str()), kOk);
  const Bytes manifest = ReadFileBytes(dir + kManifestFile);
  const std::string text(manifest.begin(), manifest.end());
  EXPECT_NE(text.find(" 1000 b_linreg\n"), std::string::npos) << text;
  EXPECT_NE(text.find("00000000 0 empty\n"), std::string::npos) << text;
  struct Case {
    const char *what;
    void (*damage)(const std::string &dir);
    const char *file;
    const char *says;
  } cases[] = {
      {"whole", [](const std::string &) {}, "", ""},
      {"a file not listed", [](const std::string &d) { WriteFileText(d + "mine.txt", "x"); }, "", ""},
      {"a bit flipped",
       [](const std::string &d) {
         Bytes b = ReadFileBytes(d + "b_linreg");
         b[500] ^= 1;
         WriteFileBytes(d + "b_linreg", b);
       },
       "b_linreg", "does not match its checksum"},
      {"cut", [](const std::string &d) { WriteFileBytes(d + "b_linreg", Bytes(999, 0x3f)); }, "b_linreg",
       "has 999 bytes, not 1000"},
      {"appended", [](const std::string &d) { WriteFileText(d + "acids.sdf", "acid\n$$$$\n\n"); }, "acids.sdf",
       "has 11 bytes, not 10"},
      {"removed", [](const std::string &d) { RemoveFile((d + "empty").c_str()); }, "empty", "is missing"},
      {"manifest cut mid-line",
       [](const std::string &d) {
         Bytes b = ReadFileBytes(d + kManifestFile);
         b.resize(b.size() - 3);
         WriteFileBytes(d + kManifestFile, b);
       },
       kManifestFile, "is not a list of checksums"},
      {"manifest naming a path",
       [](const std::string &d) {
         WriteFileText(d + kManifestFile, "# model checksums: CRC-32C, size in bytes, file name\n"
                                          "00000000 0 ../empty\n");
       },
       kManifestFile, "is not a list of checksums"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = root + "-copy";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(root, copy);
    const std::string saved = dir;
    dir = copy + "\\";
    c.damage(dir);
    std::string file, what;
    bool present = false;
    const ErrCode err = Check(&file, &what, &present);
    EXPECT_TRUE(present);
    EXPECT_EQ(err, c.file[0] ? kErrDamagedModel : kOk);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(what, c.says);
    std::filesystem::remove_all(copy);
    dir = saved;
  }
}

// What the binary readers saw of a file stands for the check's own read: a
// file read whole is noted with the CRC of its bytes (in one chunk, in
// chunks that overlap where the reader asks past the first, in several),
// one read in part is not, and the check takes a noted file's figures
// instead of its bytes.
TEST_F(ManifestTest, WhatTheReadersSawIsChecked) {
  struct Case {
    const char *what;
    uint32_t rows, cols;
    bool load, noted;
  } cases[] = {
      {"one chunk", 3, 4, true, true},
      {"two chunks that overlap", 100, 90, true, true},
      {"several chunks", 300, 100, true, true},
      {"the data skipped", 300, 100, false, false},
  };
  const std::string path = dir + "t_x";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Matrix *m = InitMatrix("x", c.rows, c.cols);
    ASSERT_NE(m, nullptr);
    for (uint64_t i = 0; i < uint64_t(c.rows) * c.cols; ++i) m->data[i] = 0.25 + double(i % 977);
    MatrixInfPtr written(InitMatrixInf(m, 1));
    ASSERT_EQ(WriteBinMatrix(written.get(), path.c_str()), kOk);
    const Bytes bytes = ReadFileBytes(path);
    SeenFiles seen;
    {
      NoteSeenFiles note(&seen);
      ErrCode err = kOk;
      MatrixInfPtr read(ReadBinMatrix(path.c_str(), c.load, &err));
      ASSERT_EQ(err, kOk);
    }
    uint64_t size = 0;
    uint32_t crc = 0;
    EXPECT_EQ(seen.Find(path.c_str(), &size, &crc), c.noted);
    if (c.noted) {
      EXPECT_EQ(size, bytes.size());
      EXPECT_EQ(crc, Crc32c(0, bytes.data(), bytes.size()));
    }
  }
  // Figures noted for a file are what is checked of it: a CRC that the
  // file's bytes do not have (the file changed after it was read) is refused.
  ASSERT_EQ(WriteManifest(dir.c_str()), kOk);
  SeenFiles seen;
  seen.Note((dir + "b_linreg").c_str(), 1000, 0x12345678u);
  char f[96], w[96];
  bool present = false;
  EXPECT_EQ(CheckManifest(dir.c_str(), &present, f, w, sizeof f, nullptr, 0, &seen), kErrDamagedModel);
  EXPECT_STREQ(f, "b_linreg");
  EXPECT_STREQ(w, "does not match its checksum");
}

}  // namespace
