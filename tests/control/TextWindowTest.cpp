// Progress messages, the activity tick and stop poll (console, single-entry
// and host mode, the host being a JNI function table of this test), console
// prompts, message boxes and the display of result texts.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "control/Settings.h"
#include "control/TextWindow.h"
#include "support/Console.h"

namespace {

// Makes the next poll find a tick due.
void TickDue() { gLastTick = TickNow() - 1000; }

}  // namespace

// Each expected string is the whole console text so far: a message adds a line break, its text and
// a space, and a due tick adds one dot. A poll between ticks adds nothing.
TEST(ConsoleProgress, MessagesAndTicks) {
  ASSERT_TRUE(InitGlobals(kModeConsole, "", "LOGKOW", '2', 'l'));
  Console console;
  // Starting the interval now keeps the first poll below from being due, whatever value earlier
  // tests left in gLastTick.
  gLastTick = TickNow();
  ShowCursorStop("Calculation started");
  EXPECT_EQ(console.Output(), "\nCalculation started ");
  EXPECT_FALSE(SpinCursorStop()) << "no tick due yet";
  EXPECT_EQ(console.Output(), "\nCalculation started ");
  TickDue();
  EXPECT_FALSE(SpinCursorStop());
  EXPECT_EQ(console.Output(), "\nCalculation started .");
  gPrefs.abortRequested = 1;  // the console program's Ctrl-C
  EXPECT_FALSE(SpinCursorStop()) << "the tick restarted the interval";
  EXPECT_EQ(console.Output(), "\nCalculation started .");
  ShowCursorStop("100%s structures %d");  // never taken as a format
  EXPECT_EQ(console.Output(), "\nCalculation started .\n100%s structures %d ");
  TickDue();
  EXPECT_TRUE(SpinCursorStop()) << "a stop is seen at the next tick";
  EXPECT_EQ(console.Output(), "\nCalculation started .\n100%s structures %d .");
}

TEST(ConsoleProgress, SingleEntryModeShowsNothingAndNeverStops) {
  ASSERT_TRUE(InitGlobals(kModeSingle, "", "LOGKOW", '2', 'l'));
  Console console;
  // Set after InitGlobals, which clears the flag. With a stop requested and a tick due, the false
  // result below can come only from the mode.
  gPrefs.abortRequested = 1;
  ShowCursorStop("Calculation started");
  TickDue();
  EXPECT_FALSE(SpinCursorStop());
  EXPECT_EQ(console.Output(), "");
}

TEST(ResultDisplay, HeaderTextFooter) {
  const std::string footer = "\n\n----------------------------------------------------------------\n";
  std::string longText(1500, 'r');  // longer than the console buffer
  // Followed by 'r', this would be read as a conversion if the text were passed on as a format,
  // and the output would no longer match.
  longText[700] = '%';
  struct Case {
    void (*show)(const char *);
    std::string header;
  } cases[] = {
      {ShowUseRes, "\n\n--------------------| Calculation Results |---------------------\n\n"},
      {ShowNewRes, "\n\n----------------------| Modeling Results |----------------------\n\n"},
  };
  for (const Case &c : cases) {
    for (const std::string &text : {std::string("Number of entries: 3"), longText}) {
      // A new console for each of the four header and text pairs, so that output from the pair
      // before does not count.
      Console console;
      c.show(text.c_str());
      EXPECT_EQ(console.Output(), c.header + text + footer);
    }
  }
}

