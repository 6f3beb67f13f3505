// The CSV importer against a fake store: whatever the pieces the body arrives
// in, it sees the same lines, batches and refusals.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/csv_import.h"
#include "protocol/proto.h"

namespace quarvel::http {
namespace {

struct FakeStore {
  // Metric 9 does not exist; timestamps must grow per metric. Pipelined
  // imports call it from several threads at once, as they do the database.
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, Measure>> stored;
  std::vector<std::size_t> batchSizes;
  std::uint16_t Append(std::uint32_t metric, std::span<const Measure> ms, std::size_t* n) {
    std::lock_guard lock(mu);
    batchSizes.push_back(ms.size());
    *n = 0;
    if (metric == 9) return proto::ErrNoMetric;
    for (const Measure& m : ms) {
      for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
        if (it->first == metric) {
          if (m.timestamp <= it->second.timestamp) return proto::ErrExpiredMeasure;
          break;
        }
      }
      stored.push_back({metric, m});
      ++*n;
    }
    return 0;
  }
};

TEST(CsvImporterTest, SameResultForEveryWayOfSplittingTheBody) {
  const std::string body =
      "metric,timestamp,value\r\n1,100,1.5\r\n1,160,2\n2,100,7\n2,90,8\n\n2,2023-11-20T00:00:00Z,9\n"
      "9,1,1\n9,2,2\n1,bad,3\n1,200,-4e1";  // no final line break
  for (bool pipelined : {false, true})
  for (std::size_t cut1 = 0; cut1 <= body.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= body.size(); cut2 += pipelined ? 23 : 7) {
      SCOPED_TRACE(::testing::Message() << "cuts " << cut1 << " " << cut2 << " pipelined " << pipelined);
      FakeStore store;
      CsvImporter imp([&](std::uint32_t m, std::span<const Measure> ms, std::size_t* n) {
        return store.Append(m, ms, n);
      }, 2, pipelined);
      imp.Feed(std::string_view(body).substr(0, cut1));
      imp.Feed(std::string_view(body).substr(cut1, cut2 - cut1));
      imp.Feed(std::string_view(body).substr(cut2));
      imp.Finish();
      EXPECT_EQ(imp.stored(), 5u);
      EXPECT_EQ(imp.refused(), 4u);  // 2,90 expired; both of metric 9; "bad"
      EXPECT_EQ(imp.lines(), 11u);
      ASSERT_TRUE(imp.firstRefusal());
      EXPECT_EQ(imp.firstRefusal()->line, 5u);
      EXPECT_EQ(imp.firstRefusal()->error, "ExpiredMeasure");
      // Across metrics the appends may interleave when pipelined; each
      // metric's own measures keep the body's order.
      std::vector<Measure> m1, m2;
      for (const auto& [metric, m] : store.stored) (metric == 1 ? m1 : m2).push_back(m);
      EXPECT_EQ(m1, (std::vector<Measure>{{100, 1.5}, {160, 2}, {200, -40}}));
      EXPECT_EQ(m2, (std::vector<Measure>{{100, 7}, {1700438400, 9}}));
      // Batches hold at most 2 measures, and the runs of one metric.
      for (std::size_t b : store.batchSizes) EXPECT_LE(b, 2u);
    }
  }
}

TEST(CsvImporterTest, AnEndlessLineIsRefusedWithoutBeingHeld) {
  FakeStore store;
  CsvImporter imp([&](std::uint32_t m, std::span<const Measure> ms, std::size_t* n) {
    return store.Append(m, ms, n);
  });
  imp.Feed("1,1,1\n");
  const std::string junk(1 << 16, '7');
  for (int i = 0; i < 64; ++i) imp.Feed(junk);  // 4 MiB without a line break
  imp.Feed("\n1,2,2\n");
  imp.Finish();
  EXPECT_EQ(imp.stored(), 2u);
  EXPECT_EQ(imp.refused(), 1u);
  EXPECT_EQ(imp.firstRefusal()->line, 2u);
  EXPECT_EQ(imp.firstRefusal()->error, "BadLine");
}

}  // namespace
}  // namespace quarvel::http
