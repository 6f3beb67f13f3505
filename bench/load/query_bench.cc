// query_bench: how long the server takes to answer the queries pummel sends,
// and how fast a long listing streams.
//
// It starts the database program itself in a new temporary directory on a free
// port and fills it: `-metrics` gauges with one week of 60-second measures each
// (10,080 measures, most of them in stored pages, the newest in memory), and
// one gauge with `-long` measures. Then, from one connection (or from
// `-connections` N at once), one query after another (each answer checked):
//   range      ListInstantMeasures over the last day of a random metric (1,440 records)
//   hourly     ListInstantPeriods by hour over the whole week, min, max and avg (168 records)
//   current    ListCurrentValues of 100 random metrics
// with the median and the 99th percentile of the time from sending the request
// to having decoded the whole answer, the server's CPU time per query, and with
// several connections the queries per second; and the full listing of the long
// metric (ListAllInstantMeasures), in records per second received and decoded
// by the client, the median of `-full` runs, with the server's CPU time per
// record over all of them. With `-compare` another database
// program is started and filled beside the first, each connection sends its
// range, hourly and current queries to both in turn, and both are reported:
// an A/B comparison that sees the same machine load.
//
//   query_bench [-bin <this program's directory>/database] [-metrics 1000] [-long 1000000]
//               [-queries 2000] [-connections 1] [-full 7]
//               [-kinds range,hourly,current,full] [-compare BIN] [-keep] [-tmp /tmp]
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
  std::string bin;
  std::string dir;
  std::string addr;
};

