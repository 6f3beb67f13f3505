// A listing whose disk part fails: a damaged data page, found after a restart
// (pages written by the running server stay cached, so only a fresh start
// reads them from the file). The answer ends with Unexpected, the shared lock
// is given back, and the connection and the metric stay usable.
#include <gtest/gtest.h>
#include <quarvel/client.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/proto.h"
#include "testutil/server_process.h"

namespace quarvel {
namespace {

namespace qc = quarvel::client;
using testutil::ServerProcess;

TEST(QueryErrors, ADamagedPageEndsTheListingWithUnexpected) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server) << ServerProcess::LastError();
  constexpr std::uint32_t kID = 5;
  std::vector<Measure> ms;
  {
    auto c = qc::Connection::Connect(server->addr());
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(c->AddMetric({kID, MetricType::Instant, 0}));
    std::uint32_t seed = 7;
    for (std::uint32_t i = 0, t = 1'700'000'000; i < 30'000; ++i) {
      seed = seed * 1103515245u + 12345u;
      t += 1 + (seed >> 16) % 50;
      ms.push_back({t, static_cast<double>(seed % 2000001) - 1000000});
    }
    ASSERT_TRUE(c->AppendMeasures({kID, ms}));
  }
  ASSERT_EQ(server->Stop(), 0) << server->Stdout();
  const std::string data = server->dir() + "/test.data";
  ASSERT_GE(std::filesystem::file_size(data), 8u * 8192);

  // One byte of the fourth data page's chunks, so that its checksum fails.
  {
    std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(3 * 8192 + 100);
    char b = 0;
    f.read(&b, 1);
    b = static_cast<char>(b ^ 0x5A);
    f.seekp(3 * 8192 + 100);
    f.write(&b, 1);
  }
  ServerProcess::Options opts;
  opts.dir = server->dir();
  auto again = ServerProcess::Start(opts);
  ASSERT_TRUE(again) << ServerProcess::LastError();
  auto c = qc::Connection::Connect(again->addr());
  ASSERT_TRUE(c) << c.error().Text();

  auto all = c->ListAllInstantMeasures(kID);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().is_protocol()) << all.error().Text();
  EXPECT_EQ(all.error().code(), proto::ErrUnexpected);
  auto range = c->ListInstantMeasures({kID, ms.front().timestamp, ms[ms.size() / 2].timestamp, 0});
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().code(), proto::ErrUnexpected);

  // The connection goes on; the newest measures, in memory, still list.
  auto newest = c->ListInstantMeasures({kID, ms[ms.size() - 10].timestamp, UINT32_MAX, 0});
  ASSERT_TRUE(newest) << newest.error().Text();
  ASSERT_EQ(newest->size(), 10u);
  EXPECT_EQ(newest->front().timestamp, ms.back().timestamp);
  // The shared locks were given back: a deletion is granted and the metric
  // can be filled again.
  ASSERT_TRUE(c->DeleteMeasures({kID, 0}));
  ASSERT_TRUE(c->AppendMeasures({kID, {{1, 2}}}));
  auto after = c->ListAllInstantMeasures(kID);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->size(), 1u);
  EXPECT_EQ(again->Stop(), 0) << again->Stdout();
}

}  // namespace
}  // namespace quarvel
