// The page cache's budget through the real server: with room for only a few
// dozen pages, metrics whose pages far exceed it list exactly what was
// appended, before and after a restart, while pages leave the cache and are
// read back from the files.
#include <gtest/gtest.h>
#include <quarvel/client.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/server_process.h"

namespace quarvel {
namespace {

namespace qc = quarvel::client;
using testutil::ServerProcess;

constexpr int kMetrics = 4;
constexpr int kMeasures = 60'000;  // about 60 data pages per metric

// Measures that compress badly, so that pages fill quickly; integer values
// keep the comparison exact.
std::vector<qc::InstantMeasure> Series(std::uint32_t seed, int n) {
  std::vector<qc::InstantMeasure> ms;
  std::uint32_t t = 1'700'000'000;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    t += 1 + (seed >> 16) % 97;
    ms.push_back({t, static_cast<double>(seed % 20000001) - 10000000});
  }
  return ms;
}

void ExpectListsAll(const std::string& addr,
                    const std::vector<std::vector<qc::InstantMeasure>>& want) {
  auto c = qc::Connection::Connect(addr);
  ASSERT_TRUE(c) << c.error().Text();
  // Twice: the second pass reads again what the first pushed out.
  for (int pass = 0; pass < 2; ++pass) {
    for (int m = 0; m < kMetrics; ++m) {
      auto got = c->ListAllInstantMeasures(static_cast<MetricID>(m + 1));
      ASSERT_TRUE(got) << got.error().Text();
      std::vector<qc::InstantMeasure> oldest_first(got->rbegin(), got->rend());
      ASSERT_EQ(oldest_first.size(), want[m].size()) << "metric " << m + 1 << " pass " << pass;
      EXPECT_TRUE(oldest_first == want[m]) << "metric " << m + 1 << " pass " << pass;
    }
  }
}

TEST(PageCache, ListingsPastASmallBudgetReturnEveryMeasureBeforeAndAfterARestart) {
  ServerProcess::Options opts;
  opts.extraIni = "cacheSize = 262144\n";  // 32 data pages
  auto server = ServerProcess::Start(opts);
  ASSERT_TRUE(server) << ServerProcess::LastError();

  std::vector<std::vector<qc::InstantMeasure>> want;
  {
    auto c = qc::Connection::Connect(server->addr());
    ASSERT_TRUE(c) << c.error().Text();
    for (int m = 0; m < kMetrics; ++m) {
      const auto id = static_cast<MetricID>(m + 1);
      ASSERT_TRUE(c->AddMetric({id, MetricType::Instant, 0}));
      want.push_back(Series(static_cast<std::uint32_t>(m + 7), kMeasures));
      for (std::size_t i = 0; i < want[m].size(); i += 10'000) {
        const std::size_t end = std::min(want[m].size(), i + 10'000);
        std::vector<Measure> batch;
        for (std::size_t j = i; j < end; ++j) batch.push_back({want[m][j].timestamp, want[m][j].value});
        auto st = c->AppendMeasures({id, batch});
        ASSERT_TRUE(st) << st.error().Text();
      }
    }
  }
  ExpectListsAll(server->addr(), want);
  ASSERT_EQ(server->Stop(), 0) << server->Stdout();
  // Far more pages than the cache keeps, or nothing above was read back.
  EXPECT_GT(std::filesystem::file_size(server->dir() + "/test.data"), 4 * 262144u);

  opts.dir = server->dir();
  auto again = ServerProcess::Start(opts);
  ASSERT_TRUE(again) << ServerProcess::LastError();
  ExpectListsAll(again->addr(), want);
  EXPECT_EQ(again->Stop(), 0) << again->Stdout();
  EXPECT_EQ(again->Stderr(), "");
}

}  // namespace
}  // namespace quarvel
