/*
 * Checks the plan for a generated load, and the measures made from it, without a server. PlanFill
 * turns the options into one MetricInfo per metric, and FillMeasures expands such an entry into
 * batches, which the test joins into one list and compares with the plan.
 */
#include "tools/fill.h"

#include <gtest/gtest.h>

namespace quarvel::pummel {
namespace {

TEST(FillTest, PlanDescribesEveryMeasureLoaded) {
  const std::time_t now = 1'700'000'123;
  auto plan = PlanFill({500, 4, 2, 600}, now);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->size(), 4u);
  std::mt19937_64 random(1);
  for (size_t i = 0; i < plan->size(); i++) {
    const MetricInfo& m = (*plan)[i];
    EXPECT_EQ(m.metric_id, 500 + i);
    EXPECT_EQ(m.metric_type, i % 2 == 0 ? MetricType::Instant : MetricType::Cumulative);
    // The end is rounded down to a whole interval: 1700000123 becomes 1699999800, which drops 323
    // seconds.
    EXPECT_EQ(m.until, 1'700'000'123 / 600 * 600);
    EXPECT_EQ(m.qty, 2 * 86400 / 600);
    auto batches = FillMeasures(m, 600, 100, random);
    ASSERT_EQ(batches.size(), 3u);  // 288 measures in batches of 100
    std::vector<Measure> all;
    for (const auto& b : batches) {
      ASSERT_LE(b.size(), 100u);
      all.insert(all.end(), b.begin(), b.end());
    }
    ASSERT_EQ(static_cast<std::int64_t>(all.size()), m.qty);
    EXPECT_EQ(all.front().timestamp, m.since);
    EXPECT_EQ(all.back().timestamp, m.until);
    for (size_t j = 1; j < all.size(); j++) {
      ASSERT_EQ(all[j].timestamp - all[j - 1].timestamp, 600u);
      if (m.metric_type == MetricType::Cumulative) {
        ASSERT_GE(all[j].value, all[j - 1].value);
      }
    }
    for (const Measure& x : all) {
      // Values carry at most two decimals, so rounding to hundredths must change nothing.
      ASSERT_EQ(std::round(x.value * 100) / 100, x.value);
      if (m.metric_type == MetricType::Instant) {
        ASSERT_GE(x.value, 90);
        ASSERT_LT(x.value, 110);
      }
    }
  }
}

TEST(FillTest, RefusesPlansThatCannotBeLoaded) {
  const std::time_t now = 1'700'000'000;
  // Ids must fit in 32 bits: two metrics from 4294967295 would need 4294967296, while two from
  // 4294967294 just fit, as the last check shows.
  for (FillOptions o :
       {FillOptions{1, 0, 1, 60}, FillOptions{0, 1, 1, 60}, FillOptions{4294967295, 2, 1, 60},
        FillOptions{1, 1, 0, 60}, FillOptions{1, 1, 1, 0}}) {
    EXPECT_FALSE(PlanFill(o, now).has_value()) << o.first_metric_id << " " << o.metrics;
  }
  EXPECT_TRUE(PlanFill({4294967294, 2, 1, 60}, now).has_value());
}

}  // namespace
}  // namespace quarvel::pummel
