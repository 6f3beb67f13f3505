// The requests and pummel programs through their real binaries: command line,
// configuration, fatal lines and pummel's report.
#include <gtest/gtest.h>
#include <sched.h>
#include <quarvel/client.h>

#include <map>
#include <regex>
#include <string>

#include "testutil/server_process.h"
#include "tools/metrics_info.h"

namespace quarvel {
namespace {

using testutil::BinPath;
using testutil::RunProgram;
using testutil::RunResult;

// Compared byte for byte with standard error, so a change to the program's help text, tabs and
// blank lines included, has to be made here too.
const char kRequestsUsage[] =
    "Quarvel project. Example requests. Version: 1.0\n"
    "\nrequests.ini example:\n\ndatabaseAddr    = :12345\n\n"
    "Usage:\n\trequests -c path/to/config.ini\n\n"
    "  -c string\n    \tpath to *.ini config file (default \"requests.ini\")\n";

const char kPummelUsage[] =
    "Quarvel project. Load test. Version: 1.0\n"
    "\npummel.ini example:\n\ndatabaseAddr    = :12345\n"
    "metricsInfo     = ../../datadir/metrics.info\nconnections     = 1000\n"
    "requestsPerConn = 500\n\n"
    "Usage:\n\tpummel -c path/to/config.ini\n\n"
    "  -c string\n    \tpath to *.ini config file (default \"pummel.ini\")\n";

// Runs a program to its end and returns its status and both outputs. The working directory
// matters, because the default ini file and relative paths such as the metricsInfo value are
// looked up from there.
RunResult run(const std::string& program, std::vector<std::string> args,
              const std::string& cwd = "") {
  testutil::ChildProcess::Options opts;
  opts.binary = BinPath(program);
  opts.args = std::move(args);
  opts.argv0 = program;
  opts.cwd = cwd;
  return RunProgram(opts);
}

TEST(ProgramsTest, UsageTexts) {
  // Asking for help exits with 0, a bad command line with 2 and one line naming the flag ahead of
  // the same usage text. Both go to standard error, and standard output stays empty.
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"requests", {"-h"}, 0, kRequestsUsage},
      {"pummel", {"--help"}, 0, kPummelUsage},
      {"pummel", {"-x"}, 2, std::string("flag provided but not defined: -x\n") + kPummelUsage},
      {"requests", {"-c"}, 2, std::string("flag needs an argument: -c\n") + kRequestsUsage},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.program, c.args);
    EXPECT_EQ(r.status, c.status) << c.program;
    EXPECT_EQ(r.err, c.err) << c.program;
    EXPECT_EQ(r.out, "") << c.program;
  }
}

// The fatal log line: the local date and time, the message, status 1.
void expectFatal(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.status, 1) << r.err;
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, prefix)) << r.err;
  // Cutting off the matched stamp leaves the message, which must be all the rest of standard error
  // up to a single newline.
  EXPECT_EQ(r.err.substr(m.length()), message + "\n");
}

