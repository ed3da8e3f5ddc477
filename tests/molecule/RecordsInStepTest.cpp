// Records as databases export them stay in step with their position in the
// file: name lines that scan as numbers (compound numbers, CAS numbers, text
// that looks like a counts line), long and empty names, over files on both
// sides of the 100-record chunk of the use-model run, with the last "$$$$",
// without it, with the last record cut short and with a DOS end-of-file mark
// after the last "$$$$"; and as some exporters write them, with a blank line
// after every "$$$$".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SdfFixture.h"
#include "control/Settings.h"
#include "molecule/ReadSDF.h"

namespace {

// The name line of record i: the real-world forms in turn, each made unique
// by the position where it can be, so that a shift by any number of records
// shows.
std::string NameOf(size_t i) {
  switch (i % 6) {
    case 0: return std::to_string(2244 + i);                 // a compound number
    case 1: return std::to_string(71 + i) + "-43-2";         // a CAS number
    case 2: return "1 1 1-trichloroethane " + std::to_string(i);
    case 3: {                                                 // 80 characters
      std::string s = "a long systematic name of record " + std::to_string(i) + " ";
      s.resize(80, 'x');
      return s;
    }
    case 4: return "";
    default: return "  1  2";                                 // looks like counts
  }
}

// Ethanol under the name of record i, with log Kow i: the value shows the
// position also where the name cannot.
std::string RecordAt(size_t i) {
  return Record(Molfile(NameOf(i), {{"C"}, {"C"}, {"O"}}, {{1, 2, 1}, {2, 3, 1}}),
                Item("LOGKOW", std::to_string(i)));
}

enum Ending { kTerminated, kNoLastSeparator, kLastCutShort, kCtrlZ };

TEST(RecordsInStep, RealWorldNameLinesOverChunkBoundaries) {
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  const size_t sizes[] = {3, 99, 100, 101, 150};
  const char *endingNames[] = {"terminated", "last without $$$$", "last cut short", "Ctrl-Z after the last $$$$"};
  for (size_t n : sizes)
    for (int ending = kTerminated; ending <= kCtrlZ; ending++)
      for (bool crlf : {false, true})
        for (bool blankAfterSeparator : {false, true}) {
          SCOPED_TRACE(std::to_string(n) + " records, " + endingNames[ending] + (crlf ? ", CRLF" : ", LF") +
                       (blankAfterSeparator ? ", a blank line after each $$$$" : ""));
          std::string text;
          for (size_t i = 0; i < n; i++) text += (i > 0 && blankAfterSeparator ? "\n" : "") + RecordAt(i);
          if (ending == kNoLastSeparator) text.resize(text.size() - 5);  // "$$$$\n"
          if (ending == kLastCutShort) text.resize(text.rfind("M  END"));
          if (ending == kCtrlZ) text += blankAfterSeparator ? "\n\x1a" : "\x1a";
          FilePtr f = TempFileWith(crlf ? ToCRLF(text) : text);

          const int32_t count = static_cast<int32_t>(n);
          EXPECT_EQ(CountSDF(f.get()), count);
          EXPECT_EQ(CountLotSDF(f.get(), 100), count < 100 ? count : 100);
          int32_t withKow = 0;
          EXPECT_EQ(CountKowSDF(f.get(), &withKow, "LOGKOW"), count);
          EXPECT_EQ(withKow, ending == kLastCutShort ? count - 1 : count);  // the cut one lost its item

          MolRecPtr mol(InitMolRec());
          uint8_t iso = 0;
          SdfReadOptions options;
          options.keyword = "LOGKOW";
          for (size_t i = 0; i < n; i++) {
            SCOPED_TRACE("record " + std::to_string(i + 1));
            ClearMolRec(mol.get());
            const ErrCode code = ReadSDF(f.get(), mol.get(), &iso, true, true, true, true, true, true, options);
            const bool cut = ending == kLastCutShort && i == n - 1;
            ASSERT_EQ(code, cut ? kErrEofEndOfMolecule : kOk);
            ASSERT_EQ(std::string(mol->name), NameOf(i));
            if (!cut) {
              EXPECT_STREQ(mol->formula, "C2H6O");
              EXPECT_FLOAT_EQ(mol->logKow, static_cast<float>(i));
            }
          }
          ClearMolRec(mol.get());
          EXPECT_EQ(ReadSDF(f.get(), mol.get(), &iso, true, true, true, true, true, true), kErrEofBeginOfMolecule);
        }
}

}  // namespace
