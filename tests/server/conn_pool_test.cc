// The binary connections served by the pool of threads, through the real
// server started on one processor, where the pool has its smallest base
// number of threads (four): many more connections than threads, each
// pipelining requests of every kind, get exactly their own answers; and
// connections that hold a thread (a request stopped halfway, a long listing
// nobody reads) do not hold up another client, whose single appends are
// handed back to its parked connection at every page overflow and refusal.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarvel/client.h>

#include "server/append_testing.h"
#include "testutil/server_process.h"

namespace quarvel::database {
namespace {

using namespace std::chrono_literals;
using testing::ListAll;
using testutil::ServerProcess;
using Bytes = std::vector<std::uint8_t>;

// Bounds that only catch a hang.
constexpr auto kHang = 60s;

void Put(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A value that changes a lot from one measure to the next: pages fill fast.
double Jumpy(Timestamp t) { return static_cast<double>((t * 104729u) % 1000003u); }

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

// The server inherits the affinity of the thread that starts it.
std::unique_ptr<ServerProcess> StartOnOneProcessor() {
  cpu_set_t before;
  CPU_ZERO(&before);
  if (::sched_getaffinity(0, sizeof before, &before) != 0) return nullptr;
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &before)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return nullptr;
  auto server = ServerProcess::Start();
  EXPECT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  return server;
}

// One connection's pipelined requests of every kind and the exact answer
// bytes they must get, with the measures they store.
struct Script {
  Bytes requests, want;
  std::vector<Measure> instant, cumulative;
};

Script MakeScript(MetricID instantID, MetricID cumulativeID, MetricID unknownID) {
  Script s;
  Timestamp t = 1000, ct = 1000;
  double cv = 0;
  auto append = [&](MetricID id, Timestamp ts, double v, std::optional<proto::ErrorCode> err) {
    Put(s.requests, proto::EncodeAppendMeasureReq({id, ts, v}));
    if (err) {
      Put(s.want, proto::EncodeErrorResponse(*err));
    } else {
      Put(s.want, proto::kSuccessResponse);
    }
  };
  // Enough single appends for page overflows, whose pages the connection
  // writes itself when the worker hands the append back.
  for (int i = 0; i < 1200; ++i) {
    ++t;
    append(instantID, t, Jumpy(t), std::nullopt);
    s.instant.push_back({t, Jumpy(t)});
    if (i % 37 != 0) continue;
    switch ((i / 37) % 6) {
      case 0:  // the same timestamp again
        append(instantID, t, 1, proto::ErrorCode::ExpiredMeasure);
        break;
      case 1:
        append(unknownID, t, 1, proto::ErrorCode::NoMetric);
        break;
      case 2:
        Put(s.requests, proto::EncodeMetricIDReq(proto::MessageType::GetMetric, cumulativeID));
        Put(s.want, proto::EncodeValueResponse(cumulativeID, MetricType::Cumulative, 1));
        break;
      case 3: {
        std::vector<Measure> batch;
        for (int k = 0; k < 5; ++k) batch.push_back({++ct, cv += 1.5});
        Put(s.requests, proto::EncodeAppendMeasuresReq(cumulativeID, batch));
        Put(s.want, proto::kSuccessResponse);
        s.cumulative.insert(s.cumulative.end(), batch.begin(), batch.end());
        break;
      }
      case 4:  // a cumulative value going down
        append(cumulativeID, ct + 1, cv - 1, proto::ErrorCode::NonMonotonicValue);
        break;
      case 5:
        append(cumulativeID, ++ct, cv += 0.5, std::nullopt);
        s.cumulative.push_back({ct, cv});
        break;
    }
  }
  return s;
}

TEST(ConnPool, ManyMoreConnectionsThanThreadsGetTheirOwnAnswersByteForByte) {
  constexpr int kConns = 24;
  constexpr MetricID kUnknown = 999;
  auto server = StartOnOneProcessor();
  ASSERT_TRUE(server) << ServerProcess::LastError();
  {
    auto c = client::Connection::Connect(server->addr());
    ASSERT_TRUE(c) << c.error().Text();
    for (int i = 0; i < kConns; ++i) {
      ASSERT_TRUE(c->AddMetric({static_cast<MetricID>(2 * i + 1), MetricType::Instant, 0}));
      ASSERT_TRUE(c->AddMetric({static_cast<MetricID>(2 * i + 2), MetricType::Cumulative, 1}));
    }
  }
  std::vector<Script> scripts;
  for (int i = 0; i < kConns; ++i) {
    scripts.push_back(MakeScript(2 * i + 1, 2 * i + 2, kUnknown));
  }
  std::vector<Bytes> got(kConns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back([&, i] {
      auto conn = net::Dial(server->addr());
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE(conn->SetReadTimeout(kHang));
      // Written from another thread: the answers are read meanwhile.
      std::thread writer([&] { EXPECT_TRUE(conn->WriteAll(scripts[i].requests)); });
      got[i] = ReadBytes(*conn, scripts[i].want.size());
      writer.join();
    });
  }
  for (std::thread& th : threads) th.join();
  for (int i = 0; i < kConns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].size(), scripts[i].want.size());
    for (std::size_t k = 0; k < got[i].size(); ++k) {
      ASSERT_EQ(got[i][k], scripts[i].want[k]) << "answer byte " << k;
    }
  }
  auto c = client::Connection::Connect(server->addr());
  ASSERT_TRUE(c) << c.error().Text();
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(ListAll(*c, 2 * i + 1, MetricType::Instant), scripts[i].instant);
    EXPECT_EQ(ListAll(*c, 2 * i + 2, MetricType::Cumulative), scripts[i].cumulative);
  }
  EXPECT_EQ(server->Stop(), 0) << server->Stdout();
}

