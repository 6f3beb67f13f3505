// The HTTP interface through a real socket against the real database program:
// the endpoints' main paths, a table of bad requests, the streamed import and
// its refusals, durability across a SIGKILL, limits and timeouts, and the
// Prometheus page.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http_testing.h"
#include "http/raw_socket.h"

namespace quarvel {
namespace {

using nlohmann::json;

json body(const httplib::Result& r) {
  if (!r) return json();
  return json::parse(r->body, nullptr, false);
}

// A week at 60 s from this (a Monday, 00:00 UTC).
constexpr std::uint32_t kT0 = 1700438400;

std::string csvOf(std::uint32_t metric, int n, std::uint32_t step, double start, double inc) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{},{},{}\n", metric, kT0 + i * step, start + inc * i);
  }
  return out;
}

class HttpApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new httptest::Server(httptest::Start()); }
  static void TearDownTestSuite() {
    if (server_->proc) {
      EXPECT_EQ(server_->proc->Stop(), 0);
    }
    delete server_;
  }
  void SetUp() override { ASSERT_TRUE(server_->proc); }
  static void addMetric(httplib::Client& c, int id, std::string_view type, int digits) {
    auto r = c.Put(fmt::format("/api/v1/metrics/{}", id),
                   fmt::format(R"({{"type":"{}","digits":{}}})", type, digits), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
  }
  static inline httptest::Server* server_ = nullptr;
};

