// The client library against the real server binary.
#include <gtest/gtest.h>

#include "quarvel/client.h"
#include "testutil/server_process.h"

namespace quarvel::client {
namespace {

TEST(ClientAgainstServer, RegistryCallsRoundTrip) {
  auto server = testutil::ServerProcess::Start();
  ASSERT_TRUE(server) << testutil::ServerProcess::LastError();
  auto conn = Connection::Connect(":" + std::to_string(server->port()));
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

}  // namespace
}  // namespace quarvel::client
