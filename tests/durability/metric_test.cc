// The in-memory page of a metric over the real codecs.
#include "durability/metric.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "durability/metric_testing.h"

namespace quarvel::database {
namespace {

using testing::walk;

// Gives the byte count the page would reach if (t, v) were appended, without appending it: the
// present size plus what each of the two codecs reports it needs. Fits is held against this
// figure.
int totalWith(const _metric& m, std::uint32_t t, double v) {
  return m.page().Size() + m.page().timestamps.CalcRequiredSpace(t) +
         m.page().values->CalcRequiredSpace(v);
}

class MetricTypes : public ::testing::TestWithParam<MetricType> {};

TEST_P(MetricTypes, ANewMetricIsEmpty) {
  _metric m(GetParam(), 3);
  EXPECT_EQ(m.since, 0u);
  EXPECT_EQ(m.until, 0u);
  EXPECT_EQ(m.page().Size(), 0);
  EXPECT_TRUE(walk(m).empty());
}

TEST_P(MetricTypes, FitRuleAcceptsExactlyThePayloadSize) {
  _metric m(GetParam(), 2);
  std::uint32_t t = 1'000'000;
  // Values in hundredths (the metric's two digits), so that each is given
  // with at most its digits and must come back exactly.
  std::int64_t v = 0;
  const std::uint32_t steps[] = {1, 2, 3, 60, 61, 1000, 86400, 1234567};
  // No rise is negative, so the values never fall and one way of building the sequence serves both
  // metric types. A rise of 725 is 7.25 in the metric's units.
  const std::int64_t rises[] = {0, 1, 50, 100, 725, 12345, 9876543, 100'000'000'000};
  bool saw8180 = false, saw8181 = false;
  std::vector<Measure> appended;
  for (;;) {
    // Among the candidates: the rule must agree with the byte count for all
    // of them; near the limit the cheapest one that still adds bytes is taken,
    // so the page creeps up to the boundary.
    int bestCost = 1 << 30;
    Measure best{};
    for (std::uint32_t dt : steps) {
      for (std::int64_t dv : rises) {
        std::uint32_t nt = t + dt;
        double nv = static_cast<double>(v + dv) / 100;
        int total = totalWith(m, nt, nv);
        ASSERT_EQ(m.Fits(nt, nv), total <= atree::DataPagePayloadSize) << total;
        // A total of exactly the limit and one a single byte over must both turn up, or an
        // off-by-one in Fits could pass unnoticed.
        saw8180 |= total == atree::DataPagePayloadSize;
        saw8181 |= total == atree::DataPagePayloadSize + 1;
        int cost = total - m.page().Size();
        bool nearLimit = m.page().Size() > atree::DataPagePayloadSize - 200;
        // A candidate that adds no bytes is passed over, so each append grows the page and the
        // loop must end.
        if (total <= atree::DataPagePayloadSize && cost > 0) {
          // Until the page is within 200 bytes of the limit the costliest candidate wins, which
          // fills it quickly; after that the cheapest does. The start value 1 << 30 means none
          // chosen yet, and the costliest-first branch reads it as 0 so that a first candidate can
          // beat it.
          if (nearLimit ? cost < bestCost : cost > (bestCost == 1 << 30 ? 0 : bestCost)) {
            bestCost = cost;
            best = {nt, nv};
          }
        }
      }
    }
    if (bestCost == 1 << 30) break;
    m.AppendMeasure(best.timestamp, best.value);
    appended.push_back(best);
    t = best.timestamp;
    // Rounding brings back the whole hundredths, as 7.25 * 100 gives 725, so no floating-point
    // error builds up over the appends.
    v = std::llround(best.value * 100);
  }
  EXPECT_LE(m.page().Size(), atree::DataPagePayloadSize);
  EXPECT_TRUE(saw8180);
  EXPECT_TRUE(saw8181);
  // Everything appended comes back newest first.
  std::vector<Measure> back = walk(m);
  ASSERT_EQ(back.size(), appended.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].timestamp, appended[appended.size() - 1 - i].timestamp);
    EXPECT_DOUBLE_EQ(back[i].value, appended[appended.size() - 1 - i].value);
  }
  EXPECT_EQ(m.since, appended.front().timestamp);
  EXPECT_EQ(m.until, appended.back().timestamp);
}

TEST_P(MetricTypes, WorkingCopiesLeaveTheMetricUnchanged) {
  _metric m(GetParam(), 1);
  for (std::uint32_t i = 1; i <= 50; ++i) m.AppendMeasure(100 + i * 10, i * 1.5);
  int tsSize = m.page().timestamps.Size();
  int vSize = m.page().values->Size();
  PageBuffers copy = m.WorkingCopies();
  EXPECT_EQ(copy.Size(), m.page().Size());
  // The copy goes on at timestamp 763 (100 + 51 * 13), past the metric's last one, 600, so its
  // timestamps keep rising.
  for (std::uint32_t i = 51; i <= 80; ++i) copy.Append(100 + i * 13, i * 2.0);
  EXPECT_GT(copy.Size(), tsSize + vSize);
  EXPECT_EQ(m.page().timestamps.Size(), tsSize);
  EXPECT_EQ(m.page().values->Size(), vSize);
  EXPECT_EQ(walk(m).size(), 50u);
  EXPECT_EQ(walk(m).front().timestamp, 600u);
}

TEST_P(MetricTypes, ReinitByAndDeleteMeasures) {
  _metric m(GetParam(), 0);
  for (std::uint32_t i = 1; i <= 10; ++i) m.AppendMeasure(i, i);
  // Nonzero page numbers tell the two calls apart: ReinitBy must keep them, DeleteMeasures must
  // clear them.
  m.root_page_no = 4;
  m.last_page_no = 9;
  m.ReinitBy(500, 42);
  EXPECT_EQ(m.since, 500u);
  EXPECT_EQ(m.until, 500u);
  EXPECT_EQ(m.since_value, 42);
  EXPECT_EQ(m.root_page_no, 4u);
  EXPECT_EQ(m.last_page_no, 9u);
  ASSERT_EQ(walk(m).size(), 1u);
  EXPECT_EQ(walk(m)[0], (Measure{500, 42}));

  m.DeleteMeasures();
  EXPECT_EQ(m.since, 0u);
  EXPECT_EQ(m.until, 0u);
  EXPECT_EQ(m.root_page_no, 0u);
  EXPECT_EQ(m.last_page_no, 0u);
  EXPECT_EQ(m.until_value, 0);
  EXPECT_TRUE(walk(m).empty());
  EXPECT_EQ(m.metricType(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Both, MetricTypes,
                         ::testing::Values(MetricType::Cumulative, MetricType::Instant));

}  // namespace
}  // namespace quarvel::database