TEST_F(HttpApiTest, MetricsImportAndQueries) {
  auto c = server_->Client();
  addMetric(c, 101, "instant", 2);
  // Form parameters work as well as JSON.
  auto put = c.Put("/api/v1/metrics/102", "type=cumulative&digits=1",
                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 201);

  // Two hours of a gauge (1, 2, 3, ...) and a counter growing by 0.5 a minute,
  // interleaved in runs, with a header line and RFC 3339 times mixed in.
  std::string csv = "metric,timestamp,value\n" + csvOf(101, 60, 60, 1, 1) + csvOf(102, 120, 60, 0, 0.5);
  for (int i = 60; i < 120; ++i) {
    csv += fmt::format("101,{},{}\n", i == 60 ? std::string("2023-11-20T01:00:00Z")
                                              : std::to_string(kT0 + i * 60), 1 + i);
  }
  auto imp = c.Post("/api/v1/import", csv, "text/csv");
  ASSERT_TRUE(imp);
  ASSERT_EQ(imp->status, 200) << imp->body;
  EXPECT_EQ(body(imp)["stored"], 240);
  EXPECT_EQ(body(imp)["refused"], 0);

  auto get = body(c.Get("/api/v1/metrics/101"));
  EXPECT_EQ(get["type"], "instant");
  EXPECT_EQ(get["digits"], 2);
  EXPECT_EQ(get["newest"], kT0 + 119 * 60);
  EXPECT_EQ(get["newestValue"], 120.0);

  auto list = body(c.Get("/api/v1/metrics"));
  bool saw101 = false, saw102 = false;
  for (const auto& m : list["metrics"]) {
    if (m["id"] == 101) saw101 = m["type"] == "instant" && m["newest"] == kT0 + 119 * 60;
    if (m["id"] == 102) saw102 = m["type"] == "cumulative" && m["digits"] == 1;
  }
  EXPECT_TRUE(saw101 && saw102) << list.dump();

  // Measures of a range, oldest first; the bounds as RFC 3339 and seconds.
  auto ms = body(c.Get(fmt::format("/api/v1/metrics/101/measures?since=2023-11-20T00:10:00%2B00:00&until={}",
                                    kT0 + 12 * 60)));
  ASSERT_EQ(ms["measures"].size(), 3u) << ms.dump();
  EXPECT_EQ(ms["measures"][0]["timestamp"], kT0 + 600);
  EXPECT_EQ(ms["measures"][0]["value"], 11.0);
  EXPECT_EQ(ms["measures"][2]["value"], 13.0);

  // CSV by Accept header and by parameter; the counter's increase column.
  httplib::Headers csvAccept = {{"Accept", "text/csv"}};
  auto csvOut = c.Get(fmt::format("/api/v1/metrics/102/measures?since={}&until={}", kT0 + 60, kT0 + 120),
                      csvAccept);
  ASSERT_TRUE(csvOut);
  EXPECT_EQ(csvOut->body, fmt::format("timestamp,value,increase\n{},0.5,0.5\n{},1,0.5\n", kT0 + 60,
                                      kT0 + 120));
  EXPECT_EQ(csvOut->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
  auto csvParam = c.Get(fmt::format("/api/v1/metrics/102/measures?since={}&until={}&format=csv",
                                    kT0 + 60, kT0 + 120));
  EXPECT_EQ(csvParam->body, csvOut->body);

  // Hourly periods: the gauge's min/max/avg per hour, the counter's increase.
  auto hp = body(c.Get("/api/v1/metrics/101/periods?group=hour&aggregates=min,max,avg&until=" +
                       std::to_string(kT0 + 7200)));
  ASSERT_EQ(hp["periods"].size(), 2u) << hp.dump();
  EXPECT_EQ(hp["periods"][0]["min"], 1.0);
  EXPECT_EQ(hp["periods"][0]["max"], 60.0);
  EXPECT_EQ(hp["periods"][0]["avg"], 30.5);
  EXPECT_EQ(hp["periods"][1]["min"], 61.0);
  auto onlyAvg = body(c.Get("/api/v1/metrics/101/periods?aggregates=avg"));
  EXPECT_FALSE(onlyAvg["periods"][0].contains("min"));
  EXPECT_EQ(onlyAvg["periods"][1]["avg"], 90.5);
  auto cp = body(c.Get("/api/v1/metrics/102/periods?group=day"));
  ASSERT_EQ(cp["periods"].size(), 1u) << cp.dump();
  EXPECT_EQ(cp["periods"][0]["endValue"], 59.5);

  auto cur = body(c.Get("/api/v1/current?ids=101,999,102"));
  ASSERT_EQ(cur["current"].size(), 2u) << cur.dump();
  EXPECT_EQ(cur["current"][0]["id"], 101);
  EXPECT_EQ(cur["current"][1]["value"], 59.5);

  // Deleting the measures keeps the metric; deleting the metric removes it.
  auto dm = c.Delete("/api/v1/metrics/102/measures");
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->status, 200);
  EXPECT_EQ(body(c.Get("/api/v1/metrics/102/measures"))["measures"].size(), 0u);
  EXPECT_EQ(c.Get("/api/v1/metrics/102")->status, 200);
  EXPECT_EQ(c.Delete("/api/v1/metrics/102")->status, 200);
  EXPECT_EQ(c.Get("/api/v1/metrics/102")->status, 404);
}

