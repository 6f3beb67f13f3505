// pummel: a load test of the database's read path. It opens the configured
// number of connections at once, sends random queries over each (one query at
// a time per connection) and prints the time they took, by query method and
// by time range.
#include <fmt/format.h>
#include <quarvel/client.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "tools/exec_query.h"
#include "tools/metrics_info.h"
#include "tools/pummel_config.h"
#include "tools/query_generator.h"
#include "tools/report.h"
#include "tools/shared_random.h"
#include "tools/worker_stat.h"

namespace {

using namespace quarvel;
using namespace quarvel::pummel;

// How the connections are driven. Up to kConnsPerProcessorForThreads per
// usable processor, each has a thread of its own that blocks in every call:
// the answer then wakes exactly the thread that waits for it, which sends the
// next query at once. Beyond that, the threads' sleeps and wake-ups become
// most of the program's processor time per query (at 100 connections on three
// processors the loop below takes some 40% less), so the connections are
// shared by one thread per processor, each with its own epoll set: a thread
// sends the next query of every connection whose answer it has read and
// sleeps only when none of its connections has anything to read. Either way
// each connection keeps its own WorkerStat and runs its queries one after
// another.
constexpr std::size_t kConnsPerProcessorForThreads = 4;

// A thread per connection.
void runConnection(const Config& config, const RandomQueryGenerator& generator, WorkerStat& stat,
                   Logger& log) {
  auto conn = client::Connection::Connect(config.database_addr);
  if (!conn) Fatal(conn.error().Text());
  QueryBuffers buffers;
  for (std::int64_t i = 0; i < config.requests_per_conn; i++) {
    Status result = execQuery(*conn, generator, stat, buffers);
    if (!result) log.Print(result.error().message());
  }
  conn->Close();
}

struct ConnTask {
  client::Connection conn;
  WorkerStat* stat;
  std::int64_t left;  // queries not yet started
  QueryBuffers buffers;
  QueryInFlight query;
};

int usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The connections of one thread: stats[i] for every i in `mine`.
void runConnections(const Config& config, const RandomQueryGenerator& generator,
                    std::span<WorkerStat* const> mine, Logger& log) {
  std::vector<ConnTask> tasks;
  tasks.reserve(mine.size());
  for (WorkerStat* stat : mine) {
    auto conn = client::Connection::Connect(config.database_addr);
    if (!conn) Fatal(conn.error().Text());
    tasks.push_back({std::move(*conn), stat, config.requests_per_conn, {}, {}});
  }
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) Fatalf("epoll_create1: {}", std::strerror(errno));

  auto finish = [&](ConnTask& t) {
    Status result = t.query.Finish(t.conn, t.buffers, *t.stat);
    if (!result) log.Print(result.error().message());
  };
  // Runs the task's queries until one waits for its answer (true) or none is
  // left (false: the connection is closed).
  auto advance = [&](ConnTask& t) {
    while (t.left > 0) {
      t.left--;
      t.query.Start(t.conn, generator, t.buffers);
      if (t.query.sent() && !t.conn.AnswerReady()) return true;
      finish(t);
    }
    t.conn.Close();
    return false;
  };

  std::size_t active = 0;
  for (ConnTask& t : tasks) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &t;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, t.conn.Descriptor(), &ev) != 0) {
      Fatalf("epoll_ctl: {}", std::strerror(errno));
    }
    if (advance(t)) active++;
  }
  std::array<epoll_event, 128> events;
  while (active > 0) {
    const int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fatalf("epoll_wait: {}", std::strerror(errno));
    }
    for (int i = 0; i < n; i++) {
      ConnTask& t = *static_cast<ConnTask*>(events[i].data.ptr);
      if (!t.conn.ReadAvailable()) continue;
      finish(t);
      if (!advance(t)) active--;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags(argv[0]);
  std::string* configPath = flags.String("c", "pummel.ini", "path to *.ini config file");
  flags.SetUsage([&] {
    flags.Output() << "Quarvel project. Load test. Version: 1.0\n"
                   << "\npummel.ini example:\n\ndatabaseAddr    = :12345\n"
                      "metricsInfo     = ../../datadir/metrics.info\n"
                      "connections     = 1000\nrequestsPerConn = 500\n\n"
                   << fmt::format("Usage:\n\t{} -c path/to/config.ini\n\n", argv[0]);
    flags.PrintDefaults();
  });
  ParseResult parsed = flags.Parse(argc, argv);
  if (!parsed.ok()) return parsed.exit_code();

  auto config = loadConfig(*configPath);
  if (!config) Fatal(config.error().message());
  auto seed = std::chrono::system_clock::now().time_since_epoch().count();
  SharedRandom random(static_cast<std::uint64_t>(seed));
  auto metrics = ReadMetricsInfo(config->metrics_info);
  if (!metrics) Fatal(metrics.error().message());

  auto generator = RandomQueryGenerator::NewRandomQueryGenerator(
      {std::move(*metrics), kListCurrentValuesProbability, kListPeriodsProbability,
       kTimeRangeProbabilities},
      random);
  if (!generator) Fatal(generator.error().message());
  std::vector<WorkerStat> stats(config->connections);
  Logger log(STDERR_FILENO);

  auto t0 = std::chrono::steady_clock::now();
  const auto processors = static_cast<std::size_t>(usableProcessors());
  std::vector<std::thread> threads;
  // Each thread's connections, by their WorkerStats.
  std::vector<std::vector<WorkerStat*>> shares;
  if (stats.size() > kConnsPerProcessorForThreads * processors) {
    shares.resize(processors);
    for (std::size_t i = 0; i < stats.size(); i++) shares[i % processors].push_back(&stats[i]);
  }
  const std::size_t threadsQty = shares.empty() ? stats.size() : shares.size();
  threads.reserve(threadsQty);
  for (std::size_t i = 0; i < threadsQty; i++) {
    try {
      if (shares.empty()) {
        threads.emplace_back(runConnection, std::cref(*config), std::cref(*generator),
                             std::ref(stats[i]), std::ref(log));
      } else {
        threads.emplace_back(runConnections, std::cref(*config), std::cref(*generator),
                             std::span<WorkerStat* const>(shares[i]), std::ref(log));
      }
    } catch (const std::system_error& e) {
      // More connections than the system grants threads: say so instead of aborting.
      Fatalf("start connection thread {} of {}: {}", threads.size() + 1, threadsQty, e.what());
    }
  }
  for (std::thread& t : threads) t.join();
  auto testingTime = std::chrono::steady_clock::now() - t0;

  WorkerStat total;
  for (const WorkerStat& stat : stats) total.Add(stat);
  std::string report =
      FormatReport(config->connections, config->requests_per_conn, total,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(testingTime));
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
