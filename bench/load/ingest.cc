// ingest: loads measures into a running database and reports how fast they
// are acknowledged.
//
// It creates M metrics and loads N measures into each over C connections, in
// batches of B measures (AppendMeasures; B = 1 sends single AppendMeasure
// requests instead). Each connection owns the metrics whose index modulo C is
// its number and sends one request at a time, round-robin over its metrics,
// waiting for each answer: the server answers only once the measures are
// durable and applied, so every acknowledged measure counts. Single appends
// are sent from a few event-loop threads (--loop-threads), each multiplexing
// its share of the connections with epoll; every connection still has at most
// one request outstanding, so the load is the same closed loop as with a
// thread per connection, without 256 client threads competing with the
// server's for the processors. Batches use a thread per connection. Latency
// is measured per request from its send to its answer. The data come
// from a seeded generator or from a workload file, which lets the same data be
// loaded into other systems for comparison.
//
//   ingest --addr 127.0.0.1:12345 --metrics 1000 --measures 100000 --connections 16 --batch 10000
//   ingest --addr 127.0.0.1:12345 --workload data.tswl --connections 256 --batch 1
//   ingest --save-workload data.tswl --metrics 1000 --measures 100000   (writes the file only)
//   ingest --http 127.0.0.1:8080 --workload data.tswl --connections 8 --batch 10080
//
// --http HOST:PORT sends the same load as CSV to the HTTP interface instead
// (POST /api/v1/import; the metrics are made with PUT /api/v1/metrics/ID). Each
// connection sends one request at a time; a request's body holds a run of up
// to B measures of each of the connection's metrics, one metric after
// another, generated while it is sent (chunked), so neither side holds it
// whole. The server answers once every measure of the body is durable.
//
// Output: the plan, requests and errors, latency percentiles per request, the
// elapsed time, and as the last line "ingest: N measures/s" with the
// acknowledged rate. --metrics-info FILE also writes pummel's metrics file for
// what was loaded. While it loads, a progress report goes to standard error
// every few seconds (a bar on a terminal). Files it writes are made where
// their flags say, missing directories included. Exit status 0 when every request was acknowledged, 1 when
// some failed, 2 on a bad command line.
//
// Workload file (little-endian): a 40-byte header: "TSWL0001", version u32
// (1), M u32, N u32, interval u32 (seconds), end epoch u32 (the timestamp of the
// last measure), digits u32, seed u64; then M blocks, each a 20-byte head
// (metric id u32, kind u8 (1 cumulative, 2 instant), digits u8, reserved u16,
// count u32, first timestamp u32, interval u32) and count values as i64, each
// the value times 10^digits. Measure i of a block has the timestamp
// first + i * interval and the value v_i / 10^digits.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <iostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include <quarvel/client.h>

#include "foundation/bin.h"
#include "platform/fs.h"
#include "platform/flags.h"
#include "platform/net.h"
#include "protocol/proto.h"
#include "tools/metrics_info.h"
#include "tools/progress.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace qc = quarvel::client;

constexpr char kMagic[8] = {'T', 'S', 'W', 'L', '0', '0', '0', '1'};
constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kBlockHeadSize = 20;
constexpr std::uint8_t kCumulative = 1;
constexpr std::uint8_t kInstant = 2;

// One metric's measures: from a workload file (values) or the generator.
struct Block {
  std::uint32_t id = 0;
  std::uint8_t kind = kInstant;
  std::uint8_t digits = 0;
  std::uint32_t count = 0;
  std::uint32_t first = 0;
  std::uint32_t interval = 0;
  const std::uint8_t* values = nullptr;  // count i64 in the mapped file; null: generated
  std::uint64_t seed = 0;
};

// The seeded generator: instant metrics walk around 100, cumulative ones grow
// by random steps; values are integers scaled by 10^digits, as in the file.
class ValueGen {
 public:
  explicit ValueGen(const Block& b)
      : block_(b), rng_(b.seed), value_(b.kind == kInstant ? 100 * scale(b.digits) : 0) {}
  std::int64_t next() {
    if (block_.values != nullptr) {
      return static_cast<std::int64_t>(quarvel::bin::GetUint64(block_.values + 8 * i_++));
    }
    const std::int64_t s = scale(block_.digits);
    std::int64_t step = static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(2 * s + 1));
    value_ += block_.kind == kInstant ? step - s : step;
    return value_;
  }
  static std::int64_t scale(int digits) {
    std::int64_t s = 1;
    for (int i = 0; i < digits; ++i) s *= 10;
    return s;
  }

 private:
  const Block& block_;
  std::mt19937_64 rng_;
  std::int64_t value_;
  std::size_t i_ = 0;
};

