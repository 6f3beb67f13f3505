#include "foundation/timeutil.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testutil/calendar.h"
#include "testutil/scoped_env.h"

namespace quarvel::timeutil {
namespace {

// Sets TZ for one test and restores the previous zone afterwards.
class LocalZoneTest : public ::testing::Test {
 protected:
  void TearDown() override { zone_.reset(); }
  void useZone(const char* zone) {
    zone_.reset();
    zone_.emplace(zone);
  }

 private:
  std::optional<testutil::ScopedZone> zone_;
};

using testutil::utc;

TEST_F(LocalZoneTest, PeriodsOfAnOrdinaryDay) {
  useZone("Europe/Berlin");  // UTC+1 in March before the change
  const Time since{LocalTime(2026, 3, 15, 10, 42, 17), 500'000'000};
  EXPECT_EQ(since.sec, utc(2026, 3, 15, 9, 42, 17));
  struct Case {
    std::string period;
    Time want;
  };
  const Case cases[] = {
      {"h", {utc(2026, 3, 15, 9, 0, 0), 0}},
      {"d", {utc(2026, 3, 14, 23, 0, 0), 0}},
      {"m", {utc(2026, 2, 28, 23, 0, 0), 0}},
      {"", since},
      {"dd", since},
      {"x", since},
      {"H", since},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    EXPECT_EQ(FirstSecondInPeriod(since, c.period), c.want);
  }
}

TEST_F(LocalZoneTest, HonoursTheZone) {
  const Time since{utc(2026, 7, 1, 20, 0, 0), 0};
  useZone("UTC");
  EXPECT_EQ(FirstSecondInPeriod(since, "d").sec, utc(2026, 7, 1, 0, 0, 0));
  useZone("Asia/Kolkata");  // UTC+5:30: already 2 July 01:30
  EXPECT_EQ(FirstSecondInPeriod(since, "d").sec, utc(2026, 7, 1, 18, 30, 0));
  EXPECT_EQ(FirstSecondInPeriod(since, "h").sec, utc(2026, 7, 1, 19, 30, 0));
}

TEST_F(LocalZoneTest, ClockChanges) {
  useZone("Europe/Berlin");
  // Spring forward on 29 March 2026 at 02:00 CET: 02:30 does not exist.
  EXPECT_EQ(LocalTime(2026, 3, 29, 2, 30, 0), LocalTime(2026, 3, 29, 3, 30, 0));
  EXPECT_EQ(LocalTime(2026, 3, 29, 3, 30, 0), utc(2026, 3, 29, 1, 30, 0));
  // Fall back on 25 October 2026 at 03:00 CEST: 02:30 occurs twice, first at 00:30 UTC.
  EXPECT_EQ(LocalTime(2026, 10, 25, 2, 30, 0), utc(2026, 10, 25, 0, 30, 0));
  // The second 02:45 belongs to the hour that began at the first 02:00.
  const Time second{utc(2026, 10, 25, 1, 45, 0), 0};
  EXPECT_EQ(FirstSecondInPeriod(second, "h").sec, utc(2026, 10, 25, 0, 0, 0));
  EXPECT_EQ(FirstSecondInPeriod(second, "d").sec, utc(2026, 10, 24, 22, 0, 0));
  // São Paulo moved its clocks from 00:00 to 01:00 on 4 November 2018: that
  // day began at 01:00 local time.
  useZone("America/Sao_Paulo");
  const Time noon{utc(2018, 11, 4, 14, 0, 0), 0};
  EXPECT_EQ(FirstSecondInPeriod(noon, "d").sec, utc(2018, 11, 4, 3, 0, 0));
}

}  // namespace
}  // namespace quarvel::timeutil
