// The command line of the program: every bad command line is one message on
// standard error with exit status 2 and touches nothing; good ones give the
// job they describe; the texts of the jobs are adjusted for display.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "Args.h"
#include "Process.h"

namespace {

// One command line that must be refused. `args` leaves out the program's own path, which
// RunProgram puts in front, and `message` leaves out the final newline, which the test adds.
struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // the whole line on standard error, after "orvane: "
};

// Runs the program with `args` in `dir`; its status, standard output and error.
int RunProgram(const std::vector<std::string> &args, const std::string &dir, std::string *out, std::string *err) {
  std::vector<std::string> argv{ORVANE_BINARY_DIR "/orvane"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The scratch directory is also the program's ORVANE_HOME, so a model directory made by mistake
  // would turn up below it, where the test looks for it.
  pid_t pid = StartProcess(argv, {"ORVANE_HOME=" + dir}, dir, dir + "/out", dir + "/err");
  int st = 0;
  // The output files are complete only once the process has ended, so the wait must come before
  // they are read.
  waitpid(pid, &st, 0);
  *out = ReadFileText(dir + "/out");
  *err = ReadFileText(dir + "/err");
  // A program killed by a signal gives -1, which no exit status can equal, so a crash is not
  // mistaken for a refusal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs the built program once per case and checks four things: the exit status, the exact text on
// standard error, an empty standard output, and that no model directory appeared.
TEST(ArgsTest, BadCommandLinesAreOneLineWithStatus2) {
  // Each is one byte past its limit: 31 bytes for a model name, 255 for a file name.
  const std::string longName(32, 'M'), longFile(256, 'f');
  // Many cases sit just outside a limit: a delimiter of 32 bytes against 31, a column name of 64
  // against 63, a part of 99 against 100. The job count 1234567890 would fit in 32 bits and is
  // refused all the same, so large counts have a limit too. A new or changed message in the
  // program needs the same text here, since it is compared in full.
  const UsageCase cases[] = {
      {{}, "missing command (try: orvane --help)"},
      {{"frobnicate"}, "unknown command 'frobnicate' (try: orvane --help)"},
      {{"new", "M"}, "usage: orvane new MODEL TRAINING.sdf [options]"},
      {{"new", "--keyword", "K", "t.sdf"}, "usage: orvane new MODEL TRAINING.sdf [options]"},
      {{"new", "M", "t.sdf", "extra"}, "usage: orvane new MODEL TRAINING.sdf [options]"},
      {{"new", "M", "t.sdf", "--bogus"}, "unknown or incomplete option --bogus (see 'orvane new --help')"},
      {{"new", "M", "t.sdf", "--keyword"}, "unknown or incomplete option --keyword (see 'orvane new --help')"},
      {{"new", "", "t.sdf"}, "model name is empty"},
      {{"new", longName, "t.sdf"}, "model name is longer than 31 bytes: " + longName},
      // Names that are no model names: nothing is read or written outside the data directory.
      {{"new", ".", "t.sdf"}, "\".\" and \"..\" are no model names"},
      {{"use", "..", "a.sdf"}, "\".\" and \"..\" are no model names"},
      {{"new", "Global", "t.sdf"}, "\"Global\" holds the shared libraries and is no model"},
      {{"test", "global", "a.sdf"}, "\"Global\" holds the shared libraries and is no model"},
      {{"new", "a/b", "t.sdf"}, "a model name holds no '/' or '\\' (a model elsewhere is an absolute path)"},
      {{"rank", "..\\up", "a.sdf", "r.rnk"},
       "a model name holds no '/' or '\\' (a model elsewhere is an absolute path)"},
      {{"new", "M", "t.sdf", "--database", "../M"},
       "a model name holds no '/' or '\\' (a model elsewhere is an absolute path)"},
      {{"use", "Sm\tall", "a.sdf"}, "the model name holds a control character"},
      {{"rank", "M\x7f", "a.sdf", "r.rnk"}, "the model name holds a control character"},
      {{"new", "M", "t.sdf", "--kow", "k.txt"}, "--kow needs --delimiter"},
      {{"new", "M", "t.sdf", "--dimension", "4"}, "--dimension must be 2 or 3"},
      {{"new", "M", "t.sdf", "--keyword", ""}, "keyword is empty"},
      {{"use", "M"}, "usage: orvane use MODEL INPUT.sdf [RESULTS] [--delimiter D] [--ranking] [--slice K/N]"},
      {{"use", "M", "a.sdf", "r.xls", "x"}, "usage: orvane use MODEL INPUT.sdf [RESULTS] [--delimiter D] [--ranking] [--slice K/N]"},
      {{"use", "M", "a.sdf", "--method", "b"}, "--method must be l or a"},
      {{"use", "M", "a.sdf", "--method", "a", "--ranking"}, "--ranking works only with --method l"},
      {{"use", "M", longFile}, "SD file name is longer than 255 bytes: " + longFile},
      {{"use", "M", "a.sdf", "--delimiter", std::string(32, ';')},
       "delimiter is longer than 31 bytes: " + std::string(32, ';')},
      {{"test", "M", "a.sdf", "b.sdf"}, "usage: orvane test MODEL INPUT.sdf"},
      {{"use", "M", "a.csv", "--format", "xml"}, "--format must be sdf, smi, csv or tsv"},
      {{"rank", "M", "a.csv", "r.rnk", "--smiles-column", ""}, "smiles-column is empty"},
      {{"new", "M", "a.csv", "--name-column", std::string(64, 'n')},
       "name-column is longer than 63 bytes: " + std::string(64, 'n')},
      {{"test", "M", "a.sdf", "--ranking"}, "unknown or incomplete option --ranking (see 'orvane test --help')"},
      {{"rank", "M", "a.sdf"}, "usage: orvane rank MODEL INPUT.sdf RANKFILE [--delimiter D]"},
      {{"rank", "M", "a.sdf", ""}, "ranking file name is empty"},
      {{"batch", "M", "a.sdf"},
       "usage: orvane batch MODEL INPUT.sdf RESULTS [--jobs N] [--hosts FILE] [--part N] [--slurm [SBATCH OPTIONS]]"},
      {{"batch", "M", "a.sdf", "r.xls", "--jobs", "0"}, "--jobs needs a whole number of at least 1, not '0'"},
      {{"batch", "M", "a.sdf", "r.xls", "--part", "99"}, "--part needs a whole number of at least 100, not '99'"},
      {{"batch", "M", "a.sdf", "r.xls", "--jobs", "1234567890"},
       "--jobs needs a whole number of at least 1, not '1234567890'"},
      {{"batch", "M", "a.sdf", "r.xls", "-x"}, "unknown option -x (see 'orvane batch --help')"},
      {{"batch", "M", "a.sdf", "r.xls", "--delimiter", ""}, "--delimiter needs a text of 1 to 31 bytes"},
      {{"validate", "t.sdf", "--folds", "021"}, "--folds needs a whole number from 2 to 20, not '021'"},
      {{"validate", "t.sdf", "--keyword", "A B"},
       "--keyword needs a data item name without blanks or angle brackets"},
      {{"validate", "t.sdf", "--out"},
       "--out needs a value (usage: orvane validate TRAINING.sdf [--folds K] [--keyword K] [--out DIR])"},
      {{"score", "r.xls"},
       "usage: orvane score RESULTS INPUT.sdf [RESULTS INPUT.sdf ...] [--keyword K] [--svg FILE] [--title T]"},
      {{"score", "r.xls", "a.sdf", "--svg"}, "--svg needs a value"},
  };
  // One directory serves all cases and is not emptied between them. A Data directory made by one
  // case therefore fails the later ones too; the first failure reported names the culprit.
  ScratchDir dir;
  // This must stop the test: with an empty path the program's output would go to "/out" and "/err"
  // in the root directory.
  ASSERT_TRUE(MakeScratchDir("orvane_args_XXXXXX", &dir));
  for (const UsageCase &c : cases) {
    std::string joined;
    // The brackets make an empty argument visible as [], and the cut at 40 bytes keeps the
    // 256-byte file name from flooding the failure message.
    for (const std::string &a : c.args) joined += " [" + a.substr(0, 40) + "]";
    std::string out, err;
    EXPECT_EQ(RunProgram(c.args, dir.path, &out, &err), 2) << joined;
    // The whole of standard error is compared, so a second line or a missing prefix fails as well.
    EXPECT_EQ(err, "orvane: " + c.message + "\n") << joined;
    EXPECT_EQ(out, "") << joined;
    struct stat st;
    // stat has to fail here, as Data is the directory that a plain model name is placed in ("M"
    // becomes "Data/M" in the next test).
    EXPECT_NE(stat((dir.path + "/Data").c_str(), &st), 0) << joined << ": a usage error made a model directory";
  }
}

// Calls ParseJob directly, without starting the program. The same `job` goes through all the
// calls, so a check that follows a later call also shows that a value left by an earlier one does
// not survive.
TEST(ArgsTest, GoodCommandLinesDescribeTheirJob) {
  JobArgs job;
  std::string error;
  ASSERT_TRUE(ParseJob("use", {"M", "in/a.sdf", "--delimiter", ";", "--ranking"}, "/w", &job, &error)) << error;
  EXPECT_EQ(job.kind, kJobUse);
  EXPECT_EQ(job.sdf, "/w/in/a.sdf");
  // With no results name given, the file goes beside the input, in /w/in, and not into the working
  // directory /w.
  EXPECT_EQ(job.res, "/w/in/a_res_1.xls");
  EXPECT_EQ(job.delimiter, ";");
  EXPECT_TRUE(job.ranking);

  // The input options, the last one counting.
  ASSERT_TRUE(ParseJob("test", {"M", "a.txt", "--format", "smi", "--format", "tsv", "--smiles-column", "Structure",
                                "--name-column", "ID", "--standardize"},
                       "/w", &job, &error))
      << error;
  EXPECT_EQ(job.format, "tsv");
  EXPECT_EQ(job.smilesColumn, "Structure");
  EXPECT_EQ(job.nameColumn, "ID");
  EXPECT_TRUE(job.standardize);

  // A slice writes the ranking file, also with --method a; a wrong slice is refused.
  ASSERT_TRUE(ParseJob("use", {"M", "p.sdf", "p.xls", "--method", "a", "--slice", "3/7"}, "/w/", &job, &error))
      << error;
  EXPECT_EQ(job.kind, kJobUse);
  // Here --slice alone turns the ranking on. The option --ranking given together with --method a
  // is an error in the table of bad command lines.
  EXPECT_TRUE(job.ranking);
  EXPECT_EQ(job.method, 'a');
  EXPECT_EQ(job.sliceK, 3);
  EXPECT_EQ(job.sliceN, 7);
  // The directory was passed as "/w/" this time; its slash is not doubled.
  EXPECT_EQ(job.res, "/w/p.xls");
  // K must lie from 1 to N, which rules out 0/3 and 4/3, and both numbers must be there and be
  // plain digits. 1/100001 shows that N has an upper limit as well.
  for (const char *bad : {"0/3", "4/3", "3", "1/", "/2", "a/b", "1/100001", "-1/2"})
    EXPECT_FALSE(ParseJob("use", {"M", "p.sdf", "p.xls", "--slice", bad}, "/w/", &job, &error)) << bad;
  // The results name decides here: p.xls was accepted with a slice above, p.csv is not.
  EXPECT_FALSE(ParseJob("use", {"M", "p.sdf", "p.csv", "--slice", "1/2"}, "/w/", &job, &error));
  // The name p.xls is no help when --output asks for another form of table.
  EXPECT_FALSE(ParseJob("use", {"M", "p.sdf", "p.xls", "--output", "json", "--slice", "1/2"}, "/w/", &job, &error));

  ASSERT_TRUE(ParseJob("new", {"/abs/M", "t.sdf", "--kow", "k.txt", "--delimiter", "NewLine", "--dimension", "3"},
                       "/w", &job, &error))
      << error;
  // An absolute model path is kept as it is, while the relative k.txt is joined to /w.
  EXPECT_EQ(job.modelDir, "/abs/M");
  EXPECT_EQ(job.kow, "/w/k.txt");
  // The dimension is held as the character '3', not as the number 3.
  EXPECT_EQ(job.dimension, '3');
  ASSERT_TRUE(ParseJob("new", {"M", "/t.sdf"}, "/w", &job, &error)) << error;
  // A plain model name goes below Data and, unlike the file names, is not joined to /w.
  EXPECT_EQ(job.modelDir, "Data/M");
  EXPECT_EQ(job.sdf, "/t.sdf");
  // The keyword used when the command line gives none.
  EXPECT_EQ(job.keyword, "LOGKOW");

  ASSERT_TRUE(ParseJob("rank", {"M", "a.sdf", "a.rnk"}, "/w", &job, &error)) << error;
  // The last delimiter given above was NewLine, so Tab can only be the default of rank.
  EXPECT_EQ(job.delimiter, "Tab");
  EXPECT_EQ(job.res, "/w/a.rnk");
}

TEST(ArgsTest, FileNamesAndDefaultResults) {
  // Repeated slashes become one and a slash at the end is dropped, so "/x//y/" gives "/x/y". An
  // empty name stays empty instead of turning into the directory, so that a file not given can
  // still be told from one that was.
  struct Case {
    const char *dir, *name, *resolved;
  } cases[] = {
      {"/w", "a.sdf", "/w/a.sdf"},     {"/w/", "a.sdf", "/w/a.sdf"}, {"/", "a.sdf", "/a.sdf"},
      {"/w", "/x//y/", "/x/y"},        {"/w", "", ""},              {"/w", "d//a.sdf", "/w/d/a.sdf"},
  };
  for (const Case &c : cases) EXPECT_EQ(ResolvePath(c.dir, c.name), c.resolved) << c.dir << " " << c.name;
  EXPECT_EQ(DefaultResultName("mols.sdf"), "mols_res_1.xls");
  // Only .sdf is taken off an SD file's name; .sd stays as part of it.
  EXPECT_EQ(DefaultResultName("mols.sd"), "mols.sd_res_1.xls");
  EXPECT_EQ(DefaultResultName(".sdf"), ".sdf_res_1.xls");  // nothing before the extension
  EXPECT_EQ(DefaultResultName("mols.csv.gz"), "mols_res_1.xls");  // named after the file inside
}

TEST(ArgsTest, TextsAsShown) {
  // The text ends right after the label's newline, so each case below appends its path directly,
  // with the backslashes that ForDisplay has to turn round.
  const std::string summary =
      "Entries in SD-file:           20\nGlobal modeled values:         0\nLocal modeled values:          0\n"
      "Values found in database:      0\n\nResults saved in file:\n";
  // `text` is what goes into ForDisplay and `shown` what must come out. The same summary is used
  // with three commands because the command decides how much of it is kept. The "a\b" in the
  // one-molecule case guards against turning every backslash in the text.
  struct Case {
    const char *cmd;
    std::string text, shown;
  } cases[] = {
      // use: the counts stay, the path gets slashes.
      {"use", summary + "\\w\\r.xls", summary + "/w/r.xls"},
      // test writes no file: only the number of entries.
      {"test", summary, "Entries in SD-file:           20"},
      // rank: the number of entries and the ranking file.
      {"rank", summary + "\\w\\a.rnk", "Entries in SD-file:           20\n\nResults saved in file:\n/w/a.rnk"},
      // One molecule: the path after the last label only.
      {"use", "log Kow a\\b\n\nDetails saved in file:\n\\w\\r.xls", "log Kow a\\b\n\nDetails saved in file:\n/w/r.xls"},
      // Failures pass unchanged.
      {"test", "Error: Can't open matrix file", "Error: Can't open matrix file"},
      {"new", "Entries in SD-file:          300\nEntries with Kow values:     300",
       "Entries in SD-file:          300\nEntries with Kow values:     300"},
  };
  for (const Case &c : cases) EXPECT_EQ(ForDisplay(c.cmd, c.text), c.shown) << c.cmd << ": " << c.text;
}

}  // namespace
