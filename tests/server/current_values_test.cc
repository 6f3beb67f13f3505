// Current values read while the worker applies: through the real server,
// many connections append (single and batch) to many metrics, one adds,
// fills, empties and deletes metrics of fresh identifiers, and others list
// current values all the while. Every value read must be one appended to that
// metric with that timestamp, timestamps read on one connection never go
// back, and a read that starts after an append was acknowledged shows it or a
// later one. After a restart (snapshot) and after a kill (replay) the current
// values are the last acknowledged ones. And the published table itself,
// grown and shrunk by one writer while readers look up in it.
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarvel/client.h>

#include "server/append_testing.h"
#include "server/current_values.h"
#include "testutil/server_process.h"

namespace quarvel::database {
namespace {

using testing::AppendOne;
using testutil::ServerProcess;

constexpr Timestamp kT0 = 1'700'000'000;

// The value each metric gets at each timestamp: a read value is checked
// against its timestamp, so a torn pair or another metric's value shows.
double ValueOf(MetricID id, Timestamp t) {
  return id % 2 == 0 ? static_cast<double>((std::uint64_t{t} * 104729u + id) % 1000003u)
                     : static_cast<double>(t - kT0);  // odd: counters, never falling
}
MetricType TypeOf(MetricID id) { return id % 2 == 0 ? MetricType::Instant : MetricType::Cumulative; }

client::Connection Connect(const ServerProcess& server) {
  auto c = client::Connection::Connect(server.addr());
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

// The current value of one metric, or nullopt when it is not a metric.
std::optional<client::CurrentValue> CurrentOf(client::Connection& c, MetricID id) {
  auto got = c.ListCurrentValues({id});
  EXPECT_TRUE(got) << got.error().Text();
  if (!got || got->empty()) return std::nullopt;
  EXPECT_EQ(got->size(), 1u);
  return got->front();
}

void ExpectCurrent(client::Connection& c, const std::vector<std::atomic<Timestamp>>& acked,
                   MetricID firstID) {
  std::vector<MetricID> ids;
  for (std::size_t i = 0; i < acked.size(); ++i) ids.push_back(firstID + static_cast<MetricID>(i));
  auto got = c.ListCurrentValues(ids);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Timestamp t = acked[i].load();
    EXPECT_EQ((*got)[i], (client::CurrentValue{ids[i], t, ValueOf(ids[i], t)})) << ids[i];
  }
}

TEST(CurrentValues, ReadsWhileAppendsAddsAndDeletesRun) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server) << ServerProcess::LastError();

  constexpr int kWriters = 8, kReaders = 6, kPerWriter = 5;  // kPerWriter metrics each
  constexpr int kRounds = 120;        // appends per writer: single and batch, alternating
  constexpr MetricID kFirst = 1, kMetrics = kWriters * kPerWriter;
  constexpr MetricID kChurnFirst = 100'000;
  constexpr int kChurnCycles = 150;   // each on a fresh identifier: the table grows
  {
    auto c = Connect(*server);
    for (MetricID id = kFirst; id < kFirst + kMetrics; ++id) {
      ASSERT_TRUE(c.AddMetric({id, TypeOf(id), 0}));
    }
  }
  // acked[i]: the newest acknowledged timestamp of metric kFirst + i (0: none).
  std::vector<std::atomic<Timestamp>> acked(kMetrics);
  std::atomic<int> writing{kWriters + 1};
  std::atomic<MetricID> churnID{0};  // the churn metric being worked on, 0: none yet

