// Many connections appending to the same metrics at once, through the real
// server: single appends granted while others are still pending, page
// overflows, and batches taking the exclusive lock in between. Afterwards each
// metric's timestamps strictly increase in log order (= application order),
// every acknowledged measure is stored, a refused single append is not, and the
// page files hold exactly the logged measures before the in-memory page.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarvel/client.h>

#include "server/append_testing.h"
#include "testutil/server_process.h"

namespace quarvel::database {
namespace {

using testing::AppendOne;
using testing::ExpectStored;
using testing::StoredMeasures;
using testutil::ServerProcess;

struct Outcome {
  std::mutex mu;
  std::set<Timestamp> acked;                     // guarded by mu
  std::set<Timestamp> refused;                   // single appends; guarded by mu
  std::vector<std::vector<Timestamp>> refusedBatches;  // guarded by mu
  std::map<Timestamp, double> values;            // every measure sent; guarded by mu
};

TEST(AppendConcurrency, ManyConnectionsAppendToOneMetricAcrossPageOverflows) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server) << ServerProcess::LastError();
  constexpr MetricID kInstant = 1, kCumulative = 2;
  {
    auto c = client::Connection::Connect(server->addr());
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(c->AddMetric({kInstant, MetricType::Instant, 0}));
    ASSERT_TRUE(c->AddMetric({kCumulative, MetricType::Cumulative, 0}));
  }
  // Values: jumpy for the instant metric, so that pages fill fast; growing
  // with the timestamp for the cumulative one, so that only timestamps race.
  auto valueOf = [](MetricID id, Timestamp t) {
    return id == kInstant ? static_cast<double>((t * 104729u) % 1000003u)
                          : 1000.0 * t + (t * 7919u) % 1000u;
  };