TEST(ProgramsTest, FatalLines) {
  std::string dir = testutil::MakeTempDir("programs");
  int port = testutil::FreePort();  // nothing listens there
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // since equal to until is a valid range, so this file loads and the failures in cases that use
  // it come from something else. bad.info has the two the wrong way round.
  testutil::WriteFile(dir + "/two.info", R"([{"metricID": 9, "since": 10, "until": 10}])");
  testutil::WriteFile(dir + "/bad.info", R"([{"metricID": 9, "since": 101, "until": 100}])");
  // A value that is not a number, such as "lots", is reported in the same words as a missing
  // option. Errors about the metrics file give its path as written in the ini file, not joined
  // with the directory.
  struct Case {
    const char* program;
    std::string ini;  // empty: no file
    std::string message;
  } cases[] = {
      {"pummel", "", "open pummel.ini: no such file or directory"},
      {"requests", "", "open requests.ini: no such file or directory"},
      {"pummel", "metricsInfo = two.info\nrequestsPerConn = 1\n",
       "'connections' option is required in config file"},
      {"pummel", "connections = 1\nrequestsPerConn = lots\n",
       "'requestsPerConn' option is required in config file"},
      {"pummel", "metricsInfo = none.info\nconnections = 1\nrequestsPerConn = 1\n",
       "open none.info: no such file or directory"},
      {"pummel", "metricsInfo = bad.info\nconnections = 1\nrequestsPerConn = 1\n",
       "bad.info: metrics info entry #0 (metricID 9): since 101 lies after until 100"},
  };
  for (const Case& c : cases) {
    std::string ini = dir + "/" + c.program + ".ini";
    // The cases share one directory, so an ini file left by an earlier case of the same program
    // would stand in for the one a case wants absent.
    std::remove(ini.c_str());
    if (!c.ini.empty()) testutil::WriteFile(ini, c.ini);
    // A failure inside expectFatal is reported at that function's own lines; the trace tells which
    // case it belongs to.
    SCOPED_TRACE(c.message);
    expectFatal(run(c.program, {}, dir), c.message);
  }

  // Nothing listens on the port: the connect error, after the program's own words.
  testutil::WriteFile(dir + "/requests.ini", "databaseAddr = " + addr + "\n");
  RunResult r = run("requests", {}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" client.Connect(" + addr + "): "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("connection refused"), std::string::npos) << r.err;
  testutil::WriteFile(dir + "/pummel.ini", "databaseAddr = " + addr +
                                               "\nmetricsInfo = two.info\nconnections = 3\n"
                                               "requestsPerConn = 1\n");
  r = run("pummel", {}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("connection refused"), std::string::npos) << r.err;
  // The report must not be started when the connections cannot be made.
  EXPECT_EQ(r.out, "");
}

TEST(ProgramsTest, PummelWithoutConnectionsReportsNothing) {
  std::string dir = testutil::MakeTempDir("programs");
  testutil::WriteFile(dir + "/m.info", R"([{"metricID": 9, "since": 10, "until": 10}])");
  // No databaseAddr is given and no server is started: with 0 connections the run must still end
  // with status 0.
  testutil::WriteFile(dir + "/p.ini",
                      "metricsInfo = m.info\nconnections = 0\nrequestsPerConn = 100\n");
  RunResult r = run("pummel", {"-c", "p.ini"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // Searching backwards from position 0 can match at the very start alone, so this tests that the
  // report begins with these lines. Averages over no queries print as n/a and the rate as 0.
  EXPECT_EQ(r.out.rfind("TEST RESULTS:\nTime: 0 seconds\nConnections: 0\nRequests per conn: 100\n"
                        "Total requests: 0\nAVG request time: n/a\nRPS: 0\n\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\nlistCurrentValues: 0 (0.0%), AVG request time: n/a\n\n"),
            std::string::npos);
}

// Many connections per processor share pummel's threads (here all of them one
// thread: pummel runs on one processor); every query still runs, and each
// failure is logged under its call and counted: the server knows neither
// metric, so every range and periods query fails with NoMetric while the
// current values (unknown ones left out) succeed.
TEST(ProgramsTest, PummelLogsAndCountsEveryFailedQueryOfManyConnections) {
  auto server = testutil::ServerProcess::Start();
  ASSERT_TRUE(server) << testutil::ServerProcess::LastError();
  std::string dir = testutil::MakeTempDir("programs");
  testutil::WriteFile(dir + "/m.info",
                      R"([{"metricID": 7, "metricType": 1, "since": 1000000, "until": 9000000},
                          {"metricID": 8, "metricType": 2, "since": 1000000, "until": 9000000}])");
  // 64 connections with 6 queries each make 384 queries in all.
  constexpr int kConnections = 64;
  constexpr int kPerConn = 6;
  testutil::WriteFile(dir + "/p.ini", "databaseAddr = " + server->addr() +
                                          "\nmetricsInfo = m.info\nconnections = " +
                                          std::to_string(kConnections) + "\nrequestsPerConn = " +
                                          std::to_string(kPerConn) + "\n");
  // pummel inherits the processor set of this thread.
  cpu_set_t all;
  // The full set is kept so that it can be put back after the run. The server was started before
  // the change, so it keeps its own processors.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor this thread may use rather than number 0, which may lie outside the
  // allowed set. If 4 to 7 are allowed, it picks 4.
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  RunResult r = run("pummel", {"-c", "p.ini"}, dir);
  // Restored before the run's status is checked, so that a failed run does not leave this thread,
  // and the tests after it, on one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_EQ(r.status, 0) << r.err;
  // Captures the name and the count of a report line. It also matches the time range lines, where
  // "last day:" gives the key "day"; that does no harm, because the lookups below use method
  // names.
  static const std::regex countLine(R"((\w+): (\d+) \(\d+\.\d%\), AVG request time: )");
  std::map<std::string, int> calls;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), countLine), last; it != last; ++it) {
    calls[(*it)[1]] = std::stoi((*it)[2]);
  }
  // Whatever is not a current values query must have failed: with 84 of those among the 384, 300
  // failures are due. A name that is absent from the report counts as 0 here.
  const int failing = kConnections * kPerConn - calls["listCurrentValues"];
  EXPECT_EQ(calls["listCumulativeMeasures"] + calls["listCumulativePeriods"] +
                calls["listInstantMeasures"] + calls["listInstantPeriods"],
            failing)
      << r.out;
  EXPECT_NE(r.out.find("\nTotal requests: " + std::to_string(kConnections * kPerConn) + "\n"),
            std::string::npos)
      << r.out;
  std::map<std::string, int> logged;
  int lines = 0;
  // The leading space follows the time stamp and the newline ends the message, so a line broken up
  // by another thread's output would not match and the counts below would differ.
  static const std::regex failure(R"( (List\w+)\(([78])\): 1: NoMetric\n)");
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), failure), last; it != last; ++it) {
    logged[(*it)[1]]++;
    // Metric 7 was described as cumulative and 8 as instant, so a call's name and its metric must
    // agree.
    EXPECT_EQ((*it)[1].str().find("Cumulative") != std::string::npos, (*it)[2] == "7");
  }
  // Counts all lines, matched or not. Together with the counts per call below, this shows that
  // standard error holds the failures and nothing more.
  for (char ch : r.err) lines += ch == '\n';
  EXPECT_EQ(lines, failing) << r.err;
  EXPECT_EQ(logged["ListCumulativeMeasures"], calls["listCumulativeMeasures"]);
  EXPECT_EQ(logged["ListCumulativePeriods"], calls["listCumulativePeriods"]);
  EXPECT_EQ(logged["ListInstantMeasures"], calls["listInstantMeasures"]);
  EXPECT_EQ(logged["ListInstantPeriods"], calls["listInstantPeriods"]);
  // Stop() hands back the server's exit status, so the server itself must also have ended cleanly.
  EXPECT_EQ(server->Stop(), 0);
}

