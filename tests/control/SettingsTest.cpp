// Run settings, model directories, default file names, the file-system
// boundary and the message table of the error codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "control/Settings.h"
#include "control/TextWindow.h"

namespace {

// Builds names of an exact length, to test each limit on its last fitting character and one
// beyond.
std::string Repeat(char ch, size_t n) { return std::string(n, ch); }

// A scratch directory of this test program, removed with its files.
struct ScratchDir {
  std::string path;  // native, ending in '/'
  ScratchDir() {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/orvane_settings_XXXXXX";
    path = std::string(mkdtemp(tmpl)) + "/";
  }
  // Write permission comes back first, since a test may have taken it away and the files inside
  // could then not be removed. The error_code forms keep a failed removal from throwing out of the
  // destructor.
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  // The functions under test take paths with backslashes and turn them into native ones
  // themselves; this gives the directory in that form.
  std::string Logical() const {
    std::string s = path;
    for (char &ch : s)
      if (ch == '/') ch = '\\';
    return s;
  }
};

}  // namespace

TEST(InitGlobals, FillsEveryNameAndClearsTheStopFlag) {
  // Each name maps to a buffer inside gPrefs and the text expected there. The pointers stay valid
  // over InitGlobals because gPrefs is one global object that is refilled in place.
  const std::map<std::string, std::pair<char *, const char *>> fields = {
      {"dataDir", {gPrefs.dataDir, "Data\\"}},
      {"globalDir", {gPrefs.globalDir, "Data\\Global\\"}},
      {"keyword", {gPrefs.keyword, "LOGKOW"}},
      {"molDataName", {gPrefs.molDataName, "mol_data"}},
      {"molFormName", {gPrefs.molFormName, "mol_form"}},
      {"molCtName", {gPrefs.molCtName, "mol_ct"}},
      {"molCtiName", {gPrefs.molCtiName, "mol_cti"}},
      {"linregName", {gPrefs.linregName, "linreg"}},
      {"scoresPrefix", {gPrefs.scoresPrefix, "t_"}},
      {"loadingsPrefix", {gPrefs.loadingsPrefix, "p_"}},
      {"weightsPrefix", {gPrefs.weightsPrefix, "w_"}},
      {"coeffPrefix", {gPrefs.coeffPrefix, "b_"}},
      {"zeroPrefix", {gPrefs.zeroPrefix, "z_"}},
      {"selectionPrefix", {gPrefs.selectionPrefix, "z_"}},
      {"methodPrefix", {gPrefs.methodPrefix, "pls_"}},
      {"subTag", {gPrefs.subTag, "su"}},
      {"strucTag", {gPrefs.strucTag, "2d"}},
      {"scoresTag", {gPrefs.scoresTag, "2s"}},
      {"clusterAvrName", {gPrefs.clusterAvrName, "c_avr_pd"}},
      {"clusterCoordName", {gPrefs.clusterCoordName, "c_coord"}},
  };
  // Nothing of an earlier job survives.
  for (const auto &f : fields) snprintf(f.second.first, kPrefsTextLen, "left over");
  // Set beforehand, so that the 0 expected below proves that InitGlobals clears a stop request of
  // an earlier job, which would otherwise end the new one.
  gPrefs.abortRequested = 1;
  gPrefs.runMode = kModeSingle;
  ASSERT_TRUE(InitGlobals(kModeHost, "", "LOGKOW", '2', 'l'));
  for (const auto &f : fields) EXPECT_STREQ(f.second.first, f.second.second) << f.first;
  EXPECT_EQ(gPrefs.dimension, '2');
  EXPECT_EQ(gPrefs.runMode, kModeHost);
  EXPECT_EQ(gPrefs.abortRequested.load(), 0);
}

