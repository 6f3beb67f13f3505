// The quarvel tool through its real binary against a real server on a
// loopback port: what a user types and what comes back, exit status included.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/server_process.h"
#include "testutil/temp_dir.h"

namespace quarvel {
namespace {

using testutil::RunResult;

// One server serves the whole suite and keeps its data from test to test, so each test creates
// metrics under numbers of its own: 101, 301 and 302, and 201 to 272 for the imports. A new test
// needs numbers that no other uses.
class CliTest : public ::testing::Test {
 protected:
  // Period labels and boundaries are local times: both programs run in UTC.
  static void SetUpTestSuite() {
    testutil::ServerProcess::Options opts;
    opts.env = {{"TZ", "UTC"}};
    server_ = testutil::ServerProcess::Start(opts);
    ASSERT_TRUE(server_) << testutil::ServerProcess::LastError();
  }
  static void TearDownTestSuite() {
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0);
    }
    server_.reset();
  }
  // quarvel() dereferences server_, so a test must not get as far as its body when the server did
  // not start.
  void SetUp() override { ASSERT_TRUE(server_); }

  // Puts --addr before the caller's arguments, so args begins with the command itself. An empty
  // cwd keeps the test's own directory.
  static RunResult quarvel(std::vector<std::string> args, const std::string& cwd = "") {
    testutil::ChildProcess::Options opts;
    opts.binary = testutil::BinPath("quarvel");
    opts.argv0 = "quarvel";
    opts.args = {"--addr", server_->addr()};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.cwd = cwd;
    opts.env = {{"TZ", "UTC"}};
    return testutil::RunProgram(opts);
  }
  // Runs a command that must succeed.
  static std::string ok(std::vector<std::string> args) {
    RunResult r = quarvel(args);
    // Not fatal, since ASSERT cannot be used in a function that returns a value; the test goes on
    // with whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  static inline std::unique_ptr<testutil::ServerProcess> server_;
};

TEST_F(CliTest, AddAppendExportAndImportBack) {
  ok({"add", "101", "instant", "2"});
  ok({"append", "101", "1700000000", "20.5"});
  ok({"append", "101", "2023-11-14T22:14:00Z", "-3.25"});  // 1700000040
  ok({"append", "101", "1700000100", "1e1"});
  const std::string csv =
      "metric,timestamp,value\n"
      "101,1700000000,20.50\n"
      "101,1700000040,-3.25\n"
      "101,1700000100,10.00\n";
  EXPECT_EQ(ok({"export", "101"}), csv);
  // Both bounds are given in different forms on purpose of coverage: Unix seconds and calendar
  // time. A measure exactly at --since is included, and 22:14:59Z is 1700000099, one second short
  // of the last measure.
  EXPECT_EQ(ok({"export", "101", "--since", "1700000040", "--until", "2023-11-14T22:14:59Z",
                "--no-header"}),
            "101,1700000040,-3.25\n");
  EXPECT_EQ(ok({"info", "101"}),
            "metric  101\ntype    instant\ndigits  2\n"
            "newest  2023-11-14 22:15:00 +0000 (1700000100) value 10.00\n");

  // The exported file imports back unchanged once the measures are gone,
  // and into a metric made afresh.
  testutil::TempDir dir("cli");
  testutil::WriteFile(dir.file("out.csv"), csv);
  // With --measures the metric itself stays, so the export succeeds and prints just the header,
  // and the same old timestamps can be stored again. Without the option, further down, the metric
  // goes too and info exits with 1.
  ok({"delete", "101", "--measures"});
  EXPECT_EQ(ok({"export", "101"}), "metric,timestamp,value\n");
  ok({"import", dir.file("out.csv")});
  EXPECT_EQ(ok({"export", "101"}), csv);
  ok({"delete", "101"});
  EXPECT_EQ(quarvel({"info", "101"}).status, 1);
  ok({"add", "101", "instant", "2"});
  // Called directly instead of through ok(), which drops standard error, where the count of
  // imported measures is printed.
  RunResult r = quarvel({"import", dir.file("out.csv")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("imported 3 measures"), std::string::npos) << r.err;
  EXPECT_EQ(ok({"export", "101"}), csv);
}

// The import stops at the first bad line: the lines before it are stored
// (earlier batches and the accepted part of the refused one), none after it.
TEST_F(CliTest, ImportStopsAtTheFirstBadLine) {
  struct Case {
    std::string name;
    std::string csv;  // metrics: 2x1 instant, 2x2 cumulative, 2x9 unknown
    std::string error;
    std::string stored;   // export of 2x2 afterwards
    std::string stored1;  // export of 2x1 afterwards
  } cases[] = {
      {"a timestamp that goes back in a batch",
       "metric,timestamp,value\n{0}1,10,1\n{0}1,20,2\n{0}2,10,5\n{0}2,20,6\n{0}2,15,7\n{0}2,30,8\n",
       "line 6: metric {0}2: ExpiredMeasure (code 5)\n", "{0}2,10,5.0\n{0}2,20,6.0\n",
       "{0}1,10,1\n{0}1,20,2\n"},
      {"a counter that decreases", "{0}2,10,5\n{0}2,20,4\n",
       "line 2: metric {0}2: NonMonotonicValue (code 6)\n", "{0}2,10,5.0\n", ""},
      {"an unknown metric after a stored batch", "{0}1,5,1\n{0}2,10,5\n{0}9,10,1\n",
       "line 3: metric {0}9: NoMetric (code 1)\n", "{0}2,10,5.0\n", "{0}1,5,1\n"},
      {"a line that does not parse", "{0}2,10,5\n{0}2,20,6\n\n{0}2,30\n{0}2,40,8\n",
       "line 4: want 3 fields metric,timestamp,value: \"{0}2,30\"\n", "{0}2,10,5.0\n{0}2,20,6.0\n",
       ""},
  };
  testutil::TempDir dir("cli");
  int prefix = 20;
  for (const Case& c : cases) {
    // One connection stores exactly the lines before the bad one; several
    // store those of the same metric exactly (and may store later lines of
    // other metrics).
    for (const char* connections : {"1", "4"}) {
      SCOPED_TRACE(c.name + ", connections " + connections);
      // Each run takes the next prefix, 20 to 27 for four cases with two connection counts,
      // because the shared server still holds the metrics of the runs before.
      const std::string p = std::to_string(prefix++);
      // fmt::runtime is needed because the format text is not known at compile time. The texts may
      // hold no other braces, which fmt would take for placeholders.
      auto fill = [&](const std::string& text) { return fmt::format(fmt::runtime(text), p); };
      ok({"add", p + "1", "instant", "0"});
      ok({"add", p + "2", "cumulative", "1"});
      const std::string file = dir.file(p + ".csv");
      testutil::WriteFile(file, fill(c.csv));
      RunResult r = quarvel({"import", file, "--connections", connections});
      EXPECT_EQ(r.status, 1);
      // The expected text ends in a newline, so it also checks that nothing follows the message on
      // its line.
      EXPECT_NE(r.err.find(fmt::format("quarvel: import {}: {}", file, fill(c.error))),
                std::string::npos)
          << r.err;
      // The same result is expected for one and for four connections. That holds because no case
      // has a good line of another metric after its bad line; such a line might be stored when
      // several connections work side by side.
      EXPECT_EQ(ok({"export", p + "2", "--no-header"}), fill(c.stored));
      EXPECT_EQ(ok({"export", p + "1", "--no-header"}), fill(c.stored1));
    }
  }
}

TEST_F(CliTest, QueryTableCsvJson) {
  ok({"add", "301", "instant", "1"});
  ok({"add", "302", "cumulative", "0"});
  // Two hours of 2024-03-01 (UTC) and one measure the next day.
  testutil::TempDir dir("cli");
  testutil::WriteFile(dir.file("q.csv"),
                      "301,2024-03-01T10:00:00Z,4\n301,2024-03-01T10:30:00Z,8\n"
                      "301,2024-03-01T11:15:00Z,5\n301,2024-03-02T09:00:00Z,1.5\n"
                      "302,2024-03-01T10:00:00Z,100\n302,2024-03-01T10:30:00Z,130\n"
                      "302,2024-03-01T11:15:00Z,150\n");
  ok({"import", dir.file("q.csv")});
  // A row's since is the time of the last measure before its period, or of the first measure when
  // there is none: the 11:00 row starts at 10:30. The average of 4 and 8 is 6.000, with two digits
  // more than the metric has. --until leaves out the next day's measure.
  EXPECT_EQ(ok({"query", "301", "--group", "hour", "--until", "2024-03-01T23:59:59Z"}),
            "period            since                until                min  max    avg\n"
            "2024-03-01 10:00  2024-03-01 10:00:00  2024-03-01 10:30:00  4.0  8.0  6.000\n"
            "2024-03-01 11:00  2024-03-01 10:30:00  2024-03-01 11:15:00  5.0  5.0  5.000\n");
  // CSV gives times as Unix seconds: 1709251200 is the midnight that begins 2024-03-01 in UTC. The
  // day's maximum is 8.0, out of 4, 8 and 5.
  EXPECT_EQ(ok({"query", "301", "--group", "day", "--aggregates", "max", "--format", "csv"}),
            "period,since,until,max\n"
            "1709251200,1709287200,1709291700,8.0\n"
            "1709337600,1709291700,1709370000,1.5\n");
  // An increase is counted from the value that ended the period before, not from the first one
  // inside: 150 - 130 = 20 for the second hour. The first hour has only its own first measure to
  // start from, so it gives 130 - 100 = 30.
  EXPECT_EQ(ok({"query", "302", "--group", "hour", "--format", "json"}),
            "[\n"
            "  {\"period\": 1709287200, \"since\": 1709287200, \"until\": 1709289000, "
            "\"end\": 130, \"increase\": 30},\n"
            "  {\"period\": 1709290800, \"since\": 1709289000, \"until\": 1709291700, "
            "\"end\": 150, \"increase\": 20}\n"
            "]\n");
  // Rows follow the order of the arguments, not of the metric numbers, so 302 comes first.
  EXPECT_EQ(ok({"current", "302", "301"}),
            "metric  time                 value\n"
            "   302  2024-03-01 11:15:00    150\n"
            "   301  2024-03-02 09:00:00    1.5\n");
}

// Exit status 1 stands for a request that failed, with the error's name and code in the message; 2
// stands for a command line that was wrong in itself, such as a missing argument or an unknown
// option.
TEST_F(CliTest, ErrorsNameTheCodeAndExitNonZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"info", "999999"},
       1,
       "quarvel: metric 999999: NoMetric (code 1)\nhint: there is no metric"},
      {{"append", "999999", "10", "1"}, 1, "quarvel: append 999999 10: NoMetric (code 1)\nhint: "},
      {{"query", "999999", "--group", "day"}, 1, "quarvel: metric 999999: NoMetric (code 1)\n"},
      {{"add", "0", "instant", "1"}, 1, "quarvel: add 0: EmptyMetricID (code 7)\nhint: "},
      {{"add", "401", "instant", "9"}, 1, "quarvel: add 401: WrongFracDigits (code 4)\nhint: "},
      {{"append", "7", "yesterday", "1"}, 2, "quarvel append: bad time \"yesterday\""},
      {{"append", "7", "10"}, 2, "quarvel append: missing arguments\nusage: quarvel append ID"},
      {{"add", "7", "gauges", "1"}, 2, "quarvel add: bad type \"gauges\""},
      {{"query", "7"}, 2, "quarvel query: --group hour|day|month is required"},
      {{"query", "7", "--group", "week"}, 2, "quarvel query: bad --group \"week\""},
      {{"export", "7", "--since", "20", "--until", "10"}, 2, "quarvel export: --since is after"},
      {{"export", "7", "--bogus"}, 2, "quarvel export: unknown option --bogus"},
      {{"frobnicate"}, 2, "quarvel: unknown command \"frobnicate\""},
  };
  for (const Case& c : cases) {
    RunResult r = quarvel(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
    // Only the beginning is compared, so a case may stop anywhere in the message and leave the
    // rest of the hint or usage text open.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    // An error must leave standard output empty, so that a redirected export holds no message
    // text.
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // A server that is not there.
  testutil::ChildProcess::Options opts;
  // quarvel() would put in the running server's address, so the options are built by hand with a
  // port that was just released and should have no listener.
  opts.binary = testutil::BinPath("quarvel");
  opts.args = {"--addr", "127.0.0.1:" + std::to_string(testutil::FreePort()), "ping"};
  RunResult r = testutil::RunProgram(opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("hint: is the server running?"), std::string::npos) << r.err;
}

// The quick start of examples/README.md runs as written (with the test's
// server address) and prints the tables it shows.
TEST_F(CliTest, ExamplesQuickStartRunsAsWritten) {
  std::ifstream in(QUARVEL_SOURCE_DIR "/examples/README.md");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  // Only lines that begin with exactly this text, four spaces of indentation included, are run.
  const std::string prefix = "    ./build-release/bin/quarvel ";
  testutil::TempDir dir("cli-examples");
  int commands = 0;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    // Words are split at white space alone. Quotes and pipes have no meaning here, and a
    // redirection is recognised only when ">" stands as a word of its own.
    std::istringstream words(line.substr(prefix.size()));
    std::vector<std::string> args;
    std::string redirect;
    for (std::string w; words >> w;) {
      if (w == ">") {
        words >> redirect;
        break;
      }
      args.push_back(w);
    }
    SCOPED_TRACE(line);
    // Run from the source directory so that relative paths in the README's commands resolve there.
    RunResult r = quarvel(args, QUARVEL_SOURCE_DIR);
    ++commands;
    ASSERT_EQ(r.status, 0) << r.err;
    if (!redirect.empty()) {
      // The redirected output goes to the temporary directory, not into the source tree the
      // command runs in.
      testutil::WriteFile(dir.file(redirect), r.out);
      EXPECT_EQ(r.out.rfind("metric,timestamp,value\n5001,1764720000,", 0), 0u) << r.out;
    }
    // Only queries by day with --group right after the metric are compared with the README; other
    // commands just have to succeed.
    if (args[0] == "query" && args[2] == "--group" && args[3] == "day") {
      std::istringstream out(r.out);
      for (std::string row; std::getline(out, row);) {
        // Each printed row must be a whole line of the README, indented by four spaces. The
        // newlines on both sides keep part of a longer line from matching, so the column spacing
        // is checked too.
        EXPECT_NE(readme.find("\n    " + row + "\n"), std::string::npos) << row;
      }
    }
  }
  // Without this the test would pass having run nothing if the README's commands no longer began
  // with the prefix.
  EXPECT_GE(commands, 8);
}