TEST_F(HttpApiTest, BadRequestsGetClearErrors) {
  auto c = server_->Client();
  addMetric(c, 201, "instant", 1);
  addMetric(c, 202, "cumulative", 0);
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
    int code;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/metrics/abc", "", 400, "BadParameter", 0, "id"},
      {"GET", "/api/v1/metrics/4294967296", "", 400, "BadParameter", 0, "id"},
      {"GET", "/api/v1/metrics/999999", "", 404, "NoMetric", 1, ""},
      {"GET", "/api/v1/metrics/999999/measures", "", 404, "NoMetric", 1, ""},
      {"GET", "/api/v1/metrics/201/measures?since=yesterday", "", 400, "BadParameter", 0, "since"},
      {"GET", "/api/v1/metrics/201/measures?until=2023-13-01T00:00:00Z", "", 400, "BadParameter", 0, "until"},
      {"GET", "/api/v1/metrics/201/measures?since=2023-02-30T00:00:00Z", "", 400, "BadParameter", 0, "since"},
      {"GET", "/api/v1/metrics/201/measures?since=20&until=10", "", 400, "InvalidRange", 8, "since"},
      {"GET", "/api/v1/metrics/201/measures?format=xml", "", 400, "BadParameter", 0, "format"},
      {"GET", "/api/v1/metrics/201/periods?group=week", "", 400, "BadParameter", 0, "group"},
      {"GET", "/api/v1/metrics/201/periods?aggregates=median", "", 400, "BadParameter", 0, "aggregates"},
      {"GET", "/api/v1/metrics/201/periods?firstHourOfDay=24", "", 400, "BadParameter", 0, "firstHourOfDay"},
      {"GET", "/api/v1/metrics/201/periods?lastDayOfMonth=x", "", 400, "BadParameter", 0, "lastDayOfMonth"},
      {"GET", "/api/v1/current", "", 400, "BadParameter", 0, "ids"},
      {"GET", "/api/v1/current?ids=1,,2", "", 400, "BadParameter", 0, "ids"},
      {"PUT", "/api/v1/metrics/201", R"({"type":"instant","digits":1})", 409, "Duplicate", 2, ""},
      {"PUT", "/api/v1/metrics/203", R"({"type":"gauge"})", 400, "BadParameter", 0, "type"},
      {"PUT", "/api/v1/metrics/203", R"({"digits":1})", 400, "BadParameter", 0, "type"},
      {"PUT", "/api/v1/metrics/203", R"({"type":"instant","digits":8})", 400, "WrongFracDigits", 4, "digits"},
      {"PUT", "/api/v1/metrics/203", R"({"type":"instant","digits":"two"})", 400, "BadParameter", 0, "digits"},
      {"PUT", "/api/v1/metrics/203", R"(not json)", 400, "BadParameter", 0, "body"},
      {"PUT", "/api/v1/metrics/0", R"({"type":"instant"})", 400, "EmptyMetricID", 7, "id"},
      {"DELETE", "/api/v1/metrics/999999", "", 404, "NoMetric", 1, ""},
      {"DELETE", "/api/v1/metrics/999999/measures", "", 404, "NoMetric", 1, ""},
      {"GET", "/api/v2/nothing", "", 404, "NotFound", 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path + " " + k.body);
    httplib::Result r = k.method == "GET"      ? c.Get(k.path)
                        : k.method == "DELETE" ? c.Delete(k.path)
                                               : c.Put(k.path, k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    json j = body(r);
    EXPECT_EQ(j["error"], k.error) << r->body;
    EXPECT_EQ(j["code"], k.code) << r->body;
    if (!k.field.empty()) {
      EXPECT_EQ(j["field"], k.field) << r->body;
    }
  }
  // None of that changed anything: 203 was never made, 201 is as it was.
  EXPECT_EQ(c.Get("/api/v1/metrics/203")->status, 404);
  EXPECT_EQ(body(c.Get("/api/v1/metrics/201"))["digits"], 1);
}

