// The text forms the quarvel tool reads: CSV lines and times, good and bad.
#include "tools/cli_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarvel::cli {
namespace {

// Times must fit an unsigned 32-bit count of seconds: 2106-02-07T06:28:15Z is 4294967295 and
// passes, one second later is refused. An offset is subtracted and a fraction dropped, so
// 13:30:00.75+01:30 becomes 12:00:00 UTC, 1709294400. Spaces around a field and a trailing
// carriage return are accepted, but an empty field is not.
TEST(CliParseTest, CsvLines) {
  struct Case {
    std::string line;
    std::optional<CsvMeasure> want;  // nullopt: refused
    std::string error;               // a part of the refusal's text
  } cases[] = {
      {"7,1700000000,20.5", CsvMeasure{7, 1700000000, 20.5}, ""},
      {" 7 , 1700000000 , -3e2\r", CsvMeasure{7, 1700000000, -300}, ""},
      {"4294967295,4294967295,+0.125", CsvMeasure{4294967295u, 4294967295u, 0.125}, ""},
      {"1,2024-03-01T12:00:00Z,1", CsvMeasure{1, 1709294400, 1}, ""},
      {"1,2024-03-01T13:30:00.75+01:30,1", CsvMeasure{1, 1709294400, 1}, ""},
      {"1,2024-03-01 12:00:00-00:00,1", CsvMeasure{1, 1709294400, 1}, ""},
      {"1,1970-01-01T00:00:00Z,0", CsvMeasure{1, 0, 0}, ""},
      {"1,2106-02-07T06:28:15Z,0", CsvMeasure{1, 4294967295u, 0}, ""},
      {"7,1700000000", std::nullopt, "want 3 fields"},
      {"7,1700000000,1,2", std::nullopt, "want 3 fields"},
      {"", std::nullopt, "want 3 fields"},
      {"x,1700000000,1", std::nullopt, "bad metric id \"x\""},
      {"-1,1700000000,1", std::nullopt, "bad metric id"},
      {"4294967296,1,1", std::nullopt, "bad metric id"},
      {"7,,1", std::nullopt, "bad time \"\""},
      {"7,4294967296,1", std::nullopt, "bad time"},
      {"7,-5,1", std::nullopt, "bad time"},
      {"7,1.5,1", std::nullopt, "bad time"},
      {"7,2106-02-07T06:28:16Z,1", std::nullopt, "bad time"},
      {"7,1969-12-31T23:59:59Z,1", std::nullopt, "bad time"},
      {"7,2024-03-01T12:00:00,1", std::nullopt, "bad time"},   // no offset
      {"7,2023-02-29T12:00:00Z,1", std::nullopt, "bad time"},  // no such day
      {"7,2024-13-01T12:00:00Z,1", std::nullopt, "bad time"},
      {"7,2024-03-01T24:00:00Z,1", std::nullopt, "bad time"},
      {"7,2024-03-01T12:00:00Zjunk,1", std::nullopt, "bad time"},
      {"7,1700000000,", std::nullopt, "bad value \"\""},
      {"7,1700000000,abc", std::nullopt, "bad value \"abc\""},
      {"7,1700000000,1.5x", std::nullopt, "bad value"},
      {"7,1700000000,nan", std::nullopt, "bad value"},
      {"7,1700000000,inf", std::nullopt, "bad value"},
      {"7,1700000000,1e999", std::nullopt, "bad value"},
  };
  for (const Case& c : cases) {
    auto got = ParseCsvLine(c.line);
    // Accepted lines must match in all three fields; for refused ones the message need only
    // contain the given part, so wording around it may change.
    if (c.want) {
      ASSERT_TRUE(got) << c.line << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.line;
    } else {
      // Fatal, because error() may be asked for only when the parse has failed.
      ASSERT_FALSE(got) << c.line;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.line << ": " << got.error();
    }
  }
}

// The first field decides what is a header: " 7 ,x,y" begins with a number, so it counts as data
// although the rest is not numeric. A lone comma makes a line non-blank, so it is not passed over
// as empty.
TEST(CliParseTest, HeaderAndBlankLines) {
  EXPECT_TRUE(IsCsvHeader("metric,timestamp,value"));
  EXPECT_TRUE(IsCsvHeader("id,ts,v\r"));
  EXPECT_FALSE(IsCsvHeader("7,1700000000,1"));
  EXPECT_FALSE(IsCsvHeader(" 7 ,x,y"));
  EXPECT_TRUE(IsBlankLine(" \t\r"));
  EXPECT_FALSE(IsBlankLine(" ,"));
}

}  // namespace
}  // namespace quarvel::cli