struct Plan {
  std::uint32_t metrics = 0;
  std::uint32_t measures = 0;
  std::uint32_t interval = 0;
  std::uint32_t end = 0;
  std::uint32_t digits = 0;
  std::uint64_t seed = 0;
  std::vector<Block> blocks;
};

Plan generatedPlan(std::uint32_t firstID, std::uint32_t m, std::uint32_t n, std::uint32_t interval,
                   std::uint32_t end, std::uint32_t digits, std::uint64_t seed) {
  Plan p{m, n, interval, end, digits, seed, {}};
  for (std::uint32_t i = 0; i < m; ++i) {
    Block b;
    b.id = firstID + i;
    b.kind = i % 2 == 0 ? kInstant : kCumulative;
    b.digits = static_cast<std::uint8_t>(digits);
    b.count = n;
    b.interval = interval;
    b.first = end - (n - 1) * interval;
    b.seed = seed * 1000003u + i;
    p.blocks.push_back(b);
  }
  return p;
}

// Maps a workload file and checks its layout; the mapping stays for the run.
bool readWorkload(const std::string& path, Plan& plan, std::string& err) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    err = fmt::format("open {}: {}", path, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize)) {
    ::close(fd);
    err = fmt::format("{}: not a workload file (too short)", path);
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    err = fmt::format("mmap {}: {}", path, std::strerror(errno));
    return false;
  }
  const auto* p = static_cast<const std::uint8_t*>(map);
  using quarvel::bin::GetUint32;
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0 || GetUint32(p + 8) != 1) {
    err = fmt::format("{}: not a TSWL0001 workload file of version 1", path);
    return false;
  }
  plan.metrics = GetUint32(p + 12);
  plan.measures = GetUint32(p + 16);
  plan.interval = GetUint32(p + 20);
  plan.end = GetUint32(p + 24);
  plan.digits = GetUint32(p + 28);
  plan.seed = quarvel::bin::GetUint64(p + 32);
  std::size_t off = kHeaderSize;
  for (std::uint32_t i = 0; i < plan.metrics; ++i) {
    if (off + kBlockHeadSize > size) {
      err = fmt::format("{}: block {} cut short", path, i);
      return false;
    }
    Block b;
    b.id = GetUint32(p + off);
    b.kind = p[off + 4];
    b.digits = p[off + 5];
    b.count = GetUint32(p + off + 8);
    b.first = GetUint32(p + off + 12);
    b.interval = GetUint32(p + off + 16);
    off += kBlockHeadSize;
    if ((b.kind != kCumulative && b.kind != kInstant) || b.digits > 7 || b.id == 0 ||
        b.count > (size - off) / 8) {
      err = fmt::format("{}: block {} is damaged", path, i);
      return false;
    }
    b.values = p + off;
    off += 8 * static_cast<std::size_t>(b.count);
    plan.blocks.push_back(b);
  }
  return true;
}

// A file written to a directory that does not exist yet gets it made; a
// failure shows when the file itself cannot be opened.
void makeParentDir(const std::string& path) {
  const std::string parent = quarvel::fs::DirName(path);
  if (parent != "." && parent != path) (void)quarvel::fs::DefaultFileSystem().MkdirAll(parent);
}

