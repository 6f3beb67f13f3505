/*
 * Runs execQuery over one end of a Unix socket pair while a thread on the other end plays the
 * server with one canned answer. The client side fills a WorkerStat and the server side tallies
 * the first byte of the requests, so the success test can hold the two counts against each other.
 * The failure test compares the error messages instead. Both close the connection before the
 * server thread is joined, because end of stream is what ends that thread.
 */
#include "tools/exec_query.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

namespace quarvel::pummel {
namespace {

// Answers every request that arrives on fd with the same bytes and counts the
// requests by message type. The client writes each request in one call and
// waits for its answer, so every read returns one whole request.
class FakeServer {
 public:
  FakeServer(int fd, std::vector<std::uint8_t> answer)
      : fd_(fd), answer_(std::move(answer)), thread_([this] { serve(); }) {}
  ~FakeServer() {
    // The thread is no longer joinable once TypesSeen() has run, and a second join would throw.
    // The descriptor is closed after the join, so serve() is never left reading a closed one.
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  // Waits until the client has closed its end.
  const std::map<int, int>& TypesSeen() {
    // The join also puts the thread's last write to types_ before the return, which is why the map
    // needs no lock. Call this once, after the client's Close(), or it blocks for good.
    thread_.join();
    return types_;
  }

 private:
  void serve() {
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      // 0 means the client closed its end and a negative value means an error; either one ends the
      // thread.
      if (n <= 0) return;
      types_[buf[0]]++;
      if (write(fd_, answer_.data(), answer_.size()) != static_cast<ssize_t>(answer_.size()))
        return;
    }
  }

  int fd_;
  std::vector<std::uint8_t> answer_;
  std::map<int, int> types_;
  // Has to stay the last member: members are initialised in declaration order, and the thread
  // starts using fd_, answer_ and types_ as soon as it is built.
  std::thread thread_;
};

std::vector<MetricInfo> mixedMetrics() {
  std::vector<MetricInfo> metrics;
  // Odd ids are instant and even ids cumulative, ten of each, so the listings of both kinds can be
  // drawn.
  for (MetricID id = 1; id <= 20; id++) {
    metrics.push_back(
        {id, id % 2 == 0 ? MetricType::Cumulative : MetricType::Instant, 2, 1'600'000'000,
         1'700'000'000, 0});
  }
  return metrics;
}

TEST(ExecQueryTest, EveryQueryIsCountedUnderItsMethodAndRange) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FakeServer server(fds[1], {254});  // every listing answered with no records
  auto conn = client::Connection::FromDescriptor(fds[0]);
  SharedRandom random(23);
  auto gen = RandomQueryGenerator::NewRandomQueryGenerator(
      {mixedMetrics(), kListCurrentValuesProbability, kListPeriodsProbability,
       kTimeRangeProbabilities},
      random);
  ASSERT_TRUE(gen.has_value());
  WorkerStat stat;
  for (int i = 0; i < 300; i++) {
    Status result = execQuery(conn, *gen, stat);
    ASSERT_TRUE(result.has_value()) << result.error().message();
  }
  conn.Close();
  const std::map<int, int>& types = server.TypesSeen();

  EXPECT_EQ(stat.queries, 300);
  std::int64_t ranged = 0, byRange = 0;
  // The message types of the five methods, in method order.
  const int typeOfMethod[kMethodsQty] = {33, 44, 3, 4, 2};
  for (int m = 0; m < kMethodsQty; m++) {
    auto seen = types.find(typeOfMethod[m]);
    EXPECT_EQ(stat.method_calls[m], seen == types.end() ? 0 : seen->second) << m;
    // Without this, the equality above would also hold at 0 for a method that was never sent.
    EXPECT_GT(stat.method_calls[m], 0) << m;
    // listCurrentValues takes no time range, so the range counters must add up to the calls of the
    // other four methods.
    if (m != static_cast<int>(Method::listCurrentValues)) ranged += stat.method_calls[m];
  }
  for (int r = 0; r < kTimeRangesQty; r++) byRange += stat.time_range_calls[r];
  EXPECT_EQ(byRange, ranged);
  WorkerStat::Duration methodsTime{0};
  for (auto d : stat.elapsed_time_by_methods) methodsTime += d;
  EXPECT_EQ(methodsTime, stat.elapsed_time);
  EXPECT_GT(stat.elapsed_time.count(), 0);
}

TEST(ExecQueryTest, FailedQueriesNameTheirCallAndStillCount) {
  // With currentValues at 0 the two required calls are the sole possible ones, and 40 draws should
  // show both. At 99 the metric's own listings may turn up or not, so they are allowed but not
  // required.
  struct Case {
    int currentValues;
    std::uint8_t metricType;
    std::set<std::string> required;  // each appears in 40 queries
    std::set<std::string> allowed;   // and nothing else
  } cases[] = {
      {0, 2, {"ListInstantMeasures(7): 1: NoMetric", "ListInstantPeriods(7): 1: NoMetric"}, {}},
      {0,
       1,
       {"ListCumulativeMeasures(7): 1: NoMetric", "ListCumulativePeriods(7): 1: NoMetric"},
       {}},
      {99,
       1,
       {"ListCurrentValues: 1: NoMetric"},
       {"ListCumulativeMeasures(7): 1: NoMetric", "ListCumulativePeriods(7): 1: NoMetric"}},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FakeServer server(fds[1], {253, 1, 0});
    auto conn = client::Connection::FromDescriptor(fds[0]);
    SharedRandom random(29);
    auto gen = RandomQueryGenerator::NewRandomQueryGenerator(
        {{{7, static_cast<MetricType>(c.metricType), 0, 1'600'000'000, 1'700'000'000, 0}},
         c.currentValues,
         50,
         kTimeRangeProbabilities},
        random);
    ASSERT_TRUE(gen.has_value());
    WorkerStat stat;
    std::set<std::string> seen;
    for (int i = 0; i < 40; i++) {
      Status result = execQuery(conn, *gen, stat);
      ASSERT_FALSE(result.has_value());
      seen.insert(result.error().message());
    }
    conn.Close();
    EXPECT_EQ(stat.queries, 40);
    for (const std::string& message : c.required) EXPECT_TRUE(seen.contains(message)) << message;
    for (const std::string& message : seen) {
      EXPECT_TRUE(c.required.contains(message) || c.allowed.contains(message)) << message;
    }
  }
}

}  // namespace
}  // namespace quarvel::pummel
