// Result texts of the runs and the results table and ranking file of the
// use-model run, compared as whole texts and byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "StoreTestUtil.h"
#include "control/Settings.h"
#include "numerics/Matrix.h"
#include "store/Results.h"

namespace {

// Checks what a run tells its user: the summary texts, the warnings for one molecule, the results
// table and the ranking file. Hand-made chunks of entries pass through thin wrappers to the
// store's writers, and the files are read back as whole strings. A table grows chunk by chunk: the
// first call starts the file, later calls append, and the counters and the number of entries
// already written are carried along by the caller. The later tests cover the temporary file that a
// run writes before its table takes the final name, and the failures on that way.
std::string ReadText(const std::string &path) {
  Bytes b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// One chunk of use-model entries, with the score record that carries the
// database matches (rowIds) and the local models (clusterOf).
struct Chunk {
  // Parallel arrays: index i is the same entry in each of them, which holds as long as entries
  // come in through Add.
  std::vector<std::string> names, formulas;
  std::vector<ErrCode> status;
  std::vector<uint8_t> acids, bases, isotopes;
  std::vector<float> global, local, db;
  std::vector<uint32_t> rowIds;
  std::vector<uint16_t> clusterOf;
  std::vector<char> nameBuf, formulaBuf;
  // Borrows the storage of rowIds and clusterOf once Finish has run. Moving a Chunk keeps those
  // pointers good, but a copy would still point into the chunk it was copied from.
  MatrixInf scores{};

  void Add(const char *name, const char *formula, ErrCode st, uint8_t a, uint8_t b,
           uint8_t iso, float g, float l, float d, uint32_t row, uint16_t cluster) {
    names.push_back(name);
    formulas.push_back(formula);
    status.push_back(st);
    acids.push_back(a);
    bases.push_back(b);
    isotopes.push_back(iso);
    global.push_back(g);
    local.push_back(l);
    db.push_back(d);
    rowIds.push_back(row);
    clusterOf.push_back(cluster);
  }
  // Lays the names and formulas out in their fixed fields.
  void Finish() {
    // Call this after the last Add: a further Add may move the vectors that scores points into,
    // and the new entry would have no field in the buffers. Names lie one after another at a
    // stride of kMolNameLen, and snprintf cuts a longer one so that each field ends in a
    // terminator.
    nameBuf.assign(names.size() * kMolNameLen, '\0');
    formulaBuf.assign(formulas.size() * kFormulaLen, '\0');
    for (size_t i = 0; i < names.size(); ++i) {
      snprintf(&nameBuf[i * kMolNameLen], kMolNameLen, "%s", names[i].c_str());
      snprintf(&formulaBuf[i * kFormulaLen], kFormulaLen, "%s", formulas[i].c_str());
    }
    scores.nObjects = static_cast<uint32_t>(names.size());
    scores.hasRowIds = 1;
    scores.rowIds = rowIds.data();
    scores.clusterOf = clusterOf.data();
  }
  uint32_t n() const { return static_cast<uint32_t>(names.size()); }
  // Views the flat buffer as rows of kMolNameLen characters, the shape SaveUseRes takes; row i
  // starts at byte i * kMolNameLen.
  const char (*Names() const)[kMolNameLen] {
    return reinterpret_cast<const char(*)[kMolNameLen]>(nameBuf.data());
  }
  const char (*Formulas() const)[kFormulaLen] {
    return reinterpret_cast<const char(*)[kFormulaLen]>(formulaBuf.data());
  }
};

// A failed entry, one found in the database (which also lies in cluster 2),
// a locally modelled one and a globally modelled one.
Chunk FirstChunk() {
  Chunk c;
  c.Add("Bad molecule", "C2H4", kErrUnknownElement, 0, 0, 0, 0, 0, 0, 0, 0);
  c.Add("Phenol", "C6H6O", kOk, 0, 1, 0, 1.23f, 1.40f, 1.50f, 12, 2);
  c.Add("Local one", "C7H8", kOk, 1, 0, 0, 2.25f, 2.5f, 0, 0, 3);
  c.Add("Global one", "C8H10", kOk, 0, 0, 2, -0.5f, 0, 0, 0, 0);
  c.Finish();
  return c;
}

// Follows the four entries of FirstChunk, so its rows are numbered 5 and 6. The value 10.0 fills
// the five characters of a number, where 1.23 gets a leading space.
Chunk SecondChunk() {
  Chunk c;
  c.Add("Late failure", "C3H8", kErrGlobalResults, 0, 0, 0, 0, 0, 0, 0, 0);
  c.Add("Late global", "CH4", kOk, 0, 0, 0, 10.0f, 0, 0, 0, 0);
  c.Finish();
  return c;
}

// Running totals of one table, passed again with each of its chunks; a test that starts another
// table takes a new one.
struct Counters {
  int32_t global = 0, local = 0, found = 0;
};

// Here processed is the number of entries that earlier chunks put in the file. Numbering goes on
// from it: with 4, the first row of this chunk is entry 5.
ErrCode SaveUse(const std::string &path, const char *delim, const Chunk &c, bool first,
                int32_t processed, Counters *k) {
  return SaveUseRes(path.c_str(), delim, c.n(), c.Names(), c.Formulas(), c.status.data(),
                    c.acids.data(), c.bases.data(), c.isotopes.data(), c.global.data(),
                    c.local.data(), c.db.data(), &c.scores, first, processed, &k->global,
                    &k->local, &k->found);
}

// Ranking lines carry no entry number and feed no totals, so neither processed nor the counters
// are needed.
ErrCode SaveRank(const std::string &path, const char *delim, const Chunk &c, bool first) {
  return SaveRankRes(path.c_str(), delim, c.n(), c.status.data(), c.global.data(),
                     c.local.data(), c.db.data(), &c.scores, first);
}

}  // namespace

TEST(ResultTexts, NewModelSummary) {
  char text[kResultTextLen];
  snprintf(text, sizeof text, "old");  // written over, not appended to
  // Errors are written with three decimals, so 0.41 becomes 0.410, and the two pairs after the
  // counts are RMS and maximum, first global, then local.
  CreateNewResStr(text, 120, 110, 105, 7, 0.41, 1.87, 0.29, 1.12);
  EXPECT_STREQ(text,
               "Entries in SD-file:          120\n"
               "Entries with Kow values:     110\n"
               "Entries used for modeling:   105\n\n"
               "RMS error of global model:     0.410\n"
               "Max error of global model:     1.870\n\n"
               "Number    of local models:     7\n"
               "RMS error of local models:     0.290\n"
               "Max error of local models:     1.120");
}

TEST(ResultTexts, UseModelSummary) {
  char text[kResultTextLen];
  snprintf(text, sizeof text, "old");
  CreateUseResStr(text, "C:\\out\\res.xls", 137, 130, 40, 12);
  EXPECT_STREQ(text,
               "Entries in SD-file:          137\n"
               "Global modeled values:       130\n"
               "Local modeled values:         40\n"
               "Values found in database:     12\n\n"
               "Results saved in file:\nC:\\out\\res.xls");
}

TEST(ResultTexts, OneMolecule) {
  // The value takes at least five characters with two decimals, hence two spaces before 2.25 and
  // one before -1.75.
  const std::string moderate =
      "Molecules with moderate similarity found in database,\nglobally modeled log Kow =  2.25";
  const std::string high =
      "Molecules with high similarity found in database,\nlocally modeled log Kow =  2.50";
  const std::string found = "Molecule found in database,\nexperimental log Kow = -1.75";
  const std::string iso1 =
      "Warning: 1 isotopically labeled center in the molecule,\n"
      "calculation is based on naturally occuring isotopic composition";
  const std::string iso3 =
      "Warning: 3 isotopically labeled centers in the molecule,\n"
      "calculation is based on naturally occuring isotopic composition";
  const std::string isoTail =
      " in the molecule,\ncalculation is based on naturally occuring isotopic composition";
  const std::string zwitter1 =
      "Warning: 1 acid and 1 basic group (potential zwitterion),\n"
      "molecule might be more hydrophilic than calculated (pH-dependent)";
  const std::string zwitter =
      "Warning: 2 acid and 3 basic groups (potential zwitterion),\n"
      "molecule might be more hydrophilic than calculated (pH-dependent)";
  const std::string tail = ", molecule might be more hydrophilic\nthan calculated (pH-dependent)";
  // A database match wins over a local model, and a local model over the global one: with local 4
  // and found 17 the text gives the experimental value. A match also drops the acid and base
  // warnings, as with 2 acids and found 17, but keeps the isotope warning. If both remain, the
  // isotope warning comes first.
  struct Case {
    int16_t mode;
    int8_t acids, bases;
    // Unsigned, because 130 held in a signed byte would read as -126 and a test for a positive
    // count would miss it.
    uint8_t isotopes;
    int16_t local;
    int32_t found;
    std::string text;
  } cases[] = {
      {kModeHost, 0, 0, 0, 0, 0, moderate},
      {kModeHost, 0, 0, 0, 4, 0, high},
      {kModeHost, 0, 0, 0, 4, 17, found},
      {kModeHost, 2, 0, 0, 0, 17, found},
      {kModeHost, 2, 0, 1, 0, 17, found + "\n" + iso1},
      {kModeHost, 1, 1, 0, 0, 0, moderate + "\n" + zwitter1},
      {kModeHost, 2, 3, 0, 0, 0, moderate + "\n" + zwitter},
      {kModeHost, 1, 0, 0, 0, 0, moderate + "\nWarning: 1 acid group" + tail},
      {kModeHost, 4, 0, 0, 0, 0, moderate + "\nWarning: 4 acid groups" + tail},
      {kModeHost, 0, 1, 0, 0, 0, moderate + "\nWarning: 1 basic group" + tail},
      {kModeConsole, 0, 5, 0, 2, 0, high + "\nWarning: 5 basic groups" + tail},
      {kModeHost, 1, 1, 3, 0, 0, moderate + "\n" + iso3 + "\n" + zwitter1},
      // Counts above 127 are counts, not negative numbers that hide the warning.
      {kModeHost, 0, 0, 130, 0, 0, moderate + "\nWarning: 130 isotopically labeled centers" + isoTail},
      {kModeHost, 0, 0, 255, 0, 17, found + "\nWarning: 255 isotopically labeled centers" + isoTail},
      {kModeSingle, 1, 1, 0, 0, 0, "<B>Result: " + moderate + "</B><br><I>" + zwitter1 + "</I>"},
      {kModeSingle, 0, 0, 0, 0, 17, "<B>Result: " + found + "</B>"},
      {kModeSingle, 1, 0, 1, 0, 0,
       "<B>Result: " + moderate + "</B><br><I>" + iso1 + "</I><br><I>Warning: 1 acid group" +
           tail + "</I>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The mode is set before each text, and the same mode decides the last argument below: for
    // kModeSingle the result is expected in bold and each warning in italics, while the other
    // modes separate them by line breaks.
    ASSERT_TRUE(InitGlobals(c.mode, "", "LOGKOW", '2', 'l'));
    char text[kResultTextLen];
    snprintf(text, sizeof text, "old");
    CreateOneResStr(text, c.acids, c.bases, c.isotopes, c.local, c.found, 2.25f, 2.5f, -1.75f,
                    c.mode == kModeSingle);
    EXPECT_EQ(std::string(text), c.text);
  }
}

TEST(ResultTexts, LongestTextFitsItsBuffer) {
  ASSERT_TRUE(InitGlobals(kModeSingle, "", "LOGKOW", '2', 'l'));
  char text[kResultTextLen];
  // Three-digit counts bring out the long plural warnings, and -999.999 rounds to -1000.00 at two
  // decimals, which takes one character more than its own integer part suggests.
  CreateOneResStr(text, 100, 100, 100, 0, 0, -999.999f, 0, 0, true);
  EXPECT_LT(strlen(text), 400u);
  // The acid and base warning closes the text, so finding its count and noun shows that the end
  // was not cut off.
  EXPECT_NE(strstr(text, "100 basic groups"), nullptr);
}

TEST(Delimiters, NamesAndTexts) {
  struct Case {
    // Just the two spellings of each name are translated. TAB in capitals and NewLine are used
    // letter by letter as the delimiter, and an empty string stays empty.
    const char *given, *used;
  } cases[] = {{"Tab", "\t"},   {"tab", "\t"}, {"Space", " "},        {"space", " "},
               {";", ";"},      {",", ","},    {"NewLine", "NewLine"}, {"TAB", "TAB"},
               {"", ""}};
  for (const Case &c : cases) {
    char d[100];
    ResolveDelimiter(c.given, d);
    EXPECT_STREQ(d, c.used) << c.given;
  }
  char d[100];
  // The result buffer holds 100 characters, so 150 semicolons are cut to 99 and the terminator.
  ResolveDelimiter(std::string(150, ';').c_str(), d);
  EXPECT_EQ(strlen(d), 99u);
}

class ResultFiles : public StoreTest {};

TEST_F(ResultFiles, ResultsTableInTwoChunks) {
  const std::string path = Path("res.xls");
  WriteFileText(path, "an older file that the first chunk replaces\n");
  Counters k;
  Chunk first = FirstChunk(), second = SecondChunk();
  ASSERT_EQ(SaveUse(path, ";", first, true, 0, &k), kOk);
  // The totals overlap: Phenol counts as found, local and global, and the locally modelled entry
  // as local and global. Three entries without an error therefore give 1, 2 and 3.
  EXPECT_EQ(k.found, 1);
  EXPECT_EQ(k.local, 2);
  EXPECT_EQ(k.global, 3);
  ASSERT_EQ(SaveUse(path, ";", second, false, 4, &k), kOk);
  EXPECT_EQ(k.found, 1);
  EXPECT_EQ(k.local, 2);
  EXPECT_EQ(k.global, 4);
  // Best is the experimental value if there is one, else the local, else the global: Phenol shows
  // 1.50 although 1.23 and 1.40 are there too. A failed entry keeps its number, name and formula,
  // leaves the other cells empty and puts the error text in the last column, so each row has the
  // same number of delimiters.
  EXPECT_EQ(ReadText(path),
            "Entry;Name;Formula;Best;Global;Local;Model;Exp;Acidic;Basic;Isotopes;Errors\n"
            "\n"
            "1;Bad molecule;C2H4;;;;;;;;;Error: Unknown atomic element(s)\n"
            "2;Phenol;C6H6O; 1.50; 1.23; 1.40;2; 1.50;0;1;0;\n"
            "3;Local one;C7H8; 2.50; 2.25; 2.50;3;;1;0;0;\n"
            "4;Global one;C8H10;-0.50;-0.50;;;;0;0;2;\n"
            "5;Late failure;C3H8;;;;;;;;;Error: Can't calculate global results\n"
            "6;Late global;CH4;10.00;10.00;;;;0;0;0;\n");
}

TEST_F(ResultFiles, ResultsTableWithNamedDelimiters) {
  Chunk first = FirstChunk();
  struct Case {
    const char *delim, *header, *line4;
  } cases[] = {
      {"Space", "Entry Name Formula Best Global Local Model Exp Acidic Basic Isotopes Errors\n\n",
       "4 Global one C8H10 -0.50 -0.50    0 0 2 \n"},
      {"Tab",
       "Entry\tName\tFormula\tBest\tGlobal\tLocal\tModel\tExp\tAcidic\tBasic\tIsotopes\tErrors\n\n",
       "4\tGlobal one\tC8H10\t-0.50\t-0.50\t\t\t\t0\t0\t2\t\n"},
      {"NewLine",
       "EntryNewLineNameNewLineFormulaNewLineBestNewLineGlobalNewLineLocalNewLineModelNewLineExp"
       "NewLineAcidicNewLineBasicNewLineIsotopesNewLineErrors\n\n",
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.delim);
    Counters k;
    const std::string path = Path("named.xls");
    ASSERT_EQ(SaveUse(path, c.delim, first, true, 0, &k), kOk);
    std::string text = ReadText(path);
    EXPECT_EQ(text.compare(0, strlen(c.header), c.header), 0) << text;
    // The NewLine case has no expected row; its header alone shows that the word itself is the
    // delimiter.
    if (c.line4) {
      EXPECT_NE(text.find(c.line4), std::string::npos) << text;
    }
  }
}

TEST_F(ResultFiles, ManyChunksAreNumberedThroughTheFile) {
  const std::string path = Path("big.xls");
  Counters k;
  int32_t processed = 0;
  for (uint32_t size : {100u, 37u}) {
    Chunk c;
    for (uint32_t i = 0; i < size; ++i) c.Add("m", "CH4", kOk, 0, 0, 0, 1.0f, 0, 0, 0, 0);
    c.Finish();
    ASSERT_EQ(SaveUse(path, "Tab", c, processed == 0, processed, &k), kOk);
    processed += static_cast<int32_t>(size);
  }
  EXPECT_EQ(k.global, 137);
  std::string text = ReadText(path);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    // Each line, the last one included, has to end in a line feed.
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // 100 + 37 entries, the header and the empty line below it. Entry 1 is therefore lines[2], and
  // entry 101, the first of the second chunk, is lines[102].
  ASSERT_EQ(lines.size(), 139u);
  EXPECT_EQ(lines[0].compare(0, 6, "Entry\t"), 0);
  EXPECT_EQ(lines[1], "");
  for (size_t i = 2; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], std::to_string(i - 1) + "\tm\tCH4\t 1.00\t 1.00\t\t\t\t0\t0\t0\t");
}

// Names come from the SD files' name lines: what a spreadsheet would split
// into more columns or lines, or run as a formula, is written as plain text.
TEST_F(ResultFiles, NamesAreCellsOfTheTable) {
  // Tabs, line breaks and the delimiter in use each become one space, so a comma survives in a
  // table split by semicolons. A name that begins with =, @, + or - gets an apostrophe in front,
  // unless all of it reads as a number: -1.23 and -1e-3 stay as they are, while -menthol and a
  // lone - do not.
  struct Case {
    const char *name;
    const char *delimiter;
    const char *cell;
  } cases[] = {
      {"plain name", "Tab", "plain name"},
      {"tab\tinside", "Tab", "tab inside"},
      {"ends\r", "Tab", "ends "},
      {"two\nlines\r\n", "Tab", "two lines  "},
      {"=HYPERLINK(\"http://x\")", "Tab", "'=HYPERLINK(\"http://x\")"},
      {"@SUM(A1:A9)", "Tab", "'@SUM(A1:A9)"},
      {"+cmd|' /C calc'!A0", "Tab", "'+cmd|' /C calc'!A0"},
      {"-menthol", "Tab", "'-menthol"},
      {"-2+3+cmd|' /C calc'!A0", "Tab", "'-2+3+cmd|' /C calc'!A0"},
      {"=\t1+1", "Tab", "'= 1+1"},
      {"-1.23", "Tab", "-1.23"},
      {"+4", "Tab", "+4"},
      {"-1e-3", "Tab", "-1e-3"},
      {"-", "Tab", "'-"},
      {"(-)-menthol", "Tab", "(-)-menthol"},
      {"1,2-dichloroethane", ",", "1 2-dichloroethane"},
      {"1,2-dichloroethane", ";", "1,2-dichloroethane"},
      {"a;b", ";", "a b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Chunk chunk;
    chunk.Add(c.name, "C2H6O", kOk, 0, 0, 0, 1.0f, 0, 0, 0, 0);
    chunk.Finish();
    Counters k;
    ASSERT_EQ(SaveUse(Path("res.xls"), c.delimiter, chunk, true, 0, &k), kOk);
    std::string text = ReadText(Path("res.xls"));
    // The expected row is put together with the character really written, so the name Tab has to
    // be turned into it first.
    const std::string d = strcmp(c.delimiter, "Tab") == 0 ? "\t" : c.delimiter;
    const std::string header = "Entry" + d + "Name" + d + "Formula" + d + "Best" + d + "Global" + d + "Local" + d +
                               "Model" + d + "Exp" + d + "Acidic" + d + "Basic" + d + "Isotopes" + d + "Errors\n\n";
    EXPECT_EQ(text, header + "1" + d + c.cell + d + "C2H6O" + d + " 1.00" + d + " 1.00" + d + d + d + d + "0" + d +
                        "0" + d + "0" + d + "\n");
  }
  // A name that fills its field keeps all of its 99 characters after the
  // apostrophe.
  Chunk chunk;
  // 1 + 98 characters fill the field up to its terminator. The apostrophe makes the cell one
  // longer than the field, so the writer needs more room than kMolNameLen for it.
  const std::string longName = "=" + std::string(98, 'x');
  chunk.Add(longName.c_str(), "CH4", kOk, 0, 0, 0, 1.0f, 0, 0, 0, 0);
  chunk.Finish();
  Counters k;
  ASSERT_EQ(SaveUse(Path("res.xls"), "Tab", chunk, true, 0, &k), kOk);
  EXPECT_NE(ReadText(Path("res.xls")).find("\t'" + longName + "\tCH4\t"), std::string::npos);
}

// A run writes aside and puts the file in place whole: until the commit the
// previous file stays as it was, a discarded run leaves it so, and two runs
// writing one name each leave a whole table of their own, never a mixture.
TEST_F(ResultFiles, TablesAreWrittenAsideAndPutInPlaceWhole) {
  const std::string path = Path("res.xls");
  const std::string previous = "the table of an earlier run\n";
  Chunk first = FirstChunk(), second = SecondChunk();

  // What one run writes, for comparison.
  Counters k0;
  ASSERT_EQ(SaveUse(Path("one.xls"), "Tab", first, true, 0, &k0), kOk);
  ASSERT_EQ(SaveUse(Path("one.xls"), "Tab", second, false, 4, &k0), kOk);
  const std::string whole = ReadText(Path("one.xls"));

  struct Case {
    const char *what;
    bool commit;
  } cases[] = {{"a run that succeeds", true}, {"a run that stops or fails", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileText(path, previous);
    char temp[kFileNameLen];
    ASSERT_EQ(MakeTempName(path.c_str(), temp), kOk);
    EXPECT_EQ(ReadText(temp), "") << "a new, empty file";
    const std::string name(temp);
    // The temporary lies in the directory of the final file, under its name with a dot in front,
    // then the process id, a dot and six more characters. For process 1234, eleven characters
    // follow the prefix.
    EXPECT_EQ(name.rfind(dir + ".res.xls.", 0), 0u) << name;
    const std::string pid = std::to_string(static_cast<long>(getpid())) + ".";
    EXPECT_EQ(name.compare((dir + ".res.xls.").size(), pid.size(), pid), 0) << name;
    EXPECT_EQ(name.size(), (dir + ".res.xls.").size() + pid.size() + 6) << name;
    Counters k;
    ASSERT_EQ(SaveUse(temp, "Tab", first, true, 0, &k), kOk);
    EXPECT_EQ(ReadText(path), previous) << "the previous file stays until the end of the run";
    ASSERT_EQ(SaveUse(temp, "Tab", second, false, 4, &k), kOk);
    if (c.commit) {
      EXPECT_EQ(CommitResultFile(temp, path.c_str()), kOk);
      EXPECT_EQ(ReadText(path), whole);
    } else {
      DiscardResultFile(temp);
      EXPECT_EQ(ReadText(path), previous);
    }
    EXPECT_FALSE(FileExists(temp)) << "no temporary file is left";
  }

  // Two runs on one name, their chunks written in turn.
  char tempA[kFileNameLen], tempB[kFileNameLen];
  ASSERT_EQ(MakeTempName(path.c_str(), tempA), kOk);
  ASSERT_EQ(MakeTempName(path.c_str(), tempB), kOk);
  // Both names carry the same process id, so the last six characters have to tell them apart.
  EXPECT_STRNE(tempA, tempB);
  Counters ka, kb;
  Chunk other = SecondChunk();
  ASSERT_EQ(SaveUse(tempA, "Tab", first, true, 0, &ka), kOk);
  ASSERT_EQ(SaveUse(tempB, "Tab", other, true, 0, &kb), kOk);
  ASSERT_EQ(SaveUse(tempA, "Tab", second, false, 4, &ka), kOk);
  ASSERT_EQ(CommitResultFile(tempA, path.c_str()), kOk);
  EXPECT_EQ(ReadText(path), whole);
  // The chunk is appended with 2 entries already written, so its second row becomes entry 4, the
  // one looked for below. The second commit replaces the table of the first run as a whole.
  ASSERT_EQ(SaveUse(tempB, "Tab", other, false, 2, &kb), kOk);
  ASSERT_EQ(CommitResultFile(tempB, path.c_str()), kOk);
  const std::string b = ReadText(path);
  EXPECT_EQ(b.find("Phenol"), std::string::npos) << "nothing of the first run";
  EXPECT_NE(b.find("4\tLate global"), std::string::npos) << b;
}

TEST_F(ResultFiles, TemporaryNamesAndTheirFailures) {
  struct Case {
    // The path of r's is itself eight characters short of kFileNameLen. The temporary name adds
    // two dots before the process id, one after it and six characters, at least ten in all, and no
    // longer fits.
    std::string path;
    ErrCode code;
    std::string prefix;  // of the temporary name
  } cases[] = {
      {Path("r.xls"), kOk, dir + ".r.xls."},
      {"rel\\dir\\r.xls", kErrOpenResult, ""},  // no such directory
      {Path("missing\\r.xls"), kErrOpenResult, ""},
      {Path(std::string(kFileNameLen - 8 - dir.size(), 'r')), kErrVariableSizes, ""},
      {"", kErrOpenResult, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Starts non-empty to show that a failure clears the name; callers can then hand it on to
    // commit or discard, which take an empty one.
    char temp[kFileNameLen] = "x";
    EXPECT_EQ(MakeTempName(c.path.c_str(), temp), c.code);
    if (c.code != kOk) {
      EXPECT_STREQ(temp, "");
      continue;
    }
    EXPECT_EQ(std::string(temp).rfind(c.prefix, 0), 0u) << temp;
    DiscardResultFile(temp);
  }
  // A path that slashes separate works the same.
  std::string native = dir;
  for (char &ch : native)
    if (ch == '\\') ch = '/';
  char temp[kFileNameLen];
  ASSERT_EQ(MakeTempName((native + "r.xls").c_str(), temp), kOk);
  EXPECT_EQ(std::string(temp).rfind(native + ".r.xls.", 0), 0u) << temp;
  DiscardResultFile(temp);

  // A commit that cannot take the place of a directory fails and leaves
  // neither the temporary file nor a changed directory.
  ASSERT_EQ(MakeDir(Path("taken").c_str()), 0);
  ASSERT_EQ(MakeTempName(Path("taken").c_str(), temp), kOk);
  WriteFileText(temp, "rows");
  EXPECT_EQ(CommitResultFile(temp, Path("taken").c_str()), kErrOpenResult);
  EXPECT_FALSE(FileExists(temp));
  EXPECT_EQ(RemoveDir(Path("taken").c_str()), 0) << "the directory is still there, empty";
  EXPECT_EQ(CommitResultFile("", Path("r.xls").c_str()), kErrOpenResult);
  DiscardResultFile("");
  DiscardResultFile(nullptr);
}

// The temporaries a killed run left beside a results file go when the next
// run writes that file; those of a live run, and other files, stay.
TEST_F(ResultFiles, TemporariesOfDeadRunsAreRemoved) {
  // The child ends by _exit, so it runs none of the test program's exit handlers and does not
  // flush its copied buffers. The parent must wait for it, since an ended child keeps its process
  // id until it is collected.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // its id now names no process
  const std::string dead = std::to_string(static_cast<long>(child));
  // The parent process outlives this test and is not the one that calls MakeTempName, so it stands
  // for another run that is still going.
  const std::string live = std::to_string(static_cast<long>(getppid()));
  struct Case {
    std::string name;
    bool stays;
  } cases[] = {
      {".res.xls." + dead + ".abcdef", false},
      {".res.xls." + live + ".abcdef", true},   // a run still writing
      {".other.xls." + dead + ".abcdef", true}, // beside another file
      {".res.xls.abcdef", true},                // no process id in it
      {"res.xls." + dead, true},
  };
  for (const Case &c : cases) WriteFileText(Path(c.name), "rows");
  char temp[kFileNameLen];
  // Making a new temporary is the step that clears the old ones, and just for the results file it
  // is made for.
  ASSERT_EQ(MakeTempName(Path("res.xls").c_str(), temp), kOk);
  for (const Case &c : cases) EXPECT_EQ(FileExists(Path(c.name).c_str()), c.stays) << c.name;
  EXPECT_TRUE(FileExists(temp));
  DiscardResultFile(temp);
}

TEST_F(ResultFiles, RankingFileInTwoChunks) {
  const std::string path = Path("res.xls.rnk");
  WriteFileText(path, "old ranking\n");
  ASSERT_EQ(SaveRank(path, "Tab", FirstChunk(), true), kOk);
  ASSERT_EQ(SaveRank(path, "Tab", SecondChunk(), false), kOk);
  // The first column tells where the value comes from: 0 the database, 1 a local model, 2 the
  // global model. Both failed entries have 44 there and the error text in place of a number.
  EXPECT_EQ(ReadText(path),
            "44\tError: Unknown atomic element(s)\n"
            "0\t 1.50\n"
            "1\t 2.50\n"
            "2\t-0.50\n"
            "44\tError: Can't calculate global results\n"
            "2\t10.00\n");
}

TEST_F(ResultFiles, UnopenableFileIsCode73AndWritesNothing) {
  const std::string path = Path("missing\\res.xls");
  Counters k;
  Chunk first = FirstChunk();
  EXPECT_EQ(SaveUse(path, ";", first, true, 0, &k), kErrOpenResult);
  EXPECT_EQ(SaveRank(path, ";", first, true), kErrOpenResult);
  // The file is opened before entries are counted, so a failed open leaves the totals untouched.
  EXPECT_EQ(k.global, 0);
  EXPECT_FALSE(FileExists(path.c_str()));
}

TEST_F(ResultFiles, AFailedWriteIsNotReportedAsSaved) {
  // This device opens normally and refuses the data. A table this small may sit in the stream's
  // buffer until it is flushed or closed, so the writer has to check that step as well to report
  // the failure.
  FILE *probe = fopen("/dev/full", "w");
  if (!probe) GTEST_SKIP() << "no full device";
  fclose(probe);
  Counters k;
  Chunk first = FirstChunk();
  EXPECT_EQ(SaveUse("/dev/full", ";", first, true, 0, &k), kErrOpenResult);
  EXPECT_EQ(SaveRank("/dev/full", ";", first, true), kErrOpenResult);
}
