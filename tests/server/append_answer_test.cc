// The answers of single appends, which the server sends from the thread that
// applied their batch while the connection thread already waits for the next
// request: through the real server, clients that pipeline requests of every
// kind behind appends, stop reading their answers, or vanish with answers
// pending. Every client must see exactly its own answers, in request order,
// and the server must store exactly the acknowledged measures.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarvel/client.h>

#include "server/append_testing.h"
#include "testutil/server_process.h"

namespace quarvel::database {
namespace {

using testing::ExpectStored;
using testing::ListAll;
using testing::StoredMeasures;
using testutil::ServerProcess;

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes AppendReq(MetricID id, Timestamp t, double v) {
  auto req = proto::EncodeAppendMeasureReq({id, t, v});
  return Bytes(req.begin(), req.end());
}

// Reads exactly n bytes, or fewer when the connection ends first.
Bytes ReadBytes(net::Socket& conn, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    IoResult r = conn.Read(std::span(out).subspan(got));
    if (r.n > 0) got += static_cast<std::size_t>(r.n);
    if (r.err) break;
  }
  out.resize(got);
  return out;
}

// Every remaining byte up to the end of the stream.
Bytes ReadToEnd(net::Socket& conn) {
  Bytes out;
  std::uint8_t buf[256];
  for (;;) {
    IoResult r = conn.Read(buf);
    if (r.n > 0) out.insert(out.end(), buf, buf + r.n);
    if (r.err) return out;
  }
}

// One listing's record stream of instant measures (newest first), or none
// when the stream does not have that form.
std::optional<std::vector<Measure>> ReadListing(net::Socket& conn) {
  std::vector<Measure> out;
  for (;;) {
    const Bytes code = ReadBytes(conn, 1);
    if (code.size() != 1) return std::nullopt;
    if (code[0] == proto::ByteOf(proto::ResponseCode::EndOfValue)) return out;
    if (code[0] != proto::ByteOf(proto::ResponseCode::PartOfValue)) return std::nullopt;
    const Bytes count = ReadBytes(conn, 4);
    if (count.size() != 4) return std::nullopt;
    const std::size_t n = bin::GetUint32(count.data());
    const Bytes records = ReadBytes(conn, n * proto::kInstantMeasureSize);
    if (records.size() != n * proto::kInstantMeasureSize) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      const proto::InstantMeasure m =
          proto::GetInstantMeasure(records.data() + i * proto::kInstantMeasureSize);
      out.push_back({m.timestamp, m.value});
    }
  }
}

// A value that changes a lot from one measure to the next, so that pages
// fill fast and the appends cross page boundaries.
double Jumpy(Timestamp t) { return static_cast<double>((t * 104729u) % 1000003u); }

std::unique_ptr<ServerProcess> StartWithMetrics(std::initializer_list<client::Metric> metrics) {
  auto server = ServerProcess::Start();
  if (!server) return nullptr;
  auto c = client::Connection::Connect(server->addr());
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return nullptr;
  for (const client::Metric& m : metrics) EXPECT_TRUE(c->AddMetric(m));
  return server;
}