TEST_F(HttpApiTest, ImportRefusesBadLinesAndKeepsTheRest) {
  auto c = server_->Client();
  addMetric(c, 301, "instant", 0);
  addMetric(c, 302, "cumulative", 0);
  const std::string csv = fmt::format(
      "301,{0},1\n"       // 1
      "301,{1},2\n"       // 2
      "301,{1},3\n"       // 3: the same timestamp again: ExpiredMeasure
      "301,{2},4\n"       // 4
      "302,{0},10\n"      // 5
      "302,{1},9\n"       // 6: a counter going down: NonMonotonicValue
      "302,{2},11\n"      // 7
      "303,{0},1\n"       // 8: no such metric
      "303,{1},1\n"       // 9
      "301,{3},x\n"       // 10: not a number
      "301;{3};5\n"       // 11: not three fields
      "\n"                // 12: empty, skipped
      "301, {3} ,5\r\n",  // 13: blanks and a CRLF are fine
      kT0, kT0 + 60, kT0 + 120, kT0 + 180);
  auto r = c.Post("/api/v1/import", csv, "text/csv");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  json j = body(r);
  EXPECT_EQ(j["stored"], 6) << r->body;
  EXPECT_EQ(j["refused"], 6) << r->body;
  EXPECT_EQ(j["lines"], 13) << r->body;
  EXPECT_EQ(j["firstRefused"]["line"], 3) << r->body;
  EXPECT_EQ(j["firstRefused"]["error"], "ExpiredMeasure");
  EXPECT_EQ(j["firstRefused"]["code"], 5);

  auto m301 = body(c.Get("/api/v1/metrics/301/measures"))["measures"];
  ASSERT_EQ(m301.size(), 4u) << m301.dump();
  EXPECT_EQ(m301[1]["value"], 2.0);
  EXPECT_EQ(m301[2]["value"], 4.0);
  EXPECT_EQ(m301[3]["value"], 5.0);
  auto m302 = body(c.Get("/api/v1/metrics/302/measures"))["measures"];
  ASSERT_EQ(m302.size(), 2u) << m302.dump();
  EXPECT_EQ(m302[1]["value"], 11.0);

  // The first refusal names the line even when it is a parse error.
  auto bad = body(c.Post("/api/v1/import", fmt::format("301,{},1\n301,later,2\n", kT0 + 240), "text/csv"));
  EXPECT_EQ(bad["stored"], 1);
  EXPECT_EQ(bad["firstRefused"]["line"], 2);
  EXPECT_EQ(bad["firstRefused"]["error"], "BadLine");
}

// A body sent in many small chunks (chunked transfer, no length) with runs of
// many metrics, larger than one batch, all arrive.
TEST_F(HttpApiTest, ImportStreamsAChunkedBody) {
  auto c = server_->Client();
  for (int id = 401; id <= 404; ++id) addMetric(c, id, "instant", 2);
  constexpr int kPerMetric = 20000;  // more than one batch of the import
  int metric = 401, i = 0;
  std::string pending;
  auto r = c.Post(
      "/api/v1/import",
      [&](std::size_t, httplib::DataSink& sink) {
        if (metric > 404) {
          sink.done();
          return true;
        }
        pending.clear();
        for (int k = 0; k < 997 && metric <= 404; ++k) {
          pending += fmt::format("{},{},{}.25\n", metric, kT0 + i * 10, i % 1000);
          if (++i == kPerMetric) i = 0, ++metric;
        }
        // Split lines across writes on purpose.
        const std::size_t half = pending.size() / 2 + 3;
        sink.write(pending.data(), half);
        sink.write(pending.data() + half, pending.size() - half);
        return true;
      },
      "text/csv");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)["stored"], 4 * kPerMetric);
  auto cur = body(c.Get("/api/v1/current?ids=401,402,403,404"))["current"];
  ASSERT_EQ(cur.size(), 4u);
  for (const auto& v : cur) {
    EXPECT_EQ(v["timestamp"], kT0 + (kPerMetric - 1) * 10);
    EXPECT_EQ(v["value"], (kPerMetric - 1) % 1000 + 0.25);
  }
}

