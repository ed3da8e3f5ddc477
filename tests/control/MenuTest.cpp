// The console menu: the choice prompt with its retries and the fixed texts
// it shows. An ended input is a quit, never an endless prompt.
#include <gtest/gtest.h>

#include <string>

#include "control/Globals.h"
#include "control/Settings.h"
#include "control/TextWindow.h"
#include "support/Console.h"

namespace {

const std::string kPrompt = "\nOrvane (enter 'd' to display the menu)   > ";
const std::string kRetry = "\nUnknown menu option, please try again:   > ";
// Must stay above the texts that append it: strings at namespace scope are built in the order of
// their definitions, and kMenu would otherwise read one not yet constructed.
const std::string kRule = "----------------------------------------------------------------\n";

const std::string kMenu =
    "\n----------------------------| Menu |----------------------------\n\n"
    "   a -- about Orvane\n"
    "   i -- information\n"
    "   l -- list of references\n\n"
    "   n -- calculate a new model\n\n"
    "   r -- run log Kow calculation\n"
    "   m -- set model for calculations\n"
    "   u -- set user keyword for log Kow\n\n"
    "   q -- quit the program\n\n" +
    kRule;

const std::string kInfo =
    "\n-------------------------| Information |------------------------\n\n"
    " Orvane is a program, which estimates logarithmic Octanol/Water\n"
    " partition-coefficients (log Kow) of organic compounds.\n"
    " Calculations can be based on the default model, which was built,\n"
    " using the experimental values of 2801 different molecules from\n"
    " C2H4 to C43H67N7O13 with log Kow values between -3.7 and 9.9.\n"
    " Other models can be build based on any uncharged organic mole-\n"
    " cules stored in an SD-file. An empty directory with the name of\n"
    " the model has to be created before the calculation is started!\n"
    " 3D atom coordinates are not calculated or used so far but \n"
    " might be considered in one of the following versions.\n\n" +
    kRule;

// Just the head is compared word for word; the contact lines below it are checked by number and
// shape.
const std::string kAboutHead =
    "\n------------------------| About Orvane |-------------------------\n\n"
    "      Orvane 1.0    for Windows95/NT    December 1999\n\n";

const std::string kRefHead =
    "\n--------------------------| References |------------------------\n\n";

// Lines of a text, the terminator kept.
std::vector<std::string> Lines(const std::string &text) {
  // "a\n\nb" gives "a\n", "\n" and "b"; an empty text gives no lines.
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a terminator ends at the text's size, which also ends the loop.
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

}  // namespace

// Letters are case-sensitive, so the empty line, "A" and "Quit" cost one retry each before "r" is
// taken. The menu and the information are shown by GetMenuChoice itself before it returns their
// letter, while n, r, m and q show nothing beyond the prompt. A last line without a newline still
// counts as an answer.
TEST(MenuChoice, LettersActionsAndRetries) {
  struct Case {
    std::string input;
    char choice;
    std::string shown;
  } cases[] = {
      {"n\n", 'n', kPrompt},
      {"r\n", 'r', kPrompt},
      {"m\n", 'm', kPrompt},
      {"q\n", 'q', kPrompt},
      {"x\nn\n", 'n', kPrompt + kRetry},
      {"\nA\nQuit\nr\n", 'r', kPrompt + kRetry + kRetry + kRetry},
      {"d\n", 'd', kPrompt + kMenu},
      {"i\n", 'i', kPrompt + kInfo},
      {"", 'q', kPrompt},
      {"x\n", 'q', kPrompt + kRetry},
      {"r", 'r', kPrompt},
      // The rest of an over-long line is dropped, not read as another answer.
      {"x" + std::string(600, 'n') + "\nm\n", 'm', kPrompt + kRetry},
  };
  for (const Case &c : cases) {
    // Cut to 20 characters because one input is more than 600 long.
    SCOPED_TRACE(c.input.substr(0, 20));
    // A new Console for each case, so that neither unread input nor earlier output reaches the
    // next one.
    Console console(c.input);
    EXPECT_EQ(GetMenuChoice(), c.choice);
    EXPECT_EQ(console.Output(), c.shown);
  }
}

TEST(MenuChoice, AWordCountsByItsFirstLetter) {
  Console console("about\n");
  EXPECT_EQ(GetMenuChoice(), 'a');
  std::string shown = console.Output();
  // An assertion that stops the test, since substr below throws if the output is shorter than the
  // prompt and the head.
  ASSERT_EQ(shown.compare(0, kPrompt.size() + kAboutHead.size(), kPrompt + kAboutHead), 0)
      << shown;
  std::vector<std::string> rest = Lines(shown.substr(kPrompt.size() + kAboutHead.size()));
  ASSERT_EQ(rest.size(), 8u) << "six contact lines, an empty line, the rule";
  // The terminator is part of each line, so a size of 1 is an empty line and more than 1 means
  // there is text.
  for (size_t i = 0; i < 6; ++i) EXPECT_GT(rest[i].size(), 1u) << i;
  EXPECT_NE(shown.find("example.org"), std::string::npos);
  EXPECT_EQ(rest[6], "\n");
  EXPECT_EQ(rest[7], kRule);
}

TEST(MenuChoice, ReferencesAreTwoBlocksOfFourLines) {
  Console console("l\n");
  EXPECT_EQ(GetMenuChoice(), 'l');
  std::string shown = console.Output();
  ASSERT_EQ(shown.compare(0, kPrompt.size() + kRefHead.size(), kPrompt + kRefHead), 0);
  std::vector<std::string> rest = Lines(shown.substr(kPrompt.size() + kRefHead.size()));
  // Four lines, an empty one, four lines, an empty one and the rule make 11; the fixed indexes
  // below depend on it.
  ASSERT_EQ(rest.size(), 11u);
  EXPECT_EQ(rest[4], "\n");
  EXPECT_EQ(rest[9], "\n");
  EXPECT_EQ(rest[10], kRule);
  EXPECT_NE(shown.find("J. Pharm. Sci. 84 (1995) 83-92"), std::string::npos);
  EXPECT_NE(shown.find("Chemom. Intell. Lab. Syst. 58 (2001) 109-130"), std::string::npos);
}

TEST(MenuChoice, UserKeyword) {
  // The keyword prompt shows the current keyword, so it has to be set to a known value first.
  ASSERT_TRUE(InitGlobals(kModeConsole, "", "LOGKOW", '2', 'l'));
  {
    // One input serves two readers: the menu takes "u", then the keyword prompt takes the next
    // line.
    Console console("u\nMYKOW\n");
    EXPECT_EQ(GetMenuChoice(), 'u');
    EXPECT_EQ(console.Output(),
              kPrompt + "\nSet a new keyword for logKow - current: LOGKOW\n> ");
    EXPECT_STREQ(gPrefs.keyword, "MYKOW");
  }
  {
    // gPrefs is shared, so MYKOW from the block above is the value that must survive here.
    Console console("u\n");  // the input ends at the keyword prompt: unchanged
    EXPECT_EQ(GetMenuChoice(), 'u');
    EXPECT_STREQ(gPrefs.keyword, "MYKOW");
  }
}

// Called directly, the functions write the text without the menu prompt in front, and they read no
// input.
TEST(MenuTexts, DisplayFunctionsWriteTheWholeText) {
  struct Case {
    void (*display)(void);
    std::string text;
  } cases[] = {{DisplayMenu, kMenu}, {DisplayInfo, kInfo}};
  for (const Case &c : cases) {
    Console console("");
    c.display();
    EXPECT_EQ(console.Output(), c.text);
  }
}
