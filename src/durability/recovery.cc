// Start-up recovery: the file steps (invariants in recovery.h).
#include "durability/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "durability/recovery_advisor.h"
#include "durability/txlog_writer.h"
#include "foundation/overloaded.h"

namespace quarvel::database {

namespace {

using quarvel::overloaded;

_metric* find(const SnapshotState& state, std::uint32_t metricID) {
  auto it = state.metrics->find(metricID);
  return it == state.metrics->end() ? nullptr : it->second.get();
}

void freePages(const SnapshotState& state, const std::vector<std::uint32_t>& dataPages,
               const std::vector<std::uint32_t>& indexPages) {
  if (!dataPages.empty()) state.data_free_list->AddPages(dataPages);
  if (!indexPages.empty()) state.index_free_list->AddPages(indexPages);
}

// Copies bytes [from, from + size) of src into a new file at dst and syncs it.
Status copyRange(fs::FileSystem& fsys, const std::string& src, std::uint64_t from,
                 std::uint64_t size, const std::string& dst) {
  auto in = fsys.Open(src, fs::kRead);
  if (!in) return Fail(in.error());
  auto out = fsys.Open(dst, fs::kWrite | fs::kCreate | fs::kTruncate, txlog::filePerm);
  if (!out) return Fail(out.error());
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)));
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf.size()));
    if (auto st = (*in)->ReadAt(std::span(buf).first(n), from + done); !st) return st;
    IoResult w = (*out)->Write(std::span(buf).first(n));
    if (w.err) return Fail(*w.err);
    done += n;
  }
  if (auto st = (*out)->Sync(); !st) return st;
  return (*out)->Close();
}

}  // namespace

namespace {

// The part of a record that changes one metric's own record and page.
void applyToMetric(_metric& m, const txlog::LogRecord& record) {
  std::visit(overloaded{
                 [&](const txlog::AppendedMeasure& r) { m.AppendMeasure(r.Timestamp, r.Value); },
                 [&](const txlog::AppendedMeasures& r) {
                   for (const Measure& x : r.Measures) m.AppendMeasure(x.timestamp, x.value);
                 },
                 [&](const txlog::AppendedMeasureWithOverflow& r) {
                   m.ReinitBy(r.Timestamp, r.Value);
                   if (r.IsRootChanged) m.root_page_no = r.RootPageNo;
                   m.last_page_no = r.DataPageNo;
                 },
                 [&](const txlog::DeletedMeasures&) { m.DeleteMeasures(); },
                 [&](const auto&) {},
             },
             record);
}

// The part that changes the metric table and the free lists, which must
// follow the log's order across metrics. Returns the metric whose own state
// the record changes (applyToMetric), or null. A metric the record removes or
// replaces goes to retired when given, so that work still queued for it can
// finish; otherwise it is destroyed.
_metric* applyToTable(const txlog::LogRecord& record, const SnapshotState& state,
                      std::vector<std::unique_ptr<_metric>>* retired) {
  auto retire = [&](std::unique_ptr<_metric> m) {
    if (m && retired != nullptr) retired->push_back(std::move(m));
  };
  return std::visit(
      overloaded{
          [&](const txlog::AddedMetric& r) -> _metric* {
            std::unique_ptr<_metric>& slot = (*state.metrics)[r.MetricID];
            retire(std::move(slot));
            slot = std::make_unique<_metric>(r.MetricType, r.FracDigits);
            return nullptr;
          },
          [&](const txlog::DeletedMetric& r) -> _metric* {
            if (auto it = state.metrics->find(r.MetricID); it != state.metrics->end()) {
              retire(std::move(it->second));
              state.metrics->erase(it);
            }
            freePages(state, r.FreeDataPages, r.FreeIndexPages);
            return nullptr;
          },
          [&](const txlog::AppendedMeasureWithOverflow& r) -> _metric* {
            _metric* m = find(state, r.MetricID);
            if (m == nullptr) return nullptr;
            if (r.IsDataPageReused) {
              state.data_free_list->DeletePages(std::span<const std::uint32_t>(&r.DataPageNo, 1));
            }
            if (!r.ReusedIndexPages.empty()) state.index_free_list->DeletePages(r.ReusedIndexPages);
            return m;
          },
          [&](const txlog::DeletedMeasures& r) -> _metric* {
            _metric* m = find(state, r.MetricID);
            if (m == nullptr) return nullptr;  // its pages are not freed either
            freePages(state, r.FreeDataPages, r.FreeIndexPages);
            return m;
          },
          [&](const auto& r) -> _metric* { return find(state, r.MetricID); },
      },
      record);
}

std::uint32_t metricOf(const txlog::LogRecord& record) {
  return std::visit([](const auto& r) { return r.MetricID; }, record);
}

// Applies the metric-own part of records on a few threads, each metric always
// on the same one, so that each metric's records keep their log order; the
// table and free-list part stays on the reading thread, in log order. Appends
// are most of a log, and decoding them into the pages is most of a replay.
class shardedApplier {
 public:
  explicit shardedApplier(int shards) : pending_(static_cast<std::size_t>(shards)) {
    for (int i = 0; i < shards; ++i) {
      auto shard = std::make_unique<Shard>();
      shard->thread = std::thread([s = shard.get()] { s->run(); });
      shards_.push_back(std::move(shard));
    }
  }
  ~shardedApplier() { finish(); }
  shardedApplier(const shardedApplier&) = delete;
  shardedApplier& operator=(const shardedApplier&) = delete;