// list goes through the HTTP interface, the binary protocol having no request
// that lists metrics; it needs a server with httpPort set.
TEST(CliListTest, ListsTheMetricsOverHttp) {
  if (!std::filesystem::exists(QUARVEL_SOURCE_DIR "/src/http")) {
    GTEST_SKIP() << "this build has no HTTP interface (src/http), which quarvel list needs";
  }
  // Declared before child, so it is destroyed after it: a server still running at a failed
  // assertion is killed before its directory is removed.
  testutil::TempDir dir("cli-list");
  const int port = testutil::FreePort();
  const int httpPort = testutil::FreePort();
  testutil::WriteFile(dir.file("database.ini"),
                      testutil::DatabaseIni(port, dir.path(), dir.path(), "test") +
                          fmt::format("httpPort = {}\n", httpPort));
  testutil::ChildProcess::Options server;
  server.binary = testutil::BinPath("database");
  server.args = {"-c", "database.ini"};
  server.cwd = dir.path();
  auto child = testutil::ChildProcess::Spawn(server);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForStdout("database started")) << child->Stdout() << child->Stderr();
  // Passes both addresses each time, since the metrics are added over the binary port and listed
  // over the HTTP one.
  auto run = [&](std::vector<std::string> args) {
    testutil::ChildProcess::Options opts;
    opts.binary = testutil::BinPath("quarvel");
    opts.args = {"--addr", fmt::format("127.0.0.1:{}", port), "--http",
                 fmt::format("127.0.0.1:{}", httpPort)};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    return testutil::RunProgram(opts);
  };
  ASSERT_EQ(run({"add", "11", "instant", "2"}).status, 0);
  ASSERT_EQ(run({"add", "12", "cumulative", "0"}).status, 0);
  ASSERT_EQ(run({"append", "12", "1700000000", "5"}).status, 0);
  // The HTTP side may come up a moment after the binary one.
  RunResult r;
  // Up to 200 tries with pauses of 100 ms, about 20 seconds of waiting in all. r keeps the last
  // attempt, so its error text is there for the assertion below.
  for (int i = 0; i < 200; ++i) {
    r = run({"list", "--format", "csv"});
    if (r.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("11,instant,2"), std::string::npos) << r.out;
  // The fourth field is the time of the one measure appended to metric 12.
  EXPECT_NE(r.out.find("12,cumulative,0,1700000000"), std::string::npos) << r.out;
  // 15 is SIGTERM, on which the server must end by itself with status 0.
  child->Signal(15);
  EXPECT_EQ(child->Wait(), 0);
}

TEST_F(CliTest, HelpGoesToStandardOutput) {
  RunResult r = quarvel({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: quarvel [--addr HOST:PORT] COMMAND [ARGS]"), std::string::npos);
  for (const char* cmd : {"add", "info", "delete", "list", "append", "import", "export", "query",
                          "current", "ping"}) {
    // The line break, two spaces and trailing space tie the match to the command's own entry in
    // the list, so a mention of the word elsewhere does not count.
    EXPECT_NE(r.out.find(std::string("\n  ") + cmd + " "), std::string::npos) << cmd;
    RunResult sub = quarvel({cmd, "-h"});
    EXPECT_EQ(sub.status, 0) << cmd;
    EXPECT_EQ(sub.out.rfind(std::string("usage: quarvel ") + cmd, 0), 0u) << sub.out;
  }
  // Help that was asked for succeeds, but leaving out the command is a usage error, even though
  // --addr is still passed.
  EXPECT_EQ(quarvel({}).status, 2);
}

}  // namespace
}  // namespace quarvel