// Only '2' selects the 2d and 2s tags and only a small 'l' selects "pls_"; other letters, the null
// character included, fall to the 3d tags and "pca_". The dimension itself is stored as given: 'x'
// stays 'x' although its tags are those of '3'.
TEST(InitGlobals, LettersSelectTagsAndMethod) {
  struct Case {
    char dimension, method;
    const char *strucTag, *scoresTag, *methodPrefix;
  } cases[] = {
      {'2', 'l', "2d", "2s", "pls_"}, {'3', 'l', "3d", "3s", "pls_"},
      {'x', 'l', "3d", "3s", "pls_"}, {'2', 'L', "2d", "2s", "pca_"},
      {'2', 'c', "2d", "2s", "pca_"}, {'\0', '\0', "3d", "3s", "pca_"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(1, c.dimension) + c.method);
    ASSERT_TRUE(InitGlobals(kModeHost, "", "K", c.dimension, c.method));
    EXPECT_STREQ(gPrefs.strucTag, c.strucTag);
    EXPECT_STREQ(gPrefs.scoresTag, c.scoresTag);
    EXPECT_STREQ(gPrefs.methodPrefix, c.methodPrefix);
    EXPECT_EQ(gPrefs.dimension, c.dimension);
  }
}

// In single-entry mode the part of the path up to its last backslash goes in front of "Data\":
// "C:\prog\bin\prog.exe" gives "C:\prog\bin\Data\". A bare "prog.exe" has no such part and gives
// the relative "Data\", as the other modes do whatever the path.
TEST(InitGlobals, BasePathCountsOnlyInSingleEntryMode) {
  struct Case {
    int16_t mode;
    const char *basePath, *dataDir, *globalDir;
  } cases[] = {
      {kModeSingle, "C:\\prog\\bin\\prog.exe", "C:\\prog\\bin\\Data\\",
       "C:\\prog\\bin\\Data\\Global\\"},
      {kModeSingle, "prog.exe", "Data\\", "Data\\Global\\"},
      {kModeConsole, "C:\\prog\\prog.exe", "Data\\", "Data\\Global\\"},
      {kModeHost, "C:\\prog\\prog.exe", "Data\\", "Data\\Global\\"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.basePath);
    ASSERT_TRUE(InitGlobals(c.mode, c.basePath, "K", '2', 'l'));
    EXPECT_STREQ(gPrefs.dataDir, c.dataDir);
    EXPECT_STREQ(gPrefs.globalDir, c.globalDir);
  }
}

TEST(InitGlobals, RefusesWhatDoesNotFit) {
  // A directory part that leaves no room for "Global\" in globalDir, and a
  // keyword of 32 characters, are refused, not cut.
  std::string base = Repeat('d', 300) + "\\prog";
  EXPECT_FALSE(InitGlobals(kModeSingle, base.c_str(), "K", '2', 'l'));
  EXPECT_STREQ(gPrefs.globalDir, "");
  std::string longBase = Repeat('d', 600) + "\\prog";
  EXPECT_FALSE(InitGlobals(kModeSingle, longBase.c_str(), "K", '2', 'l'));
  // A refused call still leaves gPrefs partly filled: here dataDir has its relative default, while
  // globalDir was emptied above. A caller has to go by the returned value, not by the fields.
  EXPECT_STREQ(gPrefs.dataDir, "Data\\");
  // 31 characters and the terminator fill the 32 bytes of the keyword. The refusal empties the
  // keyword alone; names such as molDataName are set all the same.
  EXPECT_FALSE(InitGlobals(kModeHost, "", Repeat('k', 32).c_str(), '2', 'l'));
  EXPECT_STREQ(gPrefs.keyword, "");
  EXPECT_STREQ(gPrefs.molDataName, "mol_data");
  EXPECT_TRUE(InitGlobals(kModeHost, "", Repeat('k', 31).c_str(), '2', 'l'));
  EXPECT_EQ(strlen(gPrefs.keyword), 31u);
}

