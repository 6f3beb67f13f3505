// query_bench: how long the server takes to answer the queries pummel sends,
// and how fast a long listing streams.
//
// It starts the database program itself in a new temporary directory on a free
// port and fills it: `-metrics` gauges with one week of 60-second measures each
// (10,080 measures, most of them in stored pages, the newest in memory), and
// one gauge with `-long` measures. Then, from one connection, one query after
// another (each answer checked):
//   range      ListInstantMeasures over the last day of a random metric (1,440 records)
//   hourly     ListInstantPeriods by hour over the whole week, min, max and avg (168 records)
//   current    ListCurrentValues of 100 random metrics
// with the median and the 99th percentile of the time from sending the request
// to having decoded the whole answer; and the full listing of the long metric
// (ListAllInstantMeasures), in records per second received and decoded by the
// client, the median of `-full` runs.
//
//   query_bench [-bin build-release/bin/database] [-metrics 1000] [-long 1000000]
//               [-queries 2000] [-full 7] [-kinds range,hourly,current,full] [-keep]
//               [-tmp /tmp]
#include <fmt/format.h>
#include <quarvel/client.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/flags.h"
#include "platform/net.h"

namespace {

namespace qc = quarvel::client;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWeekStart = 1'767'225'600;  // 2026-01-01 00:00 UTC
constexpr int kWeekMeasures = 7 * 24 * 60;
constexpr std::uint32_t kStep = 60;
constexpr std::uint32_t kLongID = 1'000'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "query_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Server {
  pid_t pid = -1;
  std::string dir;
  std::string addr;
};

