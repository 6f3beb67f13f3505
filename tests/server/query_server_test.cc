// Listings while the same metric changes, through a Database run inside the
// test process on a loopback port, so that the worker's lock table can be
// looked at once the clients are done: it must then be empty.
//
// The lock table belongs to the worker; the test has it copied on the worker
// thread, once the clients are done.
#include <gtest/gtest.h>
#include <quarvel/client.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bin.h"
#include "platform/net.h"
#include "protocol/proto.h"
#include "server/database.h"
#include "server/in_process_server.h"
#include "testutil/server_process.h"

namespace quarvel::database {
namespace {

namespace qc = quarvel::client;
using namespace std::chrono_literals;

// The measures one writer appends in one generation of the metric: distinct
// timestamps per generation, integral values (exact through the codecs).
struct Generation {
  static constexpr std::uint32_t kBase = 1'700'000'000;
  static constexpr std::uint32_t kSpan = 10'000'000;
  static std::vector<Measure> Of(int gen, int n, bool counter) {
    std::vector<Measure> ms;
    std::mt19937 rng(static_cast<unsigned>(gen));
    std::uint32_t t = kBase + static_cast<std::uint32_t>(gen) * kSpan;
    double v = 0;
    for (int i = 0; i < n; ++i) {
      t += 1 + rng() % 90;
      v = counter ? v + static_cast<double>(rng() % 100000)
                  : static_cast<double>(static_cast<int>(rng() % 2000001) - 1000000);
      ms.push_back({t, v});
    }
    return ms;
  }
  static int Owner(std::uint32_t t) { return static_cast<int>((t - kBase) / kSpan); }
};

// What the writer has done so far, under one mutex.
struct WriterState {
  std::mutex mu;
  int gen = 0;
  int sent = 0;   // measures of gen handed to the server (maybe not yet applied)
  int acked = 0;  // measures of gen acknowledged
  bool deleting = false;
  bool done = false;
  struct Snap {
    int gen, sent, acked;
    bool deleting;
  };
  Snap snap() {
    std::lock_guard lock(mu);
    return {gen, sent, acked, deleting};
  }
};

// Checks one listing (records oldest first as (timestamp, value, total)):
// the records must be consecutive measures of one generation that were sent,
// the range's measures up to some applied count n, with n no lower than what
// was acknowledged before the request when the generation did not change.
template <class Rec>
void CheckPrefix(const std::vector<Rec>& newestFirst, std::uint32_t since, std::uint32_t until,
                 bool counter, int n, const WriterState::Snap& before,
                 const WriterState::Snap& after, const char* what) {
  SCOPED_TRACE(what);
  const bool mayBeEmpty =
      before.acked == 0 || before.deleting || after.deleting || before.gen != after.gen;
  if (newestFirst.empty()) {
    // Either nothing in the range was applied yet, or the metric was empty.
    if (mayBeEmpty) return;
    const auto ms = Generation::Of(before.gen, before.acked, counter);
    for (const Measure& m : ms) {
      ASSERT_FALSE(m.timestamp >= since && m.timestamp <= until)
          << "an acknowledged measure is missing";
    }
    return;
  }
  const int g = Generation::Owner(newestFirst.back().timestamp);
  ASSERT_GE(g, before.gen);
  ASSERT_LE(g, after.gen);
  const auto ms = Generation::Of(g, n, counter);
  std::size_t lo = 0;
  while (lo < ms.size() && ms[lo].timestamp < since) ++lo;
  std::size_t hi = lo;
  while (hi < ms.size() && ms[hi].timestamp <= until) ++hi;
  ASSERT_LE(newestFirst.size(), hi - lo);
  for (std::size_t k = 0; k < newestFirst.size(); ++k) {
    const Rec& r = newestFirst[newestFirst.size() - 1 - k];
    const Measure& m = ms[lo + k];
    ASSERT_EQ(r.timestamp, m.timestamp) << "record " << k;
    ASSERT_EQ(r.value, m.value) << "record " << k;
    if constexpr (requires { r.total; }) {
      const double prev = lo + k == 0 ? 0 : ms[lo + k - 1].value;
      ASSERT_EQ(r.total, m.value - prev) << "record " << k;
    }
  }
  const std::size_t applied = lo + newestFirst.size();  // the answer saw measures [0, applied)
  if (newestFirst.size() < hi - lo && g == before.gen && !mayBeEmpty) {
    ASSERT_GE(applied, static_cast<std::size_t>(before.acked))
        << "an acknowledged measure is missing";
  }
  // Only measures already handed to the server can show.
  ASSERT_LE(applied, static_cast<std::size_t>(g == after.gen ? after.sent : n));
}

class QueryServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = InProcessServer::Start(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(server_); }
  static inline std::unique_ptr<InProcessServer> server_;
};

void RunWriterAndReaders(InProcessServer& server, std::uint32_t id, bool counter) {
  auto setup = server.connect();
  ASSERT_TRUE(setup.AddMetric({id, counter ? MetricType::Cumulative : MetricType::Instant, 0}));
  constexpr int kGenerations = 4;
  constexpr int kPerGeneration = 12'000;  // several data pages each
  WriterState state;

  std::thread writer([&] {
    auto conn = server.connect();
    auto single = net::Dial(server.addr());
    ASSERT_TRUE(single);
    std::mt19937 rng(42);
    for (int g = 0; g < kGenerations; ++g) {
      const auto ms = Generation::Of(g, kPerGeneration, counter);
      std::size_t i = 0;
      while (i < ms.size()) {
        std::size_t n = std::min<std::size_t>(ms.size() - i, rng() % 3 == 0 ? 1 : 1 + rng() % 1500);
        {
          std::lock_guard lock(state.mu);
          state.sent = static_cast<int>(i + n);
        }
        if (n == 1) {  // a single append, through the raw protocol
          ASSERT_TRUE(
              single->WriteAll(proto::EncodeAppendMeasureReq({id, ms[i].timestamp, ms[i].value})));
          std::uint8_t code = 0;
          IoResult r = single->Read(std::span(&code, 1));
          ASSERT_EQ(r.n, 1);
          ASSERT_EQ(code, proto::ByteOf(proto::ResponseCode::Success));
        } else {
          std::vector<Measure> batch(ms.begin() + static_cast<std::ptrdiff_t>(i),
                                     ms.begin() + static_cast<std::ptrdiff_t>(i + n));
          auto st = conn.AppendMeasures({id, batch});
          ASSERT_TRUE(st) << st.error().Text();
        }
        i += n;
        std::lock_guard lock(state.mu);
        state.acked = static_cast<int>(i);
      }
      {
        std::lock_guard lock(state.mu);
        state.deleting = true;
      }
      ASSERT_TRUE(conn.DeleteMeasures({id, 0}));
      std::lock_guard lock(state.mu);
      state.deleting = false;
      state.gen = g + 1;
      state.sent = state.acked = 0;
    }
    std::lock_guard lock(state.mu);
    state.done = true;
  });

  std::vector<std::thread> readers;
  std::atomic<int> queries{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      auto conn = server.connect();
      std::mt19937 rng(static_cast<unsigned>(r));
      for (;;) {
        {
          std::lock_guard lock(state.mu);
          if (state.done) return;
        }
        const WriterState::Snap before = state.snap();
        const std::uint32_t gbase =
            Generation::kBase + static_cast<std::uint32_t>(before.gen) * Generation::kSpan;
        std::uint32_t since = 0, until = UINT32_MAX;
        const int kind = static_cast<int>(rng() % 2);
        if (kind == 1) {
          since = gbase + rng() % 600'000;
          until = since + rng() % 300'000;
        }
        const int n = kPerGeneration;
        if (counter) {
          auto got = kind == 0 ? conn.ListAllCumulativeMeasures(id)
                               : conn.ListCumulativeMeasures({id, since, until, 0});
          ASSERT_TRUE(got) << got.error().Text();
          CheckPrefix(*got, since, until, true, n, before, state.snap(), "cumulative");
        } else {
          auto got = kind == 0 ? conn.ListAllInstantMeasures(id)
                               : conn.ListInstantMeasures({id, since, until, 0});
          ASSERT_TRUE(got) << got.error().Text();
          CheckPrefix(*got, since, until, false, n, before, state.snap(), "instant");
        }
        ++queries;
        if (::testing::Test::HasFailure()) return;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_GT(queries.load(), 10);
  std::printf("%d listings checked\n", queries.load());
  EXPECT_TRUE(server.lockTable().empty());
}

TEST_F(QueryServerTest, InstantListingsWhileTheMetricIsAppendedAndEmptied) {
  RunWriterAndReaders(*server_, 1, false);
}

TEST_F(QueryServerTest, CumulativeListingsWhileTheMetricIsAppendedAndEmptied) {
  RunWriterAndReaders(*server_, 2, true);
}

// A listing that reads the disk holds the metric's shared lock until it has
// sent its last record; a deletion of the metric's measures waits for it.
TEST_F(QueryServerTest, ADeleteWaitsForAQueryThatReadsTheDisk) {
  constexpr std::uint32_t kID = 3;
  // 10 MB of records: more than the two sockets buffer while the client
  // reads nothing (the server's send buffer grows to 4 MB at most here).
  constexpr int kMeasures = 500'000;
  auto conn = server_->connect();
  ASSERT_TRUE(conn.AddMetric({kID, MetricType::Cumulative, 0}));
  const auto ms = Generation::Of(0, kMeasures, true);
  for (std::size_t i = 0; i < ms.size(); i += 65535) {
    std::vector<Measure> batch(
        ms.begin() + static_cast<std::ptrdiff_t>(i),
        ms.begin() + static_cast<std::ptrdiff_t>(std::min(ms.size(), i + 65535)));
    ASSERT_TRUE(conn.AppendMeasures({kID, batch}));
  }

  // A slow reader: nothing read at first, so the disk part blocks in a write.
  auto slow = net::Dial(server_->addr());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(
      slow->WriteAll(proto::EncodeMetricIDReq(proto::MessageType::ListAllCumulativeMeasures, kID)));
  // Wait until the first records arrive: the worker has answered the listing
  // (granting its shared lock) and the connection thread sends. Reading the
  // lock table from here would race with the worker that owns it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!slow->PollReadable(1ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the listing sent nothing";
    std::this_thread::sleep_for(5ms);
  }

  auto deleter = std::async(std::launch::async, [&] {
    auto c = server_->connect();
    auto st = c.DeleteMeasures({kID, 0});
    return st.has_value();
  });
  // However slow the machine, a delete that does not wait cannot pass this.
  EXPECT_EQ(deleter.wait_for(500ms), std::future_status::timeout) << "the delete did not wait";

  // Read the whole listing: every record.

  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    IoResult r = slow->Read(buf);
    all.insert(all.end(), buf.begin(), buf.begin() + r.n);
    if (!all.empty() && all.back() == proto::ByteOf(proto::ResponseCode::EndOfValue)) {
      // The end byte, unless it is the last byte of a record: count to be sure.
      std::size_t i = 0;
      std::size_t records = 0;
      while (i < all.size() && all[i] == proto::ByteOf(proto::ResponseCode::PartOfValue) &&
             i + 5 <= all.size()) {
        const std::uint32_t q = bin::GetUint32(&all[i + 1]);
        i += 5 + 20 * std::size_t{q};
        records += q;
      }
      if (i + 1 == all.size() && all[i] == proto::ByteOf(proto::ResponseCode::EndOfValue)) {
        EXPECT_EQ(records, static_cast<std::size_t>(kMeasures));
        break;
      }
    }
    ASSERT_FALSE(r.err) << r.err->message();
  }
  EXPECT_EQ(deleter.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(deleter.get());
  auto after = conn.ListAllCumulativeMeasures(kID);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  EXPECT_TRUE(server_->lockTable().empty());
}

}  // namespace
}  // namespace quarvel::database