// A bare name goes below the data directory. A name that starts with '/' is a full path and keeps
// its own place, and its trailing slashes shrink to one backslash. The longest bare name has 249
// characters: 5 for "Data\", 249 and the closing backslash make 255.
TEST(ModelPath, NamesAndPaths) {
  ASSERT_TRUE(InitGlobals(kModeHost, "", "LOGKOW", '2', 'l'));
  struct Case {
    std::string name, dir;
  } cases[] = {
      {"Demo", "Data\\Demo\\"},
      {"/var/models/Demo", "\\var\\models\\Demo\\"},
      {"/var/models/Demo//", "\\var\\models\\Demo\\"},
      {"Demo.2", "Data\\Demo.2\\"},
      {"...", "Data\\...\\"},
      {"Globals", "Data\\Globals\\"},
      {"a b", "Data\\a b\\"},
      {Repeat('m', 249), "Data\\" + Repeat('m', 249) + "\\"},  // 255 bytes: fits
  };
  for (const Case &c : cases) {
    char dir[kFileNameLen];
    EXPECT_EQ(GetModelPath(dir, c.name.c_str()), kOk) << c.name;
    EXPECT_EQ(std::string(dir), c.dir);
  }
  // Both come to 256 characters, one too many: 5 + 250 + 1 for the bare name, 1 + 254 + 1 for the
  // full path.
  const std::string tooLong[] = {Repeat('m', 250), "/" + Repeat('m', 254)};
  for (const std::string &name : tooLong) {
    // Filled beforehand to show that a refusal empties the buffer, so no caller goes on with an
    // old path.
    char dir[kFileNameLen] = "x";
    EXPECT_EQ(GetModelPath(dir, name.c_str()), kErrVariableSizes) << name.size();
    EXPECT_STREQ(dir, "");
  }
}

