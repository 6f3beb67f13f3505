// Start-up recovery (invariants in recovery.h).
#include "server/recovery.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "durability/recovery_advisor.h"
#include "durability/txlog_writer.h"
#include "foundation/abort.h"
#include "foundation/bin.h"
#include "pagestore/atree.h"
#include "pagestore/atree_data_pages.h"
#include "pagestore/cursor.h"
#include "pagestore/redo_reader.h"
#include "pagestore/tree.h"
#include "server/database.h"

namespace quarvel::database {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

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
    pending_[metricOf(record) % pending_.size()].push_back(Op{m, std::move(record)});
    if (++pendingCount_ >= kBatchSize) flush();
  }
  // Hands the records added since the last call to their threads.
  void flush() {
    pendingCount_ = 0;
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
  static constexpr std::size_t kMaxQueued = 16;
  static constexpr std::size_t kBatchSize = 512;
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
  std::size_t pendingCount_ = 0;          // reading thread only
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
    return Failf("keep torn tail in {}: {}", kept, st.error().message());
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

// ---- the procedure, on the listener thread ----

namespace {

// Stops the start when a changes file but the newest is empty (recovery.h,
// invariant 1a). Returns the LSN of each file's first packet, none for a file
// without a whole packet, or where it cannot be read here (the replay then
// reports what is wrong with it).
std::vector<std::optional<std::uint32_t>> checkOlderChangesFiles(
    fs::FileSystem& fsys, const std::vector<std::string>& changes) {
  std::vector<std::optional<std::uint32_t>> first(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const bool newest = i + 1 == changes.size();
    if (!newest) {
      auto file = fsys.Open(changes[i], fs::kRead);
      if (!file) Abort(ReplayChangesFailed, file.error());
      auto size = (*file)->Size();
      if (!size) Abort(ReplayChangesFailed, size.error());
      (void)(*file)->Close();
      if (*size == 0) {
        Abort(ReplayChangesFailed,
              fmt::format("{}: empty at offset 0, but {} follows it: a changes file is closed "
                          "whole before the next one is created, so its records were lost",
                          changes[i], changes[i + 1]));
      }
    }
    if (auto lsn = firstPacketLSN(fsys, changes[i], newest)) first[i] = *lsn;
  }
  return first;
}

}  // namespace

void Database::recovery() {
  const auto started = std::chrono::steady_clock::now();
  fs::FileSystem& fsys = fs_;
  const SnapshotState state = snapshotState();

  if (auto removed = removeTempSnapshotFiles(fsys, dir_); !removed) {
    // Harmless if they stay: no recipe ever names them.
    logger_.Printf("remove temporary snapshot files: {}", removed.error().message());
  } else {
    for (const std::string& name : *removed) {
      logger_.Printf("removed {}: a snapshot whose writing was cut short", name);
    }
  }

  recovery::RecoveryAdvisorOptions advisorOpts;
  advisorOpts.Dir = dir_;
  advisorOpts.VerifySnapshot = [this](const std::string& path) { return verifySnapshot(path); };
  advisorOpts.FileSystem = &fsys;
  auto advisor = recovery::NewRecoveryAdvisor(std::move(advisorOpts));
  if (!advisor) Abort(GetRecoveryRecipeFailed, advisor.error());
  auto recipe = (*advisor)->GetRecipe();
  if (!recipe) Abort(GetRecoveryRecipeFailed, recipe.error());

  std::int64_t logNumber = 0;
  std::uint64_t packets = 0;
  std::uint64_t records = 0;
  int tornTails = 0;
  if (*recipe) {
    const recovery::RecoveryRecipe& r = **recipe;
    const std::vector<std::optional<std::uint32_t>> firstLSN =
        checkOlderChangesFiles(fsys, r.Changes);
    if (!r.Snapshot.empty()) {
      if (auto st = loadSnapshot(r.Snapshot); !st) Abort(LoadSnapshotFailed, st.error());
      logger_.Printf("recovery: loaded {}", r.Snapshot);
    }
    for (std::size_t i = 0; i < r.Changes.size(); ++i) {
      const std::string& path = r.Changes[i];
      const bool newest = i + 1 == r.Changes.size();
      if (newest && r.CompleteSnapshot) {
        // The state before the first record of changes file LogNumber.
        if (auto st = dumpSnapshot(r.LogNumber); !st) Abort(DumpSnapshotFailed, st.error());
      }
      ReplayStats stats;
      auto torn = replayChanges(fsys, path, newest, state, &stats);
      if (!torn) {
        logger_.Printf("{}: damaged after {} bytes of whole packets ({} records replayed): {}",
                       path, stats.offset, stats.records, torn.error().message());
        Abort(ReplayChangesFailed, torn.error());
      }
      packets += stats.packets;
      records += stats.records;
      logger_.Printf("recovery: replayed {}: {} packets, {} records, {} bytes", path, stats.packets,
                     stats.records, stats.offset);
      if (!newest && firstLSN[i + 1] && *firstLSN[i + 1] != 1 &&
          *firstLSN[i + 1] != stats.last_lsn + 1) {
        // The run that switched to the next file numbered its packets on.
        Abort(ReplayChangesFailed,
              fmt::format("{}: ends at offset {} with packet {}, but {} begins with packet {}: "
                          "the packets between them were lost",
                          path, stats.offset, stats.last_lsn, r.Changes[i + 1], *firstLSN[i + 1]));
      }
      if (!*torn) continue;
      const txlog::TornTail tail = **torn;
      auto zeros = allZeroBytes(fsys, path, tail.Offset, tail.Size);
      if (!zeros) Abort(ReplayChangesFailed, zeros.error());
      auto kept = cutTornTail(fsys, dir_, path, r.LogNumber, tail);
      if (!kept) Abort(ReplayChangesFailed, kept.error());
      ++tornTails;
      // A torn tail never holds a whole packet (txlog_reader.h), so no whole
      // record is dropped with it.
      if (tail.Offset == 0 && *zeros) {
        logger_.Printf(
            "{}: all of its {} bytes are zeros: its first write, torn before its data reached "
            "the disk; cut back to 0 bytes, 0 whole records dropped (kept in {})",
            path, tail.Size, *kept);
      } else {
        logger_.Printf(
            "{}: cut back to {} bytes after {} whole packets; the {} bytes after them "
            "({}) are a torn last write, 0 whole records dropped (kept in {})",
            path, tail.Offset, stats.packets, tail.Size, *zeros ? "zeros" : "a packet cut short",
            *kept);
      }
    }
    logNumber = r.LogNumber;
  }

  txlog::WriterOptions opts;
  opts.Dir = dir_;
  opts.LogNumber = logNumber;
  opts.AppendToWorkerQueue = [this](txlog::Changes changes) {
    worker_.appendJobToWorkerQueue(Job(std::move(changes)));
  };
  opts.ExitCh = exitCh_;
  opts.WaitGroup = waitGroup_;
  opts.OnFailure = [this](const Error& err) { onLogFailure(err); };
  opts.FileSystem = &fs_;
#ifdef QUARVEL_CRASH_POINTS
  // Crash tests switch changes files (and so write snapshots under load) far
  // below 1 GiB. Test builds only, like the crash points.
  if (const char* bytes = std::getenv("QUARVEL_TEST_SWITCH_AFTER_BYTES")) {
    opts.DumpSnapshotAfterNBytes = std::atoll(bytes);
  }
#endif
  auto writer = txlog::NewWriter(std::move(opts));
  if (!writer) Abort(CreateChangesWriterFailed, writer.error());
  txlog_ = std::move(*writer);
  std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "txlog");
    txlog_->Run();
  }).detach();

  auto redoFiles = searchREDOFiles(fsys, redoDir_);
  if (!redoFiles) Abort(SearchREDOFilesFailed, redoFiles.error());
  int redoApplied = 0;
  int redoLogged = 0;
  int redoIncomplete = 0;
  for (const std::string& path : *redoFiles) {
    auto outcome = replayREDOFile(path);
    if (!outcome) Abort(ReplayREDOFileFailed, outcome.error());
    switch (*outcome) {
      case REDOOutcome::kApplied:
        ++redoApplied;
        break;
      case REDOOutcome::kAlreadyLogged:
        ++redoLogged;
        break;
      case REDOOutcome::kIncompleteDeleted:
        ++redoIncomplete;
        break;
    }
  }
  bool removedREDO = false;
  for (const std::string& path : *redoFiles) {
    auto exists = fsys.Exists(path);
    if (!exists) Abort(RemoveREDOFileFailed, exists.error());
    if (!*exists) continue;
    if (auto st = fsys.Remove(path); !st) Abort(RemoveREDOFileFailed, st.error());
    removedREDO = true;
  }
  if (removedREDO) {
    if (auto st = fsys.SyncDir(redoDir_); !st) Abort(RemoveREDOFileFailed, st.error());
  }

  checkTrees();
  auto finished = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    logger_.Printf(
        "recovery: {} changes files replayed ({} packets, {} records), {} torn tails cut, {} "
        "REDO files applied ({} already logged, {} incomplete deleted), {} metrics damaged, "
        "{} ms",
        *recipe ? (*recipe)->Changes.size() : 0, packets, records, tornTails, redoApplied,
        redoLogged, redoIncomplete, damaged_.Size(), ms);
  };

  if (!*recipe) {
    finished();
    return;
  }
  bool removedRecipeFile = false;
  for (const std::string& path : (*recipe)->ToDelete) {
    auto exists = fsys.Exists(path);
    if (!exists) Abort(RemoveRecipeFileFailed, exists.error());
    if (!*exists) continue;
    if (auto st = fsys.Remove(path); !st) Abort(RemoveRecipeFileFailed, st.error());
    removedRecipeFile = true;
  }
  if (removedRecipeFile) {
    if (auto st = fsys.SyncDir(dir_); !st) Abort(RemoveRecipeFileFailed, st.error());
  }
  finished();
}

