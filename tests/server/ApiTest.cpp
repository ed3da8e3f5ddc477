// The API's texts without HTTP: the marked-up result text against the
// single-entry mode's own, the record count that the size limit uses, and
// the results table for a failed and an estimated molecule.
#include <cmath>

#include <gtest/gtest.h>

#include "control/Settings.h"
#include "server/Api.h"
#include "store/Results.h"
#include "tests/server/RowCompare.h"

namespace {

// Every branch of the result text: found or not, local or global, and the
// warnings (isotopes, acids, bases, both, one or more of each).
TEST(ApiTest, MarkupEqualsSingleEntryModeText) {
  struct Case {
    int acids, bases, isotopes, localModel, found;
  } cases[] = {
      {0, 0, 0, 0, 0}, {0, 0, 0, 3, 0}, {0, 0, 0, 0, 5}, {2, 0, 1, 0, 5}, {1, 1, 0, 0, 0},
      {2, 3, 0, 1, 0}, {1, 0, 0, 0, 0}, {3, 0, 2, 0, 0}, {0, 1, 1, 2, 0}, {0, 4, 0, 0, 0},
  };
  for (const Case &c : cases) {
    MoleculeResult r;
    r.acids = static_cast<uint8_t>(c.acids);
    r.bases = static_cast<uint8_t>(c.bases);
    r.isotopes = static_cast<uint8_t>(c.isotopes);
    r.localModel = static_cast<uint16_t>(c.localModel);
    r.found = static_cast<uint32_t>(c.found);
    r.global = 1.234f;
    r.local = -0.5f;
    r.dbValue = 3.21f;
    char expected[kResultTextLen];
    CreateOneResStr(expected, static_cast<int8_t>(c.acids), static_cast<int8_t>(c.bases),
                    static_cast<int8_t>(c.isotopes), static_cast<int16_t>(c.localModel), c.found,
                    r.global, r.local, r.dbValue, true);
    EXPECT_EQ(MarkupResultText(r), expected)
        << c.acids << " " << c.bases << " " << c.isotopes << " " << c.localModel << " " << c.found;
  }
}

TEST(ApiTest, CountsSdRecords) {
  struct Case {
    const char *text;
    size_t records;
  } cases[] = {
      {"a\n\n\n  0  0\nM  END\n$$$$\n", 1},
      {"a\nM  END\n$$$$\nb\nM  END\n$$$$\n\n  \n", 2},
      {"a\nM  END\n$$$$\nb\nM  END\n", 2},    // the last record without its end line
      {"a\nM  END\n", 1},
      {"$$$$\r\n$$$$\r\n$$$$", 3},
  };
  for (const Case &c : cases) {
    EstimateInput in;
    in.kind = InputKind::kSdf;
    in.text = c.text;
    EXPECT_EQ(CountInputRecords(in), c.records) << c.text;
  }
}

TEST(ApiTest, TableRowsCarryEveryField) {
  InitGlobals(kModeHost, nullptr, "LOGKOW", '2', 'l');
  std::vector<MoleculeResult> rs(3);
  rs[0].entry = 1;
  rs[0].name = "failed";
  rs[0].formula = "C2H5Cl";
  rs[0].status = kErrCharged;
  rs[1].entry = 2;
  rs[1].name = std::string(120, 'n');  // cut to the table's 99 characters
  rs[1].formula = "C6H6";
  rs[1].global = 2.125f;
  rs[1].local = 1.996f;
  rs[1].best = 1.996f;
  rs[1].localModel = 12;
  rs[1].acids = 1;
  rs[1].isotopes = 2;
  rs[2].entry = 3;
  rs[2].name = "found";
  rs[2].formula = "C2H6O";
  rs[2].global = -0.1f;
  rs[2].found = 40;
  rs[2].dbValue = -0.31f;
  rs[2].best = -0.31f;
  std::string table;
  ASSERT_EQ(FormatResultsTable(rs, &table), kOk);
  EXPECT_EQ(table.substr(0, table.find('\n')),
            "Entry\tName\tFormula\tBest\tGlobal\tLocal\tModel\tExp\tAcidic\tBasic\tIsotopes\tErrors");
  std::vector<std::string> rows = TableRows(table);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(table.back(), '\n');
  for (size_t i = 0; i < 3; i++) ExpectRowMatches(ResultToJson(rs[i]), rows[i]);
  EXPECT_EQ(rows[1].substr(101), "\tC6H6\t 2.00\t 2.12\t 2.00\t12\t\t1\t0\t2\t");
}

// A measured value no log Kow can have is given as none: the page plots
// the measured values and a 1e30 would make its axis endless.
TEST(ApiTest, MeasuredValuesOutOfRangeAreNull) {
  struct Case {
    bool has;
    float value;
    bool isNull;
  } cases[] = {
      {true, -0.31f, false}, {true, 100.0f, false}, {true, -100.0f, false}, {true, 1e30f, true},
      {true, -100.5f, true}, {true, INFINITY, true}, {true, -INFINITY, true}, {true, NAN, true},
      {false, 1.0f, true},
  };
  for (const Case &c : cases) {
    MoleculeResult r;
    r.hasMeasured = c.has;
    r.measured = c.value;
    Json j = ResultToJson(r);
    EXPECT_EQ(j["measured"].is_null(), c.isNull) << c.value;
    if (!c.isNull) {
      EXPECT_NEAR(j["measured"].get<double>(), c.value, 1e-6);
    }
  }
}

// The domain: a leverage only where the model has leverages (and a limit
// only for such a model), the range whatever the leverage, nothing for a
// molecule that failed.
TEST(ApiTest, DomainFieldsSayWhatIsKnown) {
  struct Case {
    ErrCode status;
    bool hasLeverage;
    const char *leverage, *high, *range;  // the JSON of each field
  } cases[] = {
      {kOk, true, "0.03123", "false", "true"},
      {kOk, false, "null", "null", "true"},
      {kErrReadSmiles, true, "null", "null", "null"},
  };
  for (const Case &c : cases) {
    MoleculeResult r;
    r.status = c.status;
    r.leverage = 0.031234f;
    r.hasLeverage = c.hasLeverage;
    r.outsideRange = true;
    Json j = ResultToJson(r);
    EXPECT_EQ(j["leverage"].dump(), c.leverage) << c.hasLeverage << ErrValue(c.status);
    EXPECT_EQ(j["highLeverage"].dump(), c.high) << c.hasLeverage << ErrValue(c.status);
    EXPECT_EQ(j["outsideRange"].dump(), c.range) << c.hasLeverage << ErrValue(c.status);
  }
  ServedModel m;
  m.leverageLimit = 0.0123f;
  EXPECT_EQ(ModelToJson(m)["leverageLimit"].dump(), "0.0123");
  m.leverageLimit = 0;
  EXPECT_TRUE(ModelToJson(m)["leverageLimit"].is_null());
}

}  // namespace
