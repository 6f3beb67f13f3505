/*
 * Checks the generated measure batches and the local time texts, under a time zone fixed by each
 * test. The batches are built from a fixed now and a seeded random engine, then checked for count,
 * quarter-hour spacing, rising timestamps and value limits. The Berlin tests put a clock change
 * inside the batch, where local hours and real hours part ways.
 */
#include "tools/requests_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testutil/scoped_env.h"

namespace quarvel::requests {
namespace {

using testutil::ScopedZone;

// Splits a timestamp by the zone in force, so a ScopedZone must be alive in the calling test.
std::tm local(Timestamp t) {
  std::time_t tt = t;
  std::tm fields{};
  localtime_r(&tt, &fields);
  return fields;
}

// Measures fall on the last minute of each quarter hour, with zero seconds. Strict order also
// rules out duplicate timestamps.
void expectMeasureTimes(const std::vector<Measure>& measures) {
  for (size_t i = 0; i < measures.size(); i++) {
    std::tm f = local(measures[i].timestamp);
    ASSERT_EQ(f.tm_sec, 0);
    ASSERT_TRUE(f.tm_min == 14 || f.tm_min == 29 || f.tm_min == 44 || f.tm_min == 59) << f.tm_min;
    if (i > 0) {
      ASSERT_LT(measures[i - 1].timestamp, measures[i].timestamp) << i;
    }
  }
}

TEST(RequestsDataTest, SixtyTwoDaysOfInstantMeasures) {
  ScopedZone zone("UTC");
  const std::time_t now = 1709802300;  // 2024-03-07 09:05:00 UTC
  std::mt19937_64 random(1);
  auto measures = GenerateInstantMeasures(62, 220, now, random);
  // Four measures an hour for 62 days make 5952. Starting at 09:05 on the first day, the first one
  // is 09:14, and the last falls in the hour before now.
  ASSERT_EQ(measures.size(), 62u * 24 * 4);
  expectMeasureTimes(measures);
  EXPECT_EQ(formatTime(measures.front().timestamp), "2024-01-05 09:14:00");
  EXPECT_EQ(formatTime(measures.back().timestamp), "2024-03-07 08:59:00");
  double lo = 1e9, hi = -1e9;
  for (const Measure& m : measures) {
    lo = std::min(lo, m.value);
    hi = std::max(hi, m.value);
  }
  // The band is 220 plus or minus 10 percent: 198 is included, 242 is not.
  EXPECT_GE(lo, 198);
  EXPECT_LT(hi, 242);
  EXPECT_LT(lo, 199);  // the values spread over the whole band
  EXPECT_GT(hi, 241);
}

// A step of zero is allowed, so the values never fall but may repeat; only the timestamps must
// strictly rise.
TEST(RequestsDataTest, CumulativeMeasuresStartAtZeroAndGrowByLessThanOne) {
  ScopedZone zone("UTC");
  std::mt19937_64 random(2);
  auto measures = GenerateCumulativeMeasures(3, 1709802300, random);
  ASSERT_EQ(measures.size(), 3u * 24 * 4);
  expectMeasureTimes(measures);
  EXPECT_EQ(measures.front().value, 0);
  for (size_t i = 1; i < measures.size(); i++) {
    double step = measures[i].value - measures[i - 1].value;
    ASSERT_GE(step, 0);
    ASSERT_LT(step, 1);
  }
  EXPECT_GT(measures.back().value, 0);
}

// On the night the clocks go back, the local hour 02:00-02:59 happens twice;
// both occurrences are measured and the batch stays strictly increasing.
TEST(RequestsDataTest, TheRepeatedHourOfAutumnStaysStrictlyIncreasing) {
  ScopedZone zone("Europe/Berlin");
  const std::time_t now = 1698660000;  // 2023-10-30 11:00 CET, a day after the change
  std::mt19937_64 random(3);
  auto measures = GenerateInstantMeasures(5, 220, now, random);
  expectMeasureTimes(measures);
  EXPECT_EQ(measures.size(), 5u * 24 * 4);
  int twoFourteen = 0;
  for (const Measure& m : measures) {
    // Both passes through the hour print the same text although their timestamps differ, so two
    // matches prove that neither was dropped.
    if (formatTime(m.timestamp) == "2023-10-29 02:14:00") twoFourteen++;
  }
  EXPECT_EQ(twoFourteen, 2);
}

TEST(RequestsDataTest, SpringForwardLosesTheMissingHourOnly) {
  ScopedZone zone("Europe/Berlin");
  const std::time_t now = 1679911200;  // 2023-03-27 12:00 CEST, a day after the change
  std::mt19937_64 random(4);
  auto measures = GenerateCumulativeMeasures(3, now, random);
  expectMeasureTimes(measures);
  // Every one of the 72 hours is measured; as three calendar days back across
  // the change are 71 real hours, the last hour measured is the current one.
  EXPECT_EQ(measures.size(), 72u * 4);
  EXPECT_EQ(formatTime(measures.back().timestamp), "2023-03-27 12:59:00");
  for (const Measure& m : measures) {
    // The first 13 characters are the date and hour. On that night the clock jumps from 02:00 to
    // 03:00, so no measure may show hour 02.
    ASSERT_NE(formatTime(m.timestamp).substr(0, 13), "2023-03-26 02");
  }
}

TEST(RequestsDataTest, AddDaysKeepsTheLocalTimeOfDayAcrossAChange) {
  ScopedZone zone("Europe/Berlin");
  std::time_t now = 1698660000;  // 2023-10-30 11:00 CET
  EXPECT_EQ(formatTime(AddDays(now, -7)), "2023-10-23 11:00:00");
  // The seven calendar days include one of 25 hours, so the real distance is 604800 + 3600 =
  // 608400 seconds.
  EXPECT_EQ(now - AddDays(now, -7), 7 * 86400 + 3600);
  EXPECT_EQ(formatTime(AddDays(now, -62)), "2023-08-29 11:00:00");
}

TEST(RequestsDataTest, TimeTexts) {
  ScopedZone zone("UTC");
  const Timestamp t = 1709802300;  // 2024-03-07 09:05:00 UTC
  EXPECT_EQ(formatTime(t), "2024-03-07 09:05:00");
  EXPECT_EQ(formatHourPeriod(t), "2024-03-07 09:00 - 09:59");
  EXPECT_EQ(formatDayPeriod(t), "2024-03-07");
  EXPECT_EQ(formatMonthPeriod(t), "2024-03");
  ScopedZone berlin("Europe/Berlin");
  // The same timestamp reads an hour later than in UTC, so the text follows the zone in force at
  // the call.
  EXPECT_EQ(formatTime(t), "2024-03-07 10:05:00");
}

}  // namespace
}  // namespace quarvel::requests
