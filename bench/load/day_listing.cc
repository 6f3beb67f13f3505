// day_listing: lists one day of every metric of a running database, one
// listing after another, and reports how long they took.
//
// The metrics come from pummel's metrics-information file (ingest writes it
// with --metrics-info). For each metric a day is drawn from the seed: 24 hours
// (since .. since + 86399, both inclusive) at a random place inside the
// metric's span, listed with ListInstantMeasures or ListCumulativeMeasures as
// the metric's type says. The metrics are listed in an order shuffled by the
// same seed, so the listings do not follow the data file's layout. The same
// seed lists the same days in the same order again: run it twice to compare a
// first listing of pages (cold) with the same listing once they are cached.
//
// Every answer is checked: its records lie inside the day, newest first, and
// a metric with measures at a fixed interval (qty measures evenly spread over
// since .. until) answers exactly the measures of the day.
//
//   day_listing --addr 127.0.0.1:12345 --metrics-info metrics.info [--seed 1]
//
// Output, one line:
//   listings 1000  records 1440000  median 88.1 us  p90 120.5 us  p99 300.2 us  max 2100.0 us  mean 95.0 us
// Exit status 0 when every listing answered as expected, 1 otherwise, 2 on a
// bad command line.
#include <fmt/format.h>
#include <quarvel/client.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/flags.h"
#include "tools/metrics_info.h"

namespace {

namespace qc = quarvel::client;
using Clock = std::chrono::steady_clock;
using quarvel::pummel::MetricInfo;

constexpr std::int64_t kDay = 86400;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "day_listing: %s\n", what.c_str());
  std::exit(1);
}

// The day listed for a metric: since .. since + kDay - 1, inside its span
// (the whole span when it is shorter than a day).
std::int64_t drawSince(const MetricInfo& m, std::mt19937_64& rng) {
  const std::int64_t last = m.until - kDay + 1;
  if (last <= m.since) return m.since;
  return m.since + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(last - m.since + 1));
}

// The measures of a regular metric (qty evenly spaced from since to until)
// inside [since, until]; -1 when the metric is not regular.
std::int64_t expectedCount(const MetricInfo& m, std::int64_t since, std::int64_t until) {
  if (m.qty < 2 || (m.until - m.since) % (m.qty - 1) != 0) return -1;
  const std::int64_t step = (m.until - m.since) / (m.qty - 1);
  const std::int64_t lo = std::max(since, m.since);
  const std::int64_t hi = std::min(until, m.until);
  if (hi < lo) return 0;
  // Measures at m.since + k * step with lo <= t <= hi.
  const std::int64_t first = (lo - m.since + step - 1) / step;
  const std::int64_t last = (hi - m.since) / step;
  return last - first + 1;
}

template <class Records>
void check(const MetricInfo& m, std::int64_t since, std::int64_t until, const Records& got) {
  std::int64_t prev = until + 1;
  for (const auto& r : got) {
    const std::int64_t t = r.timestamp;
    if (t < since || t > until || t >= prev) {
      die(fmt::format("metric {}: record at {} outside {}..{} or out of order", m.metric_id, t,
                      since, until));
    }
    prev = t;
  }
  const std::int64_t want = expectedCount(m, since, until);
  if (want >= 0 && static_cast<std::int64_t>(got.size()) != want) {
    die(fmt::format("metric {}: {} records for {}..{}, {} expected", m.metric_id, got.size(), since,
                    until, want));
  }
}

double percentile(const std::vector<double>& sorted, double p) {
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::FlagSet flags("day_listing");
  std::string* addr = flags.String("addr", "127.0.0.1:12345", "the database, HOST:PORT");
  std::string* info = flags.String("metrics-info", "", "pummel's metrics-information file of the data");
  std::int64_t* seed = flags.Int("seed", 1, "draws the days and the order of the metrics");
  quarvel::ParseResult parsed = flags.Parse(argc, argv);
  if (!parsed.ok()) return parsed.exit_code();
  if (info->empty()) {
    std::cerr << "day_listing: --metrics-info is required\n";
    flags.Usage();
    return 2;
  }
  auto metrics = quarvel::pummel::ReadMetricsInfo(*info);
  if (!metrics) die(metrics.error().message());

  std::mt19937_64 rng(static_cast<std::uint64_t>(*seed));
  std::vector<std::size_t> order(metrics->size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);

  auto conn = qc::Connection::Connect(*addr);
  if (!conn) die(conn.error().Text());

  std::vector<double> us;
  us.reserve(order.size());
  std::uint64_t records = 0;
  for (std::size_t i : order) {
    const MetricInfo& m = (*metrics)[i];
    const std::int64_t since = drawSince(m, rng);
    const std::int64_t until = std::min<std::int64_t>(since + kDay - 1, 4294967295LL);
    const auto s = static_cast<quarvel::Timestamp>(since);
    const auto u = static_cast<quarvel::Timestamp>(until);
    // Both kinds of listing are timed and checked alike; only the request differs.
    auto timed = [&](auto list) {
      const auto t0 = Clock::now();
      auto got = list();
      const auto t1 = Clock::now();
      if (!got) die(fmt::format("metric {}: {}", m.metric_id, got.error().Text()));
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      check(m, since, until, *got);
      records += got->size();
    };
    if (m.metric_type == quarvel::MetricType::Cumulative) {
      timed([&] { return conn->ListCumulativeMeasures({m.metric_id, s, u, 0}); });
    } else {
      timed([&] { return conn->ListInstantMeasures({m.metric_id, s, u, 0}); });
    }
  }
  std::vector<double> sorted = us;
  std::sort(sorted.begin(), sorted.end());
  const double mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  std::printf("listings %zu  records %llu  median %.1f us  p90 %.1f us  p99 %.1f us  max %.1f us  "
              "mean %.1f us\n",
              us.size(), static_cast<unsigned long long>(records), percentile(sorted, 0.5),
              percentile(sorted, 0.9), percentile(sorted, 0.99), sorted.back(), mean);
  return 0;
}
