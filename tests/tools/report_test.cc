/*
 * Checks the text report of a load run, built from per-connection statistics. Queries are recorded
 * into separate counters, added into one total, and formatted together with the connection count,
 * requests per connection and wall time. The average request time comes from the summed query
 * times, while the request rate comes from the wall time.
 */
#include "tools/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quarvel::pummel {
namespace {

using std::chrono::milliseconds;

TEST(ReportTest, AddsUpTheConnectionsAndPrintsEveryLine) {
  WorkerStat a, b;
  // Current-value queries count under their method but not under the range passed with them, so
  // the last day shows one call, not two, and the range shares are halves of 2 calls instead of
  // quarters of 4.
  a.Record(Method::listCurrentValues, RangeCode::dayRange, milliseconds(1));
  a.Record(Method::listInstantPeriods, RangeCode::dayRange, milliseconds(3));
  b.Record(Method::listCumulativeMeasures, RangeCode::weekRange, milliseconds(2));
  b.Record(Method::listCurrentValues, RangeCode::monthRange, milliseconds(2));
  WorkerStat total;
  total.Add(a);
  total.Add(b);
  // The query times add up to 8 ms over 4 calls, hence 2 ms on average. The rate is 4 / 2.5 = 1.6,
  // printed as 1, and the 2.5 s themselves are printed as 2.
  EXPECT_EQ(FormatReport(2, 2, total, milliseconds(2500)),
            "TEST RESULTS:\n"
            "Time: 2 seconds\n"
            "Connections: 2\n"
            "Requests per conn: 2\n"
            "Total requests: 4\n"
            "AVG request time: 2ms\n"
            "RPS: 1\n"
            "\n"
            "listCumulativeMeasures: 1 (25.0%), AVG request time: 2ms\n"
            "listCumulativePeriods: 0 (0.0%), AVG request time: n/a\n"
            "listInstantMeasures: 0 (0.0%), AVG request time: n/a\n"
            "listInstantPeriods: 1 (25.0%), AVG request time: 3ms\n"
            "listCurrentValues: 2 (50.0%), AVG request time: 1.5ms\n"
            "\n"
            "last day: 1 (50.0%), AVG request time: 3ms\n"
            "last week: 1 (50.0%), AVG request time: 2ms\n"
            "last month: 0 (0.0%), AVG request time: n/a\n"
            "random time range: 0 (0.0%), AVG request time: n/a\n");
}

TEST(ReportTest, ARunWithoutQueriesHasNoAverages) {
  // With no calls and no elapsed time every divisor is zero: averages become n/a, while shares and
  // the rate print as 0.
  std::string report = FormatReport(0, 500, WorkerStat{}, std::chrono::nanoseconds(0));
  EXPECT_NE(report.find("Time: 0 seconds\nConnections: 0\nRequests per conn: 500\n"
                        "Total requests: 0\nAVG request time: n/a\nRPS: 0\n\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("listCurrentValues: 0 (0.0%), AVG request time: n/a\n"), std::string::npos);
  EXPECT_NE(report.find("random time range: 0 (0.0%), AVG request time: n/a\n"), std::string::npos);
}

// Averages are whole nanoseconds (the sum divided by the calls, rounded down),
// printed as durations.
TEST(ReportTest, AveragesAreWholeNanosecondsInTheDurationText) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds total;
    int calls;
    const char* text;
  } cases[] = {
      {nanoseconds(10), 3, "3ns"},
      {nanoseconds(2'500'000), 2, "1.25ms"},
      {nanoseconds(4'500), 3, "1.5µs"},
      {nanoseconds(5'000'000'000), 2, "2.5s"},
      {nanoseconds(180'400'000'000), 2, "1m30.2s"},
  };
  for (const Case& c : cases) {
    WorkerStat total;
    // The counters are filled directly to fix sum and calls exactly. Index 2 is
    // listInstantMeasures and 3 the random time range; the overall, method and range figures are
    // set alike so that they agree.
    total.queries = total.method_calls[2] = total.time_range_calls[3] = c.calls;
    total.elapsed_time = total.elapsed_time_by_methods[2] = c.total;
    total.elapsed_time_by_time_ranges[3] = c.total;
    std::string report = FormatReport(1, c.calls, total, nanoseconds(1'000'000'000));
    EXPECT_NE(
        report.find(fmt::format("Total requests: {}\nAVG request time: {}\n", c.calls, c.text)),
        std::string::npos)
        << report;
    EXPECT_NE(report.find(fmt::format("listInstantMeasures: {} (100.0%), AVG request time: {}\n",
                                      c.calls, c.text)),
              std::string::npos)
        << report;
  }
}

}  // namespace
}  // namespace quarvel::pummel
