// pummel-fill: loads generated metrics into a running server and writes the
// metrics-information file that describes them, so that pummel has data to
// query. It reads databaseAddr and metricsInfo from pummel's INI file; the
// metrics it creates replace any with the same identifiers.
#include <fmt/format.h>
#include <quarvel/client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include "platform/flags.h"
#include "platform/fs.h"
#include "platform/ini.h"
#include "platform/log.h"
#include "tools/fill.h"
#include "tools/metrics_info.h"
#include "tools/progress.h"

// Runs as one sequence: options and INI file, then a plan of metrics, then the load over a single
// connection, then the metrics file. The plan drives all the later steps: its quantities give the
// progress total, its entries are created and filled one by one, and its text becomes the file.
// The file comes last, once every append has succeeded, because a failure on the way ends the
// program through Fatal or Fatalf.
int main(int argc, char** argv) {
  using namespace quarvel;
  using namespace quarvel::pummel;
  // Supplies the default of each numeric option, so the help text and a run without options agree.
  FillOptions defaults;
  FlagSet flags(argv[0]);
  std::string* configPath = flags.String("c", "pummel.ini", "path to pummel's *.ini config file");
  std::int64_t* metricsQty = flags.Int("metrics", defaults.metrics, "number of metrics to create");
  std::int64_t* days = flags.Int("days", defaults.days, "days of measures per metric, ending now");
  std::int64_t* interval =
      flags.Int("interval", defaults.interval_seconds, "seconds between two measures");
  std::int64_t* first = flags.Int("first", defaults.first_metric_id, "first metric identifier");
  flags.SetUsage([&] {
    flags.Output()
        << "Quarvel project. Data for the load test.\n\n"
        << "Creates metrics in the server named by databaseAddr, instant and cumulative\n"
           "in turn, fills them with measures and writes the file named by metricsInfo.\n"
           "Metrics with the same identifiers are deleted first.\n\n"
        << fmt::format(
               "Usage:\n\t{} -c path/to/pummel.ini [-metrics N] [-days N] "
               "[-interval SECONDS] [-first ID]\n\n",
               argv[0]);
    flags.PrintDefaults();
  });
  ParseResult parsed = flags.Parse(argc, argv);
  if (!parsed.ok()) return parsed.exit_code();

  auto ini = ReadIniFile(*configPath);
  if (!ini) Fatal(ini.error().message());
  std::string addr = ini->GetString("databaseAddr");
  std::string infoPath = ini->GetString("metricsInfo");
  // Checked before connecting, so a missing name stops the run before any metric is deleted or
  // loaded.
  if (infoPath.empty()) Fatalf("{}: metricsInfo names no file", *configPath);

  // Planning also precedes the connection: options that PlanFill rejects leave the server's data
  // untouched.
  auto plan = PlanFill({*first, *metricsQty, *days, *interval}, std::time(nullptr));
  if (!plan) Fatal(plan.error().message());

  auto conn = client::Connection::Connect(addr);
  if (!conn) Fatalf("client.Connect({}): {}", addr, conn.error().Text());
  // Seeded from the clock, so measures differ from run to run.
  std::mt19937_64 random(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  auto start = std::chrono::steady_clock::now();
  std::int64_t loaded = 0;
  std::uint64_t planned = 0;
  // Summed up front because the progress display needs its total before the first batch is sent.
  for (const MetricInfo& m : *plan) planned += static_cast<std::uint64_t>(m.qty);
  std::atomic<std::uint64_t> appended{0};  // read by the progress thread
  tools::Progress progress({.label = "pummel-fill", .total = planned},
                           [&] { return appended.load(std::memory_order_relaxed); });
  for (const MetricInfo& m : *plan) {
    (void)conn->DeleteMetric(m.metric_id);  // absent is fine
    auto added = conn->AddMetric({m.metric_id, m.metric_type,
                                  static_cast<std::uint8_t>(m.frac_digits)});
    if (!added) Fatalf("conn.AddMetric({}): {}", m.metric_id, added.error().Text());
    // 65535 is the largest batch of measures the server is built for.
    for (auto& batch : FillMeasures(m, *interval, 65535, random)) {
      // Read before the move below, after which the batch's size can't be relied on.
      const std::size_t n = batch.size();
      auto st = conn->AppendMeasures({m.metric_id, std::move(batch)});
      if (!st) Fatalf("conn.AppendMeasures({}): {}", m.metric_id, st.error().Text());
      // Counted after the append succeeded. Relaxed order is enough because the number stands
      // alone and publishes no other data.
      appended.fetch_add(n, std::memory_order_relaxed);
    }
    loaded += m.qty;
  }
  progress.Stop();
  conn->Close();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Written under a temporary name first, so that a run cut short never leaves
  // a file that describes data the server does not hold.
  std::string text = FormatMetricsInfo(*plan);
  // Next to the final file, so the rename stays within one directory.
  std::string tmpPath = infoPath + ".tmp";
  auto& fsys = fs::DefaultFileSystem();
  // A bare file name has the parent "." and needs no directory made.
  if (std::string parent = fs::DirName(infoPath); parent != "." && parent != infoPath) {
    if (auto st = fsys.MkdirAll(parent); !st) Fatal(st.error().message());
  }
  // A view of the text, not a copy, so text must outlive the write.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto st = fs::WriteFileSynced(fsys, tmpPath, bytes); !st) Fatal(st.error().message());
  if (auto st = fsys.Rename(tmpPath, infoPath); !st) Fatal(st.error().message());
  // With no measurable time the rate prints as 0 instead of dividing by zero; 1,000,000 measures
  // in 4 seconds print as 250000 measures/s.
  fmt::print("Loaded {} metrics with {} measures in {:.1f} seconds ({:.0f} measures/s)\n",
             plan->size(), loaded, seconds, seconds > 0 ? loaded / seconds : 0.0);
  fmt::print("Wrote {}\n", infoPath);
  return 0;
}
