// A full disk, through the real server: the database directory is a 20 MiB
// tmpfs that the test mounts (as root; skipped where mounting is not allowed),
// filled through the client library with batch appends and the raw protocol
// with single appends, until the server refuses or stops.
//
// What a user checks afterwards: every acknowledged measure is listed, a
// refused append was answered with an error code rather than a closed
// connection, and once space is freed the server (started again where it
// stopped) serves every acknowledged change and takes appends again. A ballast
// file written before the server starts is what gets freed.
#include <gtest/gtest.h>
#include <quarvel/client.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "protocol/proto.h"
#include "testutil/server_process.h"

namespace quarvel {
namespace {

namespace qc = quarvel::client;
using testutil::ServerProcess;

constexpr int kBatchMetrics = 6;
constexpr std::uint32_t kSingleMetric = 100;
constexpr std::uint32_t kScratchMetric = 200;
constexpr int kBatchSize = 2000;
constexpr std::uintmax_t kBallastBytes = 6u << 20;
// Far more than the tmpfs can hold: reaching it means nothing was refused.
constexpr std::size_t kMaxMeasures = 4'000'000;

// Measures that compress badly, so that pages fill fast; each metric its own
// series.
class Series {
 public:
  explicit Series(std::uint32_t seed) : seed_(seed) {}
  Measure Next() {
    seed_ = seed_ * 1103515245u + 12345u;
    t_ += 1 + (seed_ >> 16) % 97;
    return {t_, static_cast<double>(seed_ % 20000001) - 10000000};
  }