Result<Database::REDOOutcome> Database::replayREDOFile(const std::string& path) {
  fs::FileSystem& fsys = fs_;
  redo::ReadREDOFileReq req;
  req.file_name = path;
  req.data_page_size = atree::DataPageSize;
  req.index_page_size = atree::IndexPageSize;
  req.file_system = &fsys;
  auto file = redo::ReadREDOFile(req);
  if (!file) {
    if (!IsIncompleteREDOFile(file.error())) {
      return Failf("can't read REDO file {}: {}", path, file.error().message());
    }
    // Normally an append cut short before any page was written; a file
    // damaged since may guard pages that were written, which checkTrees finds.
    logger_.Printf(
        "{}: REDO file never completed ({}); deleted, its metric's tree is checked "
        "against the log",
        path, file.error().message());
    if (auto st = fsys.Remove(path); !st) Abort(RemoveREDOFileFailed, st.error());
    return REDOOutcome::kIncompleteDeleted;
  }
  // The worker applied everything recovery handed it so far (each wait below
  // returns after the apply), and nothing else gives it jobs yet, so the table
  // can be read here.
  auto& metrics = worker_.metrics();
  auto it = metrics.find(file->metric_id);
  if (it == metrics.end()) return Failf("has REDOFile, metric {} not found", file->metric_id);
  if (it->second->until >= file->timestamp) {
    return REDOOutcome::kAlreadyLogged;  // logged and replayed already
  }

  atree::WriteTask task;
  task.data_page = file->data_page;
  task.index_pages = file->index_pages;
  atree_->ApplyREDO(std::move(task));

  OneShot<bool> locked;
  worker_.appendJobToWorkerQueue(lockForREDOReplayReq{file->metric_id, &locked});
  (void)locked.get();
  waitApplied(txlog_->WriteAppendedMeasureWithOverflow(txlog::OverflowRecord(*file), path,
                                                       /*holdLock=*/false));
  logger_.Printf("recovery: {}: the append of metric {} redone and logged", path, file->metric_id);
  return REDOOutcome::kApplied;
}

}  // namespace quarvel::database