  // Counts a writing thread out however it ends, so that readers stop.
  struct Finished {
    std::atomic<int>& n;
    ~Finished() { --n; }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const Finished finished{writing};
      auto sock = net::Dial(server->addr());
      ASSERT_TRUE(sock);
      auto c = Connect(*server);
      Timestamp t = kT0;
      for (int round = 0; round < kRounds; ++round) {
        const int k = round % kPerWriter;
        const MetricID id = kFirst + static_cast<MetricID>(w * kPerWriter + k);
        if (round % 2 == 0) {
          ++t;
          ASSERT_EQ(AppendOne(*sock, id, t, ValueOf(id, t)), 0);
        } else {
          std::vector<Measure> ms;
          for (int j = 0; j < 1 + round % 7; ++j) {
            t += 3;
            ms.push_back({t, ValueOf(id, t)});
          }
          ASSERT_TRUE(c.AppendMeasures({id, ms}));
        }
        acked[id - kFirst].store(t);
      }
    });
  }
  // Adds, fills, empties and deletes metrics of fresh identifiers, checking
  // on its own connection that each acknowledged step shows at once.
  threads.emplace_back([&] {
    const Finished finished{writing};
    auto c = Connect(*server);
    auto sock = net::Dial(server->addr());
    ASSERT_TRUE(sock);
    for (int cycle = 0; cycle < kChurnCycles; ++cycle) {
      const MetricID id = kChurnFirst + static_cast<MetricID>(cycle);
      churnID.store(id);
      ASSERT_TRUE(c.AddMetric({id, TypeOf(id), 0}));
      EXPECT_EQ(CurrentOf(c, id), (client::CurrentValue{id, 0, 0}));
      ASSERT_EQ(AppendOne(*sock, id, kT0 + 5, ValueOf(id, kT0 + 5)), 0);
      EXPECT_EQ(CurrentOf(c, id), (client::CurrentValue{id, kT0 + 5, ValueOf(id, kT0 + 5)}));
      if (cycle % 3 == 0) {
        ASSERT_TRUE(c.DeleteMeasures({id, 0}));
        EXPECT_EQ(CurrentOf(c, id), (client::CurrentValue{id, 0, 0}));
      }
      // Every other metric is kept, so the table holds live ones and tombstones.
      if (cycle % 2 == 0) {
        ASSERT_TRUE(c.DeleteMetric(id));
        EXPECT_EQ(CurrentOf(c, id), std::nullopt);
      }
    }
  });
  std::atomic<long> reads{0};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      auto c = Connect(*server);
      std::mt19937 rnd(static_cast<unsigned>(r));
      std::vector<Timestamp> seen(kMetrics, 0);
      std::vector<MetricID> ids;
      std::vector<Timestamp> floor;
      do {
        ids.clear();
        floor.clear();
        const int n = 1 + static_cast<int>(rnd() % 60);
        for (int i = 0; i < n; ++i) ids.push_back(kFirst + rnd() % kMetrics);
        // Identifiers that are no metric, and the churn's: probing through
        // tombstones and a table growing under the read.
        ids.push_back(kMetrics + 1 + rnd() % 1000);
        if (MetricID churn = churnID.load(); churn != 0) ids.push_back(churn - rnd() % 3);
        std::shuffle(ids.begin(), ids.end(), rnd);
        // Read after the snapshot of what is acknowledged: the answer must
        // show at least that.
        for (MetricID id : ids) floor.push_back(id < kFirst + kMetrics ? acked[id - kFirst].load() : 0);
        auto got = c.ListCurrentValues(ids);
        ASSERT_TRUE(got) << got.error().Text();
        std::size_t at = 0;
        for (const client::CurrentValue& cv : *got) {
          // In the request's order: skip the identifiers left out.
          while (at < ids.size() && ids[at] != cv.metric_id) {
            // Only identifiers that are no metric (or a churn one) may be left out.
            EXPECT_GE(ids[at], kFirst + kMetrics) << "metric " << ids[at] << " left out";
            ++at;
          }
          ASSERT_LT(at, ids.size()) << "unasked or out of order: " << cv.metric_id;
          const MetricID id = cv.metric_id;
          ASSERT_TRUE(id < kFirst + kMetrics || id >= kChurnFirst) << "not a metric: " << id;
          if (cv.timestamp == 0) {
            EXPECT_EQ(cv.value, 0) << id;
          } else {
            EXPECT_EQ(cv.value, ValueOf(id, cv.timestamp)) << id << " at " << cv.timestamp;
          }
          if (id < kFirst + kMetrics) {
            EXPECT_GE(cv.timestamp, floor[at]) << id << ": an acknowledged append is missing";
            EXPECT_GE(cv.timestamp, seen[id - kFirst]) << id << ": went back";
            seen[id - kFirst] = cv.timestamp;
          }
          ++at;
        }
        for (; at < ids.size(); ++at) EXPECT_GE(ids[at], kFirst + kMetrics) << ids[at];
        ++reads;
      } while (writing.load() > 0 && !::testing::Test::HasFatalFailure());
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_GT(reads.load(), 0);

  // After a clean stop the table comes from the snapshot, after a kill from
  // the log; both must publish what was acknowledged, and the kept churn
  // metrics.
  const std::string dir = server->dir();
  auto c = Connect(*server);
  ExpectCurrent(c, acked, kFirst);
  c.Close();
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "after kill -9" : "after stop");
    if (kill) {
      server->Kill();
    } else {
      ASSERT_EQ(server->Stop(), 0);
    }
    ServerProcess::Options opts;
    opts.dir = dir;
    server = ServerProcess::Start(opts);
    ASSERT_TRUE(server) << ServerProcess::LastError();
    auto again = Connect(*server);
    ExpectCurrent(again, acked, kFirst);
    const MetricID kept = kChurnFirst + 1, gone = kChurnFirst + 2, emptied = kChurnFirst + 3;
    EXPECT_EQ(CurrentOf(again, kept),
              (client::CurrentValue{kept, kT0 + 5, ValueOf(kept, kT0 + 5)}));
    EXPECT_EQ(CurrentOf(again, gone), std::nullopt);
    EXPECT_EQ(CurrentOf(again, emptied), (client::CurrentValue{emptied, 0, 0}));
  }
  EXPECT_EQ(server->Stop(), 0);
}