bool saveWorkload(const std::string& path, const Plan& plan, std::string& err) {
  makeParentDir(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> buf(kHeaderSize);
  using quarvel::bin::PutUint32;
  std::memcpy(buf.data(), kMagic, sizeof kMagic);
  PutUint32(&buf[8], 1);
  PutUint32(&buf[12], plan.metrics);
  PutUint32(&buf[16], plan.measures);
  PutUint32(&buf[20], plan.interval);
  PutUint32(&buf[24], plan.end);
  PutUint32(&buf[28], plan.digits);
  quarvel::bin::PutUint64(&buf[32], plan.seed);
  out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  for (const Block& b : plan.blocks) {
    buf.assign(kBlockHeadSize + 8 * static_cast<std::size_t>(b.count), 0);
    PutUint32(&buf[0], b.id);
    buf[4] = b.kind;
    buf[5] = b.digits;
    PutUint32(&buf[8], b.count);
    PutUint32(&buf[12], b.first);
    PutUint32(&buf[16], b.interval);
    ValueGen gen(b);
    for (std::uint32_t i = 0; i < b.count; ++i) {
      quarvel::bin::PutUint64(&buf[kBlockHeadSize + 8 * i], static_cast<std::uint64_t>(gen.next()));
    }
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  }
  out.close();
  if (!out) {
    err = fmt::format("write {}: failed", path);
    return false;
  }
  return true;
}

// One connection's metrics and what happened to them.
struct Loader {
  std::vector<std::size_t> blocks;      // indexes into the plan
  std::vector<std::uint32_t> acked;     // acknowledged measures per block (a prefix)
  std::vector<std::uint32_t> latencyUs;  // per request
  std::atomic<std::uint64_t> ackedTotal{0};  // also read by the progress thread
  std::uint64_t errors = 0;
  std::string firstError;
  // Single appends: the connection the event loop drives once the metrics exist.
  quarvel::net::Socket raw;
  bool usable = false;

  void fail(std::string what) {
    ++errors;
    if (firstError.empty()) firstError = std::move(what);
  }
};

// Connects and creates the loader's metrics (a duplicate is fine: a second run
// loads into the same metrics). Single appends also dial the raw connection
// they are sent on. Sets l.usable.
std::optional<qc::Connection> connectLoader(const std::string& addr, const Plan& plan,
                                            std::size_t batch, Loader& l) {
  auto conn = qc::Connection::Connect(addr);
  if (!conn) {
    l.fail(conn.error().Text());
    return std::nullopt;
  }
  if (batch == 1) {
    auto raw = quarvel::net::Dial(addr);
    if (!raw) {
      l.fail(raw.error().message());
      return std::nullopt;
    }
    l.raw = std::move(*raw);
  }
  for (std::size_t bi : l.blocks) {
    const Block& b = plan.blocks[bi];
    auto st = conn->AddMetric({b.id, static_cast<quarvel::MetricType>(b.kind), b.digits});
    if (!st && !(st.error().is_protocol() && st.error().code() == quarvel::proto::ErrDuplicate)) {
      l.fail(fmt::format("AddMetric {}: {}", b.id, st.error().Text()));
      return std::nullopt;
    }
  }
  l.usable = true;
  return std::move(*conn);
}

std::uint32_t elapsedUs(Clock::time_point t0, Clock::time_point t1) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
}

// Batches: one thread per connection, one AppendMeasures request at a time.
void runBatchLoader(const std::string& addr, const Plan& plan, std::size_t batch, Loader& l,
                    std::atomic<int>& ready, std::atomic<bool>& go) {
  auto conn = connectLoader(addr, plan, batch, l);
  ++ready;
  while (!go.load()) std::this_thread::yield();
  if (!conn) return;

  std::vector<ValueGen> gens;
  gens.reserve(l.blocks.size());
  for (std::size_t bi : l.blocks) gens.emplace_back(plan.blocks[bi]);
  l.acked.assign(l.blocks.size(), 0);
  std::vector<std::uint32_t> sent(l.blocks.size(), 0);
  std::vector<bool> stopped(l.blocks.size(), false);
  qc::AppendMeasuresReq req;
  req.measures.reserve(batch);
  for (bool more = true; more;) {
    more = false;
    for (std::size_t k = 0; k < l.blocks.size(); ++k) {
      const Block& b = plan.blocks[l.blocks[k]];
      if (stopped[k] || sent[k] >= b.count) continue;
      const double scale = static_cast<double>(ValueGen::scale(b.digits));
      const std::uint32_t n = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(batch, b.count - sent[k]));
      req.metric_id = b.id;
      req.measures.clear();
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t idx = sent[k] + i;
        req.measures.push_back({b.first + idx * b.interval,
                                static_cast<double>(gens[k].next()) / scale});
      }
      sent[k] += n;
      const auto t0 = Clock::now();
      auto st = conn->AppendMeasures(req);
      l.latencyUs.push_back(elapsedUs(t0, Clock::now()));
      if (!st) {
        if (!st.error().is_protocol()) {
          l.fail(st.error().Text());
          return;
        }
        l.fail(fmt::format("metric {}: {}", b.id, st.error().Text()));
        stopped[k] = true;  // what follows would only be refused too
        continue;
      }
      l.acked[k] += n;
      l.ackedTotal += n;
      more = true;
    }
  }
}

