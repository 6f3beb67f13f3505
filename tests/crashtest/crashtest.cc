// crashtest: kill the database at random moments under a mixed load and check
// after every restart that it kept exactly what it acknowledged.
//
// Each cycle starts the server (a test build: crash points compiled in) on one
// data directory, runs a workload over many connections, and stops the server
// in one of three ways: SIGKILL after a random time; a named crash point that
// kills it from inside (QUARVEL_CRASH_AT=point:N, chosen at random, with a low
// changes-file switch threshold so that switches and snapshots happen under
// load); or, every few cycles, SIGTERM, after which it must end with status 0
// and leave exactly one snapshot and an empty changes file of the same number.
// Before the next start it decodes the files on disk; after it, it compares
// the server's answers with a model of every acknowledged change.
//
// The workload: every connection owns a few metric identifiers (so the model
// of each metric is a plain sequence) and applies, one request at a time,
// single appends (raw protocol, message 10) and batch appends with irregular
// timestamps and values, so that pages overflow often on gauges and counters;
// adds and deletes of metrics (identifiers come back with other types and
// digits, and freed pages get reused); deletes of measures; and requests the
// server must refuse (an expired timestamp, a falling counter, an unknown
// metric, a batch refused in its middle).
//
// What is checked, for every metric, after every restart:
//   - every acknowledged change is there, and nothing refused or never sent;
//   - the request in flight at the kill (at most one per connection) is there
//     wholly or not at all; a batch may be cut only into a stored prefix (a
//     batch spanning pages is logged as several records), which is counted;
//   - the full listing, a random range listing, the current value and the
//     metric's type and digits agree with the model; cumulative totals are the
//     differences of neighbours;
//   - every "<n>.snapshot" passes its checksum, every changes file decodes
//     (only the newest may end in a torn tail), every REDO file is complete
//     or was never completed.
//
//   crashtest [-bin build/bin/database] [-cycles 200] [-conns 16] [-metrics 3]
//             [-seed 1] [-tmp /tmp] [-keep]
// Exit status 0 when every check held, 1 otherwise (the first failures are
// printed with the seed and cycle).
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <quarvel/client.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "durability/recovery.h"
#include "durability/recovery_advisor.h"
#include "durability/snapshot.h"
#include "durability/txlog_reader.h"
#include "foundation/bin.h"
#include "pagestore/atree.h"
#include "pagestore/redo_reader.h"
#include "platform/flags.h"
#include "platform/net.h"