  void add(_metric* m, txlog::LogRecord&& record) {
    pendingWeight_ += weightOf(record);
    pending_[metricOf(record) % pending_.size()].push_back(Op{m, std::move(record)});
    if (pendingWeight_ >= kBatchWeight) flush();
  }
  // Hands the records added since the last call to their threads.
  void flush() {
    pendingWeight_ = 0;
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      if (pending_[i].empty()) continue;
      Shard& s = *shards_[i];
      {
        std::unique_lock lock(s.mu);
        s.changed.wait(lock, [&] { return s.batches.size() < kMaxQueued; });
        s.batches.push_back(std::move(pending_[i]));
      }
      s.changed.notify_all();
      pending_[i] = {};
    }
  }
  // Waits until everything handed over is applied.
  void finish() {
    flush();
    for (auto& s : shards_) {
      {
        std::lock_guard lock(s->mu);
        s->done = true;
      }
      s->changed.notify_all();
    }
    for (auto& s : shards_) {
      if (s->thread.joinable()) s->thread.join();
    }
  }

 private:
  // A batch is handed over once its records hold this many measures (a
  // record counts one, a batch record one per measure), so the memory of the
  // decoded records in flight is bounded by measures, not records: a log of
  // batches of 10,000 once queued some 80 MB where one of single appends
  // queued under 1 MB. At most kMaxQueued batches wait per thread.
  static constexpr std::size_t kMaxQueued = 8;
  static constexpr std::size_t kBatchWeight = 32768;
  static std::size_t weightOf(const txlog::LogRecord& record) {
    if (const auto* r = std::get_if<txlog::AppendedMeasures>(&record)) {
      return 1 + r->Measures.size();
    }
    return 1;
  }
  struct Op {
    _metric* metric;
    txlog::LogRecord record;
  };
  struct Shard {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::vector<Op>> batches;  // guarded by mu
    bool done = false;                    // guarded by mu
    std::thread thread;

    void run() {
      for (;;) {
        std::vector<Op> batch;
        {
          std::unique_lock lock(mu);
          changed.wait(lock, [&] { return done || !batches.empty(); });
          if (batches.empty()) return;
          batch = std::move(batches.front());
          batches.pop_front();
        }
        changed.notify_all();
        for (Op& op : batch) applyToMetric(*op.metric, op.record);
      }
    }
  };

  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::vector<Op>> pending_;  // reading thread only
  std::size_t pendingWeight_ = 0;         // reading thread only
};

int replayThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n > 1 ? n - 1 : 1u, 1u, 4u));
}

}  // namespace

void replayChangesRecord(const txlog::LogRecord& record, const SnapshotState& state) {
  if (_metric* m = applyToTable(record, state, nullptr)) applyToMetric(*m, record);
}

Result<std::optional<txlog::TornTail>> replayChanges(fs::FileSystem& fsys, const std::string& path,
                                                     bool allowTornTail, const SnapshotState& state,
                                                     ReplayStats* stats) {
  ReplayStats local;
  ReplayStats& st = stats != nullptr ? *stats : local;
  st = ReplayStats{};
  txlog::ReaderOptions opts;
  opts.FileName = path;
  opts.BufferSize = txlog::kReaderBufferSize;
  opts.AllowTornTail = allowTornTail;
  opts.FileSystem = &fsys;
  auto reader = txlog::NewReader(std::move(opts));
  if (!reader) return Fail(reader.error());
  std::vector<std::unique_ptr<_metric>> retired;  // outlives the applier
  shardedApplier applier(replayThreads());
  for (;;) {
    auto packet = (*reader)->ReadPacket();
    st.offset = (*reader)->Offset();
    if (!packet) return Fail(packet.error());
    if (packet->Done) break;
    if (st.packets++ == 0) st.first_lsn = packet->LSN;
    st.last_lsn = packet->LSN;
    st.records += packet->Records.size();
    for (txlog::LogRecord& record : packet->Records) {
      if (_metric* m = applyToTable(record, state, &retired)) applier.add(m, std::move(record));
    }
  }
  applier.finish();
  std::optional<txlog::TornTail> torn = (*reader)->TornTailFound();
  if (auto st = (*reader)->Close(); !st) return Fail(st.error());
  return torn;
}

