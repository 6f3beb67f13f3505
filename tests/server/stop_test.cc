// Stopping a Database in-process: with clients connected, idle, halfway
// through a request and in the middle of appends and listings, Stop returns,
// every client sees its connection end, and the same directory opened again
// holds every change that was acknowledged (and of the others only whole
// prefixes of what was sent).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <quarvel/client.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "protocol/proto.h"
#include "server/database.h"
#include "server/in_process_server.h"
#include "testutil/server_process.h"

namespace quarvel::database {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBase = 1'700'000'000;

// The k-th measure any writer sends to its metric.
Measure MeasureAt(int k) {
  return {kBase + static_cast<std::uint32_t>(k) * 10, static_cast<double>(k)};
}

// Waits for cond with a bound that only catches a hang.
template <class Cond>
bool Eventually(Cond cond) {
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < deadline;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// What one writer has sent and had acknowledged, counted in measures.
struct Progress {
  std::atomic<int> sent{0};
  std::atomic<int> acked{0};
};

// Appends to its metric until the connection fails, alternating single
// appends (raw protocol, on a connection of their own) with batches.
void Write(const std::string& addr, std::uint32_t id, Progress& p) {
  auto conn = client::Connection::Connect(addr);
  auto single = net::Dial(addr);
  if (!conn || !single) return;
  std::mt19937 rng(id);
  for (int k = 0;;) {
    const int n = rng() % 2 == 0 ? 1 : 1 + static_cast<int>(rng() % 300);
    p.sent.store(k + n);
    if (n == 1) {
      const Measure m = MeasureAt(k);
      if (!single->WriteAll(proto::EncodeAppendMeasureReq({id, m.timestamp, m.value}))) return;
      std::uint8_t code = 0;
      IoResult r = single->Read(std::span(&code, 1));
      if (r.n != 1) return;
      ASSERT_EQ(code, proto::ByteOf(proto::ResponseCode::Success));
    } else {
      std::vector<Measure> batch;
      for (int i = k; i < k + n; ++i) batch.push_back(MeasureAt(i));
      auto st = conn->AppendMeasures({id, batch});
      if (!st) {
        ASSERT_FALSE(st.error().is_protocol()) << st.error().Text();
        return;
      }
    }
    k += n;
    p.acked.store(k);
  }
}

TEST(DatabaseStop, KeepsEveryAcknowledgedChangeOfClientsInFlight) {
  constexpr int kWriters = 6;
  auto server = InProcessServer::Start();
  ASSERT_TRUE(server);
  const std::string dir = server->dir();
  const std::string addr = server->addr();
  {
    auto setup = server->connect();
    for (std::uint32_t id = 1; id <= kWriters; ++id) {
      ASSERT_TRUE(setup.AddMetric({id, MetricType::Instant, 0}));
    }
  }

  // Clients that send nothing, and one stopped halfway through a request.
  std::vector<net::Socket> idle;
  for (int i = 0; i < 3; ++i) {
    auto c = net::Dial(addr);
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  const auto partial = proto::EncodeAppendMeasureReq({1, kBase, 1});
  ASSERT_TRUE(idle[0].WriteAll(std::span(partial).first(5)));

  std::vector<Progress> progress(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back(
        [&, w] { Write(addr, static_cast<std::uint32_t>(w + 1), progress[static_cast<std::size_t>(w)]); });
  }
  // Listings hold the metric's shared lock while their records are sent.
  std::atomic<int> listings{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      auto conn = client::Connection::Connect(addr);
      if (!conn) return;
      for (;;) {
        auto got = conn->ListAllInstantMeasures(static_cast<std::uint32_t>(r + 1));
        if (!got) return;
        ++listings;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] {
    for (const Progress& p : progress) {
      if (p.acked.load() < 50) return false;
    }
    return listings.load() >= 10;
  }));

  server->db().Stop();
  // Every connection ended: the clients' calls fail and their threads end.
  for (std::thread& t : threads) t.join();
  // The idle ones too: the end of the stream, or a reset where the server
  // closed before it had read what the client sent.
  for (net::Socket& c : idle) {
    std::uint8_t byte;
    IoResult r = c.Read(std::span(&byte, 1));
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(r.err);
  }
  server->db().Stop();  // a second call does nothing
  EXPECT_EQ(server->db().Start().error().message(), "database stopped");
  server.reset();

  auto reopened = InProcessServer::Start(dir);
  ASSERT_TRUE(reopened);
  auto conn = reopened->connect();
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(::testing::Message() << "metric " << w + 1);
    auto got = conn.ListAllInstantMeasures(static_cast<std::uint32_t>(w + 1));
    ASSERT_TRUE(got) << got.error().Text();
    const Progress& p = progress[static_cast<std::size_t>(w)];
    const int n = static_cast<int>(got->size());
    EXPECT_GE(n, p.acked.load()) << "an acknowledged measure is missing";
    EXPECT_LE(n, p.sent.load());
    for (int k = 0; k < n; ++k) {  // newest first
      const auto& rec = (*got)[static_cast<std::size_t>(n - 1 - k)];
      ASSERT_EQ(rec.timestamp, MeasureAt(k).timestamp) << "measure " << k;
      ASSERT_EQ(rec.value, MeasureAt(k).value) << "measure " << k;
    }
  }
}

// A client that asked for a long listing and reads nothing: without a send
// timeout its connection thread would wait on it for ever; Stop cuts it.
TEST(DatabaseStop, CutsAClientThatTakesNoAnswer) {
  auto server = InProcessServer::Start({}, std::chrono::milliseconds(0));
  ASSERT_TRUE(server);
  constexpr int kMeasures = 1'000'000;  // 12 MB of records, past any socket buffer
  {
    auto conn = server->connect();
    ASSERT_TRUE(conn.AddMetric({1, MetricType::Instant, 0}));
    std::vector<Measure> batch;
    for (int k = 0; k < kMeasures; ++k) {
      batch.push_back(MeasureAt(k));
      if (batch.size() == 50'000) {
        ASSERT_TRUE(conn.AppendMeasures({1, batch}));
        batch.clear();
      }
    }
  }
  auto stuck = net::Dial(server->addr());
  ASSERT_TRUE(stuck);
  const int small = 4096;  // a fixed, small window: the server's send buffer fills
  ASSERT_EQ(::setsockopt(stuck->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(stuck->WriteAll(proto::EncodeMetricIDReq(proto::MessageType::ListAllInstantMeasures, 1)));
  // The listing has begun once the client's receive buffer has bytes.
  ASSERT_TRUE(stuck->PollReadable(std::chrono::seconds(120)));

  auto stopped = std::async(std::launch::async, [&] { server->db().Stop(); });
  if (stopped.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "Stop waits for a client that takes no answer";
    std::abort();  // the server's threads are stuck; nothing can be cleaned up
  }
}

TEST(DatabaseStop, ListenAndServeReturnsOnceStopped) {
  auto log = std::make_unique<LogSink>();
  Options opts;
  opts.tcp_port = testutil::FreePort();
  opts.dir = testutil::MakeTempDir("listen-and-serve");
  opts.redo_dir = opts.dir;
  opts.database_name = "test";
  opts.logfile = log.get();
  opts.exit_ch = std::make_shared<WaitHandle>();
  opts.wait_group = std::make_shared<WaitGroup>();
  auto db = Database::New(std::move(opts));
  ASSERT_TRUE(db);
  Status served = Fail("not returned");
  std::thread serving([&] { served = (*db)->ListenAndServe(); });
  ASSERT_TRUE(Eventually([&] { return log->text().find("database started") != std::string::npos; }));
  (*db)->Stop();
  serving.join();
  EXPECT_TRUE(served) << served.error().message();
  db->reset();
}

TEST(DatabaseStop, BeforeStartLeavesNothingToStart) {
  LogSink log;
  Options opts;
  opts.tcp_port = testutil::FreePort();
  opts.dir = testutil::MakeTempDir("stopped-first");
  opts.redo_dir = opts.dir;
  opts.database_name = "test";
  opts.logfile = &log;
  opts.exit_ch = std::make_shared<WaitHandle>();
  opts.wait_group = std::make_shared<WaitGroup>();
  auto db = Database::New(std::move(opts));
  ASSERT_TRUE(db);
  (*db)->Stop();
  Status st = (*db)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "database stopped");
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace quarvel::database
