/*
 * Checks the random choice of queries and the shared random source beneath it. Each test builds
 * metrics with a known life span, makes a generator from them and a seeded source, then draws many
 * recipes and compares their method, metric ids and time window with the settings. Extreme
 * probabilities such as 0 or 100 single out one kind of query, while the default ones are checked
 * by share. The last tests draw from several threads at once and examine the source directly.
 */
#include "tools/query_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace quarvel::pummel {
namespace {

constexpr std::int64_t kUntil = 1'700'000'000;
// A life of 60 days leaves room for the longest fixed range, 30 days, so the expected since of a
// fixed range stays inside the metric.
constexpr std::int64_t kSince = kUntil - 60 * kSecondsPerDay;

// Ids run upward from 1000, so a list of 3 holds 1000, 1001 and 1002; tests rely on this to check
// bounds. Type 2 is used for instant metrics and type 1 for cumulative ones.
std::vector<MetricInfo> makeMetrics(int count, std::uint8_t type = 2) {
  std::vector<MetricInfo> metrics;
  for (int i = 0; i < count; i++) {
    metrics.push_back(
        {static_cast<MetricID>(1000 + i), static_cast<MetricType>(type), 2, kSince, kUntil, 100});
  }
  return metrics;
}

// For settings the factory accepts: EXPECT_TRUE records a failure but does not leave the function,
// and the value is moved out right after. Refused settings are tested by calling the factory
// directly.
RandomQueryGenerator makeGenerator(std::vector<MetricInfo> metrics, SharedRandom& random,
                                   int currentValues, int periods,
                                   std::array<int, kTimeRangesQty> ranges) {
  auto gen = RandomQueryGenerator::NewRandomQueryGenerator(
      {std::move(metrics), currentValues, periods, ranges}, random);
  EXPECT_TRUE(gen.has_value()) << gen.error().message();
  return std::move(*gen);
}

// Both probabilities are refused at 100, and the four range shares must add up to exactly 100: 82
// + 12 + 3 + 2 = 99 is one short, and a last share of 4 is one over. An empty metric list is
// refused too.
TEST(RandomQueryGeneratorTest, RefusesWrongSettings) {
  struct Case {
    int currentValues, periods;
    std::array<int, kTimeRangesQty> ranges;
    const char* message;
  } cases[] = {
      {100, 80, {82, 12, 3, 3}, "wrong ListCurrentValuesProbability: 100"},
      {50, 100, {82, 12, 3, 3}, "wrong ListPeriodsProbability: 100"},
      {50, 80, {82, 12, 3, 2}, "total time range probabilities != 100: 99"},
      {50, 80, {82, 12, 3, 4}, "total time range probabilities != 100: 101"},
  };
  SharedRandom random(1);
  for (const Case& c : cases) {
    auto gen = RandomQueryGenerator::NewRandomQueryGenerator(
        {makeMetrics(3), c.currentValues, c.periods, c.ranges}, random);
    ASSERT_FALSE(gen.has_value()) << c.message;
    EXPECT_EQ(gen.error().message(), c.message);
  }
  auto empty = RandomQueryGenerator::NewRandomQueryGenerator({{}, 50, 80, {82, 12, 3, 3}}, random);
  EXPECT_FALSE(empty.has_value());
}

TEST(RandomQueryGeneratorTest, CurrentValuesNameDistinctMetricsNeverMoreThanTheListHolds) {
  SharedRandom random(7);
  // Lengths below the minimum of 5, between the limits, exactly at the maximum of 104 and above
  // it. For a list of 3 both limits shrink to 3, so every such query names all three metrics.
  for (int listSize : {1, 3, 50, 104, 500}) {
    // 99 is the highest share used here, as 100 is refused. The few other queries are skipped in
    // the loop.
    auto gen = makeGenerator(makeMetrics(listSize), random, 99, 80, {82, 12, 3, 3});
    std::set<size_t> sizes;
    for (int i = 0; i < 2000; i++) {
      QueryRecipe r = gen.GetQueryRecipe();
      if (r.method != Method::listCurrentValues) continue;
      std::set<MetricID> distinct(r.metric_ids.begin(), r.metric_ids.end());
      ASSERT_EQ(distinct.size(), r.metric_ids.size()) << "list of " << listSize;
      for (MetricID id : r.metric_ids) {
        ASSERT_GE(id, 1000u);
        ASSERT_LT(id, 1000u + listSize);
      }
      ASSERT_GE(r.metric_ids.size(), std::min<size_t>(5, listSize));
      ASSERT_LE(r.metric_ids.size(), std::min<size_t>(104, listSize));
      sizes.insert(r.metric_ids.size());
    }
    // The counts reach both ends of 5..104, cut to the list's length.
    EXPECT_EQ(*sizes.begin(), std::min<size_t>(5, listSize));
    EXPECT_EQ(*sizes.rbegin(), std::min<size_t>(104, listSize));
  }
}

TEST(RandomQueryGeneratorTest, SinceEqualToUntilGivesAnEmptyWindow) {
  SharedRandom random(3);
  // One metric of each type, so that instant and cumulative queries both meet a metric whose life
  // has no length.
  std::vector<MetricInfo> metrics = {{5, MetricType::Instant, 0, kUntil, kUntil, 1},
                                     {6, MetricType::Cumulative, 0, kUntil, kUntil, 1}};
  // No current-value queries and only random ranges, so each draw has to place a window inside a
  // span of zero seconds and must return both ends equal to until.
  auto gen = makeGenerator(metrics, random, 0, 50, {0, 0, 0, 100});
  for (int i = 0; i < 200; i++) {
    QueryRecipe r = gen.GetQueryRecipe();
    ASSERT_EQ(r.range_code, RangeCode::randomTimeRange);
    ASSERT_EQ(r.since, static_cast<Timestamp>(kUntil));
    ASSERT_EQ(r.until, static_cast<Timestamp>(kUntil));
  }
}

// Giving one range the whole 100 percent makes each draw predictable. The window is counted back
// from the metric's until, not from the clock: a month gives since = 1700000000 - 2592000 =
// 1697408000.
TEST(RandomQueryGeneratorTest, FixedRangesEndAtTheMetricsUntil) {
  struct Case {
    std::array<int, kTimeRangesQty> ranges;
    RangeCode code;
    std::int64_t seconds;
  } cases[] = {
      {{100, 0, 0, 0}, RangeCode::dayRange, 86400},
      {{0, 100, 0, 0}, RangeCode::weekRange, 604800},
      {{0, 0, 100, 0}, RangeCode::monthRange, 2592000},
  };
  SharedRandom random(11);
  for (const Case& c : cases) {
    auto gen = makeGenerator(makeMetrics(4), random, 0, 50, c.ranges);
    for (int i = 0; i < 50; i++) {
      QueryRecipe r = gen.GetQueryRecipe();
      ASSERT_EQ(r.range_code, c.code);
      ASSERT_EQ(r.until, static_cast<Timestamp>(kUntil));
      ASSERT_EQ(r.since, static_cast<Timestamp>(kUntil - c.seconds));
    }
  }
}

TEST(RandomQueryGeneratorTest, RandomWindowsLieInsideTheMetricAndLastWholeDays) {
  SharedRandom random(5);
  std::vector<MetricInfo> metrics = makeMetrics(2, 2);
  // These repeat the ids 1000 and 1001 of the instant metrics, which does no harm because this
  // test never looks at the ids.
  std::vector<MetricInfo> cumulative = makeMetrics(2, 1);
  metrics.insert(metrics.end(), cumulative.begin(), cumulative.end());
  auto gen = makeGenerator(metrics, random, 0, 50, {0, 0, 0, 100});
  // Lengths in days are gathered per kind of query, since each has its own limits: 1 or 2 for
  // measures, 1 to 6 for periods by hour, 1 to 29 for periods by day.
  std::set<std::int64_t> measureDays, hourDays, dayDays;
  for (int i = 0; i < 4000; i++) {
    QueryRecipe r = gen.GetQueryRecipe();
    ASSERT_GE(r.since, static_cast<Timestamp>(kSince));
    ASSERT_LT(r.since, static_cast<Timestamp>(kUntil));
    ASSERT_LE(r.until, static_cast<Timestamp>(kUntil));
    std::int64_t length = static_cast<std::int64_t>(r.until) - r.since;
    bool periods =
        r.method == Method::listInstantPeriods || r.method == Method::listCumulativePeriods;
    // A grouping is present exactly when the query asks for periods, which is what makes reading
    // group_by below valid.
    ASSERT_EQ(periods, r.group_by.has_value());
    // A window that would run past the metric's until is shortened to it and may lose its
    // whole-day length, so it says nothing about the length drawn. One that ends there with whole
    // days still counts.
    if (r.until == kUntil && length % kSecondsPerDay != 0) continue;  // cut at the end
    ASSERT_EQ(length % kSecondsPerDay, 0);
    std::int64_t days = length / kSecondsPerDay;
    if (!periods) {
      measureDays.insert(days);
    } else if (*r.group_by == GroupBy::GroupByHour) {
      hourDays.insert(days);
    } else {
      dayDays.insert(days);
    }
  }
  EXPECT_EQ(measureDays, (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(*hourDays.begin(), 1);
  EXPECT_EQ(*hourDays.rbegin(), 6);
  EXPECT_EQ(*dayDays.begin(), 1);
  EXPECT_EQ(*dayDays.rbegin(), 29);
}

TEST(RandomQueryGeneratorTest, MethodsFollowTheMetricTypeAndTheProbabilities) {
  SharedRandom random(13);
  std::vector<MetricInfo> metrics = makeMetrics(10, 2);     // 10 instant
  std::vector<MetricInfo> cumulative = makeMetrics(30, 1);  // 30 cumulative
  // Moves the cumulative ids to 1100 through 1129, clear of the instant 1000 through 1009, so the
  // id alone tells the type in the loop below.
  for (MetricInfo& m : cumulative) m.metric_id += 100;
  metrics.insert(metrics.end(), cumulative.begin(), cumulative.end());
  auto gen = makeGenerator(metrics, random, kListCurrentValuesProbability, kListPeriodsProbability,
                           kTimeRangeProbabilities);
  std::array<int, kMethodsQty> calls{};
  std::array<int, kTimeRangesQty> ranges{};
  constexpr int kDraws = 40000;
  for (int i = 0; i < kDraws; i++) {
    QueryRecipe r = gen.GetQueryRecipe();
    calls[static_cast<int>(r.method)]++;
    // Current-value queries stay out of the range counts, so the range shares are taken from
    // rangeQueries and not from all draws.
    if (r.method == Method::listCurrentValues) continue;
    ranges[static_cast<int>(r.range_code)]++;
    bool isCumulative = r.metric_id >= 1100;
    bool cumulativeMethod =
        r.method == Method::listCumulativeMeasures || r.method == Method::listCumulativePeriods;
    ASSERT_EQ(isCumulative, cumulativeMethod) << r.metric_id;
  }
  auto share = [&](int n, int of) { return 100.0 * n / of; };
  // Indexes follow the Method enum: 0 and 1 are cumulative measures and periods, 2 and 3 the
  // instant ones, 4 current values. The expected shares are 7.5, 30, 2.5, 10 and 50 percent. With
  // 40000 draws the standard deviation of the 50 percent share is 0.25 points, so 1.5 leaves wide
  // room.
  EXPECT_NEAR(share(calls[4], kDraws), 50, 1.5);
  // Half of the queries name a metric; three quarters of those are cumulative,
  // and 80 percent of each kind ask for periods.
  EXPECT_NEAR(share(calls[1], kDraws), 50 * 0.75 * 0.8, 1.5);
  EXPECT_NEAR(share(calls[0], kDraws), 50 * 0.75 * 0.2, 1.5);
  EXPECT_NEAR(share(calls[3], kDraws), 50 * 0.25 * 0.8, 1.5);
  EXPECT_NEAR(share(calls[2], kDraws), 50 * 0.25 * 0.2, 1.5);
  int rangeQueries = kDraws - calls[4];
  EXPECT_NEAR(share(ranges[0], rangeQueries), 82, 1.5);
  EXPECT_NEAR(share(ranges[1], rangeQueries), 12, 1.5);
  EXPECT_NEAR(share(ranges[2], rangeQueries), 3, 1);
  EXPECT_NEAR(share(ranges[3], rangeQueries), 3, 1);
}

TEST(RandomQueryGeneratorTest, ManyThreadsDrawAtOnce) {
  SharedRandom random(17);
  auto gen = makeGenerator(makeMetrics(200), random, kListCurrentValuesProbability,
                           kListPeriodsProbability, kTimeRangeProbabilities);
  std::vector<std::thread> threads;
  std::array<int, 8> currentValues{};
  for (int t = 0; t < 8; t++) {
    // The generator is shared, but each thread writes only its own slot, so the counters need no
    // lock. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        QueryRecipe r = gen.GetQueryRecipe();
        if (r.method != Method::listCurrentValues) continue;
        std::set<MetricID> distinct(r.metric_ids.begin(), r.metric_ids.end());
        if (distinct.size() == r.metric_ids.size())
          currentValues[t]++;
        else
          currentValues[t] = -1000000;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int n : currentValues) EXPECT_GT(n, 0);
}

// Draws from many threads at once never share a state of the generator: no
// two of them return the same 62-bit number, as a generator whose state two
// threads could read before either advanced it would.
TEST(SharedRandomTest, ConcurrentDrawsAreAllDistinct) {
  SharedRandom random(31);
  constexpr int kThreads = 8;
  constexpr int kDraws = 20000;
  // Sized before the threads start, so the vectors never move while each thread appends to its
  // own. With 160000 draws out of 2^62 values, a chance repeat is about 3 in a billion.
  std::vector<std::vector<std::int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&random, &mine = drawn[t]] {
      for (int i = 0; i < kDraws; i++) mine.push_back(random.Int63n(std::int64_t{1} << 62));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  for (const auto& mine : drawn) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
}

TEST(SharedRandomTest, SampleIsAPermutationPrefix) {
  SharedRandom random(19);
  // Covers an empty range, k above n (which yields only n indexes), k equal to n, and short
  // samples from a short and a long range.
  for (auto [n, k] : {std::pair{0, 5}, {1, 5}, {7, 7}, {7, 3}, {1000, 104}}) {
    std::vector<int> picked = random.Sample(n, k);
    ASSERT_EQ(static_cast<int>(picked.size()), std::min(n, k));
    std::set<int> distinct(picked.begin(), picked.end());
    ASSERT_EQ(distinct.size(), picked.size());
    for (int i : picked) {
      ASSERT_GE(i, 0);
      ASSERT_LT(i, n);
    }
  }
  // Every index is as likely at every position: the first position of a sample
  // of 3 from 5 spreads over all five.
  std::array<int, 5> firsts{};
  for (int i = 0; i < 5000; i++) firsts[random.Sample(5, 3)[0]]++;
  // 5000 samples over 5 values give 1000 each with a standard deviation near 28, so 120 is a
  // little over four deviations.
  for (int f : firsts) EXPECT_NEAR(f, 1000, 120);
  // The same for the drawing path taken when the list is long.
  std::array<int, 100> longFirsts{};
  for (int i = 0; i < 20000; i++) longFirsts[random.Sample(100, 5)[0]]++;
  // 20000 samples over 100 values give 200 each with a deviation near 14, so 70 is about five
  // deviations.
  for (int f : longFirsts) EXPECT_NEAR(f, 200, 70);
}

}  // namespace
}  // namespace quarvel::pummel