Server startServer(const std::string& bin, const std::string& parent) {
  Server s;
  std::string tmpl = parent + "/query-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  s.dir = tmpl;
  auto probe = quarvel::net::Listener::Listen(0);
  if (!probe) die(probe.error().message());
  const int port = probe->Port();
  probe->Close();
  s.addr = fmt::format("127.0.0.1:{}", port);
  std::ofstream(s.dir + "/database.ini") << fmt::format(
      "tcpPort = {}\ndir = {}\nredoDir = {}\ndatabaseName = bench\n", port, s.dir, s.dir);
  const std::string log = s.dir + "/server.log";
  s.pid = ::fork();
  if (s.pid == 0) {
    std::freopen(log.c_str(), "w", stdout);
    ::execl(bin.c_str(), bin.c_str(), "-c", (s.dir + "/database.ini").c_str(), nullptr);
    std::_Exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("database started") != std::string::npos) return s;
    int st;
    if (::waitpid(s.pid, &st, WNOHANG) == s.pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("the server did not start (" + bin + ")");
}

qc::Connection connect(const Server& s) {
  auto c = qc::Connection::Connect(s.addr);
  if (!c) die(c.error().Text());
  return std::move(*c);
}

// A gauge wandering around 20 with two digits, as a thermometer would.
std::vector<quarvel::Measure> series(std::uint32_t id, std::uint32_t start, int n) {
  std::mt19937 rng(id);
  std::vector<quarvel::Measure> ms;
  ms.reserve(static_cast<std::size_t>(n));
  int centi = 2000;
  for (int i = 0; i < n; ++i) {
    centi += static_cast<int>(rng() % 21) - 10;
    ms.push_back({start + kStep * static_cast<std::uint32_t>(i), centi / 100.0});
  }
  return ms;
}

void appendAll(qc::Connection& c, std::uint32_t id, const std::vector<quarvel::Measure>& ms) {
  for (std::size_t i = 0; i < ms.size(); i += 65535) {
    qc::AppendMeasuresReq req{
        id,
        {ms.begin() + static_cast<std::ptrdiff_t>(i),
         ms.begin() + static_cast<std::ptrdiff_t>(std::min(ms.size(), i + 65535))}};
    if (auto st = c.AppendMeasures(req); !st) die("AppendMeasures: " + st.error().Text());
  }
}

void fill(const Server& s, int metrics, int longMeasures) {
  const auto start = Clock::now();
  {
    auto c = connect(s);
    for (int id = 1; id <= metrics; ++id) {
      if (auto st = c.AddMetric({static_cast<std::uint32_t>(id), quarvel::MetricType::Instant, 2});
          !st) {
        die("AddMetric: " + st.error().Text());
      }
    }
    if (auto st = c.AddMetric({kLongID, quarvel::MetricType::Instant, 2}); !st) {
      die("AddMetric: " + st.error().Text());
    }
  }
  std::vector<std::thread> threads;
  constexpr int kFillers = 16;
  for (int f = 0; f < kFillers; ++f) {
    threads.emplace_back([&, f] {
      auto c = connect(s);
      for (int id = 1 + f; id <= metrics; id += kFillers) {
        appendAll(c, static_cast<std::uint32_t>(id),
                  series(static_cast<std::uint32_t>(id), kWeekStart, kWeekMeasures));
      }
    });
  }
  threads.emplace_back([&] {
    auto c = connect(s);
    appendAll(c, kLongID, series(kLongID, kWeekStart - kStep * longMeasures, longMeasures));
  });
  for (auto& t : threads) t.join();
  std::printf("filled %d metrics of %d measures and one of %d in %.1f s\n", metrics, kWeekMeasures,
              longMeasures, std::chrono::duration<double>(Clock::now() - start).count());
}

// CPU seconds the server has used so far (user and system), from /proc; on a
// shared machine this is steadier than the time an answer takes.
pid_t serverPid = -1;
double serverCPU() {
  std::ifstream in(fmt::format("/proc/{}/stat", serverPid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

template <class Query>
void timeQueries(const char* name, int n, Query&& query) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  const double cpu0 = serverCPU();
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    query(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double cpuUs = (serverCPU() - cpu0) * 1e6 / n;
  std::printf("%-8s %8d queries  median %8.1f us  p99 %8.1f us  server CPU %6.1f us/query\n", name,
              n, percentile(us, 0.5), percentile(us, 0.99), cpuUs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::FlagSet flags("query_bench");
  std::string* bin = flags.String("bin", "build-release/bin/database", "the database program");
  std::int64_t* metrics = flags.Int("metrics", 1000, "metrics with a week of measures");
  std::int64_t* longMeasures = flags.Int("long", 1'000'000, "measures of the long metric");
  std::int64_t* queries = flags.Int("queries", 2000, "queries of each kind");
  std::int64_t* fullRuns = flags.Int("full", 7, "full listings of the long metric");
  std::string* parent = flags.String("tmp", "/tmp", "where the server's data directory is made");
  bool* keep = flags.Bool("keep", false, "keep the data directory and print its path");
  std::string* kinds =
      flags.String("kinds", "range,hourly,current,full", "what to measure, comma-separated");
  if (auto r = flags.Parse(argc, argv); !r.ok()) return r.exit_code();
  std::vector<std::string> kindList;
  std::stringstream kindStream(*kinds);
  for (std::string k; std::getline(kindStream, k, ',');) kindList.push_back(k);
  auto wanted = [&](std::string_view kind) {
    return std::find(kindList.begin(), kindList.end(), kind) != kindList.end();
  };

  Server server = startServer(*bin, *parent);
  serverPid = server.pid;
  fill(server, static_cast<int>(*metrics), static_cast<int>(*longMeasures));

  auto c = connect(server);
  std::mt19937 rng(1);
  auto randomID = [&] {
    return static_cast<std::uint32_t>(1 + rng() % static_cast<std::uint32_t>(*metrics));
  };
  const std::uint32_t weekEnd = kWeekStart + kStep * (kWeekMeasures - 1);

  if (wanted("range"))
    timeQueries("range", static_cast<int>(*queries), [&](int) {
      auto got = c.ListInstantMeasures({randomID(), weekEnd - 86400 + 1, weekEnd, 0});
      if (!got) die("ListInstantMeasures: " + got.error().Text());
      if (got->size() != 1440) die(fmt::format("range: {} records", got->size()));
    });
  if (wanted("hourly"))
    timeQueries("hourly", static_cast<int>(*queries), [&](int) {
      auto got = c.ListInstantPeriods(
          {randomID(), kWeekStart, weekEnd, quarvel::GroupBy::GroupByHour,
           quarvel::AggregateMin | quarvel::AggregateMax | quarvel::AggregateAvg, 0, 0});
      if (!got) die("ListInstantPeriods: " + got.error().Text());
      if (got->size() < 168 || got->size() > 169)
        die(fmt::format("hourly: {} records", got->size()));
    });
  std::vector<quarvel::MetricID> ids(100);
  if (wanted("current"))
    timeQueries("current", static_cast<int>(*queries), [&](int) {
      for (auto& id : ids) id = randomID();
      auto got = c.ListCurrentValues(ids);
      if (!got) die("ListCurrentValues: " + got.error().Text());
      if (got->size() != ids.size() || (*got)[0].timestamp != weekEnd) die("current: wrong answer");
    });

  std::vector<double> rates;
  for (int i = 0; wanted("full") && i < *fullRuns; ++i) {
    const auto t0 = Clock::now();
    auto got = c.ListAllInstantMeasures(kLongID);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!got) die("ListAllInstantMeasures: " + got.error().Text());
    if (got->size() != static_cast<std::size_t>(*longMeasures)) {
      die(fmt::format("full listing: {} records", got->size()));
    }
    rates.push_back(static_cast<double>(got->size()) / s);
  }
  if (!rates.empty())
    std::printf("full     %8lld records  median %6.1f M records/s  (best %.1f)\n",
                static_cast<long long>(*longMeasures), percentile(rates, 0.5) / 1e6,
                *std::max_element(rates.begin(), rates.end()) / 1e6);

  ::kill(server.pid, SIGTERM);
  int st = 0;
  ::waitpid(server.pid, &st, 0);
  if (*keep) {
    std::printf("data kept in %s\n", server.dir.c_str());
  } else {
    std::filesystem::remove_all(server.dir);
  }
  return 0;
}
