// The simulated power cut over the whole server.
//
// The server runs in-process on a FaultyFileSystem that tracks what is not yet
// durable, over a real directory. A Database cannot be stopped once it serves,
// so each life of the server is a forked child of the test: it starts a
// Database on the files the previous life left (start-up recovery), checks
// every metric against the model, then drives a mixed workload through the
// real server (single appends, batch appends that overflow pages, adds,
// deletions of metrics and of measures) from a few client threads until the
// file system cuts the power at a chosen call: it drops every unsynced write
// and directory change under its lock and ends the process on the spot, as a
// machine that loses power would. Some lives cut the power during recovery
// itself instead. The parent keeps the model: each client thread reports an
// operation before it sends it and again when the server acknowledged it, so
// after a cut the model knows every acknowledged change exactly and, per
// metric, at most one change that may or may not have survived (sent, not
// acknowledged). The next life's check settles which. Such a change survives
// whole or not at all, except a batch that fills pages: the server makes each
// page's part durable on its own, so of an unacknowledged batch an oldest
// part may survive (never a gap, never a measure out of order).
//
// Every life's plan comes from a seed printed at the start; the interleaving
// of threads is not repeatable, the plan is. QUARVEL_POWERCUT_SEED repeats a
// plan, QUARVEL_POWERCUT_LIVES sets the number of lives (make powercut).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <quarvel/client.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bin.h"
#include "platform/fault_fs.h"
#include "platform/fs.h"
#include "platform/sync.h"
#include "server/database.h"
#include "testutil/server_process.h"
#include "testutil/temp_dir.h"

