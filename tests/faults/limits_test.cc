// The real server under exhausted limits: few descriptors, a connection cap,
// a client that stops reading. Each test drives the binary into the limit and
// checks what a user would: the server still answers, acknowledged changes are
// there, and SIGTERM still ends it with status 0.
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "protocol/proto.h"
#include "quarvel/client.h"
#include "testutil/server_process.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;
namespace qc = quarvel::client;

// Bounds that only catch a hang; nothing here waits for them to pass.
constexpr auto kHang = 60s;

// A server started through prlimit (when limits are given), with extra INI
// lines after the four required keys.
class LimitedServer {
 public:
  static std::unique_ptr<LimitedServer> Start(const std::vector<std::string>& limits,
                                              const std::string& extraIni) {
    auto s = std::unique_ptr<LimitedServer>(new LimitedServer);
    s->dir_ = testutil::MakeTempDir("quarvel-limits");
    for (int attempt = 0; attempt < 5; ++attempt) {
      s->port_ = testutil::FreePort();
      testutil::WriteFile(s->dir_ + "/database.ini",
                          testutil::DatabaseIni(s->port_, s->dir_, s->dir_, "test") + extraIni);
      ChildProcess::Options c;
      c.cwd = s->dir_;
      if (limits.empty()) {
        c.binary = testutil::BinPath("database");
      } else {
        c.binary = "/usr/bin/prlimit";
        c.args = limits;
        c.args.push_back("--");
        c.args.push_back(testutil::BinPath("database"));
      }
      c.args.push_back("-c");
      c.args.push_back("database.ini");
      s->child_ = ChildProcess::Spawn(c);
      if (!s->child_) return nullptr;
      if (s->child_->WaitForStdout("database started", kHang)) return s;
      (void)s->child_->Wait(1s);
      if (s->child_->Stderr().find("address already in use") == std::string::npos) {
        ADD_FAILURE() << "server did not start:\n"
                      << s->child_->Stdout() << "\n"
                      << s->child_->Stderr();
        return nullptr;
      }
    }
    return nullptr;
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  ChildProcess& process() { return *child_; }
  std::string log() const { return child_->Stdout(); }
  int Stop() {
    child_->Signal(SIGTERM);
    return child_->Wait(kHang);
  }

 private:
  LimitedServer() = default;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether the server serves a fresh connection: it answers a GetMetric of an
// unknown metric (served) or closes the connection unanswered (refused).
enum class Probe { kServed, kRefused, kSilent };

Probe probe(net::Socket& s) {
  if (!s.SetReadTimeout(kHang) ||
      !s.WriteAll(proto::EncodeMetricIDReq(proto::MessageType::GetMetric, 999'999))) {
    return Probe::kRefused;  // closed before the request even went out
  }
  std::uint8_t answer[3];
  std::size_t got = 0;
  while (got < sizeof answer) {
    IoResult r = s.Read(std::span(answer).subspan(got));
    got += static_cast<std::size_t>(r.n);
    if (r.err) {
      if (r.err->message().ends_with("i/o timeout")) return Probe::kSilent;
      return got == 0 ? Probe::kRefused : Probe::kSilent;
    }
  }
  return answer[0] == proto::ByteOf(proto::ResponseCode::Error) ? Probe::kServed : Probe::kSilent;
}

struct Opened {
  std::vector<net::Socket> served;
  int refused = 0;
  int silent = 0;
};

// Opens n connections one after another, each probed before the next opens,
// so that the server sees them in order.
Opened openConnections(const std::string& addr, int n) {
  Opened out;
  for (int i = 0; i < n; ++i) {
    auto s = net::Dial(addr);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      break;
    }
    switch (probe(*s)) {
      case Probe::kServed:
        out.served.push_back(std::move(*s));
        break;
      case Probe::kRefused:
        ++out.refused;
        break;
      case Probe::kSilent:
        ++out.silent;
        break;
    }
  }
  return out;
}

// A client connection once the server has room for one (a closed connection
// gives its place back when the server has seen the close).
std::optional<qc::Connection> connectWhenServed(const std::string& addr) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = qc::Connection::Connect(addr);
    if (c && c->GetMetric(999'999)) return std::move(*c);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Batches that fill several pages: each page append opens its REDO file.
void appendPages(qc::Connection& c, MetricID id) {
  ASSERT_TRUE(c.AddMetric({id, MetricType::Instant, 2}));
  std::uint32_t t = 1'000'000;
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<Measure> ms;
    for (int i = 0; i < 60'000; ++i, ++t) ms.push_back({t, (t * 7919 % 100'003) / 100.0});
    auto st = c.AppendMeasures({id, ms});
    ASSERT_TRUE(st) << st.error().Text();
  }
  auto all = c.ListAllInstantMeasures(id);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 240'000u);
}

struct CapCase {
  const char* name;
  std::vector<std::string> limits;
  std::string ini;
  int connections;
  int expectServed;  // 0: whatever the descriptor limit leaves
};

void PrintTo(const CapCase& tc, std::ostream* os) { *os << tc.name; }

class ConnectionCap : public ::testing::TestWithParam<CapCase> {};

// More connections than fit: the extra ones are closed at once, the others
// are served, page appends still open their files, the refusals are logged
// once, a closed connection's place is taken again, and SIGTERM ends the
// server with 0 while it is full.
TEST_P(ConnectionCap, ExtraConnectionsAreRefusedAndTheServerLives) {
  const CapCase& tc = GetParam();
  auto server = LimitedServer::Start(tc.limits, tc.ini);
  ASSERT_TRUE(server);

  Opened opened = openConnections(server->addr(), tc.connections);
  EXPECT_EQ(opened.silent, 0) << "connections neither served nor closed";
  const int served = static_cast<int>(opened.served.size());
  EXPECT_EQ(served + opened.refused, tc.connections);
  if (tc.expectServed > 0) {
    EXPECT_EQ(served, tc.expectServed);
  } else {
    EXPECT_GE(served, 8);
  }
  ASSERT_GE(opened.refused, 1);
  EXPECT_TRUE(server->process().WaitForStdout("connections open (maxConnections)", kHang));
  EXPECT_EQ(Count(server->log(), "connections open (maxConnections)"), 1u) << server->log();

  // One place freed, and taken by a client that fills pages.
  opened.served.pop_back();
  auto client = connectWhenServed(server->addr());
  ASSERT_TRUE(client) << server->log();
  appendPages(*client, 7);

  // Still full: the next one is refused again, and the server stops cleanly.
  Opened more = openConnections(server->addr(), 2);
  EXPECT_EQ(more.refused, 2);
  EXPECT_EQ(server->Stop(), 0) << server->log();
  EXPECT_NE(server->log().find("database stopped."), std::string::npos);
  EXPECT_EQ(server->log().find("too many open files"), std::string::npos) << server->log();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ConnectionCap,
    ::testing::Values(CapCase{"FewDescriptors", {"--nofile=64:64"}, "", 80, 0},
                      CapCase{"MaxConnections", {}, "maxConnections = 4\n", 7, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Too little address space for another thread (as under `ulimit -v`): the
// connection whose thread cannot be created is closed, with one log line for
// the run of them; the served ones go on, a closed one's place is taken again,
// and SIGTERM still ends the server with 0. Sanitizer runtimes reserve far
// more address space than any such limit allows, so their builds skip it.
TEST(ThreadLimit, AConnectionWithoutAThreadIsRefusedAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer";
#endif
  auto server = LimitedServer::Start({"--as=1073741824"}, "");
  ASSERT_TRUE(server);
  Opened opened;
  for (int i = 0; i < 4000 && opened.refused < 5; ++i) {
    Opened one = openConnections(server->addr(), 1);
    for (auto& s : one.served) opened.served.push_back(std::move(s));
    opened.refused += one.refused;
    opened.silent += one.silent;
  }
  EXPECT_EQ(opened.silent, 0);
  ASSERT_GE(opened.refused, 5) << "the address space never ran out";
  ASSERT_GE(opened.served.size(), 8u);
  EXPECT_TRUE(server->process().WaitForStdout("refused: pthread_create", kHang));
  EXPECT_EQ(Count(server->log(), "refused: pthread_create"), 1u) << server->log();

  // Every served connection still answers.
  for (auto& s : opened.served) ASSERT_EQ(probe(s), Probe::kServed);
  opened.served.resize(opened.served.size() / 2);
  auto client = connectWhenServed(server->addr());
  ASSERT_TRUE(client) << server->log();
  ASSERT_TRUE(client->AddMetric({5, MetricType::Instant, 0}));
  ASSERT_TRUE(client->AppendMeasures({5, {{100, 1}, {101, 2}}}));
  EXPECT_EQ(server->Stop(), 0) << server->log();
  EXPECT_NE(server->log().find("database stopped."), std::string::npos);
}

// A client that asks for a long listing and never reads: its send makes no
// progress, so after sendTimeout the server cuts it, which hands back the
// listing's shared lock, and an append to the metric (which needs the
// exclusive lock) goes through.
TEST(StuckReader, IsCutAfterTheSendTimeoutAndFreesTheMetric) {
  auto server = LimitedServer::Start({}, "sendTimeout = 1\n");
  ASSERT_TRUE(server);
  constexpr MetricID kID = 3;
  // 10 MB of records, more than both sockets buffer.
  constexpr std::uint32_t kMeasures = 500'000;
  {
    auto c = qc::Connection::Connect(server->addr());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->AddMetric({kID, MetricType::Cumulative, 0}));
    for (std::uint32_t t0 = 1; t0 <= kMeasures; t0 += 50'000) {
      std::vector<Measure> ms;
      for (std::uint32_t t = t0; t < t0 + 50'000; ++t) ms.push_back({t, static_cast<double>(t)});
      ASSERT_TRUE(c->AppendMeasures({kID, ms}));
    }
  }

  auto stuck = net::Dial(server->addr());
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(stuck->WriteAll(
      proto::EncodeMetricIDReq(proto::MessageType::ListAllCumulativeMeasures, kID)));

  auto appended = std::async(std::launch::async, [&] {
    auto c = qc::Connection::Connect(server->addr());
    if (!c) return false;
    return c->AppendMeasures({kID, {{kMeasures + 1, kMeasures + 1.0}}}).has_value();
  });
  ASSERT_EQ(appended.wait_for(kHang), std::future_status::ready) << "the append still waits";
  EXPECT_TRUE(appended.get());
  EXPECT_TRUE(server->process().WaitForStdout("i/o timeout", kHang)) << server->log();

  // The stuck connection was closed: reading it now ends, short of the
  // whole listing, instead of waiting.
  ASSERT_TRUE(stuck->SetReadTimeout(kHang));
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t total = 0;
  for (;;) {
    IoResult r = stuck->Read(buf);
    total += static_cast<std::size_t>(r.n);
    if (r.err) {
      EXPECT_FALSE(r.err->message().ends_with("i/o timeout")) << "the server kept it open";
      break;
    }
  }
  EXPECT_LT(total, std::size_t{kMeasures} * 20);

  auto c = qc::Connection::Connect(server->addr());
  ASSERT_TRUE(c);
  auto all = c->ListAllCumulativeMeasures(kID);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), kMeasures + 1);
  EXPECT_EQ(server->Stop(), 0) << server->log();
}

// The configuration keys of the limits: malformed values stop the start with
// a clear message, as the other keys do.
TEST(LimitKeys, MalformedValuesStopTheStart) {
  struct {
    std::string ini;
    std::string message;
  } cases[] = {
      {"maxConnections = many\n", "'maxConnections' option must be a non-negative integer"},
      {"sendTimeout = -1\n", "'sendTimeout' option must be a non-negative integer"},
  };
  for (const auto& tc : cases) {
    const std::string dir = testutil::MakeTempDir("quarvel-limits");
    testutil::WriteFile(dir + "/database.ini",
                        testutil::DatabaseIni(testutil::FreePort(), dir, dir, "test") + tc.ini);
    ChildProcess::Options c;
    c.binary = testutil::BinPath("database");
    c.args = {"-c", "database.ini"};
    c.cwd = dir;
    auto r = testutil::RunProgram(c);
    EXPECT_EQ(r.status, 1) << tc.ini;
    EXPECT_NE(r.err.find(tc.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quarvel
