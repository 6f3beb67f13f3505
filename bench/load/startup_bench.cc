// startup_bench: what a start of the server costs: replaying a changes file,
// and writing, checking and loading a snapshot.
//
// Replay: a changes file of about -replay-mb MiB is made with the log's own
// encoder, shaped like a busy server's log (packets of group commits holding
// batch appends of 100 measures, single appends, and the overflow record
// wherever a metric's in-memory page would pass its size), then replayed the
// way start-up recovery does (txlog reader with a 1 MiB buffer, record by
// record into the metric table). Reported in MB/s of file; the file is in the
// page cache, so this is the CPU cost of the replay.
//
// Snapshot: -metrics metrics (100,000 by default) with in-memory pages filled
// to about half of the 8180-byte payload, written as a snapshot (fdatasync and
// rename included), checked as the recovery advisor does, and loaded into an
// empty table.
//
// Each figure is the median of -runs runs; the replay also reports its
// processor time per MB, which waiting for a processor does not inflate.
//
//   startup_bench [-replay-mb 256] [-metrics 100000] [-runs 3] [-tmp /tmp]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "durability/metric.h"
#include "durability/recovery.h"
#include "durability/snapshot.h"
#include "durability/txlog_records.h"
#include "durability/txlog_writer.h"
#include "foundation/bin.h"
#include "pagestore/freelist.h"
#include "platform/crc32.h"
#include "platform/flags.h"
#include "platform/fs.h"

namespace {

using namespace quarvel;
using database::_metric;
using database::MetricTable;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Processor time of this process so far: under a loaded host the replay's
// elapsed time includes waiting for a processor, this does not.
double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Measures of one metric: irregular steps and drifting values, as the
// crash test makes them, a few bytes each in the page.
struct Source {
  std::uint32_t ts = 1'700'000'000;
  double value = 0;
  bool regular = false;  // every 10 s, values that change seldom and little
  Measure next(std::mt19937& rng, MetricType type) {
    if (regular) {
      ts += 10;
      if (type == MetricType::Cumulative) {
        value += 0.5;
      } else if (rng() % 5 == 0) {
        value += rng() % 2 ? 0.01 : -0.01;
      }
      return {ts, value};
    }
    ts += 1 + rng() % 120;
    if (type == MetricType::Cumulative) {
      value += (rng() % 1000) / 100.0;
    } else {
      value = static_cast<double>(static_cast<int>(rng() % 200000) - 100000) / 100.0;
    }
    return {ts, value};
  }
};

class PacketWriter {
 public:
  explicit PacketWriter(fs::File& f) : f_(f) {}
  template <class R>
  void add(const R& rec) {
    txlog::AppendEncoded(body_, rec);
    if (body_.size() >= 64 << 10) flush();
  }
  void flush() {
    if (body_.empty()) return;
    std::vector<std::uint8_t> p(12 + body_.size());
    bin::PutUint32(&p[0], static_cast<std::uint32_t>(body_.size()));
    bin::PutUint32(&p[8], ++lsn_);
    std::copy(body_.begin(), body_.end(), p.begin() + 12);
    bin::PutUint32(&p[4], Crc32(std::span<const std::uint8_t>(p).subspan(8)));
    IoResult w = f_.Write(p);
    if (w.err) {
      std::fprintf(stderr, "write: %s\n", w.err->message().c_str());
      std::exit(1);
    }
    bytes_ += p.size();
    body_.clear();
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  fs::File& f_;
  std::vector<std::uint8_t> body_;
  std::uint32_t lsn_ = 0;
  std::uint64_t bytes_ = 0;
};

// Writes the changes file; returns its size and the measures in it.
std::pair<std::uint64_t, std::uint64_t> makeChangesFile(const std::string& path,
                                                        std::uint64_t targetBytes, bool regular) {
  auto file = fs::DefaultFileSystem().Open(path, fs::kWrite | fs::kCreate | fs::kTruncate);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message().c_str());
    std::exit(1);
  }
  PacketWriter w(**file);
  constexpr std::uint32_t kMetrics = 10000;
  std::mt19937 rng(1);
  // Shadow metrics decide where pages overflow, as the server would.
  std::vector<std::unique_ptr<_metric>> shadow;
  std::vector<Source> sources(kMetrics + 1);
  for (Source& src : sources) src.regular = regular;
  shadow.push_back(nullptr);
  for (std::uint32_t id = 1; id <= kMetrics; ++id) {
    const MetricType type = id % 2 ? MetricType::Instant : MetricType::Cumulative;
    shadow.push_back(std::make_unique<_metric>(type, 2));
    w.add(txlog::AddedMetric{id, type, 2});
  }
  std::uint64_t measures = 0;
  std::uint32_t dataPage = 0;
  while (w.bytes() < targetBytes) {
    const std::uint32_t id = 1 + rng() % kMetrics;
    _metric& m = *shadow[id];
    const int n = rng() % 4 == 0 ? 1 : 100;
    txlog::AppendedMeasures batch{id, {}};
    for (int i = 0; i < n; ++i) {
      const Measure x = sources[id].next(rng, m.metricType());
      if (m.Fits(x.timestamp, x.value)) {
        m.AppendMeasure(x.timestamp, x.value);
        batch.Measures.push_back(x);
        continue;
      }
      if (!batch.Measures.empty()) w.add(batch);
      batch.Measures.clear();
      m.ReinitBy(x.timestamp, x.value);
      w.add(txlog::AppendedMeasureWithOverflow{
          id, x.timestamp, x.value, false, ++dataPage, false, 0, {}});
    }
    if (batch.Measures.size() == 1) {
      w.add(txlog::AppendedMeasure{id, batch.Measures[0].timestamp, batch.Measures[0].value});
    } else if (!batch.Measures.empty()) {
      w.add(batch);
    }
    measures += static_cast<std::uint64_t>(n);
  }
  w.flush();
  (void)(*file)->Close();
  return {w.bytes(), measures};
}

