/*
 * Builds the closing text of a run from the summed statistics: a block of totals, then one line
 * per method, then one per time range. The loops use the enum values as array indices, so the
 * order of lines follows the enums.
 */
#include "tools/report.h"

#include <fmt/format.h>

#include "platform/format.h"

namespace quarvel::pummel {

namespace {

using std::chrono::nanoseconds;

// Integer division drops any fraction of a nanosecond; the check for zero calls must come before
// it.
std::string average(nanoseconds elapsed, std::int64_t calls) {
  if (calls == 0) return "n/a";
  return FormatDuration(elapsed / calls);
}

double percent(std::int64_t calls, std::int64_t of) {
  return of == 0 ? 0.0 : static_cast<double>(calls) * 100 / static_cast<double>(of);
}

}  // namespace

std::string FormatReport(std::int64_t connections, std::int64_t requestsPerConn,
                         const WorkerStat& total, nanoseconds testingTime) {
  double seconds = std::chrono::duration<double>(testingTime).count();
  // Multiplied as doubles, so large counts cannot overflow a 64-bit integer.
  double planned = static_cast<double>(connections) * static_cast<double>(requestsPerConn);
  // The rate rests on the configured counts, not on the recorded queries: 4 connections of 500
  // requests in 8 seconds give 250. The fraction is dropped.
  auto rps = seconds > 0 ? static_cast<std::int64_t>(planned / seconds) : 0;
  std::string out = fmt::format(
      "TEST RESULTS:\nTime: {:.0f} seconds\nConnections: {}\nRequests per conn: {}\n"
      "Total requests: {}\nAVG request time: {}\nRPS: {}\n\n",
      seconds, connections, requestsPerConn, total.queries,
      average(total.elapsed_time, total.queries), rps);
  for (int i = 0; i < kMethodsQty; i++) {
    out += fmt::format("{}: {} ({:.1f}%), AVG request time: {}\n",
                       methodCodeToName(static_cast<Method>(i)), total.method_calls[i],
                       percent(total.method_calls[i], total.queries),
                       average(total.elapsed_time_by_methods[i], total.method_calls[i]));
  }
  out += "\n";
  // Current-value queries have no time range; the shares are of the others.
  std::int64_t rangeQueries =
      total.queries - total.method_calls[static_cast<int>(Method::listCurrentValues)];
  // With 200 queries, 100 of them for current values, 82 day-range calls show as 82.0%.
  for (int i = 0; i < kTimeRangesQty; i++) {
    out += fmt::format("{}: {} ({:.1f}%), AVG request time: {}\n",
                       rangeCodeToName(static_cast<RangeCode>(i)), total.time_range_calls[i],
                       percent(total.time_range_calls[i], rangeQueries),
                       average(total.elapsed_time_by_time_ranges[i], total.time_range_calls[i]));
  }
  return out;
}

}  // namespace quarvel::pummel
