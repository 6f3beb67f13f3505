// DeleteMeasures through the real server: the metric stays with its type and
// digits and can be filled again from scratch, and the pages it had go back to
// the free lists, so that refilling it does not grow the page files.
#include <gtest/gtest.h>
#include <quarvel/client.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/net.h"
#include "protocol/proto.h"
#include "testutil/server_process.h"

namespace quarvel {
namespace {

namespace qc = quarvel::client;
using testutil::ServerProcess;

// The same arguments give the same series, since the unsigned arithmetic on seed wraps in a
// defined way. Each step is 1 to 97 seconds, so timestamps strictly increase and the first is
// later than start. A counter adds 0 to 99,999 per measure and so never falls, while other values
// range from -10,000,000 to 10,000,000.
std::vector<Measure> Series(std::uint32_t start, int n, bool counter) {
  std::vector<Measure> ms;
  std::uint32_t seed = start;
  double v = 0;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    start += 1 + (seed >> 16) % 97;
    // Values that do not compress well, so that pages fill quickly.
    v = counter ? v + (seed >> 8) % 100000 : static_cast<double>(seed % 20000001) - 10000000;
    ms.push_back({start, v});
  }
  return ms;
}

// Sends at most 65,535 measures per request: 70,000 would go as 65,535 and then 4,465. An empty
// list sends nothing. A failed ASSERT leaves only this helper, and the calling test goes on with
// the failure recorded.
void Append(qc::Connection& c, std::uint32_t id, const std::vector<Measure>& ms) {
  for (std::size_t i = 0; i < ms.size(); i += 65535) {
    std::vector<Measure> batch(
        ms.begin() + static_cast<std::ptrdiff_t>(i),
        ms.begin() + static_cast<std::ptrdiff_t>(std::min(ms.size(), i + 65535)));
    auto st = c.AppendMeasures({id, batch});
    ASSERT_TRUE(st) << st.error().Text();
  }
}

std::uintmax_t Pages(const std::string& path, std::uintmax_t size) {
  return std::filesystem::file_size(path) / size;
}

// One single append through the raw protocol; its error code, 0 for success.
std::uint16_t AppendOne(const std::string& addr, std::uint32_t id, std::uint32_t t, double v) {
  auto s = net::Dial(addr);
  EXPECT_TRUE(s);
  EXPECT_TRUE(s->WriteAll(proto::EncodeAppendMeasureReq({id, t, v})));
  std::uint8_t b[3] = {0, 0, 0};
  IoResult r = s->Read(std::span(b, 1));
  EXPECT_EQ(r.n, 1);
  // Success is a single byte; only an error is followed by a two-byte code, so reading on here
  // would wait for bytes that are not part of the answer.
  if (b[0] == proto::ByteOf(proto::ResponseCode::Success)) return 0;
  std::size_t got = 0;
  // The two bytes may arrive in separate reads, so each read continues where the last one ended.
  while (got < 2) {
    IoResult more = s->Read(std::span(b + 1 + got, 2 - got));
    got += static_cast<std::size_t>(more.n);
    if (more.err) break;
  }
  // Low byte first: 0x02 then 0x01 gives 0x0102, which is 258.
  return static_cast<std::uint16_t>(b[1] | b[2] << 8);
}

class DeleteMeasuresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerProcess::Start();
    ASSERT_TRUE(server_) << ServerProcess::LastError();
    auto c = qc::Connection::Connect(server_->addr());
    ASSERT_TRUE(c) << c.error().Text();
    conn_.emplace(std::move(*c));
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there may be no server to stop.
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0) << server_->Stdout();
    }
  }
  std::string file(const char* ext) { return server_->dir() + "/test" + ext; }

  std::unique_ptr<ServerProcess> server_;
  std::optional<qc::Connection> conn_;
};