// 100,000 metrics whose pages are about half full.
void fillTable(MetricTable& t, std::uint32_t count) {
  std::mt19937 rng(2);
  for (std::uint32_t id = 1; id <= count; ++id) {
    const MetricType type = id % 2 ? MetricType::Instant : MetricType::Cumulative;
    auto m = std::make_unique<_metric>(type, 2);
    Source src;
    while (m->page().Size() < atree::DataPagePayloadSize / 2) {
      const Measure x = src.next(rng, type);
      m->AppendMeasure(x.timestamp, x.value);
    }
    m->root_page_no = id;
    m->last_page_no = id;
    t[id] = std::move(m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("startup_bench");
  std::int64_t* replayMB = flags.Int("replay-mb", 256, "size of the changes file to replay, MiB");
  std::int64_t* metrics = flags.Int("metrics", 100000, "metrics in the snapshot");
  std::int64_t* runs = flags.Int("runs", 3, "runs per figure (the median is reported)");
  std::string* tmp = flags.String("tmp", "/tmp", "where the files are made");
  ParseResult parsed = flags.Parse(argc, argv);
  if (!parsed.ok()) return parsed.exit_code();

  std::string dir = *tmp + "/quarvel-startup-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::FileSystem& fsys = fs::DefaultFileSystem();

  // ---- replay ----
  for (bool regular : {false, true}) {
    const std::string changes = dir + "/1.changes";
    auto [bytes, measures] =
        makeChangesFile(changes, static_cast<std::uint64_t>(*replayMB) << 20, regular);
    std::vector<double> replay, replayCPU;
    for (int r = 0; r < *runs; ++r) {
      MetricTable t;
      freelist::FreeList a, b;
      const auto t0 = Clock::now();
      const double cpu0 = cpuSeconds();
      auto st = database::replayChanges(fsys, changes, true, {&t, &a, &b});
      replay.push_back(secondsSince(t0));
      replayCPU.push_back(cpuSeconds() - cpu0);
      if (!st) {
        std::fprintf(stderr, "replay: %s\n", st.error().message().c_str());
        return 1;
      }
    }
    std::filesystem::remove(changes);
    const double replaySecs = median(replay);
    std::printf(
        "replay of a changes file (%s measures): %.1f MiB, %llu measures in %.3f s: "
        "%.0f MB/s, %.1f M measures/s, CPU %.2f ms/MB\n",
        regular ? "regular" : "irregular", static_cast<double>(bytes) / (1 << 20),
        static_cast<unsigned long long>(measures), replaySecs,
        static_cast<double>(bytes) / 1e6 / replaySecs,
        static_cast<double>(measures) / 1e6 / replaySecs,
        median(replayCPU) * 1e3 / (static_cast<double>(bytes) / 1e6));
  }

  // ---- snapshot ----
  MetricTable table;
  fillTable(table, static_cast<std::uint32_t>(*metrics));
  freelist::FreeList dataFree, indexFree;
  std::vector<std::uint32_t> freePages;
  for (std::uint32_t p = 1; p < 200000; p += 3) freePages.push_back(p);
  dataFree.AddPages(freePages);
  indexFree.AddPages(freePages);
  std::vector<double> dump, verify, load;
  std::uint64_t size = 0;
  for (int r = 0; r < *runs; ++r) {
    auto t0 = Clock::now();
    if (auto st = database::dumpSnapshotFile(fsys, dir, 2, {&table, &dataFree, &indexFree}); !st) {
      std::fprintf(stderr, "dump: %s\n", st.error().message().c_str());
      return 1;
    }
    dump.push_back(secondsSince(t0));
    const std::string path = database::JoinSnapshotFileName(dir, 2);
    size = std::filesystem::file_size(path);
    t0 = Clock::now();
    auto ok = database::verifySnapshotFile(fsys, path);
    verify.push_back(secondsSince(t0));
    if (!ok || !*ok) {
      std::fprintf(stderr, "verify failed\n");
      return 1;
    }
    MetricTable loaded;
    freelist::FreeList a, b;
    t0 = Clock::now();
    if (auto st = database::loadSnapshotFile(fsys, path, {&loaded, &a, &b}); !st) {
      std::fprintf(stderr, "load: %s\n", st.error().message().c_str());
      return 1;
    }
    load.push_back(secondsSince(t0));
    if (loaded.size() != table.size()) {
      std::fprintf(stderr, "loaded %zu metrics of %zu\n", loaded.size(), table.size());
      return 1;
    }
  }
  std::printf(
      "snapshot of %lld metrics with half-full pages, %.1f MiB: write %.3f s, check "
      "%.3f s, load %.3f s\n",
      static_cast<long long>(*metrics), static_cast<double>(size) / (1 << 20), median(dump),
      median(verify), median(load));
  std::filesystem::remove_all(dir);
  return 0;
}