// Prometheus' text format: comment lines, then `name{labels} value` samples.
TEST_F(HttpApiTest, MetricsPageIsPrometheusText) {
  auto c = server_->Client();
  addMetric(c, 501, "instant", 0);
  ASSERT_EQ(c.Post("/api/v1/import", csvOf(501, 10, 60, 1, 1), "text/csv")->status, 200);
  auto r = c.Get("/metrics");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  const std::regex sample(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*\})? [-+]?([0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?|\+Inf|NaN)$)");
  const std::regex comment(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+$)");
  std::map<std::string, double> values;
  std::istringstream in(r->body);
  std::string line;
  int samples = 0;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, comment)) << line;
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, sample)) << line;
    const std::size_t sp = line.rfind(' ');
    values[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    ++samples;
  }
  EXPECT_GT(samples, 20);
  EXPECT_GE(values["quarvel_measures_appended_total"], 10);
  EXPECT_GE(values["quarvel_log_syncs_total"], 2);
  EXPECT_GE(values["quarvel_log_sync_seconds_count"], values["quarvel_log_syncs_total"]);
  EXPECT_EQ(values["quarvel_log_sync_seconds_bucket{le=\"+Inf\"}"], values["quarvel_log_sync_seconds_count"]);
  EXPECT_GE(values["quarvel_http_requests_total{route=\"import\",status=\"200\"}"], 1);
  EXPECT_EQ(values["quarvel_ready"], 1);
  // The page files' sizes as they are on disk (the data file may still be
  // empty while every measure is in memory).
  for (const char* file : {"data", "index"}) {
    const std::string path = server_->proc->dir() + "/test." + file;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    EXPECT_EQ(values[fmt::format("quarvel_data_bytes{{file=\"{}\"}}", file)], ec ? 0 : size);
  }
  EXPECT_EQ(values.count("quarvel_uptime_seconds"), 1u);
  EXPECT_EQ(values.count("quarvel_worker_queue_length"), 1u);
  EXPECT_GE(values["quarvel_connections_open{protocol=\"http\"}"], 1);

  EXPECT_EQ(c.Get("/healthz")->status, 200);
  EXPECT_EQ(c.Get("/readyz")->status, 200);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("assets/dygraph.min.js"), std::string::npos);
  auto lib = c.Get("/assets/dygraph.min.js");
  ASSERT_TRUE(lib);
  EXPECT_GT(lib->body.size(), 100000u);
  EXPECT_EQ(c.Get("/assets/nothing.js")->status, 404);
}