Result<std::optional<std::uint32_t>> firstPacketLSN(fs::FileSystem& fsys, const std::string& path,
                                                    bool allowTornTail) {
  auto reader = txlog::NewReader({.FileName = path,
                                  .BufferSize = txlog::kReaderBufferSize,
                                  .AllowTornTail = allowTornTail,
                                  .FileSystem = &fsys});
  if (!reader) return Fail(reader.error());
  auto packet = (*reader)->ReadPacket();
  if (!packet) return Fail(packet.error());
  std::optional<std::uint32_t> lsn;
  if (!packet->Done) lsn = packet->LSN;
  if (auto st = (*reader)->Close(); !st) return Fail(st.error());
  return lsn;
}

Result<bool> allZeroBytes(fs::FileSystem& fsys, const std::string& path, std::uint64_t from,
                          std::uint64_t size) {
  auto in = fsys.Open(path, fs::kRead);
  if (!in) return Fail(in.error());
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)));
  for (std::uint64_t done = 0; done < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf.size()));
    std::span<std::uint8_t> part = std::span(buf).first(n);
    if (auto st = (*in)->ReadAt(part, from + done); !st) return Fail(st.error());
    if (std::any_of(part.begin(), part.end(), [](std::uint8_t b) { return b != 0; })) {
      return false;
    }
    done += n;
  }
  return true;
}

Result<std::string> cutTornTail(fs::FileSystem& fsys, const std::string& dir,
                                const std::string& path, std::int64_t logNumber,
                                const txlog::TornTail& tail) {
  const std::string kept = fs::JoinPath(dir, txlog::TornTailFileName(logNumber, tail.Offset));
  if (auto st = copyRange(fsys, path, tail.Offset, tail.Size, kept); !st) {
    return Fail(st.error().wrap(fmt::format("keep torn tail in {}", kept)));
  }
  if (auto st = fsys.SyncDir(dir); !st) return Fail(st.error());
  auto file = fsys.Open(path, fs::kWrite);
  if (!file) return Fail(file.error());
  if (auto st = (*file)->Truncate(tail.Offset); !st) return Fail(st.error());
  if (auto st = (*file)->Sync(); !st) return Fail(st.error());
  if (auto st = (*file)->Close(); !st) return Fail(st.error());
  return kept;
}

Result<std::vector<std::string>> removeTempSnapshotFiles(fs::FileSystem& fsys,
                                                         const std::string& dir) {
  auto names = fsys.ListDir(dir);
  if (!names) return Fail(names.error());
  std::vector<std::string> removed;
  for (const std::string& name : *names) {
    if (!recovery::IsTempSnapshotFileName(name)) continue;
    if (auto st = fsys.Remove(fs::JoinPath(dir, name)); !st) return Fail(st.error());
    removed.push_back(name);
  }
  if (!removed.empty()) {
    if (auto st = fsys.SyncDir(dir); !st) return Fail(st.error());
  }
  return removed;
}

Result<std::vector<std::string>> searchREDOFiles(fs::FileSystem& fsys, const std::string& redoDir) {
  static const std::regex kREDOFile(R"(m\d+\.redo)");
  auto names = fsys.ListDir(redoDir);
  if (!names) return Fail(names.error());
  std::vector<std::string> paths;
  for (const std::string& name : *names) {
    if (!std::regex_match(name, kREDOFile)) continue;
    std::string path = fs::JoinPath(redoDir, name);
    auto regular = fsys.IsRegularFile(path);
    if (!regular) return Fail(regular.error());
    if (*regular) paths.push_back(std::move(path));
  }
  return paths;
}

bool IsIncompleteREDOFile(const Error& err) {
  return err.IsEndOfStream() || err.Is(Error::Kind::kIncomplete);
}

}  // namespace quarvel::database