// Names that would put a model outside the data directory, onto the shared
// libraries or onto the data directory itself are refused before any path is
// built from them.
TEST(ModelPath, NamesThatNameNoModelAreRefused) {
  ASSERT_TRUE(InitGlobals(kModeHost, "", "LOGKOW", '2', 'l'));
  // Separators are refused in a name that isn't a full path, even a single one at its end, and a
  // leading backslash doesn't make a full path as '/' does. "Global" is refused in any case of its
  // letters, but "Globals" is a model like another, and "..." is one while ".." is not. Control
  // characters are refused in full paths too.
  struct Case {
    std::string name;
    const char *why;  // a word of the reason
  } cases[] = {
      {"", "empty"},
      {".", "\".\""},
      {"..", "\"..\""},
      {"Global", "Global"},
      {"global", "Global"},
      {"GLOBAL", "Global"},
      {"sub/Demo", "'/'"},
      {"../Demo", "'/'"},
      {"Demo/", "'/'"},
      {"rel\\Demo", "'/'"},
      {"..\\..\\etc", "'/'"},
      {"C:\\models\\Demo", "'/'"},
      {"\\abs\\Demo", "'/'"},
      {"Demo\tx", "control"},
      {"Demo\n", "control"},
      {"\x1b[2J", "control"},
      {"De\x7fmo", "control"},
      {"/var/models/De\rmo", "control"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const char *why = nullptr;
    EXPECT_EQ(CheckModelName(c.name.c_str(), &why), kErrVariableSizes);
    // Stops the test here, because strstr must not be given a null pointer.
    ASSERT_NE(why, nullptr);
    EXPECT_NE(strstr(why, c.why), nullptr) << why;
    // GetModelPath has to refuse the same names as CheckModelName; a name that passed just one of
    // them could still be turned into a path.
    char dir[kFileNameLen] = "x";
    EXPECT_EQ(GetModelPath(dir, c.name.c_str()), kErrVariableSizes);
    EXPECT_STREQ(dir, "");
  }
  // Starts as a text to show that success sets the reason back to null.
  const char *why = "x";
  EXPECT_EQ(CheckModelName("Demo", &why), kOk);
  EXPECT_EQ(why, nullptr);
  // The reason is optional, and a null name is refused like an empty one.
  EXPECT_EQ(CheckModelName(nullptr), kErrVariableSizes);
}

// Only backslashes separate here, so "/usr/bin/prog" has no directory part, which is a success
// with an empty result. 254 characters and the backslash make 255 and fit; one more is refused.
TEST(AbsPath, DirectoryPartUpToTheLastBackslash) {
  struct Case {
    std::string path, dir;
    ErrCode code;
  } cases[] = {
      {"prog.exe", "", kOk},
      {"C:\\bin\\prog.exe", "C:\\bin\\", kOk},
      {"C:\\bin\\", "C:\\bin\\", kOk},
      {"\\", "\\", kOk},
      {"/usr/bin/prog", "", kOk},
      {"", "", kOk},
      {Repeat('a', 254) + "\\x", Repeat('a', 254) + "\\", kOk},
      {Repeat('a', 255) + "\\x", "", kErrVariableSizes},
  };
  for (const Case &c : cases) {
    // Filled so that an empty result can be told from a buffer that was never written.
    char dir[kFileNameLen] = "junk";
    EXPECT_EQ(GetAbsPath(dir, c.path.c_str()), c.code) << c.path;
    EXPECT_EQ(std::string(dir), c.dir);
  }
}

TEST(ConvertDelimiters, OnlySlashesChange) {
  // An array, not a pointer to a literal, because the text is changed in place.
  char text[] = "C:/out/res.xls\\a/b";
  ConvertDelimiters(text);
  EXPECT_STREQ(text, "C:\\out\\res.xls\\a\\b");
}

// An extension such as ".sdf" or ".mol" is cut off, but a name that is nothing else, ".sdf", is
// kept whole. "sample.sdf" stands twice because the same input must get a new number each time, so
// that one result doesn't overwrite another.
TEST(DefaultName, StemNumberAndExtension) {
  struct Case {
    const char *sdf, *stem;
  } cases[] = {
      {"sample.sdf", "sample"}, {"sample.sdf", "sample"}, {"abc", "abc"},
      {"a.sdf", "a"},           {".sdf", ".sdf"},         {"x.sd", "x.sd"},
      {"C:\\d\\m.mol", "C:\\d\\m"}, {"", ""},
  };
  // gResNum counts over the whole process and other tests raise it too, so the expected numbers
  // start from its present value, not from 0.
  int16_t first = gResNum;
  int16_t n = first;
  for (const Case &c : cases) {
    char name[kFileNameLen];
    ASSERT_EQ(CreateDefName(c.sdf, name), kOk) << c.sdf;
    // The name carries the raised number: with gResNum at 4, the first name is "sample_res_5.xls"
    // and gResNum is 5 afterwards.
    ++n;
    EXPECT_EQ(std::string(name), std::string(c.stem) + "_res_" + std::to_string(n) + ".xls");
  }
  EXPECT_EQ(gResNum, static_cast<int16_t>(first + 8));
}

TEST(DefaultName, TooLongIsRefusedWithoutUsingANumber) {
  int16_t before = gResNum;
  // The room for the stem depends on the digits of the next number. With gResNum at 8 the ending
  // "_res_9.xls" takes 10 characters, so the stem may have kFileNameLen - 11.
  std::string next = "_res_" + std::to_string(before + 1) + ".xls";
  std::string fits = Repeat('s', kFileNameLen - 1 - next.size()) + ".sdf";
  char name[kFileNameLen];
  ASSERT_EQ(CreateDefName(fits.c_str(), name), kOk);
  EXPECT_EQ(strlen(name), static_cast<size_t>(kFileNameLen - 1));
  std::string tooLong = Repeat('s', kFileNameLen) + ".sdf";
  // Read again because the successful call above has used a number.
  before = gResNum;
  EXPECT_EQ(CreateDefName(tooLong.c_str(), name), kErrVariableSizes);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(gResNum, before);
}

// The text is extended in place. Unlike the path functions, which empty their buffer when they
// refuse, this one leaves the text as it was, so a result already in it isn't lost.
TEST(AddFileName, AppendsOrRefuses) {
  char text[kResultTextLen] = "Result";
  ASSERT_EQ(AddFileName(text, "C:\\out\\res.xls"), kOk);
  EXPECT_STREQ(text, "Result\n\nDetails saved in file:\nC:\\out\\res.xls");

  const size_t detailsLen = strlen("\n\nDetails saved in file:\n");
  std::string start = Repeat('r', 100);
  char full[kResultTextLen];
  snprintf(full, sizeof full, "%s", start.c_str());
  // Fills the buffer up to its terminator: the 100 characters in front, the fixed words and this
  // name make kResultTextLen - 1.
  std::string exact = Repeat('f', kResultTextLen - 1 - 100 - detailsLen);
  ASSERT_EQ(AddFileName(full, exact.c_str()), kOk);
  EXPECT_EQ(strlen(full), static_cast<size_t>(kResultTextLen - 1));

  // Set back to the 100 characters, since the call above has filled the buffer.
  snprintf(full, sizeof full, "%s", start.c_str());
  EXPECT_EQ(AddFileName(full, (exact + "f").c_str()), kErrVariableSizes);
  EXPECT_EQ(std::string(full), start);

  // A larger buffer passes its own size in place of the default one. The text needs 1 + 25 + 600
  // characters and a terminator, 627 bytes.
  char big[kErrStrLen] = "R";
  EXPECT_EQ(AddFileName(big, Repeat('f', 600).c_str(), sizeof big), kOk);
}

TEST(ErrorMessages, EveryListedCode) {
  // Written out in full rather than taken from the program's table, so that a changed or shifted
  // message fails. A new message needs its line here as well.
  const std::map<int, std::string> listed = {
      {1, "Error: Not enough memory"},
      {2, "Error: Atom block incomplete or empty"},
      {3, "Error: Bond block incomplete or empty"},
      {4, "Error: Unknown atomic element(s)"},
      {5, "Error: Atomic valence(s) too high"},
      {6, "Error: Multiple fragments"},
      {7, "Error: Can't read charge, isotopes, or keyword"},
      {8, "Error: Can't handle charged molecules"},
      {9, "Error: Can't handle radical(s) in molecule"},
      {10, "Error: Can't read atom coordinate(s) of molecule"},
      {11, "Error: Unexpected eof at end of molecule"},
      {12, "Error: Unexpected eof at begin of molecule"},
      {13, "Error: Can't read SMILES"},
      {14, "Error: Damaged SD record (no counts line as its fourth line, a lost $$$$ line or an overlong line)"},
      {15, "Error: Can't prune protons of molecule"},
      {16, "Error: Can't get molecular formula of molecule"},
      {17, "Error: Can't sort molecular fromula of molecule"},
      {18, "Error: Can't read number of charges"},
      {19, "Error: Can't read number of isotopes"},
      {20, "Error: Can't initialize main program (variable sizes)"},
      {21, "Error: Can't initialize main program (number of arguments)"},
      {22, "Error: Can't initialize main program (empty arguments)"},
      {24, "Error: Can't initialize parent directory"},
      {25, "Error: Can't get molecule from clipboard"},
      {26, "Error: Can't calculate topological vector"},
      {27, "Error: Can't calculate structure vector"},
      {28, "Error: Can't calculate substructure vector"},
      {29, "Error: Can't remove zero columns of structure vectors"},
      {30, "Error: Can't remove zero columns of substructure vectors"},
      {31, "Error: Can't adapt structure vector"},
      {32, "Error: Can't adapt substructure vector"},
      {33, "Error: Can't manipulate matrices with wrong dimensions"},
      {34, "Error: Can't cluster topological matrix"},
      {35, "Error: Can't calculate global results"},
      {36, "Error: Can't read experimental results"},
      {37, "Error: Can't calculate local results"},
      {38, "Error: Can't set atom types"},
      {39, "Error: No molecule records in the input file"},
      {40, "Error: Can't calculate PLSn (quotient < 0)"},
      {41, "Error: Can't calculate PLSn (no convergence)"},
      {42, "Error: Can't calculate linear regression"},
      {43, "Error: Can't calculate Gauss elimination (singular matrix)"},
      {44, "Error: A measured value is not a number between -100 and 100"},
      {46, "Error: Less than 32 usable entries for calculation"},
      {47, "Error: More than 128 rings in substructure search"},
      {48, "Error: No F-values for n <= 0"},
      {49, "Error: Number of structures and spectra does not match"},
      {50, "Error: The input file is damaged or cut short (its compressed data end early, or a .gz file is not gzip)"},
      {70, "Error: Can't open substructure file"},
      {71, "Error: Can't open structure file"},
      {72, "Error: Can't open matrix file"},
      {73, "Error: Can't open result file"},
      {74, "Error: Can't open data file"},
      {75, "Error: Can't open kow file"},
      {76, "Error: Can't open ct file"},
      {77, "Error: Result file is not specified"},
      {78, "Error: Can't open jcamp file"},
      {80, "Error: Can't read substructure file"},
      {81, "Error: Can't read matrix file"},
      {82, "Error: Can't read data file"},
      {83, "Error: Can't read kow file"},
      {84, "Error: Can't read ct file"},
      {85, "Error: Not enough entries in kow file"},
      {86, "Error: Not enough entries in form file"},
      {87, "Error: Can't read jcamp file"},
      {90, "Error: Can't write matrix file"},
      {91, "Error: Can't write data file"},
      {92, "Error: Can't write kow file"},
      {93, "Error: Can't write ct file"},
      {100, "No empty directory (can't start calculation)"},
      {101, "No information to start calculation"},
      {102, "No model has been set (can't start calculation)"},
      {103, "Error: The model is damaged (a file is missing or unreadable); build it again"},
      {104, "Calculation stopped by user"},
  };
  // Every code of the signed 8-bit range: the listed ones have their own
  // text, the others fall to the general text of their side of 20.
  for (int code = -128; code <= 127; ++code) {
    char msg[kErrStrLen];
    // Leaves no terminator in the buffer, so the comparison holds only if GetErrStr writes one
    // itself.
    memset(msg, 'x', sizeof msg);
    GetErrStr(ToErrCode(code), msg);
    auto it = listed.find(code);
    // Codes 1 to 22 are listed, so the general SD-file text is left for 0 and the negative ones,
    // and the other general text for gaps such as 23 or 45.
    std::string expected =
        it != listed.end() ? it->second
        : code < 20        ? "Error: Reading SD-file. Code: " + std::to_string(code)
                           : "Error: Code: " + std::to_string(code);
    EXPECT_EQ(std::string(msg), expected) << code;
  }
}

// A code can be given as a character by its ASCII value: 'G' is 71, can't open structure file, and
// '!' is 33, the wrong dimensions.
TEST(ErrorMessages, CharacterCodesAndTheDocumentedExamples) {
  struct Case {
    int code;  // a character or a number, as the codes are documented
    const char *msg;
  } cases[] = {
      {'e', "No information to start calculation"},
      {'h', "Calculation stopped by user"},
      {'G', "Error: Can't open structure file"},
      {'H', "Error: Can't open matrix file"},
      {'M', "Error: Result file is not specified"},
      {'Q', "Error: Can't read matrix file"},
      {'!', "Error: Can't manipulate matrices with wrong dimensions"},
      {'#', "Error: Can't calculate global results"},
      {'$', "Error: Can't read experimental results"},
      {'%', "Error: Can't calculate local results"},
      {0, "Error: Reading SD-file. Code: 0"},
      {-1, "Error: Reading SD-file. Code: -1"},
      {23, "Error: Code: 23"},
  };
  for (const Case &c : cases) {
    char msg[kErrStrLen];
    GetErrStr(ToErrCode(c.code), msg);
    EXPECT_STREQ(msg, c.msg) << ToErrCode(c.code);
  }
}

// A failing comparison of codes shows the code by name; a number of no code
// shows as a number.
TEST(ErrorMessages, CodesPrintByName) {
  EXPECT_EQ(testing::PrintToString(kErrDamagedModel), "kErrDamagedModel (103)");
  EXPECT_EQ(testing::PrintToString(kOk), "kOk (0)");
  // 97 has a name although it has no message of its own in the table above; the two lists are
  // separate.
  EXPECT_EQ(testing::PrintToString(kErrWriteSelection), "kErrWriteSelection (97)");
  EXPECT_EQ(testing::PrintToString(ToErrCode(57)), "code 57");
  EXPECT_EQ(testing::PrintToString(ToErrCode(-1)), "code -1");
  // For a number without a name the lookup gives null, so code that prints names has to check for
  // it, as the "code 57" form shows.
  EXPECT_EQ(ErrCodeName(ToErrCode(23)), nullptr);
}

TEST(ErrorMessages, WriteOverTheBufferAndStayInsideIt) {
  // Longer than the new message, so that appended text or a missing terminator would show.
  char msg[kErrStrLen] = "old text that is longer than the message";
  GetErrStr(kErrStopped, msg);
  EXPECT_STREQ(msg, "Calculation stopped by user");
  char small[8];
  // Seven characters and the terminator fill the 8 bytes. A message is cut to fit, where a path
  // that doesn't fit is refused.
  GetErrStr(kErrOpenMatrix, small, sizeof small);
  EXPECT_STREQ(small, "Error: ");
}

// The result is as long as the input, so 15 characters fit in 16 bytes and 16 don't. A refusal
// empties the buffer, because a path cut short could name another file.
TEST(NativePath, BackslashBecomesSlash) {
  char native[16];
  EXPECT_EQ(NativePath("Data\\Demo\\t_", native, sizeof native), kOk);
  EXPECT_STREQ(native, "Data/Demo/t_");
  EXPECT_EQ(NativePath(Repeat('p', 16).c_str(), native, sizeof native), kErrVariableSizes);
  EXPECT_STREQ(native, "");
  EXPECT_EQ(NativePath(Repeat('p', 15).c_str(), native, sizeof native), kOk);
}

TEST(Files, OpenRemoveAndExistThroughLogicalPaths) {
  ScratchDir dir;
  std::string logical = dir.Logical() + "sub";
  // Made by its native path; the test then reaches into it through the logical one.
  ASSERT_EQ(mkdir((dir.path + "sub").c_str(), 0700), 0);
  std::string file = logical + "\\a.txt";
  EXPECT_FALSE(FileExists(file.c_str()));
  FILE *f = OpenFile(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  fclose(f);
  // Asked of the system by the native path: a backslash is an ordinary character in a POSIX file
  // name, so without the conversion a file of another name would have been made and the logical
  // calls would still agree with each other.
  struct stat st;
  EXPECT_EQ(stat((dir.path + "sub/a.txt").c_str(), &st), 0) << "created under the native path";
  EXPECT_TRUE(FileExists(file.c_str()));
  EXPECT_EQ(RemoveFile(file.c_str()), 0);
  EXPECT_FALSE(FileExists(file.c_str()));
  // Removing a file that is gone reports a failure, not a success.
  EXPECT_NE(RemoveFile(file.c_str()), 0);
  EXPECT_EQ(OpenFile(nullptr, "r"), nullptr);
  EXPECT_FALSE(FileExists(nullptr));
  // A directory is no file, although it opens for reading here.
  EXPECT_EQ(OpenFile(logical.c_str(), "r"), nullptr);
  EXPECT_FALSE(FileExists(logical.c_str()));
}

// Input that is no regular file is refused at once, as a missing one: a FIFO
// would make the open wait for a writer, /dev/zero would be read for ever.
// Each open runs on a thread of its own; one that still waits after five
// seconds is released by opening the FIFO's other end, and fails the test.
TEST(Files, InputThatIsNoRegularFileIsRefusedAtOnce) {
  ScratchDir dir;
  const std::string fifo = dir.path + "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir.path + "sub").c_str(), 0700), 0);
  FILE *plain = fopen((dir.path + "plain.sdf").c_str(), "w");
  ASSERT_NE(plain, nullptr);
  fputs("x\n", plain);
  fclose(plain);
  // Links are followed, and what they lead to decides: this one opens, the one to the FIFO below
  // is refused.
  ASSERT_EQ(symlink((dir.path + "plain.sdf").c_str(), (dir.path + "link.sdf").c_str()), 0);
  ASSERT_EQ(symlink(fifo.c_str(), (dir.path + "link-to-fifo").c_str()), 0);

  struct Case {
    std::string path;  // logical
    const char *mode;
    bool opens;
  } cases[] = {
      {dir.Logical() + "fifo", "r", false},
      {dir.Logical() + "fifo", "rb", false},
      {dir.Logical() + "link-to-fifo", "r", false},
      {"\\dev\\zero", "r", false},
      {"/dev/null", "rb", false},
      {dir.Logical() + "sub", "r", false},
      {dir.Logical() + "plain.sdf", "r", true},
      {dir.Logical() + "link.sdf", "rb", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    // Tells this thread that both calls have returned. f and exists are plain variables, so they
    // are read only after the join.
    std::atomic<bool> done{false};
    FILE *f = nullptr;
    // Starts as true, so that a refused path must really have set it to false.
    bool exists = true;
    std::thread open([&] {
      f = OpenFile(c.path.c_str(), c.mode);
      exists = FileExists(c.path.c_str());
      done = true;
    });
    // At most 500 waits of 10 ms, five seconds, and it stops as soon as the thread is done.
    for (int waited = 0; !done && waited < 5000; waited += 10) usleep(10000);
    const bool blocked = !done;
    // A loop, because two calls can wait in turn: once OpenFile is released, FileExists may wait
    // on the same FIFO. Joining before both have returned would hang the test.
    while (!done) {  // release a waiting open of the FIFO
      // With O_NONBLOCK an open for writing fails at once when no reader is there, so this thread
      // can't get stuck itself; when a reader waits, it succeeds and lets that one go on.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
      usleep(10000);
    }
    open.join();
    EXPECT_FALSE(blocked) << "the open waited";
    EXPECT_EQ(f != nullptr, c.opens);
    EXPECT_EQ(exists, c.opens);
    if (f) {
      // An open that avoids the wait by O_NONBLOCK has to clear the flag again before it hands the
      // file over.
      EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0) << "reads of a regular file block as usual";
      fclose(f);
    }
  }
}

TEST(Files, DirExistsLeavesTheDirectoryAsItWas) {
  ScratchDir dir;
  EXPECT_TRUE(DirExists(dir.Logical().c_str()));
  EXPECT_FALSE(DirExists((dir.Logical() + "missing\\").c_str()));
  EXPECT_FALSE(DirExists(nullptr));
  // A file of the user named "test" survives the probe unchanged.
  FILE *f = fopen((dir.path + "test").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("keep me", f);
  fclose(f);
  // The same question as above, now with a file in the directory that a probe of that name would
  // overwrite.
  EXPECT_TRUE(DirExists(dir.Logical().c_str()));
  f = fopen((dir.path + "test").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[16] = "";
  EXPECT_NE(fgets(buf, sizeof buf, f), nullptr);
  fclose(f);
  EXPECT_STREQ(buf, "keep me");
  // Counts what the directory holds, so that a probe file left behind under whatever name is found
  // too.
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path)) {
    (void)entry;
    ++count;
  }
  EXPECT_EQ(count, 1) << "nothing but the user's file is left";
  // A regular file is no directory, and nothing is created beside it.
  EXPECT_FALSE(DirExists((dir.Logical() + "test\\").c_str()));
  count = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path)) {
    (void)entry;
    ++count;
  }
  EXPECT_EQ(count, 1);
}

