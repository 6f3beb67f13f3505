// ingest: loads measures into a running database and reports how fast they
// are acknowledged.
//
// It creates M metrics and loads N measures into each over C connections, in
// batches of B measures (AppendMeasures; B = 1 sends single AppendMeasure
// requests instead). Each connection owns the metrics whose index modulo C is
// its number and sends one request at a time, round-robin over its metrics,
// waiting for each answer: the server answers only once the measures are
// durable and applied, so every acknowledged measure counts. The data come
// from a seeded generator or from a workload file, which lets the same data be
// loaded into other systems for comparison.
//
//   ingest --addr 127.0.0.1:8080 --metrics 1000 --measures 100000 --connections 16 --batch 10000
//   ingest --addr 127.0.0.1:8080 --workload data.tswl --connections 256 --batch 1
//   ingest --save-workload data.tswl --metrics 1000 --measures 100000   (writes the file only)
//
// Output: the plan, requests and errors, latency percentiles per request, the
// elapsed time, and as the last line "ingest: N measures/s" with the
// acknowledged rate. --metrics-info FILE also writes pummel's metrics file for
// what was loaded. Exit status 0 when every request was acknowledged, 1 when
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
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <quarvel/client.h>

#include "foundation/bin.h"
#include "platform/flags.h"
#include "platform/net.h"
#include "protocol/proto.h"
#include "tools/metrics_info.h"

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

bool saveWorkload(const std::string& path, const Plan& plan, std::string& err) {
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
  std::uint64_t ackedTotal = 0;
  std::uint64_t errors = 0;
  std::string firstError;
};

// Sends one single append and reads its answer: 0, an error code, or -1 when
// the connection failed.
int appendOne(quarvel::net::Socket& s, std::uint32_t id, std::uint32_t t, double v) {
  auto req = quarvel::proto::EncodeAppendMeasureReq({id, t, v});
  if (!s.WriteAll(req)) return -1;
  std::uint8_t resp[3];
  std::size_t want = 1, got = 0;
  while (got < want) {
    auto r = s.Read(std::span<std::uint8_t>(resp + got, want - got));
    if (r.n > 0) got += static_cast<std::size_t>(r.n);
    if (got == 1 && want == 1 && resp[0] == quarvel::proto::RespError) want = 3;
    if (r.err && got < want) return -1;
  }
  if (resp[0] == quarvel::proto::RespSuccess) return 0;
  if (resp[0] != quarvel::proto::RespError) return -1;
  return quarvel::bin::GetUint16(resp + 1);
}

void runLoader(const std::string& addr, const Plan& plan, std::size_t batch, Loader& l,
               std::atomic<int>& ready, std::atomic<bool>& go) {
  auto conn = qc::Connection::Connect(addr);
  quarvel::Result<quarvel::net::Socket> raw = std::unexpected(quarvel::Error("not dialled"));
  if (conn && batch == 1) raw = quarvel::net::Dial(addr);
  auto fail = [&](std::string what) {
    ++l.errors;
    if (l.firstError.empty()) l.firstError = std::move(what);
  };
  bool usable = conn.has_value() && (batch != 1 || raw.has_value());
  if (!usable) fail(conn ? raw.error().message() : conn.error().Text());
  if (usable) {
    for (std::size_t bi : l.blocks) {
      const Block& b = plan.blocks[bi];
      auto st = conn->AddMetric({b.id, static_cast<quarvel::MetricType>(b.kind), b.digits});
      if (!st && !(st.error().is_protocol() && st.error().code() == quarvel::proto::ErrDuplicate)) {
        fail(fmt::format("AddMetric {}: {}", b.id, st.error().Text()));
        usable = false;
        break;
      }
    }
  }
  ++ready;
  while (!go.load()) std::this_thread::yield();
  if (!usable) return;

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
      std::string error;
      if (batch == 1) {
        int code = appendOne(*raw, b.id, req.measures[0].timestamp, req.measures[0].value);
        if (code < 0) {
          fail("connection failed");
          return;
        }
        if (code > 0) error = fmt::format("{}: {}", code, quarvel::proto::ErrorCodeToText(code));
      } else {
        auto st = conn->AppendMeasures(req);
        if (!st) {
          if (!st.error().is_protocol()) {
            fail(st.error().Text());
            return;
          }
          error = st.error().Text();
        }
      }
      l.latencyUs.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
      if (!error.empty()) {
        fail(fmt::format("metric {}: {}", b.id, error));
        stopped[k] = true;  // what follows would only be refused too
        continue;
      }
      l.acked[k] += n;
      l.ackedTotal += n;
      more = true;
    }
  }
}

std::string us(double v) {
  if (v >= 1000) return fmt::format("{:.2f}ms", v / 1000);
  return fmt::format("{:.0f}us", v);
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::FlagSet flags("ingest");
  std::string* addr = flags.String("addr", "127.0.0.1:8080", "the database, HOST:PORT");
  std::string* workload = flags.String("workload", "", "load this workload file instead of generated data");
  std::string* save = flags.String("save-workload", "", "write the generated workload to this file and exit");
  std::string* info = flags.String("metrics-info", "", "write pummel's metrics-information file for the loaded data");
  std::int64_t* connections = flags.Int("connections", 16, "connections loading in parallel");
  std::int64_t* batch = flags.Int("batch", 10000, "measures per request; 1 sends single appends");
  std::int64_t* metrics = flags.Int("metrics", 1000, "generated: metrics to create");
  std::int64_t* measures = flags.Int("measures", 10000, "generated: measures per metric");
  std::int64_t* firstID = flags.Int("first-id", 1, "generated: identifier of the first metric");
  std::int64_t* interval = flags.Int("interval", 60, "generated: seconds between measures");
  std::int64_t* end = flags.Int("end", 1700000000, "generated: timestamp of the last measure");
  std::int64_t* digits = flags.Int("digits", 2, "generated: fractional digits of the metrics");
  std::int64_t* seed = flags.Int("seed", 1, "generated: seed of the value generator");
  quarvel::ParseResult parsed = flags.Parse(argc, argv);
  if (!parsed.ok()) return parsed.exit_code();
  if (*connections < 1 || *batch < 1 || *batch > 65535 || *metrics < 1 || *measures < 1 ||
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
  std::printf("ingest: %zu metrics, %llu measures, %zu connections, batches of %lld, %s data\n",
              plan.blocks.size(), static_cast<unsigned long long>(total), c,
              static_cast<long long>(*batch), workload->empty() ? "generated" : "workload");
  std::fflush(stdout);

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (Loader& l : loaders) {
    threads.emplace_back(runLoader, *addr, std::cref(plan), static_cast<std::size_t>(*batch),
                         std::ref(l), std::ref(ready), std::ref(go));
  }
  while (ready.load() < static_cast<int>(c)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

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
        infos.push_back({b.id, b.kind, b.digits, b.first,
                         static_cast<std::int64_t>(b.first) + static_cast<std::int64_t>(l.acked[k] - 1) * b.interval,
                         l.acked[k]});
      }
    }
    std::sort(infos.begin(), infos.end(), [](auto& a, auto& b) { return a.metric_id < b.metric_id; });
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