// Single appends: one connection of an event loop. It has at most one
// request outstanding; the next is sent only once the answer is in.
class SingleAppender {
 public:
  SingleAppender(const Plan& plan, Loader& l) : plan_(plan), l_(l) {
    gens_.reserve(l.blocks.size());
    for (std::size_t bi : l.blocks) gens_.emplace_back(plan.blocks[bi]);
    l.acked.assign(l.blocks.size(), 0);
    sent_.assign(l.blocks.size(), 0);
    stopped_.assign(l.blocks.size(), false);
  }
  int fd() const { return l_.raw.fd(); }

  // Sends the next measure, round-robin over the metrics; false when there is
  // none left or the connection failed.
  bool sendNext() {
    const std::size_t n = l_.blocks.size();
    for (std::size_t tried = 0; tried < n; ++tried, cursor_ = (cursor_ + 1) % n) {
      const Block& b = plan_.blocks[l_.blocks[cursor_]];
      if (stopped_[cursor_] || sent_[cursor_] >= b.count) continue;
      const double scale = static_cast<double>(ValueGen::scale(b.digits));
      const std::uint32_t t = b.first + sent_[cursor_] * b.interval;
      const double v = static_cast<double>(gens_[cursor_].next()) / scale;
      ++sent_[cursor_];
      auto req = quarvel::proto::EncodeAppendMeasureReq({b.id, t, v});
      got_ = 0;
      want_ = 1;
      t0_ = Clock::now();
      // One request of 17 bytes on a connection with nothing else in flight:
      // the send buffer takes it whole.
      if (!l_.raw.WriteAll(req)) {
        l_.fail("connection failed");
        return false;
      }
      return true;
    }
    return false;
  }

  // Reads what the answer has ready without blocking. Returns false once the
  // connection is finished: its last answer is in, or it failed.
  bool onReadable() {
    for (;;) {
      const ssize_t r = ::recv(fd(), resp_ + got_, want_ - got_, MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        l_.fail("connection failed");
        return false;
      }
      got_ += static_cast<std::size_t>(r);
      if (got_ == 1 && resp_[0] == quarvel::proto::ByteOf(quarvel::proto::ResponseCode::Error))
        want_ = 3;
      if (got_ == want_) break;
    }
    l_.latencyUs.push_back(elapsedUs(t0_, Clock::now()));
    const Block& b = plan_.blocks[l_.blocks[cursor_]];
    if (resp_[0] == quarvel::proto::ByteOf(quarvel::proto::ResponseCode::Success)) {
      ++l_.acked[cursor_];
      ++l_.ackedTotal;
    } else if (resp_[0] == quarvel::proto::ByteOf(quarvel::proto::ResponseCode::Error)) {
      const std::uint16_t code = quarvel::bin::GetUint16(resp_ + 1);
      l_.fail(fmt::format("metric {}: {}: {}", b.id, code, quarvel::proto::ErrorCodeToText(code)));
      stopped_[cursor_] = true;  // what follows would only be refused too
    } else {
      l_.fail("connection failed");
      return false;
    }
    cursor_ = (cursor_ + 1) % l_.blocks.size();
    return sendNext();
  }

 private:
  const Plan& plan_;
  Loader& l_;
  std::vector<ValueGen> gens_;
  std::vector<std::uint32_t> sent_;
  std::vector<bool> stopped_;
  std::size_t cursor_ = 0;  // the metric of the request in flight
  std::uint8_t resp_[3] = {};
  std::size_t got_ = 0, want_ = 1;
  Clock::time_point t0_;
};

