// pummel: a load test of the database's read path. It opens the configured
// number of connections at once, sends random queries over each and prints
// the time they took, by query method and by time range.
#include <fmt/format.h>
#include <quarvel/client.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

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

// One connection thread: its own connection, its own WorkerStat.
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
  std::vector<std::thread> threads;
  threads.reserve(stats.size());
  for (WorkerStat& stat : stats) {
    try {
      threads.emplace_back(runConnection, std::cref(*config), std::cref(*generator), std::ref(stat),
                           std::ref(log));
    } catch (const std::system_error& e) {
      // More connections than the system grants threads: say so instead of aborting.
      Fatalf("start connection thread {} of {}: {}", threads.size() + 1, stats.size(), e.what());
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
