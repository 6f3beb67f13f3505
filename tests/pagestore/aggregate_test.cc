/*
 * Checks how measures, fed newest first, are grouped into local hours, days and months and
 * condensed into one record per period. A grouping maps a Unix time to the first second of its
 * period. The aggregators hand out a finished period when a measure from an older one arrives, so
 * the last period must be fetched with FillPeriod. Expected times come from wall-clock fields and
 * a stated UTC offset, so they do not depend on the zone rules being tested. The grouping tests
 * set their zone with ScopedZone before computing, and a later test compares FeedRun with plain
 * Feed.
 */
#include "pagestore/aggregate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/timeutil.h"
#include "testutil/calendar.h"
#include "testutil/scoped_env.h"

namespace quarvel::atree {
namespace {

using testutil::ScopedZone;

// The Unix time of a wall-clock time whose UTC offset (in minutes) is known.
std::uint32_t At(int y, int mo, int d, int h, int mi, int s, int offsetMinutes) {
  // Local time is ahead of UTC by the offset, so the offset is taken off: 10:00 at +60 minutes is
  // 09:00 UTC. A negative offset adds instead, as for New York with -300.
  return static_cast<std::uint32_t>(testutil::utc(y, mo, d, h, mi, s) - offsetMinutes * 60);
}
// Berlin in winter (CET) and in summer (CEST).
std::uint32_t Cet(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return At(y, mo, d, h, mi, s, 60);
}
// The caller picks Cet or Cest, which is what tells the repeated hour apart: on 25 October 2026,
// 02:30 is 00:30 UTC through this function and 01:30 UTC through Cet.
std::uint32_t Cest(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return At(y, mo, d, h, mi, s, 120);
}

// For option sets that are expected to be valid; refused ones are tested on the factories
// directly. A new object is returned by value, so a caller starts without spans remembered from
// earlier timestamps.
PeriodGrouping Grouping(GroupBy by, int fhd, int ldm) {
  auto g = PeriodGrouping::Make(by, fhd, ldm);
  EXPECT_TRUE(g.has_value());
  return *g;
}

constexpr auto kHour = GroupBy::GroupByHour;
constexpr auto kDay = GroupBy::GroupByDay;
constexpr auto kMonth = GroupBy::GroupByMonth;

// The kind can arrive as a plain number, so values outside the three known kinds must be refused
// when the aggregator is made, before a measure is fed. Both factories have to give the same
// message, with the number as decimal text.
TEST(PeriodGroupingTest, UnknownGroupByIsRefused) {
  for (int by : {0, 4, 255}) {
    auto inst = NewInstantAggregator({static_cast<GroupBy>(by), 0, 0});
    ASSERT_FALSE(inst.has_value());
    EXPECT_EQ(inst.error().message(), "unknown groupBy " + std::to_string(by) + " option");
    auto cum = NewCumulativeAggregator({static_cast<GroupBy>(by), 0, 0});
    ASSERT_FALSE(cum.has_value());
    EXPECT_EQ(cum.error().message(), "unknown groupBy " + std::to_string(by) + " option");
  }
}

// One timestamp t and the period start it must map to. fhd is the hour at which days and months
// begin, and ldm the last day that still belongs to a month: with fhd 6 and ldm 25, a month runs
// from the 26th at 06:00 up to the next 26th at 06:00.
struct GroupingCase {
  const char* name;
  GroupBy by;
  int fhd;
  int ldm;
  std::uint32_t t;
  std::uint32_t period;
};

// Berlin: clocks go from 02:00 CET to 03:00 CEST on 29 March 2026 and from
// 03:00 CEST back to 02:00 CET on 25 October 2026.
const GroupingCase kBerlinCases[] = {
    {"hour start", kHour, 0, 0, Cet(2026, 1, 15, 10), Cet(2026, 1, 15, 10)},
    {"hour end", kHour, 0, 0, Cet(2026, 1, 15, 10, 59, 59), Cet(2026, 1, 15, 10)},
    {"next hour", kHour, 0, 0, Cet(2026, 1, 15, 11), Cet(2026, 1, 15, 11)},
    {"hour ignores options", kHour, 5, 3, Cet(2026, 1, 15, 10, 30), Cet(2026, 1, 15, 10)},
    {"hour before spring gap", kHour, 0, 0, Cet(2026, 3, 29, 1, 59, 59), Cet(2026, 3, 29, 1)},
    {"hour after spring gap", kHour, 0, 0, Cest(2026, 3, 29, 3), Cest(2026, 3, 29, 3)},
    {"repeated hour, first time", kHour, 0, 0, Cest(2026, 10, 25, 2, 30), Cest(2026, 10, 25, 2)},
    {"repeated hour, second time", kHour, 0, 0, Cet(2026, 10, 25, 2, 30), Cest(2026, 10, 25, 2)},
    {"hour after repeated hour", kHour, 0, 0, Cet(2026, 10, 25, 3), Cet(2026, 10, 25, 3)},

    {"day", kDay, 0, 0, Cet(2026, 1, 15, 23, 59, 59), Cet(2026, 1, 15, 0)},
    {"short day ends", kDay, 0, 0, Cest(2026, 3, 29, 23, 59, 59), Cet(2026, 3, 29, 0)},
    {"long day ends", kDay, 0, 0, Cet(2026, 10, 25, 23, 59, 59), Cest(2026, 10, 25, 0)},
    {"day before 6 o'clock", kDay, 6, 0, Cet(2026, 1, 15, 5, 59, 59), Cet(2026, 1, 14, 6)},
    {"day from 6 o'clock", kDay, 6, 0, Cet(2026, 1, 15, 6), Cet(2026, 1, 15, 6)},
    {"day hour counts modulo 24", kDay, 30, 0, Cet(2026, 1, 15, 5), Cet(2026, 1, 14, 6)},
    {"large day hour", kDay, 1000, 0, Cet(2026, 1, 15, 15), Cet(2026, 1, 14, 16)},
    {"day hour 24 is midnight", kDay, 24, 0, Cet(2026, 1, 15, 0), Cet(2026, 1, 15, 0)},
    {"negative hour unused", kDay, -3, 0, Cet(2026, 1, 15, 1), Cet(2026, 1, 15, 0)},
    {"day ignores month end", kDay, 0, 10, Cet(2026, 1, 15, 1), Cet(2026, 1, 15, 0)},
    // A day that would begin at 02:00 on the spring-forward night begins when
    // the clocks show 03:00.
    {"2 o'clock day before gap", kDay, 2, 0, Cet(2026, 3, 29, 1, 59, 59), Cet(2026, 3, 28, 2)},
    {"2 o'clock day starts after gap", kDay, 2, 0, Cest(2026, 3, 29, 3), Cest(2026, 3, 29, 3)},
    // ... and at the first 02:00 on the autumn night.
    {"2 o'clock day, repeated hour", kDay, 2, 0, Cet(2026, 10, 25, 2, 30), Cest(2026, 10, 25, 2)},
    {"2 o'clock day, before repeat", kDay, 2, 0, Cest(2026, 10, 25, 1, 59, 59),
     Cest(2026, 10, 24, 2)},

    {"month", kMonth, 0, 0, Cest(2026, 3, 31, 23, 59, 59), Cet(2026, 3, 1, 0)},
    {"month starts", kMonth, 0, 0, Cest(2026, 4, 1, 0), Cest(2026, 4, 1, 0)},
    {"month ending on the 25th", kMonth, 0, 25, Cet(2026, 3, 25, 23, 59, 59), Cet(2026, 2, 26, 0)},
    {"month after the 25th", kMonth, 0, 25, Cet(2026, 3, 26, 0), Cet(2026, 3, 26, 0)},
    {"short month ends on its last day", kMonth, 0, 30, Cet(2026, 2, 28, 23, 59, 59),
     Cet(2026, 1, 31, 0)},
    {"month after short month", kMonth, 0, 30, Cet(2026, 3, 1, 0), Cet(2026, 3, 1, 0)},
    {"month ending on the 30th", kMonth, 0, 30, Cest(2026, 3, 30, 23), Cet(2026, 3, 1, 0)},
    {"month after the 30th", kMonth, 0, 30, Cest(2026, 3, 31, 0), Cest(2026, 3, 31, 0)},
    {"leap February", kMonth, 0, 29, At(2028, 2, 29, 12, 0, 0, 60), At(2028, 1, 30, 0, 0, 0, 60)},
    {"after leap February", kMonth, 0, 29, At(2028, 3, 1, 0, 0, 0, 60),
     At(2028, 3, 1, 0, 0, 0, 60)},
    {"day 31 is the plain month", kMonth, 0, 31, Cest(2026, 4, 30, 23), Cest(2026, 4, 1, 0)},
    {"month before 6 o'clock", kMonth, 6, 0, Cest(2026, 4, 1, 5, 59, 59), Cet(2026, 3, 1, 6)},
    {"month from 6 o'clock", kMonth, 6, 0, Cest(2026, 4, 1, 6), Cest(2026, 4, 1, 6)},
    {"25th month before 6 o'clock", kMonth, 6, 25, Cet(2026, 3, 26, 5, 59, 59),
     Cet(2026, 2, 26, 6)},
    {"25th month from 6 o'clock", kMonth, 6, 25, Cet(2026, 3, 26, 6), Cet(2026, 3, 26, 6)},
    {"28th month, 2 o'clock, in gap night", kMonth, 2, 28, Cet(2026, 3, 29, 1, 59, 59),
     Cet(2026, 3, 1, 2)},
    {"28th month, 2 o'clock, after gap", kMonth, 2, 28, Cest(2026, 3, 29, 3), Cest(2026, 3, 29, 3)},
    {"year change", kMonth, 0, 0, Cet(2027, 1, 1, 0), Cet(2027, 1, 1, 0)},
    {"25th month over a year change", kMonth, 0, 25, Cet(2027, 1, 10, 0), Cet(2026, 12, 26, 0)},
};

TEST(PeriodGroupingTest, BerlinCases) {
  ScopedZone zone("Europe/Berlin");
  for (const GroupingCase& c : kBerlinCases) {
    // The options are normalised on the way: an fhd of 30 acts as 30 % 24 = 6 and 1000 as 16,
    // while -3 acts as 0. An ldm beyond the end of a short month means its last day, so with ldm
    // 30 the period of 28 February 2026 starts on 31 January and the next one on 1 March.
    PeriodGrouping g = Grouping(c.by, c.fhd, c.ldm);
    EXPECT_EQ(g(c.t), c.period) << c.name;
    // The period's first second belongs to it, the second before does not.
    EXPECT_EQ(g(c.period), c.period) << c.name;
    // The same object is asked for t, the period start and the second before it, in falling order,
    // so a span it remembers must end exactly at the start. For the day from 6 o'clock, 05:59:59
    // on 15 January has to fall back to 06:00 on the 14th.
    EXPECT_LT(g(c.period - 1), c.period) << c.name;
  }
}

// The time is 05:00 on 26 March, chosen so that the options disagree. It is before 06:00, so the
// day is still that of the 25th. By date alone the 25th is over and a new month began at midnight,
// but with both options the month from 26 February 06:00 lasts one more hour.
TEST(PeriodGroupingTest, NamedGroupingsMatchTheirOptions) {
  ScopedZone zone("Europe/Berlin");
  const PeriodGrouping g = Grouping(kHour, 6, 25);  // the named forms ignore the kind
  const std::uint32_t t = Cet(2026, 3, 26, 5);
  EXPECT_EQ(g.groupByDayUsingFHD(t), Cet(2026, 3, 25, 6));
  EXPECT_EQ(g.groupByMonthUsingFHD(t), Cet(2026, 3, 1, 6));
  EXPECT_EQ(g.groupByMonthUsingLDM(t), Cet(2026, 3, 26, 0));
  EXPECT_EQ(g.groupByMonthUsingFHDAndLDM(t), Cet(2026, 2, 26, 6));
  EXPECT_EQ(groupByHour(t), Cet(2026, 3, 26, 5));
  EXPECT_EQ(groupByDay(t), Cet(2026, 3, 26, 0));
  EXPECT_EQ(groupByMonth(t), Cet(2026, 3, 1, 0));
}

TEST(PeriodGroupingTest, UtcAndOffsetZones) {
  {
    // The zone object lives in a block of its own, so it is destroyed before the next zone is set
    // up.
    ScopedZone zone("UTC");
    EXPECT_EQ(groupByHour(At(2026, 7, 4, 10, 42, 17, 0)), At(2026, 7, 4, 10, 0, 0, 0));
    EXPECT_EQ(groupByMonth(At(2026, 3, 15, 10, 42, 17, 0)), At(2026, 3, 1, 0, 0, 0, 0));
  }
  {
    // Half-hour offset: hours begin at :00 local, i.e. :30 UTC.
    ScopedZone zone("Asia/Kolkata");
    // 10:42:17 in Kolkata is 05:12:17 UTC. Rounding the Unix time down to a multiple of 3600 would
    // give 05:00 UTC, but the local hour began at 04:30 UTC.
    EXPECT_EQ(groupByHour(At(2026, 7, 4, 10, 42, 17, 330)), At(2026, 7, 4, 10, 0, 0, 330));
    EXPECT_EQ(groupByDay(At(2026, 7, 4, 0, 10, 0, 330)), At(2026, 7, 4, 0, 0, 0, 330));
  }
  {
    // West of Greenwich the first timestamps lie in a period that begins
    // before 1970; its value is 0 rather than a wrapped-around number.
    ScopedZone zone("America/New_York");
    // 3600 is 20:00 on 31 December 1969 in New York. That day began at -68400, which an unsigned
    // 32-bit value cannot hold, so the result is held at 0. The next line checks that the first
    // day beginning after 1970 is computed normally again.
    EXPECT_EQ(groupByDay(3600), 0u);
    EXPECT_EQ(groupByDay(At(1970, 1, 2, 1, 0, 0, -300)), At(1970, 1, 2, 0, 0, 0, -300));
  }
}

// The plain groupings are the calendar's own first second of the period.
TEST(PeriodGroupingTest, PlainGroupingsAgreeWithTheCalendar) {
  // The zones are chosen for their clock changes: Sao Paulo moved its clocks at midnight in 2018,
  // so a day could begin at 01:00, and Lord Howe shifts by only half an hour.
  for (const char* zoneName : {"Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe"}) {
    ScopedZone zone(zoneName);
    // A step of 3917 s is 317 s more than an hour, so the samples drift through the hour instead
    // of hitting the same minute each time.
    for (std::uint32_t t = At(2019, 1, 1, 0, 0, 0, 0); t > At(2018, 1, 1, 0, 0, 0, 0); t -= 3917) {
      const timeutil::Time at{t, 0};
      ASSERT_EQ(groupByHour(t), timeutil::FirstSecondInPeriod(at, "h").sec) << zoneName << " " << t;
      ASSERT_EQ(groupByDay(t), timeutil::FirstSecondInPeriod(at, "d").sec) << zoneName << " " << t;
      ASSERT_EQ(groupByMonth(t), timeutil::FirstSecondInPeriod(at, "m").sec)
          << zoneName << " " << t;
    }
  }
}

// The option set of one descending run; no expected values are needed, since the results are
// compared with a newly made grouping.
struct Options {
  GroupBy by;
  int fhd;
  int ldm;
};

// Every timestamp of a year, fed newest first as a query does: the remembered
// spans agree with a fresh computation, values never increase, every period
// value is the first second of its period.
TEST(PeriodGroupingTest, DescendingFeedAgreesWithFreshComputation) {
  // Hour 2 and the 28th are included because they put period starts on nights when clocks change,
  // and ldm 30 because February is shorter than that.
  const Options kOptions[] = {{kHour, 0, 0},  {kDay, 0, 0},    {kDay, 2, 0},   {kDay, 23, 0},
                              {kMonth, 0, 0}, {kMonth, 0, 30}, {kMonth, 3, 0}, {kMonth, 2, 28}};
  for (const char* zoneName :
       {"UTC", "Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe", "Asia/Kolkata"}) {
    ScopedZone zone(zoneName);
    for (const Options& o : kOptions) {
      SCOPED_TRACE(::testing::Message() << zoneName << " groupBy " << static_cast<int>(o.by)
                                        << " fhd " << o.fhd << " ldm " << o.ldm);
      // This object lives through the whole year, so it answers from the spans it remembers. The
      // one called fresh is made anew for each timestamp and has nothing to remember.
      PeriodGrouping fed = Grouping(o.by, o.fhd, o.ldm);
      // The largest value lets the first comparison with the previous period pass.
      std::uint32_t prev = UINT32_MAX;
      int failures = 0;
      // 2018 still had daylight saving in Sao Paulo, starting at midnight.
      for (std::uint32_t t = At(2019, 1, 2, 0, 0, 0, 0);
           t > At(2018, 1, 1, 0, 0, 0, 0) && failures < 3; t -= 5807) {
        const std::uint32_t p = fed(t);
        PeriodGrouping fresh = Grouping(o.by, o.fhd, o.ldm);
        // The order of calls matters: fresh first computes t, then must map the period start to
        // itself. The second before the start goes to a copy, which inherits the remembered span
        // and must leave it, while fresh itself stays as it was for the failure message.
        const bool ok = p == fresh(t) && p <= t && p <= prev && fresh(p) == p &&
                        PeriodGrouping(fresh)(p - 1) < p;
        if (!ok) {
          ++failures;
          ADD_FAILURE() << "t=" << t << " period=" << p << " fresh=" << fresh(t)
                        << " prev=" << prev;
        }
        prev = p;
      }
    }
  }
}

TEST(InstantAggregatorTest, MinMaxAvgWithinOneHour) {
  ScopedZone zone("UTC");
  auto agg = NewInstantAggregator({kHour, 0, 0});
  ASSERT_TRUE(agg.has_value());
  InstantPeriod out;
  const std::uint32_t t0 = At(2026, 5, 1, 10, 0, 0, 0);
  // False means that no period was finished: the measure joined the open hour and out holds
  // nothing to use yet.
  EXPECT_FALSE(agg->Feed(t0 + 50, 5, &out));
  EXPECT_FALSE(agg->Feed(t0 + 30, 1, &out));
  EXPECT_FALSE(agg->Feed(t0 + 10, 9, &out));
  ASSERT_EQ(agg->entries(), 3);
  // The 0 says that there is no older measure, so since becomes the oldest measure of the period
  // itself, t0 + 10. The average is (5 + 1 + 9) / 3 = 5, and until is the newest measure, t0 + 50.
  agg->FillPeriod(0, &out);
  EXPECT_EQ(out, (InstantPeriod{t0, t0 + 10, t0 + 50, 1, 9, 5}));
}

TEST(InstantAggregatorTest, PeriodClosedByAnOlderMeasure) {
  ScopedZone zone("Europe/Berlin");
  InstantPeriod out;
  // 11:00 alone in its period: closed by 10:59:59, which becomes its Since.
  InstantAggregator fresh = *NewInstantAggregator({kHour, 0, 0});
  EXPECT_FALSE(fresh.Feed(Cet(2026, 1, 15, 11, 0, 0), 4, &out));
  // True means that out now describes the period before this measure. The measure itself is not in
  // it; it opens the next period, which is why its value 7 turns up only in the following result.
  ASSERT_TRUE(fresh.Feed(Cet(2026, 1, 15, 10, 59, 59), 7, &out));
  EXPECT_EQ(out, (InstantPeriod{Cet(2026, 1, 15, 11), Cet(2026, 1, 15, 10, 59, 59),
                                Cet(2026, 1, 15, 11), 4, 4, 4}));
  ASSERT_TRUE(fresh.Feed(Cet(2026, 1, 15, 9, 30, 0), 1, &out));
  EXPECT_EQ(out, (InstantPeriod{Cet(2026, 1, 15, 10), Cet(2026, 1, 15, 9, 30),
                                Cet(2026, 1, 15, 10, 59, 59), 7, 7, 7}));
  fresh.FillPeriod(0, &out);
  EXPECT_EQ(out, (InstantPeriod{Cet(2026, 1, 15, 9), Cet(2026, 1, 15, 9, 30),
                                Cet(2026, 1, 15, 9, 30), 1, 1, 1}));
}

TEST(CumulativeAggregatorTest, HourlyIncreases) {
  ScopedZone zone("Europe/Berlin");
  // A factory, because both passes below must start with an empty aggregator.
  auto make = [] { return *NewCumulativeAggregator({kHour, 0, 0}); };
  const std::uint32_t t1040 = Cet(2026, 2, 3, 10, 40);
  const std::uint32_t t1010 = Cet(2026, 2, 3, 10, 10);
  const std::uint32_t t0950 = Cet(2026, 2, 3, 9, 50);
  const std::uint32_t t0830 = Cet(2026, 2, 3, 8, 30);
  for (bool olderMeasure : {false, true}) {
    CumulativeAggregator agg = make();
    CumulativePeriod out;
    EXPECT_FALSE(agg.Feed(t1040, 130, &out));
    EXPECT_FALSE(agg.Feed(t1010, 100, &out));
    ASSERT_TRUE(agg.Feed(t0950, 90, &out));
    // The total is counted down to the next older measure, not to the oldest one inside the hour:
    // 130 - 90 = 40, where 130 - 100 would lose the increase between 09:50 and 10:10.
    EXPECT_EQ(out, (CumulativePeriod{Cet(2026, 2, 3, 10), t0950, t1040, 130, 40}));
    ASSERT_EQ(agg.entries(), 1);
    if (olderMeasure) {
      // An older measure outside the queried range can serve as baseline for the last period: 90 -
      // 80 = 10, with since moved back to 08:30.
      agg.FillPeriod(t0830, 80, &out);
      EXPECT_EQ(out, (CumulativePeriod{Cet(2026, 2, 3, 9), t0830, t0950, 90, 10}));
    } else {
      // Without a baseline, a period with a single measure has no increase to show, so its total
      // is 0 and since equals until.
      agg.FillPeriod(0, 0, &out);
      EXPECT_EQ(out, (CumulativePeriod{Cet(2026, 2, 3, 9), t0950, t0950, 90, 0}));
    }
  }
}

// Totals of consecutive periods add up to the increase from the oldest
// baseline to the newest value, also across a day that is 23 hours long.
TEST(CumulativeAggregatorTest, DailyTotalsAddUpAcrossClockChange) {
  ScopedZone zone("Europe/Berlin");
  CumulativeAggregator agg = *NewCumulativeAggregator({kDay, 0, 0});
  std::vector<CumulativePeriod> periods;
  CumulativePeriod out;
  const std::uint32_t newest = Cest(2026, 3, 31, 12);
  const std::uint32_t oldest = Cet(2026, 3, 27, 12);
  // The range is 95 hours, not 96, because of the clock change. It is a whole number of half
  // hours, so the loop ends exactly on oldest with the value 0; the newest value is 190.
  for (std::uint32_t t = newest; t >= oldest; t -= 1800) {
    const double v = (t - oldest) / 1800.0;  // one unit per half hour
    if (agg.Feed(t, v, &out)) periods.push_back(out);
  }
  // The period of 27 March stays open after the loop, because no older measure came to close it.
  // Without this call its share would be missing from the sum.
  agg.FillPeriod(0, 0, &out);
  periods.push_back(out);
  ASSERT_EQ(periods.size(), 5u);
  double sum = 0;
  for (const CumulativePeriod& p : periods) sum += p.total;
  // The values are whole numbers, which doubles hold exactly, so the sum can be compared without a
  // tolerance.
  EXPECT_EQ(sum, (newest - oldest) / 1800.0);
  // 29 March lasts 23 hours: 46 half hours from the measure before it.
  EXPECT_EQ(periods[2].period, Cet(2026, 3, 29, 0));
  EXPECT_EQ(periods[2].total, 46);
  EXPECT_EQ(periods[2].since, Cet(2026, 3, 28, 23, 30));
  EXPECT_EQ(periods[2].until, Cest(2026, 3, 29, 23, 30));
}

// Feeding runs with FeedRun (the rest one by one with Feed, as the stored
// page reader does) gives the periods of Feed alone, bit for bit, whatever
// the block size: runs end at block edges too, and a period may end anywhere
// inside a block.
template <class Aggregator, class Period>
std::vector<Period> Periods(Aggregator agg, const std::vector<std::uint32_t>& ts,
                            const std::vector<double>& vs, std::uint32_t since, std::uint32_t until,
                            int block) {
  std::vector<Period> out;
  Period p;
  const int n = static_cast<int>(ts.size());
  for (int i = 0; i < n;) {
    // A block of 0 leaves FeedRun out altogether and gives the reference result.
    if (block > 0) {
      // The end of the block that holds i, capped at the series length: with i = 10 and block 7 it
      // is (10 / 7 + 1) * 7 = 14, so at most 4 measures are offered.
      const int blockEnd = std::min(n, (i / block + 1) * block);
      // The result is how many measures were taken. On 0 the code falls through to Feed for one
      // measure, so the loop moves on even where no run is possible, such as at a period boundary.
      if (const int k = agg.FeedRun(&ts[i], &vs[i], blockEnd - i, since, until); k > 0) {
        i += k;
        continue;
      }
    }
    const std::uint32_t t = ts[i];
    const double v = vs[i];
    ++i;
    // The series runs from new to old: measures above until are skipped, since later ones may fit,
    // but the first one below since ends the loop.
    if (t > until) continue;
    if (t < since) break;
    if (agg.Feed(t, v, &p)) out.push_back(p);
  }
  // If the limits left out the whole series, there is no open period to fill.
  if (agg.entries() > 0) {
    // The two FillPeriod calls take different arguments, so the branch has to be chosen at compile
    // time.
    if constexpr (std::is_same_v<Period, CumulativePeriod>) {
      agg.FillPeriod(0, 0, &p);
    } else {
      agg.FillPeriod(0, &p);
    }
    out.push_back(p);
  }
  return out;
}

TEST(AggregatorTest, FeedRunAgreesWithFeed) {
  ScopedZone zone("Europe/Berlin");
  const std::uint32_t newest = Cest(2026, 3, 30, 2);
  // Newest first, across the spring clock change: random steps of a few
  // minutes; a steady minute series (runs of 60, boundaries mid-block); the
  // same with a gap of a day and a half; a single measure.
  struct Series {
    const char* name;
    std::vector<std::uint32_t> ts;
    std::vector<double> vs;
  };
  std::vector<Series> series(4);
  series[0].name = "irregular";
  series[1].name = "every minute";
  series[2].name = "every minute, with a gap";
  series[3].name = "one measure";
  // A fixed seed with unsigned arithmetic, which wraps around by definition, makes the same series
  // on each run.
  std::uint32_t seed = 7;
  double v = 1000;
  for (std::uint32_t t = newest; t > newest - 3 * 86400; t -= 61 + seed % 600) {
    seed = seed * 1103515245u + 12345u;
    v -= (seed >> 16) % 100 / 100.0;  // falling backwards: a rising total
    series[0].ts.push_back(t);
    series[0].vs.push_back(v);
  }
  for (std::uint32_t t = newest; t > newest - 3 * 86400; t -= 60) {  // on every hour too
    seed = seed * 1103515245u + 12345u;
    v -= (seed >> 16) % 7 / 100.0;
    series[1].ts.push_back(t);
    series[1].vs.push_back(v);
    // Drops the measures from 24 to 60 hours before newest, a gap of 36 hours, so that at least
    // one whole day has no measure.
    if (t > newest - 86400 || t < newest - 60 * 3600) {
      series[2].ts.push_back(t);
      series[2].vs.push_back(v);
    }
  }
  series[3].ts.push_back(newest - 1800);
  series[3].vs.push_back(12.5);
  // The second pair cuts between the minute marks, at 17 s and 5 s off, so neither limit equals a
  // measure of the minute series. It also excludes the single measure at newest - 1800, which
  // covers the empty result.
  const std::uint32_t cuts[][2] = {{0, UINT32_MAX}, {newest - 2 * 86400 + 17, newest - 7200 - 5}};
  for (const Series& s : series) {
    for (int block : {1, 7, 64, 256}) {
      for (GroupBy g : {kHour, kDay}) {
        for (const auto& cut : cuts) {
          SCOPED_TRACE(::testing::Message() << s.name << ", block " << block << ", groupBy "
                                            << static_cast<int>(g) << ", since " << cut[0]);
          EXPECT_EQ((Periods<InstantAggregator, InstantPeriod>(
                        *NewInstantAggregator({g, 0, 0}), s.ts, s.vs, cut[0], cut[1], block)),
                    (Periods<InstantAggregator, InstantPeriod>(*NewInstantAggregator({g, 0, 0}),
                                                               s.ts, s.vs, cut[0], cut[1], 0)));
          EXPECT_EQ((Periods<CumulativeAggregator, CumulativePeriod>(
                        *NewCumulativeAggregator({g, 0, 0}), s.ts, s.vs, cut[0], cut[1], block)),
                    (Periods<CumulativeAggregator, CumulativePeriod>(
                        *NewCumulativeAggregator({g, 0, 0}), s.ts, s.vs, cut[0], cut[1], 0)));
        }
      }
    }
  }
}

// Periods relies on this: a count of 0 is how it knows not to ask for a last period.
TEST(AggregatorTest, NeverFedHoldsNothing) {
  EXPECT_EQ(NewInstantAggregator({kMonth, 3, 5})->entries(), 0);
  EXPECT_EQ(NewCumulativeAggregator({kDay, 0, 0})->entries(), 0);
}

}  // namespace
}  // namespace quarvel::atree