// An empty line takes the default and returns true. A single space is the cancel answer: false,
// with the space left in the buffer. Input that ends before any character also returns false, with
// an empty answer even where a default exists, while a last line without a line break is accepted.
TEST(GetStr, AnswersDefaultsAndCancel) {
  struct Case {
    const char *input, *def;
    // Counts the terminating zero: with 5, both "abcdefghij" and "abcd" give "abcd".
    int16_t maxLen;
    bool result;
    // The shown text has the default line only where def is not empty; otherwise the prompt is
    // just "> ".
    const char *answer, *shown;
  } cases[] = {
      {"\n", "CS_Demo.sdf", 256, true, "CS_Demo.sdf",
       "\nSD-file name?\nDefault is: CS_Demo.sdf   > "},
      {"my.sdf\n", "CS_Demo.sdf", 256, true, "my.sdf",
       "\nSD-file name?\nDefault is: CS_Demo.sdf   > "},
      {"my.sdf\r\n", "CS_Demo.sdf", 256, true, "my.sdf",
       "\nSD-file name?\nDefault is: CS_Demo.sdf   > "},
      {" \n", "CS_Demo.sdf", 256, false, " ", "\nSD-file name?\nDefault is: CS_Demo.sdf   > "},
      {" \n", "", 256, false, " ", "\nSD-file name?\n> "},
      {"\n", "", 256, true, "", "\nSD-file name?\n> "},
      {"abcdefghij\n", "", 5, true, "abcd", "\nSD-file name?\n> "},
      {"abcd\n", "", 5, true, "abcd", "\nSD-file name?\n> "},
      {"last line", "", 256, true, "last line", "\nSD-file name?\n> "},
      {"", "CS_Demo.sdf", 256, false, "", "\nSD-file name?\nDefault is: CS_Demo.sdf   > "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.input) + "|" + c.def);
    Console console(c.input);
    char answer[256];
    // Filled with a non-zero byte so that the two rows expecting an empty answer pass only if
    // GetStr itself writes the terminator.
    memset(answer, 'x', sizeof answer);
    EXPECT_EQ(GetStr("SD-file name?", answer, "Default is:", c.def, c.maxLen), c.result);
    EXPECT_STREQ(answer, c.answer);
    EXPECT_EQ(console.Output(), c.shown);
  }
}

// The first call keeps "abcd" and has to read on to the line break. If it left "efghij" in the
// input, the second prompt would be answered with that instead of "second".
TEST(GetStr, RestOfALongLineIsNotTheNextAnswer) {
  Console console("abcdefghij\nsecond\n");
  char answer[5];
  ASSERT_TRUE(GetStr("first?", answer, "", "", sizeof answer));
  EXPECT_STREQ(answer, "abcd");
  char next[32];
  ASSERT_TRUE(GetStr("second?", next, "", "", sizeof next));
  EXPECT_STREQ(next, "second");
}

