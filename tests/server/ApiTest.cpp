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

// The answer written straight into its buffer is the text the tree gives,
// byte for byte: every field's null and value cases, names that need
// escapes or are no UTF-8, rounding at every hundredth and at the edges of
// the short form, and results with explanations or neighbours.
TEST(ApiTest, WrittenAnswerEqualsTreeText) {
  auto tree = [](const MoleculeResult &r) {
    return ResultToJson(r).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  std::vector<MoleculeResult> cases;
  MoleculeResult ok;
  ok.entry = 7;
  ok.name = "benzene";
  ok.smiles = "c1ccccc1";
  ok.formula = "C6H6";
  ok.best = ok.global = 2.125f;
  ok.hasLeverage = true;
  ok.leverage = 0.031234f;
  cases.push_back(ok);
  MoleculeResult local = ok;
  local.localModel = 12;
  local.local = local.best = -0.004f;
  local.acids = 2;
  local.bases = 1;
  local.isotopes = 3;
  local.highLeverage = true;
  local.outsideRange = true;
  local.unknownElements = {"Pb", "Hg"};
  local.hasMeasured = true;
  local.measured = 1.5f;
  cases.push_back(local);
  MoleculeResult found = ok;
  found.found = 40;
  found.dbValue = found.best = -0.31f;
  found.hasLeverage = false;
  found.refinedModel = found.hasRefined = true;
  found.refined = -0.31f;
  cases.push_back(found);
  MoleculeResult failed;
  failed.entry = 3;
  failed.status = kErrCharged;
  failed.name = "tab\there \"quoted\" back\\slash \x01\x1f\x7f";
  failed.refinedModel = true;
  failed.hasMeasured = true;
  failed.measured = 1e30f;
  cases.push_back(failed);
  MoleculeResult salt = failed;
  salt.status = kErrMultipleFragments;
  cases.push_back(salt);
  MoleculeResult standardized = ok;
  standardized.standardize = true;
  standardized.standardized = "kept the largest of 2 fragments";
  cases.push_back(standardized);
  MoleculeResult text = ok;
  text.name = "caf\xc3\xa9 \xe2\x82\xac";  // UTF-8
  text.smiles = "C\xff\xfe(C)\xc3";        // none: replaced
  text.formula = "";
  text.leverage = 1.5e-7f;
  cases.push_back(text);
  MoleculeResult far = ok;
  far.best = far.global = 1.234e17f;
  far.local = NAN;
  far.localModel = 1;
  far.leverage = 123456.0f;
  far.hasMeasured = true;
  far.measured = -99.999f;
  cases.push_back(far);
  MoleculeResult odd = ok;
  odd.best = odd.global = INFINITY;
  odd.dbValue = -INFINITY;
  odd.found = 1;
  odd.hasRefined = true;
  odd.refined = NAN;
  cases.push_back(odd);
  MoleculeResult explained = local;
  explained.explained = true;
  explained.globalIntercept = 0.17634;
  explained.terms.push_back({"atoms any", 0, 7.0, 1.18891, 0.5, {}});
  explained.withNeighbours = true;
  explained.neighbours.push_back({4861, "CCCCCC(=O)O", "C6H12O2", 1.92f, 17.58049, 0, false, ""});
  cases.push_back(explained);
  // Values from -1000 to 1000 at every hundredth and beside it, and
  // around the powers of ten where the short form ends.
  for (int k = -100000; k <= 100000; k += 7) {
    MoleculeResult r = local;
    r.best = r.global = static_cast<float>(k) / 100.0f;
    r.local = std::nextafter(r.best, 0.0f);
    r.refined = r.best + 0.005f;
    r.hasRefined = true;
    r.measured = -r.best;
    cases.push_back(r);
  }
  for (float p = 1e-6f; p < 1e20f; p *= 10) {
    for (float v : {p, -p, std::nextafter(p, 0.0f), p * 0.99995f}) {
      MoleculeResult r = local;
      r.best = r.global = r.local = v;
      r.leverage = v;
      cases.push_back(r);
    }
  }
  std::string whole = "{\"model\":\"M \\\"1\\\"\",\"results\":[";
  for (size_t i = 0; i < cases.size(); i++) {
    std::string out = "x";
    AppendResultJson(cases[i], &out);
    const std::string want = tree(cases[i]);
    ASSERT_EQ(out, "x" + want) << "case " << i << " best " << cases[i].best;
    whole += (i ? "," : "") + want;
  }
  whole += "]}";
  std::string answer;
  AppendEstimateAnswer("M \"1\"", cases, &answer);
  EXPECT_EQ(answer, whole);
  std::string empty;
  AppendEstimateAnswer("M", {}, &empty);
  EXPECT_EQ(empty, "{\"model\":\"M\",\"results\":[]}");
}
