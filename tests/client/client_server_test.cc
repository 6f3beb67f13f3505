// The client library against the real server binary.
#include <gtest/gtest.h>

#include <algorithm>

#include "quarvel/client.h"
#include "testutil/server_process.h"

namespace quarvel::client {
namespace {

// Stored values are scaled integers; they come back up to float rounding.
constexpr double kRounding = 1e-9;

TEST(ClientAgainstServer, RegistryCallsRoundTrip) {
  auto server = testutil::ServerProcess::Start();
  ASSERT_TRUE(server) << testutil::ServerProcess::LastError();
  std::string addr = ":";  // the port alone, as the shipped configuration files write it
  addr += std::to_string(server->port());
  auto conn = Connection::Connect(addr);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();

  ASSERT_TRUE(conn->AddMetric({41, MetricType::Instant, 3}).has_value());
  ASSERT_TRUE(conn->AddMetric({42, MetricType::Cumulative, 0}).has_value());
  auto dup = conn->AddMetric({41, MetricType::Cumulative, 1});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "2: Duplicate");
  auto empty = conn->AddMetric({0, MetricType::Instant, 1});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "7: EmptyMetricID");

  auto got = conn->GetMetric(41);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (Metric{41, MetricType::Instant, 3}));
  auto none = conn->GetMetric(43);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  // Metrics without measures answer with timestamp 0; unknown ones are left out.
  const std::vector<MetricID> ids = {42, 43, 41};
  auto values = conn->ListCurrentValues(ids);
  ASSERT_TRUE(values.has_value()) << values.error().Text();
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0].metric_id, 42u);
  EXPECT_EQ((*values)[1].metric_id, 41u);

  ASSERT_TRUE(conn->DeleteMetric(42).has_value());
  auto gone = conn->DeleteMetric(42);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "1: NoMetric");
  conn->Close();
  EXPECT_EQ(server->Stop(), 0);
}

