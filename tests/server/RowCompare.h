// Checks that one molecule of a JSON answer says what one line of the
// results table says, column for column (Entry, Name, Formula, Best, Global,
// Local, Model, Exp, Acidic, Basic, Isotopes, Errors).
#ifndef ORVANE_TESTS_ROWCOMPARE_H
#define ORVANE_TESTS_ROWCOMPARE_H

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/Api.h"

inline std::vector<std::string> SplitTabs(const std::string &line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// The table's text of a JSON number or null ("%5.2f", "%hd", or empty).
inline std::string TableText(const Json &v, bool decimals) {
  if (v.is_null()) return "";
  char buf[64];
  if (decimals) snprintf(buf, sizeof buf, "%5.2f", v.get<double>());
  else snprintf(buf, sizeof buf, "%d", v.get<int>());
  return buf;
}

inline void ExpectRowMatches(const Json &r, const std::string &line) {
  std::vector<std::string> c = SplitTabs(line);
  ASSERT_EQ(c.size(), 12u) << line;
  SCOPED_TRACE(line);
  EXPECT_EQ(c[0], std::to_string(r["entry"].get<int>()));
  EXPECT_EQ(c[1], r["name"].get<std::string>().substr(0, 99));
  EXPECT_EQ(c[2], r["formula"].get<std::string>());
  EXPECT_EQ(c[3], TableText(r["best"], true));
  EXPECT_EQ(c[4], TableText(r["global"], true));
  EXPECT_EQ(c[5], TableText(r["local"], true));
  EXPECT_EQ(c[6], TableText(r["localModel"], false));
  EXPECT_EQ(c[7], TableText(r["database"], true));
  EXPECT_EQ(c[8], TableText(r["acids"], false));
  EXPECT_EQ(c[9], TableText(r["bases"], false));
  EXPECT_EQ(c[10], TableText(r["isotopes"], false));
  EXPECT_EQ(c[11], r["message"].get<std::string>());
  const std::string source = r["source"].is_null() ? "" : r["source"].get<std::string>();
  EXPECT_EQ(source, r["status"] != 0            ? ""
                    : !r["database"].is_null()  ? "database"
                    : !r["localModel"].is_null() ? "local"
                                                 : "global");
}

// The data lines of a results table (after the header and the empty line).
inline std::vector<std::string> TableRows(const std::string &table) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < table.size()) {
    size_t nl = table.find('\n', pos);
    if (nl == std::string::npos) nl = table.size();
    lines.push_back(table.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() < 2) return {};
  return std::vector<std::string>(lines.begin() + 2, lines.end());
}

#endif
