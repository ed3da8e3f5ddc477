// The progress display as the library's native host: the count of the
// "structures processed" messages, the line per message off a terminal, the
// stop request seen through the activity tick, and the record count.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Job.h"
#include "Process.h"
#include "control/Settings.h"
#include "control/TextWindow.h"

namespace {

TEST(ProgressTest, DoneCountOfMessages) {
  struct Case {
    const char *message;
    long done;
  } cases[] = {
      {"100 structures processed", 100}, {"  7 structures processed", 7}, {"structures processed", -1},
      {" structures processed", -1},     {"1x structures processed", -1}, {"Calculation started", -1},
      {"100 structures processed.", -1},
  };
  for (const Case &c : cases) EXPECT_EQ(ParseDone(c.message), c.done) << c.message;
}

std::string Contents(FILE *f) {
  rewind(f);
  std::string s;
  for (int c; (c = fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

struct Calls {
  std::string shown;
  int spins = 0;
};

TEST(ProgressTest, NativeHostGetsTheMessagesAndTicksOfHostJobs) {
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  Calls calls;
  NativeHost host{&calls, [](void *c, const char *t) { static_cast<Calls *>(c)->shown += std::string(t) + "|"; },
                  [](void *c) { ++static_cast<Calls *>(c)->spins; }};
  SetNativeHost(&host);
  ShowCursorStop("Setting model");
  gLastTick = 0;
  EXPECT_FALSE(SpinCursorStop());
  gPrefs.abortRequested.store(1);
  gLastTick = 0;
  EXPECT_TRUE(SpinCursorStop());  // the stop request reaches the job
  SetNativeHost(nullptr);
  gLastTick = 0;
  EXPECT_FALSE(SpinCursorStop());  // no host: nobody can ask for a stop
  gPrefs.abortRequested.store(0);
  EXPECT_EQ(calls.shown, "Setting model|");
  EXPECT_EQ(calls.spins, 2);

  // Off a terminal each message is a line; the count messages too.
  FILE *out = tmpfile();
  Progress p;
  InitProgress(&p, out, false, 250);
  ShowProgress(&p, "Calculation started");
  ShowProgress(&p, "100 structures processed");
  SpinProgress(&p);
  FinishProgress(&p);
  EXPECT_EQ(Contents(out), "Calculation started\n100 structures processed\n");
  EXPECT_EQ(p.done, 100);
  EXPECT_EQ(p.stage, "Calculation started");
  fclose(out);

  // On a terminal one line is redrawn: the bar once structures are done.
  out = tmpfile();
  InitProgress(&p, out, true, 200);
  ShowProgress(&p, "Calculation started");
  ShowProgress(&p, "100 structures processed");
  FinishProgress(&p);
  std::string drawn = Contents(out);
  EXPECT_EQ(drawn.compare(0, 4, "\r\033[K"), 0) << drawn;
  EXPECT_NE(drawn.find("Calculation started"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("[###############...............] 100/200 structures"), std::string::npos) << drawn;
  EXPECT_EQ(drawn.substr(drawn.size() - 4), "\r\033[K");
  fclose(out);
}

TEST(ProgressTest, RecordCountOfTheInput) {
  ScratchDir dir;
  ASSERT_TRUE(MakeScratchDir("orvane_count_XXXXXX", &dir));
  struct Case {
    const char *content;
    long count;
  } cases[] = {
      {"", 0},
      {"a\n$$$$\nb\n$$$$\n", 2},
      {"a\r\n$$$$\r\nb\r\n$$$$", 2},
      {"a\n $$$$\nb\n$$$\n", 0},
      {"$$$$ trailing text\nx\n$$$$$\n", 2},
      {"no end line\n", 0},
  };
  for (const Case &c : cases) {
    std::string path = dir.path + "/c.sdf";
    FILE *f = fopen(path.c_str(), "wb");
    fputs(c.content, f);
    fclose(f);
    EXPECT_EQ(CountRecords(path), c.count) << c.content;
  }
  EXPECT_EQ(CountRecords(dir.path + "/missing.sdf"), 0);
}

}  // namespace
