/*
 * Covers the JSON list that describes the metrics to query: parsing it from text, the exact
 * message for bad input, and a round trip through a file. ParseMetricsInfo works on a string,
 * ReadMetricsInfo on a path, and FormatMetricsInfo must write what the reader takes back
 * unchanged.
 */
#include "tools/metrics_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quarvel::pummel {
namespace {

TEST(MetricsInfoTest, DecodesEntriesIgnoringUnknownKeys) {
  auto metrics = ParseMetricsInfo(R"([
    {"metricID": 4294967295, "metricType": 1, "fracDigits": 3, "since": 0, "until": 4294967295,
     "qty": 12, "comment": "any"},
    {"metricID": 7, "metricType": 2, "since": 1700000000, "until": 1700000000}
  ])");
  ASSERT_TRUE(metrics.has_value()) << metrics.error().message();
  ASSERT_EQ(metrics->size(), 2u);
  // Both 4294967295 values sit on the upper limit of their fields and must come through whole.
  EXPECT_EQ((*metrics)[0], (MetricInfo{4294967295u, MetricType::Cumulative, 3, 0, 4294967295, 12}));
  // The keys left out, fracDigits and qty, read as 0, and a range whose since equals its until is
  // accepted.
  EXPECT_EQ((*metrics)[1], (MetricInfo{7, MetricType::Instant, 0, 1700000000, 1700000000, 0}));
}

TEST(MetricsInfoTest, RefusesWhatNoQueryCanBeDrawnFrom) {
  // Entries are numbered from 0, so a bad second entry is reported as #1. The offending value is
  // quoted as it stands in the JSON, which is how the string "1" can be told from the number 1.
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {"[{\"metricID\": 1,", "metrics info: not valid JSON"},
      {"{\"metricID\": 1}", "metrics info: the file must hold a JSON array"},
      {"[]", "metrics info: the list holds no metrics"},
      {"[3]", "metrics info entry #0: not a JSON object"},
      {R"([{"metricID": 1}, {"metricID": 4294967296}])",
       "metrics info entry #1: \"metricID\" must be an integer from 0 to 4294967295, not "
       "4294967296"},
      {R"([{"metricID": "1"}])",
       "metrics info entry #0: \"metricID\" must be an integer from 0 to 4294967295, not \"1\""},
      {R"([{"metricType": 256}])",
       "metrics info entry #0: \"metricType\" must be an integer from 0 to 255, not 256"},
      {R"([{"since": 1.5}])",
       "metrics info entry #0: \"since\" must be an integer from 0 to 4294967295, not 1.5"},
      {R"([{"until": -1}])",
       "metrics info entry #0: \"until\" must be an integer from 0 to 4294967295, not -1"},
      {R"([{"metricID": 9, "since": 101, "until": 100}])",
       "metrics info entry #0 (metricID 9): since 101 lies after until 100"},
  };
  for (const Case& c : cases) {
    auto metrics = ParseMetricsInfo(c.json);
    ASSERT_FALSE(metrics.has_value()) << c.json;
    EXPECT_EQ(metrics.error().message(), c.message);
  }
}

TEST(MetricsInfoTest, WrittenFileReadsBack) {
  std::vector<MetricInfo> metrics = {{100, MetricType::Instant, 2, 1699990000, 1700000000, 35},
                                     {101, MetricType::Cumulative, 0, 1699990000, 1700000000, 35}};
  auto path = std::filesystem::path(testing::TempDir()) / "metrics_info_test.info";
  {
    // The inner scope destroys the stream, which flushes and closes the file before it is read
    // back.
    std::ofstream out(path);
    out << FormatMetricsInfo(metrics);
  }
  auto back = ReadMetricsInfo(path.string());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, metrics);
  std::filesystem::remove(path);

  // The file has just been removed, so the same path now serves as the missing one.
  auto missing = ReadMetricsInfo(path.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path.string() + ": no such file or directory");
}

}  // namespace
}  // namespace quarvel::pummel