// One event-loop thread: drives its connections until each has sent its last
// measure and read the answer.
void runEventLoop(const Plan& plan, std::vector<Loader*> loaders) {
  std::vector<std::unique_ptr<SingleAppender>> conns;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    for (Loader* l : loaders) l->fail(fmt::format("epoll_create1: {}", std::strerror(errno)));
    return;
  }
  std::size_t active = 0;
  for (Loader* l : loaders) {
    if (!l->usable) continue;
    conns.push_back(std::make_unique<SingleAppender>(plan, *l));
    SingleAppender* c = conns.back().get();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd(), &ev) != 0) {
      l->fail(fmt::format("epoll_ctl: {}", std::strerror(errno)));
      continue;
    }
    if (c->sendNext()) ++active;
  }
  std::array<epoll_event, 256> events;
  while (active > 0) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      for (Loader* l : loaders) l->fail(fmt::format("epoll_wait: {}", std::strerror(errno)));
      break;
    }
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<SingleAppender*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (!c->onReadable()) {
        (void)::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd(), nullptr);
        --active;
      }
    }
  }
  ::close(ep);
}

// HTTP CSV import: one thread per connection, one POST at a time.
void runHTTPLoader(const std::string& httpAddr, const Plan& plan, std::size_t batch, Loader& l,
                   std::atomic<int>& ready, std::atomic<bool>& go) {
  const std::size_t colon = httpAddr.rfind(':');
  httplib::Client cli(httpAddr.substr(0, colon), std::atoi(httpAddr.c_str() + colon + 1));
  cli.set_read_timeout(600);
  cli.set_write_timeout(600);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  bool ok = true;
  for (std::size_t bi : l.blocks) {
    const Block& b = plan.blocks[bi];
    auto r = cli.Put(fmt::format("/api/v1/metrics/{}", b.id),
                     fmt::format(R"({{"type":"{}","digits":{}}})",
                                 b.kind == kInstant ? "instant" : "cumulative", b.digits),
                     "application/json");
    if (!r || (r->status != 201 && r->status != 409)) {
      l.fail(r ? fmt::format("PUT metric {}: {} {}", b.id, r->status, r->body)
               : fmt::format("PUT metric {}: {}", b.id, httplib::to_string(r.error())));
      ok = false;
      break;
    }
  }
  ++ready;
  while (!go.load()) std::this_thread::yield();
  if (!ok) return;

  std::vector<ValueGen> gens;
  gens.reserve(l.blocks.size());
  for (std::size_t bi : l.blocks) gens.emplace_back(plan.blocks[bi]);
  l.acked.assign(l.blocks.size(), 0);
  std::vector<std::uint32_t> sent(l.blocks.size(), 0);
  std::string buf;
  for (;;) {
    // This request: up to `batch` measures of each metric, from sent[k] on.
    std::vector<std::uint32_t> runEnd(l.blocks.size());
    std::uint64_t inBody = 0;
    for (std::size_t k = 0; k < l.blocks.size(); ++k) {
      const Block& b = plan.blocks[l.blocks[k]];
      runEnd[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(b.count, sent[k] + batch));
      inBody += runEnd[k] - sent[k];
    }
    if (inBody == 0) return;
    std::size_t k = 0;
    auto provide = [&](std::size_t, httplib::DataSink& sink) {
      buf.clear();
      while (k < l.blocks.size() && buf.size() < 256 * 1024) {
        const Block& b = plan.blocks[l.blocks[k]];
        if (sent[k] >= runEnd[k]) {
          ++k;
          continue;
        }
        const std::uint32_t idx = sent[k]++;
        const std::int64_t v = gens[k].next();
        const std::int64_t s = ValueGen::scale(b.digits);
        const std::int64_t whole = v / s, frac = v % s;
        const char* sign = v < 0 && whole == 0 ? "-" : "";
        if (b.digits == 0) {
          fmt::format_to(std::back_inserter(buf), "{},{},{}\n", b.id, b.first + idx * b.interval, v);
        } else {
          fmt::format_to(std::back_inserter(buf), "{},{},{}{}.{:0{}}\n", b.id,
                         b.first + idx * b.interval, sign, whole, frac < 0 ? -frac : frac, b.digits);
        }
      }
      if (!buf.empty() && !sink.write(buf.data(), buf.size())) return false;
      if (k >= l.blocks.size()) sink.done();
      return true;
    };
    const auto t0 = Clock::now();
    auto r = cli.Post("/api/v1/import", provide, "text/csv");
    l.latencyUs.push_back(elapsedUs(t0, Clock::now()));
    if (!r) {
      l.fail(fmt::format("POST: {}", httplib::to_string(r.error())));
      return;
    }
    const std::size_t at = r->body.find("\"stored\":");
    const std::uint64_t stored = at == std::string::npos ? 0 : std::strtoull(r->body.c_str() + at + 9, nullptr, 10);
    l.ackedTotal += stored;
    if (r->status != 200) {
      l.fail(fmt::format("POST: {} {}", r->status, r->body));
      return;
    }
    for (std::size_t j = 0; j < l.blocks.size(); ++j) l.acked[j] = sent[j];
  }
}