TEST(ShowDialog, EveryTypeOfTheTable) {
  struct Case {
    // 160 to 167 are plain messages that return 1 without reading input; 180 and 181 ask a
    // question. Other values, such as 170 and -1, print the unknown type text and still return 1.
    int16_t type;
    // With an empty detail the second number moves up to the text line: type 161 then shows "Text
    // 12  -345" in place of two lines.
    const char *detail, *input;
    // For questions, 1 is yes and 2 is anything else. Yes is "y", "yes", an empty line or the end
    // of input; a capital "Y" gives 2, as case matters. Two line breaks follow a yes but not a no.
    int16_t result;
    const char *shown;
  } cases[] = {
      {160, "detail", "", 1, "\nText\ndetail\a\n\n"},
      {161, "detail", "", 1, "\nText    12\ndetail  -345\a\n\n"},
      {163, "detail", "", 1, "\nText reports and error !\ndetail   12\n\n"},
      {164, "detail", "", 1, "\nText\ndetail\n\n"},
      {165, "detail", "", 1, "\nText    12\ndetail\n\n"},
      {166, "detail", "", 1, "\nText    12\ndetail  -345\n\n"},
      {167, "detail", "", 1, "\nText\ndetail\a\n\n"},
      {165, "", "", 1, "\nText    12\n\n"},
      {161, "", "", 1, "\nText    12  -345\a\n\n"},
      {180, "detail", "\n", 1, "\nText\ndetail   Enter 'y' or 'n'\nDefault is: y   > \n\n"},
      {180, "detail", "y\n", 1, "\nText\ndetail   Enter 'y' or 'n'\nDefault is: y   > \n\n"},
      {180, "detail", "yes\n", 1, "\nText\ndetail   Enter 'y' or 'n'\nDefault is: y   > \n\n"},
      {180, "detail", "", 1, "\nText\ndetail   Enter 'y' or 'n'\nDefault is: y   > \n\n"},
      {180, "detail", "Y\n", 2, "\nText\ndetail   Enter 'y' or 'n'\nDefault is: y   > "},
      {180, "detail", "n\n", 2, "\nText\ndetail   Enter 'y' or 'n'\nDefault is: y   > "},
      {180, "detail", "x\n", 2, "\nText\ndetail   Enter 'y' or 'n'\nDefault is: y   > "},
      {181, "detail", "n\n", 2, "\nText\ndetail\a   Enter 'y' or 'n'\nDefault is: y   > "},
      {181, "", "\n", 1, "\nText\a   Enter 'y' or 'n'\nDefault is: y   > \n\n"},
      {170, "detail", "", 1, "Unknown dialog type: \n\aText\ndetail\n\n\a"},
      {-1, "", "", 1, "Unknown dialog type: \n\aText\n\n\n\a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.input);
    Console console(c.input);
    // 12 and -345 are passed for every type, so the table also shows which types ignore them. Type
    // 161 pads each to six columns, hence four spaces before 12 and two before -345.
    EXPECT_EQ(ShowDialog(c.type, "Text", c.detail, 12, -345), c.result);
    EXPECT_EQ(console.Output(), c.shown);
  }
}

// ---------------------------------------------------------------------------
// Host mode, with a JNI function table of our own in place of a JVM.

#ifdef ORVANE_HAVE_JNI
namespace {

struct FakeHost {
  // A deque keeps its elements in place when it grows at the end, so the pointers handed out as
  // jstring stay valid. A vector could move the strings and leave them dangling.
  std::deque<std::string> strings;  // what NewStringUTF made; a jstring points here
  std::vector<std::string> shown;
  std::vector<int64_t> spinTimes;
  int deleted = 0;
  int nullSpinArgs = 0;
  bool pending = false;          // a host exception is pending
  bool throwOnShow = false;
  // JNI forbids most calls while an exception is pending, so the tests expect this to stay 0.
  // String creation and method calls are counted; checking, clearing and releasing references are
  // allowed then and are not.
  int callsWhilePending = 0;
  int cleared = 0;
};

// JNI table entries are plain functions with no room for a context pointer, so they reach the
// current test's record through this global. It is valid between SetUp and TearDown.
FakeHost *gHost = nullptr;
// Just the addresses matter: three distinct objects give three distinct handles, which are
// compared but not read through.
char gShowTag, gSpinTag, gObjectTag;

jmethodID ShowId() { return reinterpret_cast<jmethodID>(&gShowTag); }
jmethodID SpinId() { return reinterpret_cast<jmethodID>(&gSpinTag); }

jstring JNICALL FakeNewStringUTF(JNIEnv *, const char *utf) {
  if (gHost->pending) ++gHost->callsWhilePending;
  gHost->strings.emplace_back(utf);
  return reinterpret_cast<jstring>(&gHost->strings.back());
}

// Both method ids take one string argument, so it is read before the id is looked at. For a
// message it points to a std::string in the deque; for a spin null is expected, and it is not
// followed.
void JNICALL FakeCallVoidMethodV(JNIEnv *, jobject obj, jmethodID id, va_list args) {
  if (gHost->pending) ++gHost->callsWhilePending;
  EXPECT_EQ(obj, reinterpret_cast<jobject>(&gObjectTag));
  jstring arg = va_arg(args, jstring);
  if (id == ShowId()) {
    gHost->shown.push_back(*reinterpret_cast<std::string *>(arg));
    // Set after the text is recorded: as with a real JVM, the call itself returns normally and the
    // exception waits to be cleared.
    if (gHost->throwOnShow) gHost->pending = true;
  } else if (id == SpinId()) {
    // The tick the run decided to spin at (the clock read here may be later
    // when the thread was held up on a busy machine).
    gHost->spinTimes.push_back(gLastTick);
    if (arg == nullptr) ++gHost->nullSpinArgs;
  } else {
    ADD_FAILURE() << "unknown method id";
  }
}

// Needed beside the va_list form because the C++ wrapper in jni.h goes through CallVoidMethodV,
// while a direct call through the table would land here.
void JNICALL FakeCallVoidMethod(JNIEnv *env, jobject obj, jmethodID id, ...) {
  va_list args;
  va_start(args, id);
  FakeCallVoidMethodV(env, obj, id, args);
  va_end(args);
}

void JNICALL FakeDeleteLocalRef(JNIEnv *, jobject) { ++gHost->deleted; }
jboolean JNICALL FakeExceptionCheck(JNIEnv *) { return gHost->pending ? JNI_TRUE : JNI_FALSE; }
void JNICALL FakeExceptionClear(JNIEnv *) {
  gHost->pending = false;
  ++gHost->cleared;
}

class HostMode : public ::testing::Test {
 protected:
  // The braces zero the table, so an entry that SetUp does not fill is a null pointer. Code that
  // starts using another JNI function needs an entry here as well.
  JNINativeInterface_ table_{};
  JNIEnv env_{};
  FakeHost host_;

  void SetUp() override {
    table_.NewStringUTF = FakeNewStringUTF;
    table_.CallVoidMethod = FakeCallVoidMethod;
    table_.CallVoidMethodV = FakeCallVoidMethodV;
    table_.DeleteLocalRef = FakeDeleteLocalRef;
    table_.ExceptionCheck = FakeExceptionCheck;
    table_.ExceptionClear = FakeExceptionClear;
    env_.functions = &table_;
    gHost = &host_;
    ASSERT_TRUE(InitGlobals(kModeHost, "", "LOGKOW", '2', 'l'));
    gJNIj = &env_;
    gJNIo = reinterpret_cast<jobject>(&gObjectTag);
    gJNI_show_id = ShowId();
    gJNI_spin_id = SpinId();
  }
  // The globals point into this fixture, which is destroyed after each test, so they are reset
  // before they can dangle.
  void TearDown() override {
    gJNIj = nullptr;
    gJNIo = nullptr;
    gJNI_show_id = gJNI_spin_id = nullptr;
    gHost = nullptr;
  }
};

}  // namespace

TEST_F(HostMode, MessagesArriveAsSentAndAreReleased) {
  Console console;
  // The samples include a conversion sign, UTF-8 bytes beyond ASCII and an empty text, all of
  // which have to arrive unchanged.
  const std::vector<std::string> sent = {"Setting model Demo", "Calculation started",
                                         "100 structures processed", "50% done %s",
                                         "Molek\xc3\xbcl", ""};
  for (const std::string &text : sent) ShowCursorStop(text.c_str());
  EXPECT_EQ(host_.shown, sent);
  // One release per message: local references otherwise pile up until the native method returns to
  // Java, which matters in a long run.
  EXPECT_EQ(host_.deleted, static_cast<int>(sent.size()));
  EXPECT_TRUE(host_.spinTimes.empty());
  EXPECT_EQ(console.Output(), "") << "host mode writes nothing to the console";
}

TEST_F(HostMode, AtMostOneSpinPer64Milliseconds) {
  gLastTick = TickNow();
  ShowCursorStop("Calculation started");
  int64_t start = gLastTick;
  long polls = 0;
  while (TickNow() - start < 400) {
    EXPECT_FALSE(SpinCursorStop());
    ++polls;
  }
  ASSERT_GE(host_.spinTimes.size(), 3u);
  // 400 / 64 is 6 in whole numbers, so 7 spins are allowed, one more than the full intervals that
  // fit. The lower bound of 3 leaves room for a busy machine.
  EXPECT_LE(host_.spinTimes.size(), 400u / 64u + 1);
  // More than ten polls per spin shows that polling is far more frequent than calls to the host.
  EXPECT_GT(polls, static_cast<long>(host_.spinTimes.size()) * 10);
  int64_t previous = start;
  for (int64_t t : host_.spinTimes) {
    EXPECT_GE(t - previous, 64);
    previous = t;
  }
  EXPECT_EQ(host_.nullSpinArgs, static_cast<int>(host_.spinTimes.size()));
}

// Messages more frequent than the interval (fast chunks) must not hold back
// the ticks, or a stop request would never be seen.
TEST_F(HostMode, FrequentMessagesDoNotHoldBackTicksOrStops) {
  gLastTick = TickNow();
  int64_t start = gLastTick;
  gPrefs.abortRequested.store(1);
  bool stopped = false;
  // The two-second limit ends the loop if the stop is never reported, so a failure does not hang
  // the test.
  while (!stopped && TickNow() - start < 2000) {
    ShowCursorStop("100 structures processed");
    stopped = SpinCursorStop();
  }
  EXPECT_TRUE(stopped);
  // The spin that finds the stop is the first one, and the loop ends with it.
  ASSERT_EQ(host_.spinTimes.size(), 1u);
  EXPECT_GE(host_.spinTimes[0] - start, 64);
  EXPECT_LT(host_.spinTimes[0] - start, 500);
}

TEST_F(HostMode, StopIsSeenAtTheFirstDueTickAndStays) {
  gLastTick = TickNow();
  ShowCursorStop("Calculation started");
  int64_t start = gLastTick;
  // The flag is set on another thread, and the join makes sure the store is done before the first
  // poll.
  std::thread abortCall([] { gPrefs.abortRequested.store(1); });
  abortCall.join();
  bool stopped = false;
  while (!stopped && TickNow() - start < 2000) stopped = SpinCursorStop();
  ASSERT_TRUE(stopped);
  ASSERT_EQ(host_.spinTimes.size(), 1u) << "the first due tick already answers the stop";
  EXPECT_GE(host_.spinTimes[0] - start, 64);
  // The flag is still set here, yet the result is false: a stop is reported on due ticks, not on
  // every poll.
  EXPECT_FALSE(SpinCursorStop()) << "no tick due yet";
  TickDue();
  EXPECT_TRUE(SpinCursorStop()) << "a stop request is never cleared during a run";
}

TEST_F(HostMode, StopRequestBeforeTheRunIsForgotten) {
  gPrefs.abortRequested.store(1);
  // This second call clears the flag but keeps the host pointers from SetUp, as the one spin
  // counted below shows.
  ASSERT_TRUE(InitGlobals(kModeHost, "", "LOGKOW", '2', 'l'));
  TickDue();
  EXPECT_FALSE(SpinCursorStop());
  EXPECT_EQ(host_.spinTimes.size(), 1u);
}

TEST_F(HostMode, NoHostContextMeansNoCallsAndNoStop) {
  // The object and both method ids remain set, so the missing environment alone has to suppress
  // the calls and the stop.
  gJNIj = nullptr;
  Console console;
  gPrefs.abortRequested.store(1);
  ShowCursorStop("Calculation started");
  TickDue();
  EXPECT_FALSE(SpinCursorStop());
  EXPECT_TRUE(host_.shown.empty());
  EXPECT_TRUE(host_.spinTimes.empty());
  EXPECT_EQ(console.Output(), "");
}

TEST_F(HostMode, AHostExceptionIsClearedBeforeTheNextCall) {
  host_.throwOnShow = true;
  ShowCursorStop("first");
  // Turned off so that just the first message throws, which makes exactly one clear the expected
  // count.
  host_.throwOnShow = false;
  ShowCursorStop("second");
  TickDue();
  EXPECT_FALSE(SpinCursorStop());
  EXPECT_EQ(host_.callsWhilePending, 0);
  EXPECT_EQ(host_.cleared, 1);
  EXPECT_EQ(host_.shown, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(host_.spinTimes.size(), 1u);
}

// The console program stops its runs on Ctrl-C; single-entry mode never
// stops. Neither calls the host.
TEST_F(HostMode, ConsoleAndSingleEntryModesIgnoreTheHost) {
  for (int16_t mode : {kModeConsole, kModeSingle}) {
    Console console;
    // Called on each pass because it sets the mode and clears the flag, so the stop request has to
    // follow it.
    ASSERT_TRUE(InitGlobals(mode, "", "LOGKOW", '2', 'l'));
    gPrefs.abortRequested.store(1);
    ShowCursorStop("message");
    TickDue();
    EXPECT_EQ(SpinCursorStop(), mode == kModeConsole);
  }
  // The host pointers from SetUp were in place throughout, so it is the mode that kept the host
  // from being called.
  EXPECT_TRUE(host_.shown.empty());
  EXPECT_TRUE(host_.spinTimes.empty());
}
#else
// Takes the place of the host tests in a build without the JNI headers, so that the report shows a
// skip instead of silently lacking them.
TEST(HostMode, NeedsTheJniHeaders) { GTEST_SKIP() << "built without jni.h"; }
#endif
