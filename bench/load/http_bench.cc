// http_bench: latency of the HTTP interface's reads, one request at a time on
// one keep-alive connection, as a dashboard polling the server sees it.
//
//   http_bench --http 127.0.0.1:8080 --metric 1 --requests 2000
//
// For the metric it times GET /api/v1/metrics/ID/periods (hourly, min/max/avg,
// over the week ending at the metric's newest measure), GET .../measures over
// the same week, and GET /metrics; the three kinds take turns, so that a
// disturbance of the machine falls on all of them alike. Output: per kind the
// response size and the latency percentiles. Exit status 0, or 1 when a
// request failed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "platform/flags.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Kind {
  std::string name;
  std::string path;
  std::vector<double> us;
  std::size_t bytes = 0;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::FlagSet flags("http_bench");
  std::string* http = flags.String("http", "127.0.0.1:8080", "the HTTP interface, HOST:PORT");
  std::int64_t* metric = flags.Int("metric", 1, "the metric to query (it needs a week of measures)");
  std::int64_t* requests = flags.Int("requests", 2000, "requests of each kind");
  quarvel::ParseResult parsed = flags.Parse(argc, argv);
  if (!parsed.ok()) return parsed.exit_code();

  const std::size_t colon = http->rfind(':');
  httplib::Client cli(http->substr(0, colon), std::atoi(http->c_str() + colon + 1));
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  auto info = cli.Get(fmt::format("/api/v1/metrics/{}", *metric));
  if (!info || info->status != 200) {
    std::fprintf(stderr, "http_bench: metric %lld: %s\n", static_cast<long long>(*metric),
                 info ? info->body.c_str() : httplib::to_string(info.error()).c_str());
    return 1;
  }
  const std::size_t at = info->body.find("\"newest\":");
  const long long until = std::atoll(info->body.c_str() + at + 9);
  const long long since = until - 7 * 86400 + 1;
  std::vector<Kind> kinds = {
      {"periods (hourly, a week)",
       fmt::format("/api/v1/metrics/{}/periods?since={}&until={}&group=hour", *metric, since, until), {}, 0},
      {"measures (a week)", fmt::format("/api/v1/metrics/{}/measures?since={}&until={}", *metric, since, until), {}, 0},
      {"/metrics", "/metrics", {}, 0},
  };
  int failures = 0;
  for (std::int64_t i = 0; i < *requests + 20; ++i) {
    for (Kind& k : kinds) {
      const auto t0 = Clock::now();
      auto r = cli.Get(k.path);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (!r || r->status != 200) {
        ++failures;
        continue;
      }
      k.bytes = r->body.size();
      if (i >= 20) k.us.push_back(us);  // the first ones warm the caches
    }
  }
  for (const Kind& k : kinds) {
    std::printf("%-26s %8zu bytes  p50 %7.1fus  p90 %7.1fus  p99 %7.1fus\n", k.name.c_str(), k.bytes,
                pct(k.us, 0.5), pct(k.us, 0.9), pct(k.us, 0.99));
  }
  if (failures > 0) std::printf("failed requests: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