TEST_F(DeleteMeasuresTest, TheMetricIsEmptiedAndKeepsItsTypeAndDigits) {
  struct Case {
    const char* name;
    MetricType type;
    int measures;         // 0: an empty metric
    std::uint32_t since;  // any value deletes every measure
  };
  // With 30,000 steps of at most 97 seconds the series ends by 1,702,910,000, so the last since
  // lies beyond every measure, and 1,700,000,000 lies just before the first.
  const std::vector<Case> cases = {
      {"empty metric", MetricType::Instant, 0, 0},
      {"memory only", MetricType::Cumulative, 50, 0},
      {"pages on disk", MetricType::Instant, 30'000, 1'700'000'000},
      {"since after every measure", MetricType::Cumulative, 30'000, 4'000'000'000u},
  };
  std::uint32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const bool counter = c.type == MetricType::Cumulative;
    ASSERT_TRUE(conn_->AddMetric({id, c.type, 3}));
    Append(*conn_, id, Series(1'700'000'000, c.measures, counter));
    ASSERT_TRUE(conn_->DeleteMeasures({id, c.since}));

    auto got = conn_->GetMetric(id);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, (qc::Metric{id, c.type, 3}));
    if (counter) {
      auto all = conn_->ListAllCumulativeMeasures(id);
      ASSERT_TRUE(all);
      EXPECT_TRUE(all->empty());
    } else {
      auto all = conn_->ListAllInstantMeasures(id);
      ASSERT_TRUE(all);
      EXPECT_TRUE(all->empty());
    }
    const std::vector<MetricID> ids = {id};
    auto cv = conn_->ListCurrentValues(ids);
    ASSERT_TRUE(cv);
    EXPECT_EQ(*cv, (std::vector<qc::CurrentValue>{{id, 0, 0}}));
    // Filled again from scratch: any timestamp above 0, a counter from 0.
    EXPECT_EQ(AppendOne(server_->addr(), id, 1, 0), 0);
    auto cv2 = conn_->ListCurrentValues(ids);
    ASSERT_TRUE(cv2);
    EXPECT_EQ(*cv2, (std::vector<qc::CurrentValue>{{id, 1, 0}}));
  }
  auto none = conn_->DeleteMeasures({999, 0});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), proto::ErrNoMetric);
}

TEST_F(DeleteMeasuresTest, FreedPagesAreReusedByLaterAppends) {
  ASSERT_TRUE(conn_->AddMetric({1, MetricType::Instant, 0}));
  ASSERT_TRUE(conn_->AddMetric({2, MetricType::Cumulative, 0}));
  const auto a = Series(1'700'000'000, 40'000, false);
  const auto b = Series(1'700'000'000, 40'000, true);
  Append(*conn_, 1, a);
  Append(*conn_, 2, b);
  // The baseline is taken after the first fill, and every round is compared with it, so growth in
  // any round shows. The minimum below makes sure that the data really reached the disk.
  const auto dataPages = Pages(file(".data"), 8192);
  const auto indexPages = Pages(file(".index"), 1024);
  ASSERT_GT(dataPages, 20u);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(conn_->DeleteMeasures({1, 0}));
    ASSERT_TRUE(conn_->DeleteMeasures({2, 0}));
    // Refilled in the other order, so that each takes pages the other had.
    Append(*conn_, 2, b);
    Append(*conn_, 1, a);
    EXPECT_EQ(Pages(file(".data"), 8192), dataPages);
    EXPECT_EQ(Pages(file(".index"), 1024), indexPages);
    auto all = conn_->ListAllInstantMeasures(1);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The listing is newest first and a is oldest first, so record 0 is matched with a[39999].
      // Checking contents as well as page counts would reveal reused pages that still gave the
      // other metric's data.
      ASSERT_EQ((*all)[i].timestamp, a[a.size() - 1 - i].timestamp);
      ASSERT_EQ((*all)[i].value, a[a.size() - 1 - i].value);
    }
  }
}

}  // namespace
}  // namespace quarvel