// Listings long enough to span stored pages and many chunks, with the newest
// measures served from memory in a first chunk far larger than 1500 bytes,
// decoded by the client and compared with what was appended.
TEST(ClientAgainstServer, ListingsAcrossPagesAndChunksComeBackWhole) {
  auto server = testutil::ServerProcess::Start();
  ASSERT_TRUE(server) << testutil::ServerProcess::LastError();
  auto conn = Connection::Connect(server->addr());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();

  constexpr MetricID kInstant = 7;
  constexpr MetricID kCumulative = 8;
  constexpr int kMeasures = 12000;  // several data pages at these irregular values
  ASSERT_TRUE(conn->AddMetric({kInstant, MetricType::Instant, 2}).has_value());
  ASSERT_TRUE(conn->AddMetric({kCumulative, MetricType::Cumulative, 1}).has_value());
  std::vector<Measure> instant, cumulative;
  double total = 0;
  for (int i = 0; i < kMeasures; ++i) {
    const Timestamp ts = 1700000000 + 60 * static_cast<Timestamp>(i) + (i % 7);
    instant.push_back({ts, static_cast<double>((i * 7919) % 10007 - 5000) / 100});
    total += static_cast<double>((i * 31) % 97) / 10;
    cumulative.push_back({ts, total});
  }
  // Two batches, so that the second one starts on a metric that has a past.
  for (const auto& [id, all] :
       {std::pair{kInstant, &instant}, std::pair{kCumulative, &cumulative}}) {
    const auto half = all->begin() + kMeasures / 2;
    ASSERT_TRUE(conn->AppendMeasures({id, {all->begin(), half}}).has_value());
    ASSERT_TRUE(conn->AppendMeasures({id, {half, all->end()}}).has_value());
  }

  auto all = conn->ListAllInstantMeasures(kInstant);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), instant.size());
  for (std::size_t k = 0; k < instant.size(); ++k) {
    const Measure& want = instant[instant.size() - 1 - k];  // newest first
    ASSERT_EQ((*all)[k].timestamp, want.timestamp) << k;
    ASSERT_NEAR((*all)[k].value, want.value, kRounding) << k;
  }

  const Timestamp since = instant[1000].timestamp, until = instant[10500].timestamp;
  auto range = conn->ListInstantMeasures({kInstant, since, until, 0});
  ASSERT_TRUE(range.has_value()) << range.error().Text();
  ASSERT_EQ(range->size(), 9501u);
  EXPECT_EQ(range->front().timestamp, until);
  EXPECT_EQ(range->back().timestamp, since);

  auto cum = conn->ListAllCumulativeMeasures(kCumulative);
  ASSERT_TRUE(cum.has_value()) << cum.error().Text();
  ASSERT_EQ(cum->size(), cumulative.size());
  for (std::size_t k = 0; k < cumulative.size(); ++k) {
    const std::size_t i = cumulative.size() - 1 - k;
    const double increase =
        i == 0 ? cumulative[0].value : cumulative[i].value - cumulative[i - 1].value;
    ASSERT_EQ((*cum)[k].timestamp, cumulative[i].timestamp) << k;
    ASSERT_NEAR((*cum)[k].value, cumulative[i].value, kRounding) << k;
    ASSERT_NEAR((*cum)[k].total, increase, kRounding) << k;
  }

  // Max only: 20-byte records, min and avg 0. A period runs from the measure
  // just older than it (its Since, which belongs to the older period) to its
  // newest measure; the oldest period begins at its own oldest measure.
  auto periods =
      conn->ListInstantPeriods({kInstant, instant.front().timestamp, instant.back().timestamp,
                                GroupBy::GroupByHour, AggregateMax, 0, 0});
  ASSERT_TRUE(periods.has_value()) << periods.error().Text();
  ASSERT_GT(periods->size(), 100u);
  std::size_t covered = 0;
  for (const InstantPeriod& p : *periods) {
    double max = -1e300;
    for (const Measure& m : instant) {
      const bool inside = m.timestamp <= p.until &&
                          (m.timestamp > p.since ||
                           (m.timestamp == p.since && p.since == instant.front().timestamp));
      if (inside) max = std::max(max, m.value), ++covered;
    }
    ASSERT_NEAR(p.max, max, kRounding) << p.period;
    ASSERT_EQ(p.min, 0) << p.period;
    ASSERT_EQ(p.avg, 0) << p.period;
  }
  EXPECT_EQ(covered, instant.size());

  auto cumPeriods =
      conn->ListCumulativePeriods({kCumulative, cumulative.front().timestamp,
                                   cumulative.back().timestamp, GroupBy::GroupByDay, 0, 0});
  ASSERT_TRUE(cumPeriods.has_value()) << cumPeriods.error().Text();
  EXPECT_FALSE(cumPeriods->empty());

  const std::vector<MetricID> ids = {kCumulative, 99, kInstant};
  auto current = conn->ListCurrentValues(ids);
  ASSERT_TRUE(current.has_value()) << current.error().Text();
  ASSERT_EQ(current->size(), 2u);
  EXPECT_EQ((*current)[0].metric_id, kCumulative);
  EXPECT_EQ((*current)[0].timestamp, cumulative.back().timestamp);
  EXPECT_NEAR((*current)[0].value, cumulative.back().value, kRounding);
  EXPECT_EQ((*current)[1].metric_id, kInstant);
  EXPECT_EQ((*current)[1].timestamp, instant.back().timestamp);
  EXPECT_NEAR((*current)[1].value, instant.back().value, kRounding);

  // Errors answered by the server leave the connection in step.
  auto backwards = conn->ListInstantMeasures({kInstant, until, since, 0});
  ASSERT_FALSE(backwards.has_value());
  EXPECT_EQ(backwards.error().Text(), "8: InvalidRange");
  auto wrongKind = conn->ListAllCumulativeMeasures(kInstant);
  ASSERT_FALSE(wrongKind.has_value());
  EXPECT_EQ(wrongKind.error().Text(), "3: WrongMetricType");
  auto expired = conn->AppendMeasures({kInstant, {{instant.back().timestamp, 1}}});
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().Text(), "5: ExpiredMeasure");

  ASSERT_TRUE(conn->DeleteMeasures({kInstant, 0}).has_value());
  auto cleared = conn->ListAllInstantMeasures(kInstant);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Text();
  EXPECT_TRUE(cleared->empty());
  conn->Close();
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace quarvel::client
