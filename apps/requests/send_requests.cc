/*
 * Walks one instant and one cumulative metric through their whole life on a single connection:
 * add, read back, append generated measures, list them, group them by period, delete. Each step
 * prints its outcome, and each answer passes through must, which ends the program at the first
 * failed request. The timestamp returned by appendAll anchors the later queries, so their ranges
 * follow the generated data. Both walks draw from one random engine owned by sendRequests.
 */
#include "send_requests.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string_view>

#include "platform/log.h"
#include "tools/requests_data.h"

namespace quarvel::requests {

namespace {

// Caps what is printed, not what is fetched: the full list still comes from the server.
constexpr std::size_t kListAllShown = 15;
// All three bits are set because the instant period output prints min, max and avg.
constexpr std::uint8_t kAllAggregates = AggregateMin | AggregateMax | AggregateAvg;

std::string_view metricTypeToName(MetricType type) {
  switch (type) {
    case MetricType::Cumulative:
      return "cumulative";
    case MetricType::Instant:
      return "instant";
  }
  // Reached with a value outside the two enumerators, since both cases return.
  return "";
}

// Unwraps an answer by moving its value out. The dereference relies on Fatalf not returning; call
// is the method name shown in the message.
template <class T>
T must(client::Result<T> result, std::string_view call) {
  if (!result) Fatalf("conn.{}: {}\n", call, result.error().Text());
  return std::move(*result);
}

// The same check for requests that answer with success or failure and no value.
void must(client::Status result, std::string_view call) {
  if (!result) Fatalf("conn.{}: {}\n", call, result.error().Text());
}

// Two failures are told apart: a failed request ends in must, while a successful answer without a
// metric leaves the optional empty and is caught here.
void printMetric(client::Connection& conn, MetricID id) {
  std::optional<client::Metric> metric = must(conn.GetMetric(id), "GetMetric");
  // The metric was added just before; a server that forgets it is answering wrongly.
  if (!metric) Fatalf("conn.GetMetric: metric {} not found\n", id);
  fmt::print("\nGetMetric:\n  metricID: {}\n  metricType: {}\n  fracDigits: {}\n",
             metric->metric_id, metricTypeToName(metric->metric_type), metric->frac_digits);
}

// Needs at least one measure, because back() on an empty vector is undefined. The count and the
// last timestamp are read before the vector is moved into the request.
Timestamp appendAll(client::Connection& conn, MetricID id, std::vector<Measure> measures) {
  std::size_t count = measures.size();
  Timestamp last = measures.back().timestamp;
  must(conn.AppendMeasures({id, std::move(measures)}), "AppendMeasures");
  fmt::print("\nAppended {} measures for the metric {}\n", count, id);
  return last;
}

// Converts to time_t for AddDays, which gets a negative count to step backwards, and converts the
// result back.
Timestamp daysBefore(Timestamp t, int days) {
  return static_cast<Timestamp>(AddDays(static_cast<std::time_t>(t), -days));
}

// The steps depend on their order: the metric must exist before measures are appended, and the
// queries need the timestamp that the append returns.
void instantMetric(client::Connection& conn, std::mt19937_64& random) {
  const MetricID id = kInstantMetricID;
  must(conn.AddMetric({id, MetricType::Instant, 2}), "AddMetric");
  fmt::print("\nInstant metric {} added\n", id);
  printMetric(conn, id);

  Timestamp last = appendAll(
      conn, id, GenerateInstantMeasures(kDays, kInstantBaseValue, std::time(nullptr), random));

  // Timestamps count seconds, so this range reaches back 18,000 seconds from the last measure.
  Timestamp since = last - 5 * 3600;
  auto measures = must(conn.ListInstantMeasures({id, since, last, 0}), "ListInstantMeasures");
  fmt::print("\nListInstantMeasures {} - {}:\n", formatTime(since), formatTime(last));
  for (const auto& m : measures) fmt::print("  {} => {:.2f}\n", formatTime(m.timestamp), m.value);

  auto all = must(conn.ListAllInstantMeasures(id), "ListAllInstantMeasures");
  fmt::print("\nListAllInstantMeasures (last 15 items):\n");
  for (std::size_t i = 0; i < all.size() && i < kListAllShown; i++) {
    fmt::print("  {} => {:.2f}\n", formatTime(all[i].timestamp), all[i].value);
  }

  // One second past the last measure, so that measure lies before the bound. The one-day query
  // then starts at last - 86399.
  Timestamp until = last + 1;
  // Pairs a grouping with the formatter for its periods; the two must match, or the printed labels
  // would not fit the groups.
  struct PeriodQuery {
    const char* title;
    GroupBy groupBy;
    Timestamp since;
    std::string (*format)(Timestamp);
  };
  for (const PeriodQuery& q : {
           PeriodQuery{"ListInstantPeriods (1 day, group by hour)", GroupBy::GroupByHour,
                       until - 86400, formatHourPeriod},
           PeriodQuery{"ListInstantPeriods (7 days, group by day)", GroupBy::GroupByDay,
                       daysBefore(until, 7), formatDayPeriod},
           PeriodQuery{"ListInstantPeriods (62 days, group by month)", GroupBy::GroupByMonth,
                       daysBefore(until, 62), formatMonthPeriod},
       }) {
    auto periods =
        must(conn.ListInstantPeriods({id, q.since, until, q.groupBy, kAllAggregates, 0, 0}),
             "ListInstantPeriods");
    fmt::print("\n{}:\n", q.title);
    for (const auto& p : periods) {
      fmt::print("  {} => min {:.2f}, max {:.2f}, avg {:.2f}\n", q.format(p.period), p.min, p.max,
                 p.avg);
    }
  }

  // Measures go first, while their metric still exists; the other order would leave this request
  // nothing to work on.
  must(conn.DeleteMeasures({id, 0}), "DeleteMeasures");
  fmt::print("\nInstant metric {} measures deleted\n", id);
  must(conn.DeleteMetric(id), "DeleteMetric");
  fmt::print("\nInstant metric {} deleted\n", id);
}

// Follows the same order as instantMetric, but its period query takes no aggregate mask and
// answers with an end value and a total for each period.
void cumulativeMetric(client::Connection& conn, std::mt19937_64& random) {
  const MetricID id = kCumulativeMetricID;
  must(conn.AddMetric({id, MetricType::Cumulative, 2}), "AddMetric");
  fmt::print("\nCumulative metric {} added\n", id);
  printMetric(conn, id);

  Timestamp last =
      appendAll(conn, id, GenerateCumulativeMeasures(kDays, std::time(nullptr), random));

  Timestamp since = last - 5 * 3600;
  auto measures = must(conn.ListCumulativeMeasures({id, since, last, 0}), "ListCumulativeMeasures");
  fmt::print("\nListCumulativeMeasures {} - {}:\n", formatTime(since), formatTime(last));
  for (const auto& m : measures) fmt::print("  {} => {:.2f}\n", formatTime(m.timestamp), m.value);

  auto all = must(conn.ListAllCumulativeMeasures(id), "ListAllCumulativeMeasures");
  fmt::print("\nListAllCumulativeMeasures (last 15 items):\n");
  for (std::size_t i = 0; i < all.size() && i < kListAllShown; i++) {
    fmt::print("  {} => {:.2f}\n", formatTime(all[i].timestamp), all[i].value);
  }

  // Past the last measure by one second, as for the instant metric.
  Timestamp until = last + 1;
  struct PeriodQuery {
    const char* title;
    GroupBy groupBy;
    Timestamp since;
    std::string (*format)(Timestamp);
  };
  for (const PeriodQuery& q : {
           PeriodQuery{"ListCumulativePeriods (1 day, group by hour)", GroupBy::GroupByHour,
                       until - 86400, formatHourPeriod},
           PeriodQuery{"ListCumulativePeriods (7 days, group by day)", GroupBy::GroupByDay,
                       daysBefore(until, 7), formatDayPeriod},
           PeriodQuery{"ListCumulativePeriods (62 days, group by month)", GroupBy::GroupByMonth,
                       daysBefore(until, 62), formatMonthPeriod},
       }) {
    auto periods = must(conn.ListCumulativePeriods({id, q.since, until, q.groupBy, 0, 0}),
                        "ListCumulativePeriods");
    fmt::print("\n{}:\n", q.title);
    for (const auto& p : periods) {
      fmt::print("  {} => end value {:.2f}, total {:.2f}\n", q.format(p.period), p.end_value,
                 p.total);
    }
  }

  // Again before DeleteMetric, so that both kinds of deletion are exercised.
  must(conn.DeleteMeasures({id, 0}), "DeleteMeasures");
  fmt::print("\nCumulative metric {} measures deleted\n", id);
  must(conn.DeleteMetric(id), "DeleteMetric");
  fmt::print("\nCumulative metric {} deleted\n", id);
}

}  // namespace

// Clears both identifiers before adding them again, since a run that stopped early may have left
// its metrics behind. The connection stays open for the caller.
void sendRequests(client::Connection& conn) {
  // Left over from an earlier run or not there at all: either way they go.
  (void)conn.DeleteMetric(kInstantMetricID);
  (void)conn.DeleteMetric(kCumulativeMetricID);
  // Passed by reference to both walks, so the second continues the random sequence instead of
  // repeating it.
  std::mt19937_64 random(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  instantMetric(conn, random);
  cumulativeMetric(conn, random);
}

}  // namespace quarvel::requests