  constexpr int kSingles = 16, kBatchers = 2;
  // Enough for a few page overflows of each metric, which the checks below
  // need. The time limit only catches a server that stopped acknowledging:
  // a slow machine must get there too, however long it takes.
  constexpr std::size_t kTarget = 10000;
  constexpr auto kLimit = std::chrono::minutes(5);
  std::map<MetricID, Outcome> outcomes;
  outcomes[kInstant];
  outcomes[kCumulative];
  std::map<MetricID, std::atomic<Timestamp>> next;
  next[kInstant] = 1'000'000;
  next[kCumulative] = 1'000'000;
  std::atomic<int> failures{0};
  std::map<MetricID, std::atomic<std::size_t>> ackedQty;
  ackedQty[kInstant] = 0;
  ackedQty[kCumulative] = 0;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  auto running = [&] {
    return (ackedQty.at(kInstant) < kTarget || ackedQty.at(kCumulative) < kTarget) &&
           std::chrono::steady_clock::now() < deadline;
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kSingles; ++i) {
    threads.emplace_back([&, i] {
      auto conn = net::Dial(server->addr());
      if (!conn) {
        ++failures;
        return;
      }
      for (int n = 0; running(); ++n) {
        const MetricID id = (i + n) % 2 == 0 ? kInstant : kCumulative;
        const Timestamp t = next.at(id).fetch_add(1 + static_cast<Timestamp>(n % 3));
        const double v = valueOf(id, t);
        Outcome& o = outcomes.at(id);
        {
          std::lock_guard lock(o.mu);
          o.values[t] = v;
        }
        // Timestamps drawn by others may be granted first: then this one is
        // expired, as it must be.
        const int code = AppendOne(*conn, id, t, v);
        std::lock_guard lock(o.mu);
        if (code == 0) {
          o.acked.insert(t);
          ++ackedQty.at(id);
        } else if (code == proto::ErrExpiredMeasure) {
          o.refused.insert(t);
        } else {
          ++failures;
          return;
        }
      }
    });
  }
  for (int i = 0; i < kBatchers; ++i) {
    threads.emplace_back([&, i] {
      auto conn = client::Connection::Connect(server->addr());
      if (!conn) {
        ++failures;
        return;
      }
      for (int n = 0; running(); ++n) {
        const MetricID id = (i + n) % 2 == 0 ? kInstant : kCumulative;
        constexpr Timestamp kSize = 40;
        const Timestamp t0 = next.at(id).fetch_add(kSize);
        client::AppendMeasuresReq req{id, {}};
        std::vector<Timestamp> ts;
        for (Timestamp t = t0; t < t0 + kSize; ++t) {
          req.measures.push_back({t, valueOf(id, t)});
          ts.push_back(t);
        }
        Outcome& o = outcomes.at(id);
        {
          std::lock_guard lock(o.mu);
          for (const Measure& m : req.measures) o.values[m.timestamp] = m.value;
        }
        auto st = conn->AppendMeasures(req);
        std::lock_guard lock(o.mu);
        if (st) {
          o.acked.insert(ts.begin(), ts.end());
          ackedQty.at(id) += ts.size();
        } else if (st.error().is_protocol() && st.error().code() == proto::ErrExpiredMeasure) {
          o.refusedBatches.push_back(ts);
        } else {
          ++failures;
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);

  for (auto& [id, o] : outcomes) {
    SCOPED_TRACE(id);
    const MetricType type = id == kInstant ? MetricType::Instant : MetricType::Cumulative;
    testing::Stored s = StoredMeasures(server->dir(), "test", id, type, 0);
    // A refused batch keeps the measures before its refused one: a prefix.
    std::set<Timestamp> loggedTs;
    for (const Measure& m : s.logged) loggedTs.insert(m.timestamp);
    std::vector<Measure> want;
    std::set<Timestamp> wantTs = o.acked;
    for (const std::vector<Timestamp>& b : o.refusedBatches) {
      std::size_t kept = 0;
      while (kept < b.size() && loggedTs.contains(b[kept])) ++kept;
      for (std::size_t k = kept; k < b.size(); ++k) EXPECT_FALSE(loggedTs.contains(b[k]));
      wantTs.insert(b.begin(), b.begin() + static_cast<long>(kept));
    }
    for (Timestamp t : o.refused) EXPECT_FALSE(loggedTs.contains(t)) << t;
    for (Timestamp t : wantTs) want.push_back({t, o.values.at(t)});
    ExpectStored(s, want);
    EXPECT_GE(s.overflows, 2u) << "acknowledged " << o.acked.size();
    RecordProperty(id == kInstant ? "refusedInstant" : "refusedCumulative",
                   static_cast<int>(o.refused.size()));
    auto c = client::Connection::Connect(server->addr());
    ASSERT_TRUE(c);
    EXPECT_EQ(testing::ListAll(*c, id, type), want);
    // The newest measure is the one the server holds in memory.
    const MetricID ids[] = {id};
    auto current = c->ListCurrentValues(ids);
    ASSERT_TRUE(current) << current.error().Text();
    ASSERT_EQ(current->size(), 1u);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ((*current)[0].timestamp, want.back().timestamp);
    EXPECT_EQ((*current)[0].value, want.back().value);
  }
  // Killed as by a power cut and started again, the server recovers every
  // acknowledged measure from its snapshot, log and REDO files.
  std::map<MetricID, std::vector<Measure>> before;
  {
    auto c = client::Connection::Connect(server->addr());
    ASSERT_TRUE(c);
    before[kInstant] = testing::ListAll(*c, kInstant, MetricType::Instant);
    before[kCumulative] = testing::ListAll(*c, kCumulative, MetricType::Cumulative);
  }
  server->Kill();
  ServerProcess::Options again;
  again.dir = server->dir();
  auto restarted = ServerProcess::Start(again);
  ASSERT_TRUE(restarted) << ServerProcess::LastError();
  auto c = client::Connection::Connect(restarted->addr());
  ASSERT_TRUE(c);
  EXPECT_EQ(testing::ListAll(*c, kInstant, MetricType::Instant), before[kInstant]);
  EXPECT_EQ(testing::ListAll(*c, kCumulative, MetricType::Cumulative), before[kCumulative]);
  EXPECT_EQ(restarted->Stop(), 0);
}

TEST(AppendConcurrency, AKillDuringAppendsLosesNoAcknowledgedMeasure) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server) << ServerProcess::LastError();
  constexpr MetricID kID = 1;
  {
    auto c = client::Connection::Connect(server->addr());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->AddMetric({kID, MetricType::Instant, 0}));
  }
  auto valueOf = [](Timestamp t) { return static_cast<double>((t * 104729u) % 1000003u); };
  std::mutex mu;
  std::set<Timestamp> acked, sent;  // guarded by mu
  std::atomic<Timestamp> next{1'000'000};
  std::atomic<std::size_t> ackedQty{0};
  std::atomic<bool> killed{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      const bool batcher = i < 2;
      auto raw = net::Dial(server->addr());
      auto conn = client::Connection::Connect(server->addr());
      if (!raw || !conn) {
        ++failures;
        return;
      }
      while (!killed) {
        const Timestamp n = batcher ? 30 : 1;
        const Timestamp t0 = next.fetch_add(n);
        std::vector<Measure> ms;
        for (Timestamp t = t0; t < t0 + n; ++t) ms.push_back({t, valueOf(t)});
        {
          std::lock_guard lock(mu);
          for (const Measure& m : ms) sent.insert(m.timestamp);
        }
        bool ok = false;
        if (batcher) {
          auto st = conn->AppendMeasures({kID, ms});
          if (!st && !st.error().is_protocol()) return;  // the server is gone
          ok = st.has_value();
        } else {
          int code = AppendOne(*raw, kID, t0, ms[0].value);
          if (code < 0) return;
          ok = code == 0;
        }
        if (!ok) continue;
        std::lock_guard lock(mu);
        for (const Measure& m : ms) acked.insert(m.timestamp);
        ackedQty += ms.size();
      }
    });
  }
  // Past a few page overflows, the process dies mid-stream. The bound only
  // catches a server that stopped acknowledging: a slow machine (sanitizers,
  // a busy host) takes longer to get there, not fewer measures.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (ackedQty < 6000 && failures == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  server->Kill();
  killed = true;
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_GE(ackedQty.load(), 6000u);

  ServerProcess::Options again;
  again.dir = server->dir();
  auto restarted = ServerProcess::Start(again);
  ASSERT_TRUE(restarted) << ServerProcess::LastError();
  auto c = client::Connection::Connect(restarted->addr());
  ASSERT_TRUE(c);
  std::vector<Measure> listed = testing::ListAll(*c, kID, MetricType::Instant);
  std::set<Timestamp> have;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) {
      ASSERT_LT(listed[i - 1].timestamp, listed[i].timestamp);
    }
    EXPECT_TRUE(sent.contains(listed[i].timestamp)) << listed[i].timestamp;
    EXPECT_EQ(listed[i].value, valueOf(listed[i].timestamp));
    have.insert(listed[i].timestamp);
  }
  std::size_t lost = 0;
  for (Timestamp t : acked) lost += have.contains(t) ? 0 : 1;
  EXPECT_EQ(lost, 0u) << "of " << acked.size() << " acknowledged";
  // The recovered metric takes appends again after its newest measure.
  ASSERT_FALSE(listed.empty());
  auto raw = net::Dial(restarted->addr());
  ASSERT_TRUE(raw);
  EXPECT_EQ(AppendOne(*raw, kID, listed.back().timestamp, 1), proto::ErrExpiredMeasure);
  EXPECT_EQ(AppendOne(*raw, kID, listed.back().timestamp + 1, 1), 0);
  EXPECT_EQ(restarted->Stop(), 0);
}

}  // namespace
}  // namespace quarvel::database