// extra: a line added to the server's INI file (e.g. "polling = off"), or empty.
Server startServer(const std::string& bin, const std::string& parent, const std::string& extra) {
  Server s;
  s.bin = bin;
  std::string tmpl = parent + "/query-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  s.dir = tmpl;
  auto probe = quarvel::net::Listener::Listen(0);
  if (!probe) die(probe.error().message());
  const int port = probe->Port();
  probe->Close();
  s.addr = fmt::format("127.0.0.1:{}", port);
  std::ofstream(s.dir + "/database.ini") << fmt::format(
      "tcpPort = {}\ndir = {}\nredoDir = {}\ndatabaseName = bench\n{}\n", port, s.dir, s.dir,
      extra);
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

// CPU seconds a server has used so far (user and system), from /proc; on a
// shared machine this is steadier than the time an answer takes.
double serverCPU(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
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

// Runs n queries of one kind from each of `connections` connections at once,
// each connection sending one query after another: query(connection, rng).
// With two servers, each connection alternates between them query by query,
// so that both meet the same machine; each server's figures are printed.
template <class Query>
void timeQueries(const std::vector<Server>& servers, const char* name, int n, int connections,
                 Query&& query) {
  const std::size_t ns = servers.size();
  // us[server][connection]: latencies.
  std::vector<std::vector<std::vector<double>>> us(
      ns, std::vector<std::vector<double>>(static_cast<std::size_t>(connections)));
  std::vector<std::vector<qc::Connection>> conns(ns);
  std::vector<double> cpu0;
  for (std::size_t k = 0; k < ns; ++k) {
    for (int c = 0; c < connections; ++c) conns[k].push_back(connect(servers[k]));
    cpu0.push_back(serverCPU(servers[k].pid));
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      const auto cu = static_cast<std::size_t>(c);
      std::vector<std::mt19937> rngs(ns, std::mt19937(static_cast<std::uint32_t>(c + 1)));
      for (int i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < ns; ++k) {
          const auto t0 = Clock::now();
          query(conns[k][cu], rngs[k]);
          us[k][cu].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double total = static_cast<double>(n) * connections;
  for (std::size_t k = 0; k < ns; ++k) {
    const double cpuUs = (serverCPU(servers[k].pid) - cpu0[k]) * 1e6 / total;
    std::vector<double> all;
    for (auto& v : us[k]) all.insert(all.end(), v.begin(), v.end());
    std::printf("%-8s %8d queries  median %8.1f us  p99 %8.1f us  server CPU %6.1f us/query", name,
                n * connections, percentile(all, 0.5), percentile(all, 0.99), cpuUs);
    if (connections > 1) {
      std::printf("  %d connections %.0f queries/s%s", connections,
                  total * static_cast<double>(ns) / seconds, ns > 1 ? " (both servers)" : "");
    }
    if (ns > 1) std::printf("  [%s]", servers[k].bin.c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::FlagSet flags("query_bench");
  // The server built with this program, wherever the build tree is.
  const std::string self = argc > 0 ? argv[0] : "query_bench";
  std::string* bin = flags.String(
      "bin", (std::filesystem::path(self).parent_path() / "database").string(),
      "the database program");
  std::int64_t* metrics = flags.Int("metrics", 1000, "metrics with a week of measures");
  std::int64_t* longMeasures = flags.Int("long", 1'000'000, "measures of the long metric");
  std::int64_t* queries = flags.Int("queries", 2000, "queries of each kind (per connection)");
  std::int64_t* connections =
      flags.Int("connections", 1, "connections sending range, hourly and current queries at once");
  std::int64_t* fullRuns = flags.Int("full", 7, "full listings of the long metric");
  std::string* compare = flags.String(
      "compare", "", "a second database program to run beside the first, query for query");
  std::string* parent = flags.String("tmp", "/tmp", "where the server's data directory is made");
  std::string* ini = flags.String("ini", "", "a line added to the server's INI file");
  std::string* compareIni =
      flags.String("compare-ini", "", "a line added to the second server's INI file");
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

  std::vector<Server> servers{startServer(*bin, *parent, *ini)};
  if (!compare->empty()) servers.push_back(startServer(*compare, *parent, *compareIni));
  for (const Server& s : servers) {
    fill(s, static_cast<int>(*metrics), static_cast<int>(*longMeasures));
  }
  const Server& server = servers[0];

  const int n = static_cast<int>(*queries);
  const int conns = static_cast<int>(*connections);
  auto randomID = [&](std::mt19937& rng) {
    return static_cast<std::uint32_t>(1 + rng() % static_cast<std::uint32_t>(*metrics));
  };
  const std::uint32_t weekEnd = kWeekStart + kStep * (kWeekMeasures - 1);

  if (wanted("range"))
    timeQueries(servers, "range", n, conns, [&](qc::Connection& c, std::mt19937& rng) {
      auto got = c.ListInstantMeasures({randomID(rng), weekEnd - 86400 + 1, weekEnd, 0});
      if (!got) die("ListInstantMeasures: " + got.error().Text());
      if (got->size() != 1440) die(fmt::format("range: {} records", got->size()));
    });
  if (wanted("hourly"))
    timeQueries(servers, "hourly", n, conns, [&](qc::Connection& c, std::mt19937& rng) {
      auto got = c.ListInstantPeriods(
          {randomID(rng), kWeekStart, weekEnd, quarvel::GroupBy::GroupByHour,
           quarvel::AggregateMin | quarvel::AggregateMax | quarvel::AggregateAvg, 0, 0});
      if (!got) die("ListInstantPeriods: " + got.error().Text());
      if (got->size() < 168 || got->size() > 169)
        die(fmt::format("hourly: {} records", got->size()));
    });
  if (wanted("current"))
    timeQueries(servers, "current", n, conns, [&](qc::Connection& c, std::mt19937& rng) {
      std::vector<quarvel::MetricID> ids(100);
      for (auto& id : ids) id = randomID(rng);
      auto got = c.ListCurrentValues(ids);
      if (!got) die("ListCurrentValues: " + got.error().Text());
      if (got->size() != ids.size() || (*got)[0].timestamp != weekEnd) die("current: wrong answer");
    });

  auto c = connect(server);
  std::vector<double> rates;
  const double fullCPU0 = serverCPU(server.pid);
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
  if (!rates.empty()) {
    const double records = static_cast<double>(*longMeasures) * static_cast<double>(rates.size());
    std::printf(
        "full     %8lld records  median %6.1f M records/s  (best %.1f)  server CPU %.1f "
        "ns/record\n",
        static_cast<long long>(*longMeasures), percentile(rates, 0.5) / 1e6,
        *std::max_element(rates.begin(), rates.end()) / 1e6,
        (serverCPU(server.pid) - fullCPU0) * 1e9 / records);
  }

  for (const Server& s : servers) {
    ::kill(s.pid, SIGTERM);
    int st = 0;
    ::waitpid(s.pid, &st, 0);
    if (*keep) {
      std::printf("data kept in %s\n", s.dir.c_str());
    } else {
      std::filesystem::remove_all(s.dir);
    }
  }
  return 0;
}