// A body over the limit is refused with 413 and changes nothing; a client that
// stops sending mid-request or stays idle is disconnected, and the server goes
// on serving others.
TEST(HttpLimitsTest, LargeBodiesAndSilentClients) {
  auto s = httptest::Start({}, "httpMaxBody = 1000\nhttpTimeout = 1\n");
  ASSERT_TRUE(s.proc);
  auto c = s.Client();
  ASSERT_EQ(c.Put("/api/v1/metrics/1", R"({"type":"instant"})", "application/json")->status, 201);
  std::string big;
  for (int i = 0; big.size() <= 1000; ++i) big += fmt::format("1,{},{}\n", kT0 + i, i);
  auto r = c.Post("/api/v1/import", big, "text/csv");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(body(r)["error"], "PayloadTooLarge");
  EXPECT_EQ(body(c.Get("/api/v1/metrics/1"))["newest"], nullptr);

  const int idle = httptest::DialRaw(s.http_port);
  ASSERT_GE(idle, 0);
  const int slow = httptest::DialRaw(s.http_port);
  ASSERT_GE(slow, 0);
  const std::string partial =
      "POST /api/v1/import HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n1,1700000000,1\n";
  ASSERT_EQ(::write(slow, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  EXPECT_TRUE(httptest::ClosedWithin(idle, std::chrono::seconds(30)));
  EXPECT_TRUE(httptest::ClosedWithin(slow, std::chrono::seconds(30)));
  ::close(idle);
  ::close(slow);
  EXPECT_EQ(c.Get("/healthz")->status, 200);
  EXPECT_EQ(s.proc->Stop(), 0);
}

// HTTP connections count against maxConnections like binary ones: one over
// the cap is answered 503 and closed, and its place is free again once the
// other connection ends.
TEST(HttpLimitsTest, ConnectionsBeyondTheCapAreRefused) {
  auto s = httptest::Start({}, "maxConnections = 1\n");
  ASSERT_TRUE(s.proc);
  auto holder = s.Client();
  holder.set_keep_alive(true);
  ASSERT_EQ(holder.Get("/healthz")->status, 200);  // keeps its connection, and the one place

  auto other = s.Client();
  auto refused = other.Get("/healthz");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(body(refused)["error"], "TooManyConnections");
  EXPECT_TRUE(s.proc->process().WaitForStdout("connection refused: maxConnections open"));

  holder.stop();
  int status = 0;
  for (int i = 0; i < 600 && status != 200; ++i) {  // the holder's thread ends a moment later
    auto r = other.Get("/healthz");
    status = r ? r->status : 0;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(s.proc->Stop(), 0);
}

// An import is durable when it is answered: a SIGKILL right after the answer
// loses nothing.
TEST(HttpDurabilityTest, ImportSurvivesSigkill) {
  auto s = httptest::Start();
  ASSERT_TRUE(s.proc);
  {
    auto c = s.Client();
    ASSERT_EQ(c.Put("/api/v1/metrics/7", R"({"type":"cumulative","digits":2})", "application/json")->status, 201);
    // Enough for several full pages, so page appends happen too.
    auto r = c.Post("/api/v1/import", csvOf(7, 5000, 60, 0, 0.25), "text/csv");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  const std::string dir = s.proc->dir();
  s.proc->Kill();
  auto again = httptest::Start(dir);
  ASSERT_TRUE(again.proc);
  auto c = again.Client();
  auto ms = body(c.Get("/api/v1/metrics/7/measures"))["measures"];
  ASSERT_EQ(ms.size(), 5000u);
  EXPECT_EQ(ms[4999]["timestamp"], kT0 + 4999 * 60);
  EXPECT_EQ(ms[4999]["value"], 4999 * 0.25);
  EXPECT_EQ(again.proc->Stop(), 0);
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// The HTTP keys: a bad value stops the program with one fatal line; a good one
// adds a line after the starting options, whose text stays as it was.
TEST(HttpConfigTest, KeysAndStartUpLines) {
  struct Case {
    std::string ini, message;
  };
  const std::vector<Case> bad = {
      {"httpPort = abc\n", "'httpPort' option must be a port number (0 or absent: no HTTP)"},
      {"httpPort = 70000\n", "'httpPort' option must be a port number (0 or absent: no HTTP)"},
      {"httpPort = 1\nhttpMaxBody = 0\n", "'httpMaxBody' option must be a positive number of bytes"},
      {"httpPort = 1\nhttpTimeout = soon\n", "'httpTimeout' option must be a positive number of seconds"},
  };
  for (const Case& k : bad) {
    SCOPED_TRACE(k.ini);
    testutil::ServerProcess::Options o;
    o.extraIni = k.ini;
    o.waitStarted = false;
    auto s = testutil::ServerProcess::Start(o);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->process().Wait(), 1);
    EXPECT_NE(s->Stderr().find(k.message + "\n"), std::string::npos) << s->Stderr();
  }

  auto s = httptest::Start();
  ASSERT_TRUE(s.proc);
  // (The listener's "database started" log line may come anywhere between.)
  const std::string options = fmt::format(
      "database \"test\" started on port {}.\nstarting options:\ntcpPort      = {}\ndir          = {}\n"
      "redoDir      = {}\ndatabaseName = test\n\n",
      s.proc->port(), s.proc->port(), s.proc->dir(), s.proc->dir());
  const std::string out = s.proc->Stdout();
  EXPECT_NE(out.find(options), std::string::npos) << out;
  EXPECT_GT(out.find(fmt::format("\nhttp listening on port {}\n", s.http_port)), out.find(options)) << out;
  EXPECT_EQ(s.proc->Stop(), 0);

  // httpPort 0 is off, as an absent key is: nothing more is printed.
  testutil::ServerProcess::Options off;
  off.extraIni = "httpPort = 0\n";
  auto quiet = testutil::ServerProcess::Start(off);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->Stdout().find("http listening"), std::string::npos);
  EXPECT_EQ(quiet->Stop(), 0);
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

long peakRSSKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A body far larger than anything the server may hold (some 110 MB of CSV,
// sent as it is generated: each measure's line followed by a line of 1,000
// blanks, which the import skips) is imported whole, while the server's memory
// stays well below the body's size.
TEST(HttpImportMemoryTest, AHugeBodyIsNeverHeldWhole) {
  auto s = httptest::Start();
  ASSERT_TRUE(s.proc);
  auto c = s.Client();
  constexpr int kMetrics = 40;
  constexpr int kPerMetric = 2750;
  for (int id = 1; id <= kMetrics; ++id) {
    ASSERT_EQ(c.Put(fmt::format("/api/v1/metrics/{}", id), R"({"type":"instant","digits":2})",
                    "application/json")->status, 201);
  }
  const std::string blanks = std::string(1000, ' ') + "\n";
  int metric = 1, i = 0;
  std::uint64_t bytes = 0;
  std::string piece;
  auto r = c.Post(
      "/api/v1/import",
      [&](std::size_t, httplib::DataSink& sink) {
        piece.clear();
        for (int k = 0; k < 500 && metric <= kMetrics; ++k) {
          fmt::format_to(std::back_inserter(piece), "{},{},{}.{:02}\n", metric, 1600000000 + i * 10,
                         1000 + i % 5000, i % 100);
          piece += blanks;
          if (++i == kPerMetric) i = 0, ++metric;
        }
        bytes += piece.size();
        if (!piece.empty()) sink.write(piece.data(), piece.size());
        if (metric > kMetrics) sink.done();
        return true;
      },
      "text/csv");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)["stored"], kMetrics * kPerMetric);
  ASSERT_GT(bytes, std::uint64_t{100} << 20);
  const long rss = peakRSSKiB(s.proc->process().pid());
  EXPECT_GT(rss, 0);
  RecordProperty("peak_rss_kib", static_cast<int>(rss));
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory and quarantine say nothing of the server's
  EXPECT_LT(rss, 100 * 1024) << "peak RSS " << rss << " KiB for a body of " << (bytes >> 20) << " MiB";
#endif
  EXPECT_EQ(s.proc->Stop(), 0);
}

// A client that asks for a long listing and never reads it holds no lock: an
// append to the same metric is answered meanwhile (the server would otherwise
// wait for the 60-second write timeout).
TEST(HttpLockTest, ASlowReaderHoldsNoMetricLock) {
  auto s = httptest::Start({}, "httpTimeout = 60\n");
  ASSERT_TRUE(s.proc);
  auto c = s.Client();
  ASSERT_EQ(c.Put("/api/v1/metrics/1", R"({"type":"instant","digits":1})", "application/json")->status, 201);
  std::string csv;
  for (int i = 0; i < 300000; ++i) csv += fmt::format("1,{},{}.5\n", 1600000000 + i, i % 1000);
  ASSERT_EQ(c.Post("/api/v1/import", csv, "text/csv")->status, 200);

  const int slow = httptest::DialRaw(s.http_port);
  ASSERT_GE(slow, 0);
  const std::string get = "GET /api/v1/metrics/1/measures HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(slow, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it fill the socket

  const auto t0 = std::chrono::steady_clock::now();
  auto r = c.Post("/api/v1/import", "1,1700000000,1\n", "text/csv");
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_LT(waited, std::chrono::seconds(30));
  ::close(slow);
  EXPECT_EQ(s.proc->Stop(), 0);
}

// Answers are compressed for clients that accept it, with gzip even where
// Brotli is offered too (the library's Brotli runs at its slowest quality),
// and decode to the same bytes.
TEST(HttpCompressionTest, GzipForEveryClientThatTakesIt) {
  auto s = httptest::Start();
  ASSERT_TRUE(s.proc);
  auto plain = s.Client();
  auto want = plain.Get("/assets/app.js");
  ASSERT_TRUE(want);
  ASSERT_EQ(want->get_header_value("Content-Encoding"), "");
  const struct {
    std::string accept, encoding;
  } cases[] = {
      {"gzip, deflate, br", "gzip"},
      {"br;q=1.0, gzip;q=0.8", "gzip"},
      {"br", ""},
      {"gzip", "gzip"},
      {"identity", ""},
  };
  for (const auto& k : cases) {
    auto c = s.Client();
    auto r = c.Get("/assets/app.js", {{"Accept-Encoding", k.accept}});
    ASSERT_TRUE(r) << k.accept;
    EXPECT_EQ(r->status, 200) << k.accept;
    EXPECT_EQ(r->get_header_value("Content-Encoding"), k.encoding) << k.accept;
    EXPECT_EQ(r->body, want->body) << k.accept;  // the client decodes gzip
  }
  EXPECT_EQ(s.proc->Stop(), 0);
}

struct RawResponse {
  int status = 0;
  std::string body;
};

// Reads n responses (each with a Content-Length) from fd, or fewer when the
// connection ends or the bound (which only catches a hang) passes.
std::vector<RawResponse> readResponses(int fd, std::size_t n, std::chrono::seconds bound = std::chrono::seconds(30)) {
  std::vector<RawResponse> out;
  std::string buf;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    const std::size_t head = buf.find("\r\n\r\n");
    if (head != std::string::npos) {
      const std::string heads = buf.substr(0, head);
      std::size_t length = 0;
      std::smatch m;
      if (std::regex_search(heads, m, std::regex("Content-Length: ([0-9]+)"))) length = std::stoul(m[1]);
      if (heads.rfind("HTTP/1.1 100 ", 0) == 0) {  // an interim answer: no body
        out.push_back({100, {}});
        buf.erase(0, head + 4);
        continue;
      }
      if (buf.size() >= head + 4 + length) {
        out.push_back({std::stoi(buf.substr(9, 3)), buf.substr(head + 4, length)});
        buf.erase(0, head + 4 + length);
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

bool sendAll(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// One connection carries requests sent back to back in one write (each
// answered in turn, a long listing among them), and a client that waits for
// "100 Continue" before it sends its body gets it, then the import's answer.
TEST(HttpConnectionTest, PipelinedRequestsAndExpectContinue) {
  auto s = httptest::Start();
  ASSERT_TRUE(s.proc);
  auto c = s.Client();
  ASSERT_EQ(c.Put("/api/v1/metrics/7", R"({"type":"instant","digits":1})", "application/json")->status, 201);
  std::string csv;
  for (int i = 0; i < 20000; ++i) csv += fmt::format("7,{},{}.5\n", kT0 + i * 60, i % 100);
  ASSERT_EQ(c.Post("/api/v1/import", csv, "text/csv")->status, 200);
  const std::string listing = c.Get("/api/v1/metrics/7/measures")->body;
  ASSERT_GT(listing.size(), 200000u);  // more than one send's worth

  const int fd = httptest::DialRaw(s.http_port);
  ASSERT_GE(fd, 0);
  const std::string get = "GET {} HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(sendAll(fd, fmt::format(fmt::runtime(get), "/healthz") +
                              fmt::format(fmt::runtime(get), "/api/v1/metrics/7/measures") +
                              fmt::format(fmt::runtime(get), "/api/v1/metrics/8") +
                              fmt::format(fmt::runtime(get), "/readyz")));
  const auto answers = readResponses(fd, 4);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_EQ(answers[1].body, listing);
  EXPECT_EQ(answers[2].status, 404);
  EXPECT_NE(answers[2].body.find("\"NoMetric\""), std::string::npos);
  EXPECT_EQ(answers[3].status, 200);
  EXPECT_EQ(answers[3].body, "{\"status\":\"ready\"}\n");

  const std::string more = fmt::format("7,{},1.5\n7,{},2.5\n", kT0 + 20000 * 60, kT0 + 20001 * 60);
  ASSERT_TRUE(sendAll(fd, fmt::format("POST /api/v1/import HTTP/1.1\r\nHost: x\r\nContent-Type: text/csv\r\n"
                                      "Expect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                                      more.size())));
  const auto interim = readResponses(fd, 1);
  ASSERT_EQ(interim.size(), 1u);
  EXPECT_EQ(interim[0].status, 100);
  ASSERT_TRUE(sendAll(fd, more));
  const auto imported = readResponses(fd, 1);
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].status, 200);
  EXPECT_EQ(nlohmann::json::parse(imported[0].body)["stored"], 2);
  ::close(fd);
  EXPECT_EQ(s.proc->Stop(), 0);
}

}  // namespace
}  // namespace quarvel