 private:
  std::uint32_t seed_;
  std::uint32_t t_ = 1'700'000'000;
};

// What the client was told about one metric.
struct Model {
  std::vector<Measure> acked;    // answered success, oldest first
  std::vector<Measure> refused;  // answered an error; a prefix may be stored
};

// One single append over the raw protocol: its error code, 0 for success, -1
// when the connection closed without an answer.
int AppendOne(net::Socket& s, std::uint32_t id, Measure m) {
  if (!s.WriteAll(proto::EncodeAppendMeasureReq({id, m.timestamp, m.value}))) return -1;
  std::uint8_t b[3] = {};
  std::size_t want = 1;
  std::size_t got = 0;
  while (got < want) {
    IoResult r = s.Read(std::span(b + got, want - got));
    got += static_cast<std::size_t>(r.n);
    if (got == 1 && b[0] == proto::ByteOf(proto::ResponseCode::Error)) want = 3;
    if (r.err && got < want) return -1;
  }
  if (b[0] == proto::ByteOf(proto::ResponseCode::Success)) return 0;
  if (b[0] != proto::ByteOf(proto::ResponseCode::Error)) return -1;
  return b[1] | b[2] << 8;
}

// The listed measures, oldest first, are the acknowledged ones followed by a
// prefix of the refused ones.
void ExpectServes(qc::Connection& c, std::uint32_t id, const Model& model) {
  SCOPED_TRACE(::testing::Message() << "metric " << id);
  auto listed = c.ListAllInstantMeasures(id);
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<Measure> got;
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    got.push_back({it->timestamp, it->value});
  }
  ASSERT_GE(got.size(), model.acked.size());
  ASSERT_LE(got.size(), model.acked.size() + model.refused.size());
  for (std::size_t i = 0; i < model.acked.size(); ++i) {
    ASSERT_EQ(got[i].timestamp, model.acked[i].timestamp) << "acknowledged measure " << i;
    ASSERT_EQ(got[i].value, model.acked[i].value) << "acknowledged measure " << i;
  }
  for (std::size_t i = model.acked.size(); i < got.size(); ++i) {
    const Measure& r = model.refused[i - model.acked.size()];
    ASSERT_EQ(got[i].timestamp, r.timestamp) << "measure " << i << " was never sent";
  }
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mountPoint_ = testutil::MakeTempDir("quarvel-full-disk");
    if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=20m") != 0) {
      GTEST_SKIP() << "cannot mount a size-limited tmpfs here (" << std::strerror(errno)
                   << "); the full-disk tests need root and the mount permission";
    }
    mounted_ = true;
    dir_ = mountPoint_ + "/db";
    std::filesystem::create_directory(dir_);
    ballast_ = mountPoint_ + "/ballast";
    WriteBallast(kBallastBytes);
  }

  void WriteBallast(std::uintmax_t bytes) {
    std::ofstream out(ballast_, std::ios::binary | std::ios::app);
    std::vector<char> block(64 << 10, 'x');
    for (std::uintmax_t n = 0; n < bytes; n += block.size()) {
      out.write(block.data(),
                static_cast<std::streamsize>(std::min<std::uintmax_t>(block.size(), bytes - n)));
    }
    ASSERT_TRUE(out.good());
  }

  std::uintmax_t FreeBytes() const {
    struct statvfs st;
    EXPECT_EQ(::statvfs(mountPoint_.c_str(), &st), 0);
    return static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
  }

  void TearDown() override {
    server_.reset();  // kills a server still running, before its disk goes
    if (mounted_) {
      EXPECT_EQ(::umount2(mountPoint_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  }

  void StartServer() {
    ServerProcess::Options o;
    o.dir = dir_;
    o.extraIni = extraIni_;
    server_ = ServerProcess::Start(o);
    ASSERT_TRUE(server_) << ServerProcess::LastError();
    auto c = qc::Connection::Connect(server_->addr());
    ASSERT_TRUE(c) << c.error().Text();
    conn_.emplace(std::move(*c));
    auto s = net::Dial(server_->addr());
    ASSERT_TRUE(s);
    single_.emplace(std::move(*s));
  }

  // Appends until the server refuses or stops; true when it refused a batch
  // and a single append with ErrUnexpected, false when it stopped.
  bool Fill() {
    std::size_t sent = 0;
    bool batchRefused = false;
    bool singleRefused = false;
    while (sent < kMaxMeasures && !(batchRefused && singleRefused)) {
      for (int m = 0; m < kBatchMetrics && !batchRefused; ++m) {
        const std::uint32_t id = static_cast<std::uint32_t>(m + 1);
        std::vector<Measure> batch;
        for (int i = 0; i < kBatchSize; ++i) batch.push_back(series_.at(id).Next());
        sent += batch.size();
        auto st = conn_->AppendMeasures({id, batch});
        Model& model = models_[id];
        if (st) {
          model.acked.insert(model.acked.end(), batch.begin(), batch.end());
          continue;
        }
        if (!st.error().is_protocol()) {  // the server stopped; the batch may be stored
          model.refused = batch;
          return false;
        }
        EXPECT_EQ(st.error().code(), proto::ErrUnexpected) << st.error().Text();
        model.refused = batch;
        batchRefused = true;
      }
      for (int i = 0; i < 200 && !singleRefused; ++i) {
        const Measure m = series_.at(kSingleMetric).Next();
        ++sent;
        const int code = AppendOne(*single_, kSingleMetric, m);
        Model& model = models_[kSingleMetric];
        if (code == 0) {
          model.acked.push_back(m);
          continue;
        }
        if (code < 0) {
          model.refused = {m};
          return false;
        }
        EXPECT_EQ(code, proto::ErrUnexpected);
        model.refused = {m};
        singleRefused = true;
      }
    }
    EXPECT_LT(sent, kMaxMeasures) << "the disk never filled";
    return batchRefused && singleRefused;
  }

  void AddMetrics() {
    for (int m = 1; m <= kBatchMetrics; ++m) {
      ASSERT_TRUE(conn_->AddMetric({static_cast<std::uint32_t>(m), MetricType::Instant, 0}));
      series_.emplace(m, Series(static_cast<std::uint32_t>(m)));
    }
    ASSERT_TRUE(conn_->AddMetric({kSingleMetric, MetricType::Instant, 0}));
    series_.emplace(kSingleMetric, Series(kSingleMetric));
    ASSERT_TRUE(conn_->AddMetric({kScratchMetric, MetricType::Instant, 0}));
    ASSERT_TRUE(conn_->AppendMeasures({kScratchMetric, {{1'700'000'000, 1}, {1'700'000'001, 2}}}));
  }

  void ExpectServesEverything() {
    for (const auto& [id, model] : models_) ExpectServes(*conn_, id, model);
  }

  // After the space came back: new appends to every metric are taken.
  void ExpectAcceptsAppends() {
    for (auto& [id, model] : models_) {
      std::vector<Measure> more;
      for (int i = 0; i < 100; ++i) more.push_back(series_.at(id).Next());
      if (id == kSingleMetric) {
        for (const Measure& m : more) ASSERT_EQ(AppendOne(*single_, id, m), 0);
      } else {
        auto st = conn_->AppendMeasures({id, more});
        ASSERT_TRUE(st) << st.error().Text();
      }
      // The refused measures that were not stored are gone for good; those
      // that were stay before the new ones.
      auto listed = conn_->ListAllInstantMeasures(id);
      ASSERT_TRUE(listed);
      const std::size_t refusedStored = listed->size() - more.size() - model.acked.size();
      model.acked.insert(model.acked.end(), model.refused.begin(),
                         model.refused.begin() + static_cast<std::ptrdiff_t>(refusedStored));
      model.refused.clear();
      model.acked.insert(model.acked.end(), more.begin(), more.end());
      ExpectServes(*conn_, id, model);
    }
  }

  // Stops the server if it still runs (orderly: status 0; mayHaveFailed also
  // allows the code of a failed log write, for a disk that was full) and
  // starts it again on the same files.
  void Restart(bool mayHaveFailed = false) {
    conn_.reset();
    single_.reset();
    if (!server_->process().Exited()) {
      const int status = server_->Stop();
      EXPECT_TRUE(status == 0 || (mayHaveFailed && status == 4)) << status << "\n"
                                                                 << server_->Stdout();
    }
    StartServer();
  }

  std::string mountPoint_;
  bool mounted_ = false;
  std::string dir_;
  std::string ballast_;
  std::string extraIni_;
  std::unique_ptr<ServerProcess> server_;
  std::optional<qc::Connection> conn_;
  std::optional<net::Socket> single_;
  std::map<std::uint32_t, Series> series_;
  std::map<std::uint32_t, Model> models_;
};

// With a reserve the server never runs the disk full: it refuses appends,
// keeps serving listings and deletions, and takes appends again as soon as
// space is freed, without a restart.
TEST_F(FullDisk, BelowTheReserveAppendsAreRefusedAndTheServerKeepsServing) {
  extraIni_ = "minFreeSpace = 4194304\n";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(AddMetrics());
  ASSERT_TRUE(Fill()) << "the server stopped:\n" << server_->Stdout() << server_->Stderr();

  ASSERT_NO_FATAL_FAILURE(ExpectServesEverything());
  EXPECT_TRUE(conn_->DeleteMetric(kScratchMetric)) << "deletions keep working";
  EXPECT_TRUE(server_->process().WaitForStdout("appends refused: ")) << server_->Stdout();

  std::filesystem::remove(ballast_);
  // The guard looks again within a fraction of a second; this bound only
  // catches a server that never does.
  bool accepted = false;
  for (int i = 0; i < 200 && !accepted; ++i) {
    const Measure m = series_.at(kSingleMetric).Next();
    const int code = AppendOne(*single_, kSingleMetric, m);
    ASSERT_GE(code, 0) << "the connection closed";
    if (code == 0) {
      models_[kSingleMetric].acked.push_back(m);
      accepted = true;
    } else {
      usleep(50'000);
    }
  }
  ASSERT_TRUE(accepted) << server_->Stdout();
  // The single append's refused measure was never stored.
  models_[kSingleMetric].refused.clear();
  EXPECT_TRUE(server_->process().WaitForStdout("appends accepted again: "));
  ASSERT_NO_FATAL_FAILURE(ExpectAcceptsAppends());

  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_NO_FATAL_FAILURE(ExpectServesEverything());
  ASSERT_NO_FATAL_FAILURE(ExpectAcceptsAppends());
  EXPECT_EQ(server_->Stop(), 0) << server_->Stdout();
}

// Without a reserve the disk really fills: page, REDO and log writes fail. The
// server may answer errors or stop, but it loses no acknowledged measure and,
// once space is freed, starts and takes appends again.
TEST_F(FullDisk, WithoutAReserveAFullDiskCostsNoAcknowledgedMeasureAndNoRestart) {
  extraIni_ = "minFreeSpace = 0\n";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(AddMetrics());
  // Either it refused appends with ErrUnexpected, or it stopped, with the
  // abort code of a failed log write, having answered what it could; it may
  // also stop a moment after refusing.
  if (!Fill()) {
    EXPECT_EQ(server_->process().Wait(), 4) << server_->Stdout() << server_->Stderr();
  }

  std::filesystem::remove(ballast_);
  ASSERT_NO_FATAL_FAILURE(Restart(/*mayHaveFailed=*/true));
  ASSERT_NO_FATAL_FAILURE(ExpectServesEverything());
  ASSERT_NO_FATAL_FAILURE(ExpectAcceptsAppends());
  EXPECT_EQ(server_->Stop(), 0) << server_->Stdout();
}

// The log itself runs out of space: single appends that fit their metrics'
// in-memory pages write nothing but the log. The append whose record cannot be
// written is answered ErrUnexpected before the server stops with the code of a
// failed log write; no torn packet is left, and every acknowledged append is
// served after the restart.
TEST_F(FullDisk, AFailedLogWriteAnswersTheAppendsInFlightBeforeTheServerStops) {
  extraIni_ = "minFreeSpace = 0\n";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  constexpr std::uint32_t kConns = 8;
  constexpr std::uint32_t kMetricsPerConn = 5;
  // Constant values every 10 s: a metric's in-memory page holds all of them.
  constexpr int kRounds = 2000;
  constexpr std::uint32_t kBatch = 10;
  for (std::uint32_t id = 1; id <= kConns * kMetricsPerConn; ++id) {
    ASSERT_TRUE(conn_->AddMetric({id, MetricType::Instant, 0}));
  }
  // Little left beyond the room the log reserved ahead of itself.
  const std::uintmax_t free = FreeBytes();
  ASSERT_GT(free, 1u << 20);
  ASSERT_NO_FATAL_FAILURE(WriteBallast(free - (256u << 10)));

  // Each connection appends to metrics of its own, half of them in batches
  // through the client library, half one measure at a time, so that the
  // appends of all of them share log packets.
  struct Conn {
    std::vector<int> codes;  // the answers, repeats folded; -1: connection closed
    // A change answered with an error was never logged; one cut off by the
    // stop may have been.
    std::map<std::uint32_t, Model> models;
  };
  std::vector<Conn> conns(kConns);
  std::vector<std::thread> threads;
  for (std::uint32_t c = 0; c < kConns; ++c) {
    threads.emplace_back([&, c] {
      const bool batches = c % 2 == 0;
      auto s = net::Dial(server_->addr());
      auto client = qc::Connection::Connect(server_->addr());
      if (!s || !client) return;
      Conn& conn = conns[c];
      std::uint32_t t = 1'700'000'000;
      for (int round = 0; round < kRounds; ++round) {
        t += 10 * kBatch;
        for (std::uint32_t k = 1; k <= kMetricsPerConn; ++k) {
          const std::uint32_t id = c * kMetricsPerConn + k;
          std::vector<Measure> ms;
          for (std::uint32_t i = 0; i < (batches ? kBatch : 1); ++i) ms.push_back({t + 10 * i, 42});
          int code = 0;
          if (batches) {
            auto st = client->AppendMeasures({id, ms});
            code = st ? 0 : st.error().is_protocol() ? st.error().code() : -1;
          } else {
            code = AppendOne(*s, id, ms[0]);
          }
          Model& model = conn.models[id];
          if (code == 0) model.acked.insert(model.acked.end(), ms.begin(), ms.end());
          if (code < 0) model.refused = ms;
          if (conn.codes.empty() || conn.codes.back() != code) conn.codes.push_back(code);
          if (code < 0) return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  bool answeredFailure = false;
  for (const Conn& conn : conns) {
    ASSERT_FALSE(conn.codes.empty());
    ASSERT_EQ(conn.codes.back(), -1) << "the log never filled the disk";
    // Successes, then failures answered, then the closed connection.
    const std::vector<int> withFailure{0, proto::ErrUnexpected, -1};
    const std::vector<int> closedOnly{0, -1};
    EXPECT_TRUE(conn.codes == withFailure || conn.codes == closedOnly)
        << ::testing::PrintToString(conn.codes);
    answeredFailure |= conn.codes == withFailure;
  }
  EXPECT_TRUE(answeredFailure) << "no append in flight was answered";
  EXPECT_EQ(server_->process().Wait(), 4) << server_->Stdout();
  EXPECT_NE(server_->Stdout().find("the log cannot be written, answering the changes in flight"),
            std::string::npos)
      << server_->Stdout();

  std::filesystem::remove(ballast_);
  ASSERT_NO_FATAL_FAILURE(Restart());
  // No torn packet was left to cut.
  EXPECT_EQ(server_->Stdout().find("torn last write"), std::string::npos) << server_->Stdout();
  EXPECT_EQ(server_->Stdout().find("cut back to"), std::string::npos) << server_->Stdout();
  for (const Conn& conn : conns) {
    for (const auto& [id, model] : conn.models) ExpectServes(*conn_, id, model);
  }
  EXPECT_EQ(AppendOne(*single_, 1, {1'800'000'000u, 1}), 0);
  EXPECT_EQ(server_->Stop(), 0) << server_->Stdout();
}

}  // namespace
}  // namespace quarvel