// The sum of the percents printed in the block of lines that begins with from.
double percentSum(const std::string& report, const std::string& from) {
  std::size_t begin = report.find(from);
  // A missing block gives 0, which fails the callers' comparison with 100.
  if (begin == std::string::npos) return 0;
  std::size_t end = report.find("\n\n", begin);
  // The block ends at the first blank line, so the shares of the next block are not added in. The
  // last block may have no blank line after it and then runs to the end of the report.
  std::string block = report.substr(begin, end == std::string::npos ? end : end - begin);
  static const std::regex share(R"(: \d+ \((\d+\.\d)%\), AVG request time: )");
  double sum = 0;
  for (std::sregex_iterator it(block.begin(), block.end(), share), last; it != last; ++it) {
    sum += std::stod((*it)[1]);
  }
  return sum;
}

// pummel-fill loads the server and describes what it loaded (in a directory
// it makes, as the shipped data/metrics.info needs), reporting its progress on
// standard error; pummel queries it without a single failure and reports
// every query.
TEST(ProgramsTest, PummelQueriesWhatPummelFillLoaded) {
  auto server = testutil::ServerProcess::Start();
  ASSERT_TRUE(server) << testutil::ServerProcess::LastError();
  std::string dir = testutil::MakeTempDir("programs");
  // pummel-fill and pummel read the same ini file, so the list written by the first is the one the
  // second queries. The data directory does not exist yet.
  testutil::WriteFile(dir + "/p.ini", "databaseAddr = " + server->addr() +
                                          "\nmetricsInfo = data/m.info\nconnections = 8\n"
                                          "requestsPerConn = 25\n");
  RunResult fill =
      run("pummel-fill", {"-c", "p.ini", "-metrics", "6", "-days", "3", "-interval", "600"}, dir);
  ASSERT_EQ(fill.status, 0) << fill.err;
  EXPECT_TRUE(fill.out.ends_with("Wrote data/m.info\n")) << fill.out;
  // The last progress report: everything appended (6 metrics of 3 days of 144).
  EXPECT_NE(fill.err.find("pummel-fill: 2592 of 2592 measures (100.0%), "), std::string::npos)
      << fill.err;
  EXPECT_TRUE(fill.err.ends_with(", done\n")) << fill.err;
  auto metrics = pummel::ReadMetricsInfo(dir + "/data/m.info");
  ASSERT_TRUE(metrics) << metrics.error().message();
  ASSERT_EQ(metrics->size(), 6u);
  {
    // Asks the server directly before pummel runs, so a fault in the loading shows up here and not
    // as failed queries later.
    auto conn = client::Connection::Connect(server->addr());
    ASSERT_TRUE(conn) << conn.error().Text();
    for (const pummel::MetricInfo& m : *metrics) {
      // A day of 86400 seconds holds 144 intervals of 600, which makes 432 measures per metric and
      // 2592 for the six.
      EXPECT_EQ(m.qty, 3 * 144);
      // The two listings return different record types, so the timestamps are copied out and the
      // checks below serve both kinds.
      std::vector<Timestamp> times;
      if (m.metric_type == MetricType::Instant) {
        auto got = conn->ListAllInstantMeasures(m.metric_id);
        ASSERT_TRUE(got) << got.error().Text();
        for (const auto& x : *got) times.push_back(x.timestamp);
      } else {
        auto got = conn->ListAllCumulativeMeasures(m.metric_id);
        ASSERT_TRUE(got) << got.error().Text();
        for (const auto& x : *got) times.push_back(x.timestamp);
      }
      // Stops the test on a wrong count before the first and last entries are looked at.
      ASSERT_EQ(static_cast<std::int64_t>(times.size()), m.qty) << m.metric_id;
      EXPECT_EQ(times.front(), m.until);  // newest first
      EXPECT_EQ(times.back(), m.since);
    }
    conn->Close();
  }

  RunResult r = run("pummel", {"-c", "p.ini"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no query failed
  EXPECT_NE(r.out.find("\nConnections: 8\nRequests per conn: 25\nTotal requests: 200\n"),
            std::string::npos)
      << r.out;
  // One decimal each: five lines round to within 0.25 of 100, four to within 0.2.
  EXPECT_NEAR(percentSum(r.out, "listCumulativeMeasures:"), 100, 0.25) << r.out;
  // The range shares reach 100 by themselves, so they are taken of the queries that carry a time
  // range. Taken of all 200, they would fall short by the share of listCurrentValues.
  EXPECT_NEAR(percentSum(r.out, "last day:"), 100, 0.2) << r.out;
  EXPECT_EQ(server->Stop(), 0);
}

// Requests against the real server: twice in a row, the same lines.
TEST(ProgramsTest, RequestsRunsTwiceWithTheSameLines) {
  // Both runs use this one server, so the second meets whatever the first left in the database; a
  // metric not deleted could change its lines.
  auto server = testutil::ServerProcess::Start();
  ASSERT_TRUE(server) << testutil::ServerProcess::LastError();
  std::string dir = testutil::MakeTempDir("programs");
  testutil::WriteFile(dir + "/requests.ini", "databaseAddr = " + server->addr() + "\n");
  // The numbers differ from run to run; what is left of each line must not.
  auto shape = [](const std::string& out) {
    // The optional fraction makes 12.5 a single # and not #.#, so a value that prints with
    // decimals in one run and without in the other still gives the same line.
    static const std::regex number(R"(\d+(\.\d+)?)");
    return std::regex_replace(out, number, "#");
  };
  RunResult first = run("requests", {}, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  RunResult second = run("requests", {}, dir);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(shape(first.out), shape(second.out));
  // Joining the two outputs checks in one step that neither run wrote to standard error.
  EXPECT_EQ(first.err + second.err, "");
  // The shapes compared above have lost their numbers, so the ids and counts are checked here in
  // the first run's output. The leading newline in most of these ties the text to the start of a
  // line.
  for (const char* line :
       {"Connected to database\n", "\nInstant metric 10000 added\n",
        "\nGetMetric:\n  metricID: 10000\n  metricType: instant\n  fracDigits: 2\n",
        "\nAppended 5952 measures for the metric 10000\n",
        "\nListAllInstantMeasures (last 15 items):\n", "\nCumulative metric 10001 deleted\n"}) {
    EXPECT_NE(first.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace quarvel