namespace quarvel::database {

namespace {

// Stops a cursor at the end of its first page: the walk to an older page
// fails, and says so.
class firstPageOnly final : public atree::DataPageSource {
 public:
  Result<atree::HeldDataPage> FetchDataPage(PageNo) override {
    crossed = true;
    return Fail("past the page");
  }
  Result<atree::HeldDataPage> FindDataPage(PageNo, std::uint32_t) override {
    return Fail("past the page");
  }
  bool crossed = false;
};

// The measures of one data page, oldest first.
Result<std::vector<Measure>> pageMeasures(atree::Atree& tree, const _metric& m,
                                          std::uint32_t pageNo) {
  atree::AtreeDataPages pages(tree);
  auto held = pages.FetchDataPage(pageNo);
  if (!held) return Fail(held.error());
  firstPageOnly stop;
  auto cursor = atree::NewBackwardCursor(
      {static_cast<std::uint8_t>(m.metricType()), m.fracDigits(), pageNo, std::move(*held), &stop});
  if (!cursor) return Fail(cursor.error().as(Error::Kind::kDamaged));
  std::vector<Measure> out;
  for (;;) {
    auto next = cursor->Prev();
    if (!next) {
      if (stop.crossed) break;
      return Fail(next.error().as(Error::Kind::kDamaged));
    }
    if (next->done) break;
    out.push_back({next->timestamp, next->value});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The measures of the metric's in-memory page, oldest first.
std::vector<Measure> inMemoryMeasures(const _metric& m) {
  std::vector<Measure> out;
  m.ReverseWalk([&](std::uint32_t t, double v) {
    out.push_back({t, v});
    return true;
  });
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

void Database::checkTrees() {
  // As in replayREDOFile: the worker has applied everything handed to it and
  // no connection is served yet, so the table can be read here.
  for (auto& [id, metric] : worker_.metrics()) {
    _metric& m = *metric;
    if (m.root_page_no == 0) {
      if (m.last_page_no != 0) {
        markDamaged(
            id, Error(fmt::format("no tree, but data page {} recorded as its last", m.last_page_no),
                      Error::Kind::kDamaged));
      }
      continue;
    }
    // Reads and checks every index page of the tree.
    auto pages = atree_->GetAllPages(m.root_page_no);
    if (!pages) {
      if (!pages.error().Is(Error::Kind::kDamaged)) Abort(FailedAtreeRequest, pages.error());
      markDamaged(id, pages.error());
      continue;
    }
    const std::vector<std::uint32_t>& dp = pages->data_pages;
    if (!dp.empty() && dp.back() == m.last_page_no) continue;
    auto at = std::find(dp.begin(), dp.end(), m.last_page_no);
    if (at == dp.end()) {
      markDamaged(id, Error(fmt::format("its tree under index page {} ends at data page {} and "
                                        "lacks data page {}, the last one the log recorded",
                                        m.root_page_no, dp.empty() ? 0 : dp.back(), m.last_page_no),
                            Error::Kind::kDamaged));
      continue;
    }
    const std::size_t ahead = static_cast<std::size_t>(dp.end() - at) - 1;
    if (ahead == 1) {
      auto rolled = rollBackUnloggedAppend(id, m, dp.back());
      if (!rolled) {
        if (!rolled.error().Is(Error::Kind::kDamaged)) Abort(FailedAtreeRequest, rolled.error());
        markDamaged(id, rolled.error());
        continue;
      }
      if (*rolled) continue;
    }
    Abort(ReplayChangesFailed,
          fmt::format("metric {}: its tree holds {} data pages after data page {}, the last one "
                      "the changes files record (the tree's last is {}): the log lost "
                      "acknowledged changes",
                      id, ahead, m.last_page_no, dp.back()));
  }
}

Result<bool> Database::rollBackUnloggedAppend(std::uint32_t metricID, const _metric& m,
                                              std::uint32_t dataPageNo) {
  auto data = atree_->fetchDataPage(dataPageNo);
  if (!data) return Fail(data.error().wrap(fmt::format("fetchDataPage({})", dataPageNo)));
  if (bin::GetUint32(data->data() + atree::prevPageIdx) != m.last_page_no) return false;
  // The page an append writes is the metric's in-memory page, possibly with
  // measures of the batch that wrote it whose record never became durable
  // (they were not acknowledged). So the in-memory measures must begin the
  // page; the rest of it is stored too, as the REDO replay would have.
  auto stored = pageMeasures(*atree_, m, dataPageNo);
  if (!stored) return Fail(stored.error().wrap(fmt::format("data page {}", dataPageNo)));
  const std::vector<Measure> memory = inMemoryMeasures(m);
  if (stored->size() < memory.size() || !std::equal(memory.begin(), memory.end(), stored->begin(),
                                                    [](const Measure& a, const Measure& b) {
                                                      return a.timestamp == b.timestamp &&
                                                             a.value == b.value;
                                                    })) {
    return false;
  }
  if (stored->size() > memory.size()) {
    txlog::AppendedMeasures rest{
        metricID, std::vector<Measure>(stored->begin() + memory.size(), stored->end())};
    OneShot<bool> locked;
    worker_.appendJobToWorkerQueue(lockForREDOReplayReq{metricID, &locked});
    (void)locked.get();
    waitApplied(txlog_->WriteAppendMeasures(std::move(rest), /*holdLock=*/false));
    logger_.Printf(
        "recovery: metric {}: {} measures of data page {} that were never logged are "
        "logged now",
        metricID, stored->size() - memory.size(), dataPageNo);
  }

  auto path = atree_->findPathToLastPage(m.root_page_no);
  if (!path) return Fail(path.error());
  // The append added one entry to the deepest page of the right edge that had
  // room; every page below it on the edge is new and holds one entry.
  std::size_t level = path->legs.size();
  while (level-- > 0 && atree::entriesQty(path->legs[level].data.span()) < 2) {
  }
  if (level >= path->legs.size()) return false;
  const atree::pathLeg& leg = path->legs[level];
  atree::PageBuf page = atree::PageBuf::Zeroed(atree::IndexPageSize);
  std::memcpy(page.data(), leg.data.data(), atree::IndexPageSize);
  const int n = atree::entriesQty(page.span());
  bin::PutUint32(page.data() + atree::timestampSize * (n - 1), 0);
  bin::PutUint32(page.data() + atree::indexRecordsQtyIdx - 4 - 4 * (n - 1), 0);
  bin::PutUint16(page.data() + atree::indexRecordsQtyIdx, static_cast<std::uint16_t>(n - 1));
  const std::uint32_t legPageNo = leg.page_no;

  atree::WriteTask task;
  task.data_page = redo::PageToWrite{dataPageNo, data->buf()};  // unchanged
  task.index_pages.push_back(redo::PageToWrite{legPageNo, page});
  data->release();
  path->legs.clear();  // gives the pages back before the cache forgets them
  atree_->ApplyREDO(std::move(task));

  auto after = atree_->findPathToLastPage(m.root_page_no);
  if (!after) return Fail(after.error());
  if (after->last_page_no != m.last_page_no) {
    Abort(ReplayChangesFailed,
          fmt::format("metric {}: taking data page {} out of index page {} left its tree ending at "
                      "data page {}, not {}",
                      metricID, dataPageNo, legPageNo, after->last_page_no, m.last_page_no));
  }
  logger_.Printf(
      "recovery: metric {}: data page {} was linked into its tree by an append whose "
      "REDO file is gone and whose record was never durable; the page's measures are "
      "still in memory, so its entry was taken out of index page {}",
      metricID, dataPageNo, legPageNo);
  return true;
}

}  // namespace quarvel::database