// One writer adds and withdraws identifiers (tombstones, regrowth and tables
// retired while readers hold them) while readers look up: a reader finds
// every identifier the writer keeps for good, with the pair the writer gave
// it, and never reads freed memory (the sanitizer builds). Retired tables are
// freed once no reader holds them.
TEST(CurrentValuesTable, GrowsAndRetiresTablesUnderReaders) {
  CurrentValues table;
  constexpr std::uint32_t kKept = 300;  // ids 1..kKept, value = 2 * timestamp
  for (std::uint32_t id = 1; id <= kKept; ++id) table.Publish(id, id, 2.0 * id);
  std::atomic<bool> done{false};
  std::atomic<long> misses{0}, torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      do {
        const CurrentValues::Reader reader(table);
        for (std::uint32_t id = 1; id <= kKept; ++id) {
          std::uint32_t until = 0;
          double value = 0;
          if (!reader.Find(id, &until, &value)) {
            ++misses;
          } else if (value != 2.0 * until || until < id) {
            ++torn;
          }
        }
      } while (!done.load());
    });
  }
  // Fresh identifiers churned past several growths, kept ones rewritten.
  for (std::uint32_t round = 0; round < 20'000; ++round) {
    const std::uint32_t fresh = 1'000'000 + round;
    table.Publish(fresh, round, 0);
    if (round % 4 != 0) table.Withdraw(fresh - 1);
    const std::uint32_t id = 1 + round % kKept;
    table.Publish(id, id + round, 2.0 * (id + round));
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(table.size(), kKept + 20'000 / 4);
  // With no reader left, publishing frees every retired table, the one the
  // next growth retires included.
  const std::size_t capacity = table.capacity();
  for (std::uint32_t id = 2'000'000; table.capacity() == capacity; ++id) table.Publish(id, 1, 1);
  EXPECT_EQ(table.retiredCapacity(), 0u);
}

}  // namespace
}  // namespace quarvel::database