// DirExists answers whether files can be made in the directory, not just whether it is there: with
// mode 0500 it can be listed and entered, and the answer is still no.
TEST(Files, DirExistsOnAReadOnlyDirectory) {
  // The superuser can write there in spite of the mode, so the expected refusal wouldn't come.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0500), 0);
  EXPECT_FALSE(DirExists(dir.Logical().c_str()));
  chmod(dir.path.c_str(), 0700);
}

TEST(Files, CloseFilesClosesThosePresent) {
  FILE *a = tmpfile();
  FILE *c = tmpfile();
  ASSERT_TRUE(a && c);
  // The null stands in the middle to show that the file after it is still closed.
  CloseFiles(a, nullptr, c);  // a double close would show under the sanitizer
  CloseFiles(nullptr, nullptr, nullptr);
}

// A refused or missing answer keeps the old keyword and returns false. An overlong one is cut to
// 31 characters and accepted, here from 36 down to "...01234", whereas InitGlobals refuses a
// keyword of that length.
TEST(KeyWord, AcceptsAnAnswerKeepsTheOldOneOtherwise) {
  struct Case {
    const char *input;
    bool accepted;
    const char *keyword;
  } cases[] = {
      {"MYKOW\n", true, "MYKOW"},
      {" \n", false, "LOGKOW"},
      {"\n", false, "LOGKOW"},
      {"", false, "LOGKOW"},
      {"NO_NEWLINE_AT_END", true, "NO_NEWLINE_AT_END"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n", true, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    // Set anew for each case, since an accepted answer changes the keyword that the next prompt
    // would show.
    ASSERT_TRUE(InitGlobals(kModeConsole, "", "LOGKOW", '2', 'l'));
    FILE *in = tmpfile();
    FILE *out = tmpfile();
    ASSERT_TRUE(in && out);
    fputs(c.input, in);
    rewind(in);
    SetConsoleStreams(in, out);
    EXPECT_EQ(GetKeyWord(), c.accepted);
    // The console must let go of the two streams before they are closed below, or later output
    // would go to a closed file.
    SetConsoleStreams(nullptr, nullptr);
    EXPECT_STREQ(gPrefs.keyword, c.keyword);
    rewind(out);
    // One byte less is read than the buffer holds, which leaves room for the terminator.
    char shown[128] = "";
    size_t n = fread(shown, 1, sizeof shown - 1, out);
    shown[n] = '\0';
    // The same text whether the answer is accepted or not: the question is asked once and never
    // repeated.
    EXPECT_STREQ(shown, "\nSet a new keyword for logKow - current: LOGKOW\n> ");
    fclose(in);
    fclose(out);
  }
}