// Requests of every kind pipelined behind single appends, in one write: the
// answers come back byte for byte in request order, and exactly the accepted
// measures are stored.
TEST(AppendAnswer, PipelinedRequestsOfEveryKindAreAnsweredInOrder) {
  constexpr MetricID kInstant = 1, kCumulative = 2, kUnknown = 77;
  auto server = StartWithMetrics({{kInstant, MetricType::Instant, 0},
                                  {kCumulative, MetricType::Cumulative, 1}});
  ASSERT_TRUE(server) << ServerProcess::LastError();

  Bytes requests, want;
  std::vector<Measure> instant, cumulative;
  Timestamp t = 1000;
  Timestamp ct = 1000;
  double cv = 0;
  // Enough appends for several page overflows, whose pages the connection
  // thread writes itself between the worker's answers.
  for (int i = 0; i < 3000; ++i) {
    ++t;
    Put(requests, AppendReq(kInstant, t, Jumpy(t)));
    Put(want, proto::kSuccessResponse);
    instant.push_back({t, Jumpy(t)});
    if (i % 97 != 0) continue;
    // Every other request type the connection may read next, behind a
    // pending append, and the refusals of the append itself.
    switch ((i / 97) % 7) {
      case 0:  // the same timestamp again
        Put(requests, AppendReq(kInstant, t, 1));
        Put(want, proto::EncodeErrorResponse(proto::ErrorCode::ExpiredMeasure));
        break;
      case 1:
        Put(requests, AppendReq(kUnknown, t, 1));
        Put(want, proto::EncodeErrorResponse(proto::ErrorCode::NoMetric));
        break;
      case 2:
        Put(requests, proto::EncodeMetricIDReq(proto::MessageType::GetMetric, kCumulative));
        Put(want, proto::EncodeValueResponse(kCumulative, MetricType::Cumulative, 1));
        break;
      case 3: {
        std::vector<Measure> batch;
        for (int k = 0; k < 5; ++k) batch.push_back({++ct, cv += 1.5});
        Put(requests, proto::EncodeAppendMeasuresReq(kCumulative, batch));
        Put(want, proto::kSuccessResponse);
        cumulative.insert(cumulative.end(), batch.begin(), batch.end());
        break;
      }
      case 4:  // a cumulative value going down
        Put(requests, AppendReq(kCumulative, ct + 1, cv - 1));
        Put(want, proto::EncodeErrorResponse(proto::ErrorCode::NonMonotonicValue));
        break;
      case 5:
        Put(requests, AppendReq(kCumulative, ++ct, cv += 0.5));
        Put(want, proto::kSuccessResponse);
        cumulative.push_back({ct, cv});
        break;
      case 6:
        Put(requests, proto::EncodeMetricIDReq(proto::MessageType::GetMetric, kUnknown));
        Put(want, proto::EncodeErrorResponse(proto::ErrorCode::NoMetric));
        break;
    }
  }

  auto conn = net::Dial(server->addr());
  ASSERT_TRUE(conn) << conn.error().message();
  // Written from another thread: the answers must be read meanwhile, or both
  // sides could end up waiting for the other to read.
  std::thread writer([&] { EXPECT_TRUE(conn->WriteAll(requests)); });
  const Bytes got = ReadBytes(*conn, want.size());
  writer.join();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "answer byte " << i;
  }
  ASSERT_TRUE(conn->ShutdownWrite());
  EXPECT_TRUE(ReadToEnd(*conn).empty());

  auto c = client::Connection::Connect(server->addr());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(ListAll(*c, kInstant, MetricType::Instant), instant);
  EXPECT_EQ(ListAll(*c, kCumulative, MetricType::Cumulative), cumulative);
  // Killed, so that the changes files stay to be read back.
  server->Kill();
  ExpectStored(StoredMeasures(server->dir(), "test", kInstant, MetricType::Instant, 0), instant);
}

// A client that sends appends without reading its answers until the server
// pushes back, then reads them all: each arrives once, in order. Listings of
// the metric among the appends (each must hold every append before it) make
// answers much larger than the appends' and fill the connection's buffers,
// so that answers meet a full socket and go the connection thread's way.
TEST(AppendAnswer, AClientThatStopsReadingGetsEveryAnswerInOrder) {
  constexpr MetricID kID = 5;
  auto server = StartWithMetrics({{kID, MetricType::Instant, 0}});
  ASSERT_TRUE(server) << ServerProcess::LastError();
  auto conn = net::Dial(server->addr());
  ASSERT_TRUE(conn) << conn.error().message();

  // What each request must be answered with: an append's code (0 success),
  // or for a listing every measure stored before it, newest first.
  struct Expect {
    int code = 0;
    std::optional<std::vector<Measure>> listing;
  };
  constexpr int kAppends = 4000;
  Bytes requests;
  std::vector<Expect> want;
  std::vector<Measure> stored;
  for (Timestamp t = 1; t <= kAppends; ++t) {
    // Every 500th repeats its timestamp and is refused.
    const bool repeat = t % 500 == 0;
    const Timestamp ts = repeat ? t - 1 : t;
    Put(requests, AppendReq(kID, ts, Jumpy(t)));
    if (repeat) {
      want.push_back({proto::ErrExpiredMeasure, std::nullopt});
    } else {
      want.push_back({0, std::nullopt});
      stored.push_back({ts, Jumpy(t)});
    }
    if (t % 250 == 0) {
      Put(requests, proto::EncodeMetricIDReq(proto::MessageType::ListAllInstantMeasures, kID));
      want.push_back({0, std::vector<Measure>(stored.rbegin(), stored.rend())});
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  bool pushedBack = false;  // guarded by mu
  std::thread writer([&] {
    std::size_t sent = 0;
    bool blocked = false;
    while (sent < requests.size()) {
      ssize_t n = ::send(conn->fd(), requests.data() + sent, requests.size() - sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
      if (!blocked) {
        blocked = true;
        std::lock_guard lock(mu);
        pushedBack = true;
        cv.notify_all();
      }
      pollfd p{conn->fd(), POLLOUT, 0};
      (void)::poll(&p, 1, -1);
    }
    std::lock_guard lock(mu);
    pushedBack = true;
    cv.notify_all();
  });
  {
    // Not a single answer is read before the server stops taking requests
    // (or took them all).
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pushedBack; });
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].listing) {
      std::optional<std::vector<Measure>> got = ReadListing(*conn);
      ASSERT_TRUE(got) << "answer " << i;
      ASSERT_EQ(*got, *want[i].listing) << "answer " << i;
    } else {
      ASSERT_EQ(testing::ReadAnswer(*conn), want[i].code) << "answer " << i;
    }
  }
  writer.join();
  ASSERT_TRUE(conn->ShutdownWrite());
  EXPECT_TRUE(ReadToEnd(*conn).empty());

  auto c = client::Connection::Connect(server->addr());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(ListAll(*c, kID, MetricType::Instant), stored);
}