std::string us(double v) {
  if (v >= 1000) return fmt::format("{:.2f}ms", v / 1000);
  return fmt::format("{:.0f}us", v);
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::FlagSet flags("ingest");
  std::string* addr = flags.String("addr", "127.0.0.1:12345", "the database, HOST:PORT");
  std::string* workload = flags.String("workload", "", "load this workload file instead of generated data");
  std::string* save = flags.String("save-workload", "", "write the generated workload to this file and exit");
  std::string* info = flags.String("metrics-info", "", "write pummel's metrics-information file for the loaded data");
  std::int64_t* connections = flags.Int("connections", 16, "connections loading in parallel");
  std::int64_t* batch = flags.Int("batch", 10000, "measures per request; 1 sends single appends");
  std::int64_t* loopThreads = flags.Int("loop-threads", 8, "single appends: event-loop threads sharing the connections");
  std::int64_t* metrics = flags.Int("metrics", 1000, "generated: metrics to create");
  std::int64_t* measures = flags.Int("measures", 10000, "generated: measures per metric");
  std::int64_t* firstID = flags.Int("first-id", 1, "generated: identifier of the first metric");
  std::int64_t* interval = flags.Int("interval", 60, "generated: seconds between measures");
  std::int64_t* end = flags.Int("end", 1700000000, "generated: timestamp of the last measure");
  std::int64_t* digits = flags.Int("digits", 2, "generated: fractional digits of the metrics");
  std::int64_t* seed = flags.Int("seed", 1, "generated: seed of the value generator");
  std::string* http = flags.String("http", "", "send CSV to this HTTP interface (HOST:PORT) instead");
  quarvel::ParseResult parsed = flags.Parse(argc, argv);
  if (!parsed.ok()) return parsed.exit_code();
  if (*connections < 1 || *loopThreads < 1 || *batch < 1 || *batch > 65535 || *metrics < 1 || *measures < 1 ||
      *interval < 1 || *digits < 0 || *digits > 7 || *firstID < 1 ||
      *firstID + *metrics - 1 > 4294967295LL ||
      *end - (*measures - 1) * *interval < 1 || *end > 4294967295LL) {
    std::cerr << "ingest: flags out of range\n";
    flags.Usage();
    return 2;
  }

  Plan plan;
  std::string err;
  if (!workload->empty()) {
    if (!readWorkload(*workload, plan, err)) {
      std::cerr << "ingest: " << err << "\n";
      return 1;
    }
  } else {
    plan = generatedPlan(static_cast<std::uint32_t>(*firstID), static_cast<std::uint32_t>(*metrics),
                         static_cast<std::uint32_t>(*measures), static_cast<std::uint32_t>(*interval),
                         static_cast<std::uint32_t>(*end), static_cast<std::uint32_t>(*digits),
                         static_cast<std::uint64_t>(*seed));
  }
  if (!save->empty()) {
    if (!saveWorkload(*save, plan, err)) {
      std::cerr << "ingest: " << err << "\n";
      return 1;
    }
    std::printf("ingest: wrote %s: %u metrics x %u measures\n", save->c_str(), plan.metrics,
                plan.measures);
    return 0;
  }

  std::uint64_t total = 0;
  for (const Block& b : plan.blocks) total += b.count;
  const std::size_t c = static_cast<std::size_t>(*connections);
  std::vector<Loader> loaders(c);
  for (std::size_t i = 0; i < plan.blocks.size(); ++i) loaders[i % c].blocks.push_back(i);
  std::printf("ingest: %zu metrics, %llu measures, %zu connections, batches of %lld, %s data%s\n",
              plan.blocks.size(), static_cast<unsigned long long>(total), c,
              static_cast<long long>(*batch), workload->empty() ? "generated" : "workload",
              http->empty() ? "" : ", HTTP CSV import");
  std::fflush(stdout);

  auto progressOf = [&loaders] {
    std::uint64_t n = 0;
    for (const Loader& l : loaders) n += l.ackedTotal.load(std::memory_order_relaxed);
    return n;
  };
  std::optional<quarvel::tools::Progress> progress;
  std::vector<std::thread> threads;
  double seconds = 0;
  if (*batch == 1 && http->empty()) {
    // Connections and metrics first, on a thread per connection; then the
    // event loops send the appends.
    {
      std::vector<std::optional<qc::Connection>> setup(c);
      for (std::size_t i = 0; i < c; ++i) {
        threads.emplace_back([&, i] { setup[i] = connectLoader(*addr, plan, 1, loaders[i]); });
      }
      for (std::thread& t : threads) t.join();
      threads.clear();
    }
    const std::size_t loops = std::min(c, static_cast<std::size_t>(*loopThreads));
    std::vector<std::vector<Loader*>> shares(loops);
    for (std::size_t i = 0; i < c; ++i) shares[i % loops].push_back(&loaders[i]);
    const auto start = Clock::now();
    progress.emplace(quarvel::tools::ProgressOptions{.label = "ingest", .total = total}, progressOf);
    for (auto& share : shares) threads.emplace_back(runEventLoop, std::cref(plan), share);
    for (std::thread& t : threads) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } else {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (Loader& l : loaders) {
      if (!http->empty()) {
        threads.emplace_back(runHTTPLoader, *http, std::cref(plan), static_cast<std::size_t>(*batch),
                             std::ref(l), std::ref(ready), std::ref(go));
        continue;
      }
      threads.emplace_back(runBatchLoader, *addr, std::cref(plan), static_cast<std::size_t>(*batch),
                           std::ref(l), std::ref(ready), std::ref(go));
    }
    while (ready.load() < static_cast<int>(c)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    progress.emplace(quarvel::tools::ProgressOptions{.label = "ingest", .total = total}, progressOf);
    go = true;
    for (std::thread& t : threads) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  progress->Stop();

  std::uint64_t acked = 0, errors = 0;
  std::vector<std::uint32_t> lat;
  std::string firstError;
  for (Loader& l : loaders) {
    acked += l.ackedTotal;
    errors += l.errors;
    lat.insert(lat.end(), l.latencyUs.begin(), l.latencyUs.end());
    if (firstError.empty()) firstError = l.firstError;
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0
                       : static_cast<double>(lat[static_cast<std::size_t>(p * static_cast<double>(lat.size() - 1))]);
  };
  std::printf("requests: %zu, errors: %llu%s%s\n", lat.size(), static_cast<unsigned long long>(errors),
              firstError.empty() ? "" : ", first: ", firstError.c_str());
  std::printf("latency per request: p50 %s  p90 %s  p99 %s  p99.9 %s  max %s\n", us(pct(0.5)).c_str(),
              us(pct(0.9)).c_str(), us(pct(0.99)).c_str(), us(pct(0.999)).c_str(),
              us(lat.empty() ? 0 : lat.back()).c_str());
  std::printf("acknowledged: %llu of %llu measures in %.3fs\n", static_cast<unsigned long long>(acked),
              static_cast<unsigned long long>(total), seconds);

  if (!info->empty()) {
    std::vector<quarvel::pummel::MetricInfo> infos;
    for (const Loader& l : loaders) {
      for (std::size_t k = 0; k < l.blocks.size() && k < l.acked.size(); ++k) {
        const Block& b = plan.blocks[l.blocks[k]];
        if (l.acked[k] == 0) continue;
        infos.push_back({b.id, static_cast<quarvel::MetricType>(b.kind), b.digits, b.first,
                         static_cast<std::int64_t>(b.first) + static_cast<std::int64_t>(l.acked[k] - 1) * b.interval,
                         l.acked[k]});
      }
    }
    std::sort(infos.begin(), infos.end(), [](auto& a, auto& b) { return a.metric_id < b.metric_id; });
    makeParentDir(*info);
    std::ofstream out(*info, std::ios::trunc);
    out << quarvel::pummel::FormatMetricsInfo(infos);
    out.close();
    if (!out) {
      std::cerr << "ingest: write " << *info << ": failed\n";
      return 1;
    }
  }
  std::printf("ingest: %.0f measures/s\n", seconds > 0 ? static_cast<double>(acked) / seconds : 0.0);
  return errors == 0 ? 0 : 1;
}