namespace quarvel::database {
namespace {

namespace qc = quarvel::client;

constexpr int kExitCut = 70;        // the power was cut
constexpr int kExitVerified = 71;   // a final life found everything
constexpr int kExitFailed = 72;     // a check failed (the reason went down the pipe)
constexpr std::uint32_t kIds = 12;  // metrics 1..kIds
constexpr int kThreads = 3;         // thread t owns the ids with (id - 1) % kThreads == t

enum class OpKind : int { kAdd, kDeleteMetric, kDeleteMeasures, kSingle, kBatch };

struct MetricModel {
  bool exists = false;
  MetricType type = MetricType::Instant;
  std::uint8_t digits = 0;
  std::vector<Measure> measures;  // oldest first
  bool operator==(const MetricModel&) const = default;
};

struct Op {
  OpKind kind = OpKind::kAdd;
  MetricType type = MetricType::Instant;
  std::uint8_t digits = 0;
  std::vector<Measure> measures;
};

// A change the server must accept, given the metric as the model knows it.
// Values are multiples of 1/4 (integers with 0 digits), which the codecs give
// back exactly; random steps make pages fill after some 1,500 measures.
Op MakeOp(const MetricModel& m, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Op op;
  if (!m.exists) {
    op.kind = OpKind::kAdd;
    op.type = rng() % 2 != 0 ? MetricType::Cumulative : MetricType::Instant;
    op.digits = rng() % 2 != 0 ? 2 : 0;
    return op;
  }
  const int r = static_cast<int>(rng() % 100);
  op.kind = r < 2    ? OpKind::kDeleteMetric
            : r < 5  ? OpKind::kDeleteMeasures
            : r < 55 ? OpKind::kSingle
                     : OpKind::kBatch;
  if (op.kind == OpKind::kDeleteMetric || op.kind == OpKind::kDeleteMeasures) return op;
  const bool cumulative = m.type == MetricType::Cumulative;
  const double unit = m.digits == 0 ? 1 : 0.25;
  std::uint32_t t = m.measures.empty() ? 1'600'000'000u + static_cast<std::uint32_t>(rng() % 1000)
                                       : m.measures.back().timestamp;
  double v = m.measures.empty() ? 0 : m.measures.back().value;
  const int n = op.kind == OpKind::kSingle ? 1
                : rng() % 4 == 0           ? 1 + static_cast<int>(rng() % 3000)
                                           : 1 + static_cast<int>(rng() % 200);
  for (int i = 0; i < n; ++i) {
    t += 1 + static_cast<std::uint32_t>(rng() % 900);
    if (cumulative) {
      v += unit * static_cast<double>(rng() % 40);
    } else {
      v = unit * (static_cast<double>(rng() % 4000) - 2000);
    }
    op.measures.push_back({t, v});
  }
  return op;
}

// Applies op; of a batch, only its first `part` measures.
void Apply(MetricModel& m, const Op& op, std::size_t part = SIZE_MAX) {
  switch (op.kind) {
    case OpKind::kAdd:
      m = MetricModel{true, op.type, op.digits, {}};
      break;
    case OpKind::kDeleteMetric:
      m = MetricModel{};
      break;
    case OpKind::kDeleteMeasures:
      m.measures.clear();
      break;
    case OpKind::kSingle:
    case OpKind::kBatch:
      m.measures.insert(
          m.measures.end(), op.measures.begin(),
          op.measures.begin() + static_cast<std::ptrdiff_t>(std::min(part, op.measures.size())));
      break;
  }
}

std::string Describe(const MetricModel& m) {
  if (!m.exists) return "no metric";
  std::string s = fmt::format("type {} digits {} with {} measures", static_cast<int>(m.type),
                              m.digits, m.measures.size());
  if (!m.measures.empty()) {
    s += fmt::format(", newest ({}, {})", m.measures.back().timestamp, m.measures.back().value);
  }
  return s;
}

// What the test knows: every acknowledged change, and per metric the one
// change sent but not acknowledged when the power went.
struct Model {
  std::map<std::uint32_t, MetricModel> metrics;
  std::map<std::uint32_t, Op> pending;
  std::uint64_t acked_ops = 0;
  std::uint64_t acked_measures = 0;
  std::uint64_t survived_unacked = 0;      // pending changes found applied
  std::uint64_t survived_batch_parts = 0;  // of them, batches found in part
  int recovery_cuts = 0;                   // cuts that came while recovery ran
};

// ---- the child ----

// One line down the pipe to the parent; small writes to a pipe are atomic.
void Tell(int fd, const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

[[noreturn]] void FailLife(int fd, const std::string& why) {
  Tell(fd, "X " + why);
  ::_exit(kExitFailed);
}

class LogSink final : public ByteSink {
 public:
  IoResult Write(std::span<const std::uint8_t> buf) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string_view line(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (line.find("database started") != std::string_view::npos) started.store(true);
    text_.append(line);
    if (text_.size() > 8192) text_.erase(0, text_.size() - 4096);
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
  std::string tail() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  std::atomic<bool> started{false};

 private:
  std::mutex mu_;
  std::string text_;
};

// The single-measure request, which the client library has no call for.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The error code answered, 0 for success, -1 for a broken connection.
  int AppendMeasure(std::uint32_t id, Measure m) {
    std::uint8_t req[17];
    req[0] = proto::ByteOf(proto::MessageType::AppendMeasure);
    bin::PutUint32(req + 1, id);
    bin::PutUint32(req + 5, m.timestamp);
    bin::PutFloat64(req + 9, m.value);
    if (fd_ < 0 || ::send(fd_, req, sizeof req, MSG_NOSIGNAL) != sizeof req) return -1;
    std::uint8_t resp[3];
    if (!readFull(resp, 1)) return -1;
    if (resp[0] == proto::ByteOf(proto::ResponseCode::Success)) return 0;
    if (resp[0] != proto::ByteOf(proto::ResponseCode::Error) || !readFull(resp + 1, 2)) return -1;
    return bin::GetUint16(resp + 1);
  }

 private:
  bool readFull(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
};

Result<MetricModel> ReadMetric(qc::Connection& conn, std::uint32_t id) {
  auto got = conn.GetMetric(id);
  if (!got) return Failf("GetMetric({}): {}", id, got.error().Text());
  MetricModel m;
  if (!*got) return m;
  m.exists = true;
  m.type = (*got)->metric_type;
  m.digits = (*got)->frac_digits;
  if (m.type == MetricType::Instant) {
    auto list = conn.ListAllInstantMeasures(id);
    if (!list) return Failf("ListAllInstantMeasures({}): {}", id, list.error().Text());
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      m.measures.push_back({it->timestamp, it->value});
    }
  } else {
    auto list = conn.ListAllCumulativeMeasures(id);
    if (!list) return Failf("ListAllCumulativeMeasures({}): {}", id, list.error().Text());
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      m.measures.push_back({it->timestamp, it->value});
    }
  }
  return m;
}

// Runs one operation; an empty string when the server accepted it.
std::string Run(qc::Connection& conn, RawConn& raw, std::uint32_t id, const Op& op) {
  qc::Status st;
  switch (op.kind) {
    case OpKind::kAdd:
      st = conn.AddMetric({id, op.type, op.digits});
      break;
    case OpKind::kDeleteMetric:
      st = conn.DeleteMetric(id);
      break;
    case OpKind::kDeleteMeasures:
      st = conn.DeleteMeasures({id, 0});
      break;
    case OpKind::kBatch:
      st = conn.AppendMeasures({id, op.measures});
      break;
    case OpKind::kSingle: {
      int code = raw.AppendMeasure(id, op.measures[0]);
      if (code == 0) return "";
      return fmt::format("AppendMeasure({}, {}): {}", id, op.measures[0].timestamp,
                         code < 0 ? std::string("connection broken") : std::to_string(code));
    }
  }
  if (st) return "";
  return fmt::format("operation {} on metric {}: {}", static_cast<int>(op.kind), id,
                     st.error().Text());
}

struct LifePlan {
  std::uint64_t seed = 0;
  bool verify_only = false;
  std::optional<std::pair<fs::FsOp, int>> recovery_cut;
  std::pair<fs::FsOp, int> workload_cut{fs::FsOp::kSync, 1};
  std::int64_t switch_after_bytes = 0;  // 0: the default (1 GiB)
};

const char* OpName(fs::FsOp op) {
  switch (op) {
    case fs::FsOp::kWrite:
      return "write";
    case fs::FsOp::kWriteAt:
      return "page write";
    case fs::FsOp::kSync:
      return "sync";
    case fs::FsOp::kRename:
      return "rename";
    case fs::FsOp::kRemove:
      return "remove";
    case fs::FsOp::kSyncDir:
      return "directory sync";
    case fs::FsOp::kTruncate:
      return "truncate";
    case fs::FsOp::kOpen:
      return "open";
    case fs::FsOp::kClose:
      return "close";
    case fs::FsOp::kRead:
      return "read";
    case fs::FsOp::kReadAt:
      return "page read";
    case fs::FsOp::kReadFile:
      return "whole-file read";
    case fs::FsOp::kExists:
      return "existence check";
    default:
      return "call";
  }
}

LifePlan PlanLife(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  LifePlan p;
  p.seed = seed;
  static const fs::FsOp kRecoveryOps[] = {fs::FsOp::kWrite,  fs::FsOp::kWriteAt,
                                          fs::FsOp::kSync,   fs::FsOp::kRename,
                                          fs::FsOp::kRemove, fs::FsOp::kSyncDir};
  static const fs::FsOp kWorkloadOps[] = {fs::FsOp::kSync,   fs::FsOp::kSync,    fs::FsOp::kSync,
                                          fs::FsOp::kWrite,  fs::FsOp::kWriteAt, fs::FsOp::kRename,
                                          fs::FsOp::kRemove, fs::FsOp::kSyncDir};
  // A third of the lives cut the power during recovery: at one of its first
  // calls that change the disk (it makes few: cutting a torn tail, replaying
  // REDO files, removing leftovers, a snapshot after a fallback), or at one
  // of its reads, so that whatever it changed before is cut too.
  if (rng() % 3 == 0) {
    // (A start makes some 6 opens, 40 reads of the changes files through
    // its buffer, 3 closes and 2 existence checks.)
    struct Point {
      fs::FsOp op;
      int upTo;
    };
    static const Point kReads[] = {
        {fs::FsOp::kOpen, 6}, {fs::FsOp::kRead, 40}, {fs::FsOp::kClose, 3}, {fs::FsOp::kExists, 2}};
    if (rng() % 2 == 0) {
      p.recovery_cut = {kRecoveryOps[rng() % std::size(kRecoveryOps)],
                        1 + static_cast<int>(rng() % 2)};
    } else {
      const Point& at = kReads[rng() % std::size(kReads)];
      p.recovery_cut = {at.op, 1 + static_cast<int>(rng() % static_cast<unsigned>(at.upTo))};
    }
  }
  p.workload_cut = {kWorkloadOps[rng() % std::size(kWorkloadOps)],
                    1 + static_cast<int>(rng() % 150)};
  // Half the lives switch changes files (and so write snapshots) every few
  // dozen kilobytes, so cuts land around snapshots and switches too.
  if (rng() % 2 == 0) p.switch_after_bytes = 16384 + static_cast<std::int64_t>(rng() % 65536);
  return p;
}

std::string Describe(const LifePlan& p) {
  std::string s;
  if (p.verify_only) return "check only";
  if (p.recovery_cut) {
    s += fmt::format("cut in recovery at call {} of {}; ", p.recovery_cut->second,
                     OpName(p.recovery_cut->first));
  }
  s += fmt::format("cut at call {} of {} under load", p.workload_cut.second,
                   OpName(p.workload_cut.first));
  if (p.switch_after_bytes > 0)
    s += fmt::format("; log switch every {} bytes", p.switch_after_bytes);
  return s;
}

[[noreturn]] void ChildLife(const std::string& dir, const std::string& redo, const Model& model,
                            const LifePlan& plan, int out) {
  ::alarm(300);  // a life that hangs ends here, and the parent reports it
  if (plan.switch_after_bytes > 0) {
    ::setenv("QUARVEL_TEST_SWITCH_AFTER_BYTES", std::to_string(plan.switch_after_bytes).c_str(), 1);
  }
  static fs::FaultyFileSystem fsys;
  fsys.TrackUnsynced();
  static std::atomic<bool> recovering{true};
  auto cutAndExit = [out] {
    Tell(out, recovering.load() ? "C recovery" : "C load");
    ::_exit(kExitCut);
  };
  if (plan.recovery_cut)
    fsys.CutPowerAt(plan.recovery_cut->first, plan.recovery_cut->second, cutAndExit);
  static LogSink log;
  Options opts;
  const int port = testutil::FreePort();
  if (port <= 0) FailLife(out, "no free port");
  opts.tcp_port = port;
  opts.dir = dir;
  opts.redo_dir = redo;
  opts.database_name = "test";
  opts.logfile = &log;
  opts.exit_ch = std::make_shared<WaitHandle>();
  opts.wait_group = std::make_shared<WaitGroup>();
  opts.file_system = &fsys;
  opts.min_free_space = 0;  // the cuts are the subject here, not a full disk
  auto db = Database::New(std::move(opts));
  if (!db) FailLife(out, "Database::New: " + db.error().message());
  Database* server = db->release();
  std::thread([server, out] {
    auto st = server->ListenAndServe();
    FailLife(out, "ListenAndServe: " + (st ? std::string("returned") : st.error().message()));
  }).detach();
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !log.started.load();) {
    if (std::chrono::steady_clock::now() > deadline) {
      FailLife(out, "the server did not start: " + log.tail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fsys.ClearCut();  // a recovery cut that recovery never reached
  recovering.store(false);

  // Every acknowledged change is there; an unacknowledged one is there whole
  // or not at all.
  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto conn = qc::Connection::Connect(address);
  if (!conn) FailLife(out, "connect: " + conn.error().Text());
  std::map<std::uint32_t, MetricModel> now = model.metrics;
  for (std::uint32_t id = 1; id <= kIds; ++id) {
    auto got = ReadMetric(*conn, id);
    if (!got) FailLife(out, got.error().message());
    MetricModel& want = now[id];
    auto p = model.pending.find(id);
    if (*got == want) {
      Tell(out, fmt::format("V {} 0 0", id));
      continue;
    }
    if (p != model.pending.end()) {
      const Op& op = p->second;
      MetricModel with = want;
      Apply(with, op);
      if (*got == with) {
        want = with;
        Tell(out, fmt::format("V {} 1 {}", id, op.measures.size()));
        continue;
      }
      // An oldest part of a batch: the found measures past the acknowledged
      // ones must be exactly the batch's first ones.
      if (op.kind == OpKind::kBatch && got->exists == want.exists && got->type == want.type &&
          got->digits == want.digits && got->measures.size() > want.measures.size()) {
        const std::size_t part = got->measures.size() - want.measures.size();
        MetricModel partly = want;
        Apply(partly, op, part);
        if (part < op.measures.size() && *got == partly) {
          want = partly;
          Tell(out, fmt::format("V {} 1 {}", id, part));
          continue;
        }
      }
    }
    std::string why = fmt::format("metric {}: found {}, acknowledged state is {}", id,
                                  Describe(*got), Describe(want));
    if (p != model.pending.end()) {
      MetricModel with = want;
      Apply(with, p->second);
      why += fmt::format(" (or {} with the unacknowledged change)", Describe(with));
    }
    FailLife(out, why);
  }
  if (plan.verify_only) ::_exit(kExitVerified);

  fsys.CutPowerAt(plan.workload_cut.first, plan.workload_cut.second, cutAndExit);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &now, &plan, &address, port, out] {
      std::mt19937_64 rng(plan.seed * 31 + static_cast<std::uint64_t>(t));
      auto c = qc::Connection::Connect(address);
      if (!c) FailLife(out, "connect: " + c.error().Text());
      RawConn raw(port);
      std::vector<std::uint32_t> mine;
      for (std::uint32_t id = 1; id <= kIds; ++id) {
        if (static_cast<int>((id - 1) % kThreads) == t) mine.push_back(id);
      }
      for (;;) {
        const std::uint32_t id = mine[rng() % mine.size()];
        const std::uint64_t opSeed = rng();
        MetricModel& m = now[id];  // this thread's own entries only
        const Op op = MakeOp(m, opSeed);
        Tell(out, fmt::format("P {} {}", id, opSeed));
        if (std::string err = Run(*c, raw, id, op); !err.empty()) FailLife(out, err);
        Apply(m, op);
        Tell(out, fmt::format("A {}", id));
      }
    });
  }
  // The cut usually comes within a second; should the chosen call be rare,
  // the next sync cuts instead.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  fsys.CutPowerAt(fs::FsOp::kSync, 1, cutAndExit);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  FailLife(out, "no sync for a minute under load: " + log.tail());
}

// ---- the parent ----

struct LifeResult {
  int status = -1;
  std::string failure;
};

LifeResult RunLife(const std::string& dir, const std::string& redo, Model& model,
                   const LifePlan& plan) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe failed"};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return {-1, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    ChildLife(dir, redo, model, plan, fds[1]);
  }
  ::close(fds[1]);
  LifeResult result;
  std::string buf;
  char chunk[4096];
  auto handle = [&](const std::string& line) {
    if (line.empty()) return;
    std::uint32_t id = 0;
    unsigned long long seed = 0;
    int applied = 0;
    std::size_t part = 0;
    if (std::sscanf(line.c_str(), "P %u %llu", &id, &seed) == 2) {
      model.pending[id] = MakeOp(model.metrics[id], seed);
    } else if (std::sscanf(line.c_str(), "A %u", &id) == 1) {
      auto p = model.pending.find(id);
      if (p == model.pending.end()) {
        result.failure = "acknowledgement without an operation: " + line;
        return;
      }
      Apply(model.metrics[id], p->second);
      ++model.acked_ops;
      model.acked_measures += p->second.measures.size();
      model.pending.erase(p);
    } else if (std::sscanf(line.c_str(), "V %u %d %zu", &id, &applied, &part) == 3) {
      auto p = model.pending.find(id);
      if (p != model.pending.end()) {
        if (applied != 0) {
          Apply(model.metrics[id], p->second, part);
          ++model.survived_unacked;
          if (part < p->second.measures.size()) ++model.survived_batch_parts;
        }
        model.pending.erase(p);
      }
    } else if (line == "C recovery") {
      ++model.recovery_cuts;
    } else if (line == "C load") {
    } else if (line.starts_with("X ")) {
      result.failure = line.substr(2);
    } else {
      result.failure = "unreadable report: " + line;
    }
  };
  for (;;) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      handle(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

std::string ScratchBase() {
  // The server syncs at every acknowledged change: on tmpfs that is cheap.
  if (::access("/dev/shm", W_OK) == 0 && std::getenv("TMPDIR") == nullptr) return "/dev/shm";
  return "";
}

TEST(PowerCut, EveryAcknowledgedChangeSurvivesCutsUnderLoadAndDuringRecovery) {
  std::uint64_t base = std::random_device{}();
  if (const char* s = std::getenv("QUARVEL_POWERCUT_SEED")) base = std::strtoull(s, nullptr, 10);
  int lives = 30;
  if (const char* s = std::getenv("QUARVEL_POWERCUT_LIVES")) lives = std::atoi(s);
  std::printf("power cut: seed %llu, %d lives (QUARVEL_POWERCUT_SEED=%llu repeats the plan)\n",
              static_cast<unsigned long long>(base), lives, static_cast<unsigned long long>(base));

  std::optional<testutil::TempDir> tmp;
  const std::string scratch = ScratchBase();
  std::string root;
  if (!scratch.empty()) {
    root = scratch + "/quarvel-powercut-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
  } else {
    tmp.emplace("powercut");
    root = tmp->path();
  }
  const std::string dir = fs::JoinPath(root, "data");
  const std::string redo = fs::JoinPath(root, "redo");
  ASSERT_TRUE(fs::DefaultFileSystem().MkdirAll(dir));
  ASSERT_TRUE(fs::DefaultFileSystem().MkdirAll(redo));

  Model model;
  for (int life = 0; life <= lives; ++life) {
    LifePlan plan = PlanLife(base * 1'000'003ull + static_cast<std::uint64_t>(life));
    if (life == lives) {  // the last one only checks, with the power on
      plan.verify_only = true;
      plan.recovery_cut.reset();
    }
    LifeResult r = RunLife(dir, redo, model, plan);
    const bool wantExit = plan.verify_only ? r.status == kExitVerified : r.status == kExitCut;
    ASSERT_TRUE(r.failure.empty() && wantExit)
        << "life " << life << " (seed " << plan.seed << ", " << Describe(plan) << ") "
        << (r.failure.empty() ? fmt::format("ended with status {}", r.status) : r.failure);
    if (life % 25 == 0 || life == lives) {
      std::printf("life %d: %s; %llu changes acknowledged so far\n", life, Describe(plan).c_str(),
                  static_cast<unsigned long long>(model.acked_ops));
    }
  }
  std::uint64_t stored = 0;
  for (const auto& [id, m] : model.metrics) stored += m.measures.size();
  auto dataSize = fs::DefaultFileSystem().FileSize(fs::JoinPath(dir, "test.data"));
  std::printf(
      "power cut: %d lives, %llu changes (%llu measures) acknowledged and found, %llu "
      "unacknowledged ones found applied (%llu batches in part), %d cuts during recovery, "
      "%llu measures stored, data file %llu bytes\n",
      lives, static_cast<unsigned long long>(model.acked_ops),
      static_cast<unsigned long long>(model.acked_measures),
      static_cast<unsigned long long>(model.survived_unacked),
      static_cast<unsigned long long>(model.survived_batch_parts), model.recovery_cuts,
      static_cast<unsigned long long>(stored),
      static_cast<unsigned long long>(dataSize.value_or(0)));
  EXPECT_GT(model.acked_ops, 0u);
  if (!scratch.empty()) std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quarvel::database