// Clients that pipeline appends and reset their connection with the answers
// pending, while other clients connect (getting the descriptors the closed
// connections had) and check that their streams hold exactly their own
// answers: no answer may reach a descriptor that was closed and reused. The
// server stays up and stores, for each vanished client, a prefix of what it
// sent.
TEST(AppendAnswer, ConnectionsResetWithAnswersPendingLeaveOthersAndTheDataSound) {
  constexpr int kVanishing = 6, kRounds = 15, kPerRound = 300, kWatchers = 3;
  constexpr MetricID kUnknown = 999;
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server) << ServerProcess::LastError();
  {
    auto c = client::Connection::Connect(server->addr());
    ASSERT_TRUE(c) << c.error().Text();
    for (int i = 0; i < kVanishing; ++i) {
      ASSERT_TRUE(c->AddMetric({static_cast<MetricID>(10 + i), MetricType::Instant, 0}));
    }
  }

  std::atomic<int> vanishingLeft{kVanishing};
  std::vector<std::thread> threads;
  for (int i = 0; i < kVanishing; ++i) {
    threads.emplace_back([&, i] {
      const MetricID id = 10 + i;
      Timestamp t = 0;
      for (int round = 0; round < kRounds; ++round) {
        auto conn = net::Dial(server->addr());
        ASSERT_TRUE(conn) << conn.error().message();
        Bytes requests;
        for (int k = 0; k < kPerRound; ++k) {
          ++t;
          Put(requests, AppendReq(id, t, Jumpy(t)));
        }
        ASSERT_TRUE(conn->WriteAll(requests));
        // Read a few answers, so that some appends are surely in flight.
        ASSERT_EQ(ReadBytes(*conn, 3).size(), 3u);
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        conn->Close();
      }
      vanishingLeft.fetch_sub(1);
    });
  }
  std::atomic<int> watched{0};
  for (int i = 0; i < kWatchers; ++i) {
    threads.emplace_back([&] {
      Bytes requests = AppendReq(kUnknown, 1, 1);
      Put(requests, proto::EncodeMetricIDReq(proto::MessageType::GetMetric, kUnknown));
      Bytes want;
      Put(want, proto::EncodeErrorResponse(proto::ErrorCode::NoMetric));
      Put(want, proto::EncodeErrorResponse(proto::ErrorCode::NoMetric));
      // At least some rounds, and on for as long as connections vanish.
      for (int round = 0; round < 20 || vanishingLeft.load() > 0; ++round) {
        auto conn = net::Dial(server->addr());
        ASSERT_TRUE(conn) << conn.error().message();
        ASSERT_TRUE(conn->WriteAll(requests));
        ASSERT_TRUE(conn->ShutdownWrite());
        ASSERT_EQ(ReadToEnd(*conn), want) << "round " << round;
        watched.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_GE(watched.load(), 20 * kWatchers);

  // Still serving.
  {
    auto c = client::Connection::Connect(server->addr());
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_TRUE(c->AppendMeasures({10, {{1'000'000, 1}}}));
  }
  // Killed, since a vanished client's last requests may still be in the
  // server's hands: what each client's appends stored is, round after round,
  // a prefix of what it sent, and a restarted server lists exactly that.
  server->Kill();
  std::map<MetricID, std::vector<Measure>> logged;
  for (int i = 0; i < kVanishing; ++i) {
    const MetricID id = 10 + i;
    testing::Stored s = StoredMeasures(server->dir(), "test", id, MetricType::Instant, 0);
    std::vector<Measure> got = s.logged;
    ExpectStored(s, got);
    if (id == 10) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), (Measure{1'000'000, 1}));
      got.pop_back();
    }
    // The answers read prove that each round stored at least 3 measures.
    std::size_t j = 0;
    for (int round = 0; round < kRounds; ++round) {
      const Timestamp first = static_cast<Timestamp>(round * kPerRound + 1);
      ASSERT_LT(j, got.size());
      ASSERT_EQ(got[j].timestamp, first) << "metric " << id << " round " << round;
      const std::size_t from = j;
      for (Timestamp t = first; j < got.size() && got[j].timestamp == t &&
                                t < first + static_cast<Timestamp>(kPerRound);
           ++t, ++j) {
        ASSERT_EQ(got[j].value, Jumpy(t));
      }
      EXPECT_GE(j - from, 3u) << "metric " << id << " round " << round;
    }
    EXPECT_EQ(j, got.size()) << "metric " << id;
    logged[id] = s.logged;
  }
  ServerProcess::Options restart;
  restart.dir = server->dir();
  auto again = ServerProcess::Start(restart);
  ASSERT_TRUE(again) << ServerProcess::LastError();
  auto c = client::Connection::Connect(again->addr());
  ASSERT_TRUE(c) << c.error().Text();
  for (const auto& [id, want] : logged) EXPECT_EQ(ListAll(*c, id, MetricType::Instant), want);
}

}  // namespace
}  // namespace quarvel::database