namespace {

namespace qc = quarvel::client;
using quarvel::MetricType;
using Clock = std::chrono::steady_clock;

// ---- failures ----

std::mutex failMu;
std::vector<std::string> failures;  // guarded by failMu

void fail(std::string what) {
  std::lock_guard lock(failMu);
  if (failures.size() < 20) std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  failures.push_back(std::move(what));
}
bool failed() {
  std::lock_guard lock(failMu);
  return !failures.empty();
}

// ---- the server process ----

struct Server {
  pid_t pid = -1;
  int port = 0;
  bool exited = false;
  int status = 0;  // exit status, or 128 + signal
};

int freePort() {
  auto l = quarvel::net::Listener::Listen(0);
  if (!l) return 0;
  return l->Port();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool reap(Server& s, bool block) {
  if (s.exited) return true;
  int st = 0;
  pid_t r = ::waitpid(s.pid, &st, block ? 0 : WNOHANG);
  if (r != s.pid) return false;
  s.exited = true;
  s.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

// Starts the server on root/data and waits for "database started" in its log.
// Returns none when it stops first (its status and log in *why).
std::optional<Server> startServer(const std::string& bin, const std::string& root,
                                  const std::map<std::string, std::string>& env, std::string* why) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Server s;
    s.port = freePort();
    {
      std::ofstream ini(root + "/database.ini");
      ini << "tcpPort = " << s.port << "\ndir = " << root << "/data\nredoDir = " << root
          << "/redo\ndatabaseName = crash\n";
    }
    const std::string log = root + "/server.log";
    std::filesystem::remove(log);
    s.pid = ::fork();
    if (s.pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl(bin.c_str(), bin.c_str(), "-c", (root + "/database.ini").c_str(), nullptr);
      ::_exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string out = readAll(log);
      if (out.find("database started") != std::string::npos) return s;
      if (reap(s, false) || Clock::now() > deadline) {
        if (!s.exited) {
          ::kill(s.pid, SIGKILL);
          reap(s, true);
        }
        if (out.find("address already in use") != std::string::npos) break;  // another port
        *why = fmt::format("status {}, log:\n{}", s.status, out);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  *why = "no free port";
  return std::nullopt;
}

// ---- the model ----

// Values are kept as integers scaled by the metric's digits, so that the
// comparison is exact.
struct Point {
  std::uint32_t ts = 0;
  std::int64_t k = 0;
  bool operator==(const Point&) const = default;
};

struct MetricModel {
  bool exists = false;
  MetricType type = MetricType::Instant;
  std::uint8_t digits = 0;
  std::vector<Point> points;  // acknowledged, oldest first
  // Where generation goes on: above everything ever sent, stored or not.
  std::uint32_t nextTs = 1'700'000'000;
  std::int64_t nextK = 0;
};

double scale(std::uint8_t digits) { return std::pow(10.0, digits); }
double valueOf(const MetricModel& m, std::int64_t k) {
  return static_cast<double>(k) / scale(m.digits);
}
std::int64_t kOf(const MetricModel& m, double v) { return std::llround(v * scale(m.digits)); }

enum class OpKind { kAdd, kDeleteMetric, kDeleteMeasures, kAppend, kBatch };

// The request a connection had sent when its answer did not come.
struct InFlight {
  OpKind kind = OpKind::kAppend;
  std::uint32_t id = 0;
  MetricType type = MetricType::Instant;
  std::uint8_t digits = 0;
  std::vector<Point> points;  // appends
};

struct Stats {
  std::atomic<std::int64_t> acked{0};
  std::atomic<std::int64_t> refused{0};
  std::atomic<std::int64_t> measures{0};
  std::atomic<std::int64_t> inFlightStored{0};
  std::atomic<std::int64_t> inFlightLost{0};
  std::atomic<std::int64_t> batchPrefixes{0};
};

// ---- one connection's workload ----

class Conn {
 public:
  Conn(int index, std::vector<std::uint32_t> ids, std::uint64_t seed)
      : index_(index), ids_(std::move(ids)), rng_(seed) {
    for (std::uint32_t id : ids_) models_[id];
  }

  std::map<std::uint32_t, MetricModel>& models() { return models_; }
  std::optional<InFlight>& inFlight() { return inFlight_; }

  // Until the server goes away or stop is set.
  void run(const std::string& addr, const std::atomic<bool>& stop, Stats& stats) {
    auto c = qc::Connection::Connect(addr);
    auto raw = quarvel::net::Dial(addr);
    if (!c || !raw) return;
    (void)raw->SetReadTimeout(std::chrono::seconds(60));
    conn_ = &*c;
    raw_ = &*raw;
    while (!stop.load(std::memory_order_relaxed) && !failed()) {
      if (!step(stats)) break;
    }
    conn_ = nullptr;
    raw_ = nullptr;
  }

 private:
  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  Point nextPoint(MetricModel& m) {
    // Irregular steps and values most of the time, so that measures take
    // several bytes each and pages overflow every thousand or so; regular
    // runs now and then.
    const bool regular = chance(0.2);
    m.nextTs += regular ? 60 : pick(1, 600);
    if (m.type == MetricType::Cumulative) {
      m.nextK += regular ? 5 : pick(0, 100000);
    } else {
      m.nextK = regular ? m.nextK : static_cast<std::int64_t>(pick(0, 4'000'000)) - 2'000'000;
    }
    return {m.nextTs, m.nextK};
  }

  // Sends one request; false when the connection broke (the in-flight record
  // stays for the check after the restart).
  bool step(Stats& stats) {
    const std::uint32_t id = ids_[pick(0, static_cast<std::uint32_t>(ids_.size() - 1))];
    MetricModel& m = models_[id];
    if (!m.exists) return add(id, m, stats);
    if (m.points.size() > 20000)
      return chance(0.5) ? deleteMeasures(id, m, stats) : deleteMetric(id, m, stats);
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (r < 0.005) return deleteMetric(id, m, stats);
    if (r < 0.01) return deleteMeasures(id, m, stats);
    if (r < 0.03) return refusedSingle(id, m, stats);
    if (r < 0.04) return refusedBatch(id, m, stats);
    if (r < 0.05) return unknownMetric(stats);
    if (r < 0.75) return single(id, m, stats);
    return batch(id, m, stats);
  }

  bool add(std::uint32_t id, MetricModel& m, Stats& stats) {
    const MetricType type = chance(0.5) ? MetricType::Cumulative : MetricType::Instant;
    const auto digits = static_cast<std::uint8_t>(pick(0, 3));
    inFlight_ = InFlight{OpKind::kAdd, id, type, digits, {}};
    auto st = conn_->AddMetric({id, type, digits});
    if (!st) return unexpected(st.error(), "AddMetric", id);
    inFlight_.reset();
    m.exists = true;
    m.type = type;
    m.digits = digits;
    m.points.clear();
    m.nextK = type == MetricType::Cumulative ? 0 : m.nextK;
    ++stats.acked;
    return true;
  }

  bool deleteMetric(std::uint32_t id, MetricModel& m, Stats& stats) {
    inFlight_ = InFlight{OpKind::kDeleteMetric, id, m.type, m.digits, {}};
    auto st = conn_->DeleteMetric(id);
    if (!st) return unexpected(st.error(), "DeleteMetric", id);
    inFlight_.reset();
    m.exists = false;
    m.points.clear();
    ++stats.acked;
    return true;
  }

  bool deleteMeasures(std::uint32_t id, MetricModel& m, Stats& stats) {
    inFlight_ = InFlight{OpKind::kDeleteMeasures, id, m.type, m.digits, {}};
    auto st = conn_->DeleteMeasures({id, 0});
    if (!st) return unexpected(st.error(), "DeleteMeasures", id);
    inFlight_.reset();
    m.points.clear();
    m.nextK = m.type == MetricType::Cumulative ? 0 : m.nextK;
    ++stats.acked;
    return true;
  }

  // Message 10 by hand: the client library has no single append.
  std::optional<std::uint16_t> sendSingle(std::uint32_t id, std::uint32_t ts, double v) {
    std::uint8_t req[17];
    req[0] = quarvel::proto::ByteOf(quarvel::proto::MessageType::AppendMeasure);
    quarvel::bin::PutUint32(req + 1, id);
    quarvel::bin::PutUint32(req + 5, ts);
    quarvel::bin::PutFloat64(req + 9, v);
    if (!raw_->WriteAll(req)) return std::nullopt;
    std::uint8_t resp[3];
    if (!quarvel::bin::ReadNInto(*raw_, std::span(resp, 1))) return std::nullopt;
    if (resp[0] == quarvel::proto::ByteOf(quarvel::proto::ResponseCode::Success)) return 0;
    if (resp[0] != quarvel::proto::ByteOf(quarvel::proto::ResponseCode::Error)) {
      fail(fmt::format("AppendMeasure {}: response byte {}", id, resp[0]));
      return std::nullopt;
    }
    if (!quarvel::bin::ReadNInto(*raw_, std::span(resp + 1, 2))) return std::nullopt;
    return quarvel::bin::GetUint16(resp + 1);
  }

  bool single(std::uint32_t id, MetricModel& m, Stats& stats) {
    const Point p = nextPoint(m);
    inFlight_ = InFlight{OpKind::kAppend, id, m.type, m.digits, {p}};
    auto code = sendSingle(id, p.ts, valueOf(m, p.k));
    if (!code) return false;
    if (*code != 0) {
      fail(fmt::format("AppendMeasure {} ({}, {}): error {}", id, p.ts, p.k, *code));
      return false;
    }
    inFlight_.reset();
    m.points.push_back(p);
    ++stats.acked;
    ++stats.measures;
    return true;
  }

  bool refusedSingle(std::uint32_t id, MetricModel& m, Stats& stats) {
    if (m.points.empty()) return single(id, m, stats);
    const Point last = m.points.back();
    std::uint16_t want = quarvel::proto::ErrExpiredMeasure;
    Point p{last.ts, last.k};
    if (m.type == MetricType::Cumulative && last.k > 0 && chance(0.5)) {
      p = {m.nextTs + 1, last.k - 1};  // a falling counter
      want = quarvel::proto::ErrNonMonotonicValue;
    }
    auto code = sendSingle(id, p.ts, valueOf(m, p.k));
    if (!code) return false;  // never stored either way: the model is right as it is
    if (*code != want) {
      fail(fmt::format("AppendMeasure {} meant to be refused with {}: got {}", id, want, *code));
      return false;
    }
    ++stats.refused;
    return true;
  }

  bool unknownMetric(Stats& stats) {
    // Identifiers above every connection's are never added.
    auto code = sendSingle(0x7fff0000u + static_cast<std::uint32_t>(index_), 1'800'000'000, 1);
    if (!code) return false;
    if (*code != quarvel::proto::ErrNoMetric) {
      fail(fmt::format("AppendMeasure to an unknown metric: got {}", *code));
      return false;
    }
    ++stats.refused;
    return true;
  }

  std::vector<Point> points(MetricModel& m, std::size_t n) {
    std::vector<Point> ps;
    ps.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ps.push_back(nextPoint(m));
    return ps;
  }

  qc::AppendMeasuresReq request(std::uint32_t id, const MetricModel& m,
                                const std::vector<Point>& ps) {
    qc::AppendMeasuresReq req{id, {}};
    for (const Point& p : ps) req.measures.push_back({p.ts, valueOf(m, p.k)});
    return req;
  }

  bool batch(std::uint32_t id, MetricModel& m, Stats& stats) {
    const std::size_t n = chance(0.3) ? pick(1000, 4000) : pick(1, 200);
    std::vector<Point> ps = points(m, n);
    inFlight_ = InFlight{OpKind::kBatch, id, m.type, m.digits, ps};
    auto st = conn_->AppendMeasures(request(id, m, ps));
    if (!st) return unexpected(st.error(), "AppendMeasures", id);
    inFlight_.reset();
    m.points.insert(m.points.end(), ps.begin(), ps.end());
    ++stats.acked;
    stats.measures += static_cast<std::int64_t>(n);
    return true;
  }

  // A batch with an expired measure in its middle: the measures before it are
  // stored, the rest not, and the answer is the refusal.
  bool refusedBatch(std::uint32_t id, MetricModel& m, Stats& stats) {
    const std::size_t n = pick(2, 2000);
    std::vector<Point> ps = points(m, n);
    const std::size_t bad = pick(1, static_cast<std::uint32_t>(n - 1));
    ps[bad].ts = ps[bad - 1].ts;
    inFlight_ = InFlight{OpKind::kBatch, id, m.type, m.digits,
                         std::vector<Point>(ps.begin(), ps.begin() + static_cast<long>(bad))};
    auto st = conn_->AppendMeasures(request(id, m, ps));
    if (st) {
      fail(fmt::format("AppendMeasures {} with measure {} expired: accepted", id, bad));
      return false;
    }
    if (!st.error().is_protocol()) return false;
    if (st.error().code() != quarvel::proto::ErrExpiredMeasure) {
      fail(
          fmt::format("AppendMeasures {} with measure {} expired: {}", id, bad, st.error().Text()));
      return false;
    }
    m.points.insert(m.points.end(), inFlight_->points.begin(), inFlight_->points.end());
    inFlight_.reset();
    ++stats.refused;
    stats.measures += static_cast<std::int64_t>(bad);
    return true;
  }

  // A protocol error where success was due is a failure; anything else means
  // the server went away.
  bool unexpected(const qc::Error& err, const char* what, std::uint32_t id) {
    if (err.is_protocol()) fail(fmt::format("{} {}: {}", what, id, err.Text()));
    return false;
  }

  int index_;
  std::vector<std::uint32_t> ids_;
  std::mt19937_64 rng_;
  std::map<std::uint32_t, MetricModel> models_;
  std::optional<InFlight> inFlight_;
  qc::Connection* conn_ = nullptr;
  quarvel::net::Socket* raw_ = nullptr;
};

// ---- checks after a restart ----

struct Observed {
  bool exists = false;
  MetricType type = MetricType::Instant;
  std::uint8_t digits = 0;
  std::vector<Point> points;  // oldest first
};

std::optional<Observed> observe(qc::Connection& c, std::uint32_t id, const std::string& where) {
  Observed o;
  auto got = c.GetMetric(id);
  if (!got) {
    fail(fmt::format("{}: GetMetric {}: {}", where, id, got.error().Text()));
    return std::nullopt;
  }
  if (!got->has_value()) return o;
  o.exists = true;
  o.type = (*got)->metric_type;
  o.digits = (*got)->frac_digits;
  MetricModel scaleOnly;
  scaleOnly.digits = o.digits;
  if (o.type == MetricType::Instant) {
    auto ms = c.ListAllInstantMeasures(id);
    if (!ms) {
      fail(fmt::format("{}: ListAllInstantMeasures {}: {}", where, id, ms.error().Text()));
      return std::nullopt;
    }
    for (auto it = ms->rbegin(); it != ms->rend(); ++it) {
      o.points.push_back({it->timestamp, kOf(scaleOnly, it->value)});
    }
  } else {
    auto ms = c.ListAllCumulativeMeasures(id);
    if (!ms) {
      fail(fmt::format("{}: ListAllCumulativeMeasures {}: {}", where, id, ms.error().Text()));
      return std::nullopt;
    }
    for (std::size_t i = 0; i < ms->size(); ++i) {
      const auto& x = (*ms)[i];
      const double older = i + 1 < ms->size() ? (*ms)[i + 1].value : 0;
      if (kOf(scaleOnly, x.total) != kOf(scaleOnly, x.value - older)) {
        fail(fmt::format("{}: metric {} at {}: total {} but value {} over {}", where, id,
                         x.timestamp, x.total, x.value, older));
      }
    }
    for (auto it = ms->rbegin(); it != ms->rend(); ++it) {
      o.points.push_back({it->timestamp, kOf(scaleOnly, it->value)});
    }
  }
  return o;
}

bool isPrefixExtension(const std::vector<Point>& base, const std::vector<Point>& extra,
                       const std::vector<Point>& got, std::size_t* taken) {
  if (got.size() < base.size() || got.size() > base.size() + extra.size()) return false;
  if (!std::equal(base.begin(), base.end(), got.begin())) return false;
  *taken = got.size() - base.size();
  return std::equal(extra.begin(), extra.begin() + static_cast<long>(*taken),
                    got.begin() + static_cast<long>(base.size()));
}

// Settles a connection's in-flight request against what the server shows:
// the model moves to the one outcome that matches, or the check fails.
void settle(Conn& conn, std::uint32_t id, const Observed& o, Stats& stats,
            const std::string& where) {
  MetricModel& m = conn.models()[id];
  const InFlight f = *conn.inFlight();
  conn.inFlight().reset();
  const bool unchanged = o.exists == m.exists && (!o.exists || o.points == m.points);
  bool stored = false;
  switch (f.kind) {
    case OpKind::kAdd:
      stored =
          o.exists && !m.exists && o.points.empty() && o.type == f.type && o.digits == f.digits;
      if (stored) {
        m.exists = true;
        m.type = f.type;
        m.digits = f.digits;
        m.points.clear();
        if (f.type == MetricType::Cumulative) m.nextK = 0;
      }
      break;
    case OpKind::kDeleteMetric:
      stored = !o.exists && m.exists;
      if (stored) {
        m.exists = false;
        m.points.clear();
      }
      break;
    case OpKind::kDeleteMeasures:
      stored = o.exists && o.points.empty() && !m.points.empty();
      if (stored) {
        m.points.clear();
        if (m.type == MetricType::Cumulative) m.nextK = 0;
      }
      break;
    case OpKind::kAppend:
    case OpKind::kBatch: {
      std::size_t taken = 0;
      if (o.exists && m.exists && isPrefixExtension(m.points, f.points, o.points, &taken) &&
          taken > 0) {
        if (f.kind == OpKind::kAppend || taken == f.points.size()) {
          stored = true;
        } else {
          ++stats.batchPrefixes;  // cut at a record boundary
          stored = true;
        }
        m.points.insert(m.points.end(), f.points.begin(),
                        f.points.begin() + static_cast<long>(taken));
      }
      break;
    }
  }
  if (stored) {
    ++stats.inFlightStored;
  } else if (unchanged) {
    ++stats.inFlightLost;
  } else {
    fail(fmt::format("{}: metric {} matches neither outcome of its request in flight", where, id));
  }
}

void compare(const MetricModel& m, const Observed& o, std::uint32_t id, const std::string& where) {
  if (o.exists != m.exists) {
    fail(fmt::format("{}: metric {} {}", where, id, m.exists ? "lost" : "invented"));
    return;
  }
  if (!o.exists) return;
  if (o.type != m.type || o.digits != m.digits) {
    fail(fmt::format("{}: metric {} type {} digits {}, model {} {}", where, id,
                     static_cast<int>(o.type), o.digits, static_cast<int>(m.type), m.digits));
  }
  if (o.points == m.points) return;
  std::size_t i = 0;
  while (i < o.points.size() && i < m.points.size() && o.points[i] == m.points[i]) ++i;
  auto show = [i](const std::vector<Point>& ps) {
    std::string out;
    for (std::size_t j = i; j < ps.size() && j < i + 3; ++j)
      out += fmt::format(" ({}, {})", ps[j].ts, ps[j].k);
    return out;
  };
  fail(fmt::format("{}: metric {}: {} measures, model {}; first difference at {}:{} against{}",
                   where, id, o.points.size(), m.points.size(), i, show(o.points), show(m.points)));
}

// A random range listing and the current values, against the model.
void checkListings(qc::Connection& c, Conn& conn, std::mt19937_64& rng, const std::string& where) {
  std::vector<std::uint32_t> ids;
  for (auto& [id, m] : conn.models()) {
    ids.push_back(id);
    if (!m.exists || m.points.empty()) continue;
    const auto& ps = m.points;
    std::uniform_int_distribution<std::size_t> at(0, ps.size() - 1);
    std::size_t a = at(rng), b = at(rng);
    if (a > b) std::swap(a, b);
    const std::uint32_t since = ps[a].ts, until = ps[b].ts;
    std::vector<Point> want(ps.begin() + static_cast<long>(a),
                            ps.begin() + static_cast<long>(b) + 1);
    std::vector<Point> got;
    if (m.type == MetricType::Instant) {
      auto r = c.ListInstantMeasures({id, since, until, 0});
      if (!r)
        return fail(fmt::format("{}: ListInstantMeasures {}: {}", where, id, r.error().Text()));
      for (auto it = r->rbegin(); it != r->rend(); ++it)
        got.push_back({it->timestamp, kOf(m, it->value)});
    } else {
      auto r = c.ListCumulativeMeasures({id, since, until, 0});
      if (!r) {
        return fail(fmt::format("{}: ListCumulativeMeasures {}: {}", where, id, r.error().Text()));
      }
      for (auto it = r->rbegin(); it != r->rend(); ++it)
        got.push_back({it->timestamp, kOf(m, it->value)});
    }
    if (got != want) {
      fail(fmt::format("{}: metric {} range [{}, {}]: {} measures, model {}", where, id, since,
                       until, got.size(), want.size()));
    }
  }
  auto cur = c.ListCurrentValues(ids);
  if (!cur) return fail(fmt::format("{}: ListCurrentValues: {}", where, cur.error().Text()));
  std::size_t i = 0;
  for (std::uint32_t id : ids) {
    const MetricModel& m = conn.models()[id];
    if (!m.exists) continue;
    if (i >= cur->size() || (*cur)[i].metric_id != id) {
      fail(fmt::format("{}: ListCurrentValues misses metric {}", where, id));
      return;
    }
    const auto& v = (*cur)[i++];
    const Point want = m.points.empty() ? Point{0, 0} : m.points.back();
    if (v.timestamp != want.ts || kOf(m, v.value) != want.k) {
      fail(fmt::format("{}: current value of {}: ({}, {}), model ({}, {})", where, id, v.timestamp,
                       v.value, want.ts, valueOf(m, want.k)));
    }
  }
  if (i != cur->size()) fail(fmt::format("{}: ListCurrentValues lists unknown metrics", where));
}

// Every file recovery will read must decode: snapshots pass their checksum,
// changes files read to their end (a torn tail only in the newest), REDO files
// are complete or never completed.
int checkFiles(const std::string& root, const std::string& where) {
  auto& fsys = quarvel::fs::DefaultFileSystem();
  const std::string data = root + "/data", redoDir = root + "/redo";
  static const std::regex kChanges(R"((\d+)\.changes)"), kSnapshot(R"((\d+)\.snapshot)");
  std::int64_t newest = 0;
  std::vector<std::pair<std::int64_t, std::string>> changes;
  int torn = 0;
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    std::smatch sm;
    if (std::regex_match(name, sm, kSnapshot)) {
      auto ok = quarvel::database::verifySnapshotFile(fsys, e.path().string());
      if (!ok || !*ok) {
        fail(fmt::format("{}: {} does not verify: {}", where, name,
                         ok ? "too short" : ok.error().message()));
      }
    } else if (std::regex_match(name, sm, kChanges)) {
      const std::int64_t n = std::stoll(sm[1].str());
      newest = std::max(newest, n);
      changes.emplace_back(n, e.path().string());
    }
  }
  for (const auto& [n, path] : changes) {
    auto reader = quarvel::txlog::NewReader({path, quarvel::txlog::kReaderBufferSize, n == newest});
    if (!reader) {
      fail(fmt::format("{}: open {}: {}", where, path, reader.error().message()));
      continue;
    }
    for (;;) {
      auto p = (*reader)->ReadPacket();
      if (!p) {
        fail(fmt::format("{}: {} does not decode: {}", where, path, p.error().message()));
        break;
      }
      if (p->Done) break;
    }
    if ((*reader)->TornTailFound()) ++torn;
  }
  auto redoFiles = quarvel::database::searchREDOFiles(fsys, redoDir);
  if (!redoFiles) {
    fail(fmt::format("{}: {}", where, redoFiles.error().message()));
    return torn;
  }
  for (const std::string& path : *redoFiles) {
    auto r = quarvel::redo::ReadREDOFile(
        {path, quarvel::atree::DataPageSize, quarvel::atree::IndexPageSize, &fsys});
    if (!r && !quarvel::database::IsIncompleteREDOFile(r.error())) {
      fail(fmt::format("{}: {}: {}", where, path, r.error().message()));
    }
  }
  return torn;
}

// After a clean stop: one snapshot and the empty changes file of its number.
void checkCleanStop(const std::string& root, const std::string& where) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root + "/data")) {
    const std::string name = e.path().filename().string();
    if (name.find(".changes") != std::string::npos || name.find(".snapshot") != std::string::npos ||
        quarvel::recovery::IsTempSnapshotFileName(name)) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  if (names.size() != 2 ||
      names[0].substr(0, names[0].find('.')) != names[1].substr(0, names[1].find('.'))) {
    fail(
        fmt::format("{}: after a clean stop the directory holds {}", where, fmt::join(names, " ")));
    return;
  }
  if (std::filesystem::file_size(root + "/data/" + names[0]) != 0) {
    fail(fmt::format("{}: after a clean stop {} is not empty", where, names[0]));
  }
}

const char* const kCrashPoints[] = {
    "redo.after-record",  "atree.after-redo",       "atree.after-data-page",
    "atree.after-write",  "txlog.after-write",      "txlog.after-sync",
    "txlog.after-switch", "snapshot.after-metrics", "snapshot.after-rename",
    "txlog.between-removals", "txlog.after-removals",
};

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? argv[0] : "crashtest";
  quarvel::FlagSet flags("crashtest");
  std::string* bin =
      flags.String("bin", (std::filesystem::path(self).parent_path() / "database").string(),
                   "the database program (a test build, with crash points)");
  std::int64_t* cycles = flags.Int("cycles", 200, "kill-and-restart cycles");
  std::int64_t* conns = flags.Int("conns", 16, "connections of the workload");
  std::int64_t* perConn = flags.Int("metrics", 3, "metric identifiers per connection");
  std::int64_t* seed = flags.Int("seed", 1, "seed of the random choices");
  std::int64_t* maxMs = flags.Int("max-ms", 400, "longest run of a cycle before the kill");
  std::int64_t* switchBytes =
      flags.Int("switch-bytes", 2 << 20, "changes-file switch threshold given to the server");
  std::string* tmp = flags.String("tmp", "/tmp", "where the data directory is made");
  bool* keep = flags.Bool("keep", false, "keep the data directory");
  std::int64_t* cleanEvery =
      flags.Int("clean-every", 10, "every how many cycles to stop with SIGTERM");
  std::int64_t* pointPercent = flags.Int("points", 40, "percent of cycles that arm a crash point");
  quarvel::ParseResult parsed = flags.Parse(argc, argv);
  if (!parsed.ok()) return parsed.exit_code();

  std::string root = *tmp + "/quarvel-crashtest-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::create_directories(root + "/data");
  std::filesystem::create_directories(root + "/redo");

  std::mt19937_64 rng(static_cast<std::uint64_t>(*seed));
  std::vector<std::unique_ptr<Conn>> workload;
  for (int i = 0; i < *conns; ++i) {
    std::vector<std::uint32_t> ids;
    for (int j = 0; j < *perConn; ++j)
      ids.push_back(static_cast<std::uint32_t>(1 + i * *perConn + j));
    workload.push_back(std::make_unique<Conn>(i, ids, rng()));
  }

  Stats stats;
  int kills = 0, crashPointKills = 0, cleanStops = 0, tornTails = 0, armed = 0;
  std::map<std::string, int> fired;
  const auto began = Clock::now();
  for (std::int64_t cycle = 1; cycle <= *cycles && !failed(); ++cycle) {
    const std::string where = fmt::format("seed {} cycle {}", *seed, cycle);
    std::map<std::string, std::string> env = {
        {"QUARVEL_TEST_SWITCH_AFTER_BYTES", std::to_string(*switchBytes)}};
    const bool clean = cycle % *cleanEvery == 0;
    const bool point = !clean && std::uniform_real_distribution<double>(0, 100)(rng) <
                                     static_cast<double>(*pointPercent);
    if (point) {
      const char* name = kCrashPoints[rng() % std::size(kCrashPoints)];
      const bool rare = std::string(name).starts_with("snapshot") ||
                        std::string(name).starts_with("txlog.after-switch");
      env["QUARVEL_CRASH_AT"] = fmt::format("{}:{}", name, 1 + rng() % (rare ? 2 : 30));
      ++armed;
    }
    std::string why;
    auto server = startServer(*bin, root, env, &why);
    if (!server) {
      if (point && why.starts_with(fmt::format("status {}", 128 + SIGKILL))) {
        ++crashPointKills;  // inside recovery: its snapshot, REDO replay or log
        ++fired[env["QUARVEL_CRASH_AT"].substr(0, env["QUARVEL_CRASH_AT"].find(':')) + " (start)"];
        tornTails += checkFiles(root, where);
        continue;
      }
      fail(fmt::format("{}: the server did not start: {}", where, why));
      break;
    }
    const std::string addr = fmt::format("127.0.0.1:{}", server->port);
    // A failure ends the run with the server stopped and the directory as it was.
    auto stopServer = [&] {
      if (!server->exited) ::kill(server->pid, SIGKILL);
      reap(*server, true);
    };

    // Check what the previous cycle left: settle the requests in flight, then
    // compare every metric.
    {
      auto c = qc::Connection::Connect(addr);
      if (!c) {
        fail(fmt::format("{}: connect: {}", where, c.error().Text()));
        stopServer();
        break;
      }
      for (auto& conn : workload) {
        for (auto& [id, m] : conn->models()) {
          auto o = observe(*c, id, where);
          if (!o) break;
          if (conn->inFlight() && conn->inFlight()->id == id) settle(*conn, id, *o, stats, where);
          compare(m, *o, id, where);
        }
        checkListings(*c, *conn, rng, where);
      }
    }
    if (failed()) {
      stopServer();
      break;
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& conn : workload) {
      threads.emplace_back([&, c = conn.get()] { c->run(addr, stop, stats); });
    }
    const auto runFor = std::chrono::milliseconds(20 + rng() % static_cast<std::uint64_t>(*maxMs));
    const auto deadline = Clock::now() + runFor;
    while (Clock::now() < deadline && !reap(*server, false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (server->exited) {
      if (server->status == 128 + SIGKILL && point) {
        ++crashPointKills;
        ++fired[env["QUARVEL_CRASH_AT"].substr(0, env["QUARVEL_CRASH_AT"].find(':'))];
      } else {
        fail(fmt::format("{}: the server ended by itself with status {}:\n{}", where,
                         server->status, readAll(root + "/server.log")));
      }
    } else if (clean) {
      ::kill(server->pid, SIGTERM);
      stop = true;
      reap(*server, true);
      if (server->status == 0) {
        ++cleanStops;
      } else {
        fail(fmt::format("{}: SIGTERM ended the server with status {}:\n{}", where, server->status,
                         readAll(root + "/server.log")));
      }
    } else {
      ::kill(server->pid, SIGKILL);
      reap(*server, true);
      ++kills;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    if (failed()) break;
    tornTails += checkFiles(root, where);
    if (clean && server->status == 0) checkCleanStop(root, where);
    if (cycle % 20 == 0) {
      std::printf("cycle %lld: %lld changes acknowledged, %lld measures\n",
                  static_cast<long long>(cycle), static_cast<long long>(stats.acked.load()),
                  static_cast<long long>(stats.measures.load()));
      std::fflush(stdout);
    }
  }

  // A last start to check the last cycle.
  if (!failed()) {
    std::string why;
    auto server = startServer(*bin, root, {}, &why);
    if (!server) {
      fail(fmt::format("final start: {}", why));
    } else {
      auto c = qc::Connection::Connect(fmt::format("127.0.0.1:{}", server->port));
      if (!c) fail(fmt::format("final connect: {}", c.error().Text()));
      if (c) {
        for (auto& conn : workload) {
          for (auto& [id, m] : conn->models()) {
            auto o = observe(*c, id, "final");
            if (!o) break;
            if (conn->inFlight() && conn->inFlight()->id == id)
              settle(*conn, id, *o, stats, "final");
            compare(m, *o, id, "final");
          }
        }
      }
      ::kill(server->pid, SIGTERM);
      reap(*server, true);
      if (server->status != 0) fail(fmt::format("final stop: status {}", server->status));
    }
  }

  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf(
      "crashtest seed %lld: %lld cycles in %.1f s: %d SIGKILLs, %d crash-point kills, %d clean "
      "stops; %lld changes acknowledged (%lld measures), %lld refused as meant; in flight at the "
      "kill: %lld stored, %lld not stored, %lld batches stored as a prefix; %d torn tails seen; "
      "%zu failures\n",
      static_cast<long long>(*seed), static_cast<long long>(*cycles), secs, kills, crashPointKills,
      cleanStops, static_cast<long long>(stats.acked.load()),
      static_cast<long long>(stats.measures.load()), static_cast<long long>(stats.refused.load()),
      static_cast<long long>(stats.inFlightStored.load()),
      static_cast<long long>(stats.inFlightLost.load()),
      static_cast<long long>(stats.batchPrefixes.load()), tornTails, failures.size());
  std::printf("crash points armed in %d cycles; fired:", armed);
  for (const auto& [name, n] : fired) std::printf(" %s %d;", name.c_str(), n);
  std::printf("\n");
  if (!*keep && !failed()) std::filesystem::remove_all(root);
  if (failed()) std::printf("data kept in %s\n", root.c_str());
  return failed() ? 1 : 0;
}
