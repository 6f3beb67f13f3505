// http_bench: latency of the HTTP interface's reads, one request at a time on
// one keep-alive connection, as a dashboard polling the server sees it.
//
//   http_bench --http 127.0.0.1:8080 --metric 1 --requests 2000
//
// For the metric it times GET /api/v1/metrics/ID/periods (hourly, min/max/avg,
// over the week ending at the metric's newest measure), GET .../measures over
// the same week, GET /metrics and GET /healthz (which asks nothing of the
// store: the HTTP layer's own cost); with --addr also the same periods query
// over the binary protocol, so that the HTTP layer's share shows beside it. The
// kinds take turns, so that a disturbance of the machine falls on all of them
// alike. Output: per kind the response size and the latency percentiles. Exit
// status 0, or 1 when a request failed.
//
// The client is a minimal keep-alive one (one send per request, the answer
// read into one buffer) so that the figures are the server's and the
// loopback's; --httplib times through cpp-httplib's client instead, whose own
// polls and small reads add some 60 us a request on a busy machine.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <quarvel/client.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/flags.h"

namespace {

using Clock = std::chrono::steady_clock;

namespace qc = quarvel::client;

struct Kind {
  std::string name;
  std::string path;  // empty: the binary protocol's query
  std::vector<double> us;
  std::size_t bytes = 0;
};

struct Answer {
  int status = 0;
  std::string body;
};

// GET over one keep-alive connection: the request in one send, the answer
// (the server always gives a Content-Length) read into one buffer.
class LeanClient {
 public:
  LeanClient(const std::string& host, int port) : host_(host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LeanClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LeanClient(const LeanClient&) = delete;
  LeanClient& operator=(const LeanClient&) = delete;

  std::optional<Answer> Get(const std::string& path) {
    if (fd_ < 0) return std::nullopt;
    const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, host_);
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return std::nullopt;
    }
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (headEnd != std::string::npos && buf_.size() >= headEnd + length) break;
      char chunk[256 * 1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos) {
        const std::size_t e = buf_.find("\r\n\r\n");
        if (e == std::string::npos) continue;
        headEnd = e + 4;
        const std::size_t cl = buf_.find("Content-Length: ");
        if (cl == std::string::npos || cl > e) return std::nullopt;
        length = std::strtoull(buf_.c_str() + cl + 16, nullptr, 10);
      }
    }
    Answer a;
    a.status = std::atoi(buf_.c_str() + 9);  // "HTTP/1.1 200"
    a.body = buf_.substr(headEnd, length);
    buf_.erase(0, headEnd + length);
    return a;
  }

 private:
  std::string host_;
  int fd_ = -1;
  std::string buf_;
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
  std::string* addr = flags.String("addr", "", "the binary protocol, HOST:PORT (empty: not timed)");
  std::int64_t* metric = flags.Int("metric", 1, "the metric to query (it needs a week of measures)");
  std::int64_t* requests = flags.Int("requests", 2000, "requests of each kind");
  bool* useHttplib = flags.Bool("httplib", false, "time through cpp-httplib's client");
  quarvel::ParseResult parsed = flags.Parse(argc, argv);
  if (!parsed.ok()) return parsed.exit_code();

  const std::size_t colon = http->rfind(':');
  httplib::Client cli(http->substr(0, colon), std::atoi(http->c_str() + colon + 1));
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  LeanClient lean(http->substr(0, colon), std::atoi(http->c_str() + colon + 1));
  auto get = [&](const std::string& path) -> std::optional<Answer> {
    if (!*useHttplib) return lean.Get(path);
    auto r = cli.Get(path);
    if (!r) return std::nullopt;
    return Answer{r->status, r->body};
  };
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
      {"/healthz (the HTTP layer alone)", "/healthz", {}, 0},
  };
  std::optional<qc::Connection> bin;
  if (!addr->empty()) {
    auto c = qc::Connection::Connect(*addr);
    if (!c) {
      std::fprintf(stderr, "http_bench: %s: %s\n", addr->c_str(), c.error().Text().c_str());
      return 1;
    }
    bin.emplace(std::move(*c));
    kinds.push_back({"periods over the binary protocol", "", {}, 0});
  }
  const qc::ListInstantPeriodsReq binReq{
      static_cast<std::uint32_t>(*metric), static_cast<std::uint32_t>(since),
      static_cast<std::uint32_t>(until),   quarvel::GroupBy::GroupByHour,
      quarvel::AggregateMin | quarvel::AggregateMax | quarvel::AggregateAvg, 0, 0};
  int failures = 0;
  for (std::int64_t i = 0; i < *requests + 20; ++i) {
    for (Kind& k : kinds) {
      const auto t0 = Clock::now();
      if (k.path.empty()) {
        auto got = bin->ListInstantPeriods(binReq);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!got) {
          ++failures;
          continue;
        }
        k.bytes = got->size() * quarvel::proto::InstantPeriodSize(binReq.aggregate_funcs);
        if (i >= 20) k.us.push_back(us);
        continue;
      }
      auto r = get(k.path);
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
    std::printf("%-33s %8zu bytes  p50 %7.1fus  p90 %7.1fus  p99 %7.1fus\n", k.name.c_str(), k.bytes,
                pct(k.us, 0.5), pct(k.us, 0.9), pct(k.us, 0.99));
  }
  if (failures > 0) std::printf("failed requests: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