// The records of one listing answer (a stream of parts and its end), or -1
// when the stream has another form.
long CountListed(net::Socket& conn, std::size_t recordSize) {
  long n = 0;
  for (;;) {
    const Bytes code = ReadBytes(conn, 1);
    if (code.size() != 1) return -1;
    if (code[0] == proto::ByteOf(proto::ResponseCode::EndOfValue)) return n;
    if (code[0] != proto::ByteOf(proto::ResponseCode::PartOfValue)) return -1;
    const Bytes count = ReadBytes(conn, 4);
    if (count.size() != 4) return -1;
    const std::size_t part = bin::GetUint32(count.data());
    if (ReadBytes(conn, part * recordSize).size() != part * recordSize) return -1;
    n += static_cast<long>(part);
  }
}

TEST(ConnPool, HeldConnectionsDoNotHoldUpTheOthers) {
  constexpr MetricID kBig = 1, kPaged = 2, kUnknown = 999;
  constexpr std::uint32_t kBigMeasures = 1'000'000;  // 12 MB listed: more than the sockets buffer
  constexpr int kHalfway = 8, kSilent = 2;           // together more than the pool's base
  auto server = StartOnOneProcessor();
  ASSERT_TRUE(server) << ServerProcess::LastError();
  {
    auto c = client::Connection::Connect(server->addr());
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(c->AddMetric({kBig, MetricType::Instant, 0}));
    ASSERT_TRUE(c->AddMetric({kPaged, MetricType::Instant, 0}));
    for (std::uint32_t t0 = 1; t0 <= kBigMeasures; t0 += 50'000) {
      std::vector<Measure> ms;
      for (std::uint32_t t = t0; t < t0 + 50'000; ++t) ms.push_back({t, 1.0 * (t % 7)});
      ASSERT_TRUE(c->AppendMeasures({kBig, ms}));
    }
  }

  // Each of these keeps a serving thread: one waits for the rest of its
  // request, the other for its client to read.
  const auto getUnknown = proto::EncodeMetricIDReq(proto::MessageType::GetMetric, kUnknown);
  std::vector<net::Socket> halfway, silent;
  for (int i = 0; i < kHalfway; ++i) {
    auto s = net::Dial(server->addr());
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->SetReadTimeout(kHang));
    ASSERT_TRUE(s->WriteAll(std::span(getUnknown).first(2)));
    halfway.push_back(std::move(*s));
  }
  for (int i = 0; i < kSilent; ++i) {
    auto s = net::Dial(server->addr());
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->SetReadTimeout(kHang));
    ASSERT_TRUE(s->WriteAll(
        proto::EncodeMetricIDReq(proto::MessageType::ListAllInstantMeasures, kBig)));
    silent.push_back(std::move(*s));
  }

  // Meanwhile another client's single appends, one at a time: its connection
  // is parked when the worker hands an append back (a page overflow, a
  // refusal), and the hand alone must get it served.
  auto raw = net::Dial(server->addr());
  ASSERT_TRUE(raw) << raw.error().message();
  ASSERT_TRUE(raw->SetReadTimeout(kHang));
  std::vector<Measure> stored;
  for (Timestamp t = 1; t <= 3000; ++t) {
    ASSERT_EQ(testing::AppendOne(*raw, kPaged, t, Jumpy(t)), 0) << t;
    stored.push_back({t, Jumpy(t)});
    if (t % 300 == 0) {
      ASSERT_EQ(testing::AppendOne(*raw, kPaged, t, 1), proto::ErrExpiredMeasure) << t;
      ASSERT_EQ(testing::AppendOne(*raw, kUnknown, t, 1), proto::ErrNoMetric) << t;
    }
  }
  {
    auto c = client::Connection::Connect(server->addr());
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(ListAll(*c, kPaged, MetricType::Instant), stored);
  }

  // The held ones finish and get their whole answers.
  for (net::Socket& s : halfway) {
    ASSERT_TRUE(s.WriteAll(std::span(getUnknown).subspan(2)));
    EXPECT_EQ(testing::ReadAnswer(s), proto::ErrNoMetric);
  }
  for (net::Socket& s : silent) {
    EXPECT_EQ(CountListed(s, proto::kInstantMeasureSize), long{kBigMeasures});
  }
  EXPECT_EQ(server->Stop(), 0) << server->Stdout();
}

}  // namespace
}  // namespace quarvel::database
