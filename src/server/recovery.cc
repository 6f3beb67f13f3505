// Start-up recovery: Database::recovery() over the file steps of durability/recovery.h,
// and the Database's snapshot steps.
#include "durability/recovery.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "durability/recovery_advisor.h"
#include "durability/txlog_writer.h"
#include "foundation/abort.h"
#include "foundation/bin.h"
#include "foundation/stats.h"
#include "pagestore/atree.h"
#include "pagestore/atree_data_pages.h"
#include "pagestore/cursor.h"
#include "pagestore/redo_reader.h"
#include "pagestore/tree.h"
#include "server/database.h"

namespace quarvel::database {

// ---- the procedure, on the thread that runs Start ----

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
      if (!file) Abort(AbortCode::ReplayChangesFailed, file.error());
      auto size = (*file)->Size();
      if (!size) Abort(AbortCode::ReplayChangesFailed, size.error());
      (void)(*file)->Close();
      if (*size == 0) {
        Abort(AbortCode::ReplayChangesFailed,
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
  if (!advisor) Abort(AbortCode::GetRecoveryRecipeFailed, advisor.error());
  auto recipe = (*advisor)->GetRecipe();
  if (!recipe) Abort(AbortCode::GetRecoveryRecipeFailed, recipe.error());

  std::int64_t logNumber = 0;
  std::uint64_t packets = 0;
  std::uint64_t records = 0;
  int tornTails = 0;
  if (*recipe) {
    const recovery::RecoveryRecipe& r = **recipe;
    const std::vector<std::optional<std::uint32_t>> firstLSN =
        checkOlderChangesFiles(fsys, r.Changes);
    if (!r.Snapshot.empty()) {
      if (auto st = loadSnapshot(r.Snapshot); !st) Abort(AbortCode::LoadSnapshotFailed, st.error());
      logger_.Printf("recovery: loaded {}", r.Snapshot);
    }
    for (std::size_t i = 0; i < r.Changes.size(); ++i) {
      const std::string& path = r.Changes[i];
      const bool newest = i + 1 == r.Changes.size();
      if (newest && r.CompleteSnapshot) {
        // The state before the first record of changes file LogNumber.
        if (auto st = dumpSnapshot(r.LogNumber); !st) {
          Abort(AbortCode::DumpSnapshotFailed, st.error());
        }
      }
      ReplayStats stats;
      auto torn = replayChanges(fsys, path, newest, state, &stats);
      if (!torn) {
        logger_.Printf("{}: damaged after {} bytes of whole packets ({} records replayed): {}",
                       path, stats.offset, stats.records, torn.error().message());
        Abort(AbortCode::ReplayChangesFailed, torn.error());
      }
      packets += stats.packets;
      records += stats.records;
      logger_.Printf("recovery: replayed {}: {} packets, {} records, {} bytes", path, stats.packets,
                     stats.records, stats.offset);
      if (!newest && firstLSN[i + 1] && *firstLSN[i + 1] != 1 &&
          *firstLSN[i + 1] != stats.last_lsn + 1) {
        // The run that switched to the next file numbered its packets on.
        Abort(AbortCode::ReplayChangesFailed,
              fmt::format("{}: ends at offset {} with packet {}, but {} begins with packet {}: "
                          "the packets between them were lost",
                          path, stats.offset, stats.last_lsn, r.Changes[i + 1], *firstLSN[i + 1]));
      }
      if (!*torn) continue;
      const txlog::TornTail tail = **torn;
      auto zeros = allZeroBytes(fsys, path, tail.Offset, tail.Size);
      if (!zeros) Abort(AbortCode::ReplayChangesFailed, zeros.error());
      auto kept = cutTornTail(fsys, dir_, path, r.LogNumber, tail);
      if (!kept) Abort(AbortCode::ReplayChangesFailed, kept.error());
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
  if (!writer) Abort(AbortCode::CreateChangesWriterFailed, writer.error());
  txlog_ = std::move(*writer);
  txlogThread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "txlog");
    txlog_->Run();
  });

  auto redoFiles = searchREDOFiles(fsys, redoDir_);
  if (!redoFiles) Abort(AbortCode::SearchREDOFilesFailed, redoFiles.error());
  int redoApplied = 0;
  int redoLogged = 0;
  int redoIncomplete = 0;
  for (const std::string& path : *redoFiles) {
    auto outcome = replayREDOFile(path);
    if (!outcome) Abort(AbortCode::ReplayREDOFileFailed, outcome.error());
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
    if (!exists) Abort(AbortCode::RemoveREDOFileFailed, exists.error());
    if (!*exists) continue;
    if (auto st = fsys.Remove(path); !st) Abort(AbortCode::RemoveREDOFileFailed, st.error());
    removedREDO = true;
  }
  if (removedREDO) {
    if (auto st = fsys.SyncDir(redoDir_); !st) Abort(AbortCode::RemoveREDOFileFailed, st.error());
  }

  checkTrees();
  // Snapshots and changes files filled the table without the worker's apply
  // steps, which publish current values; publish what they left.
  worker_.RunOnWorker([this] { worker_.PublishAllCurrentValues(); });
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
    if (!exists) Abort(AbortCode::RemoveRecipeFileFailed, exists.error());
    if (!*exists) continue;
    if (auto st = fsys.Remove(path); !st) Abort(AbortCode::RemoveRecipeFileFailed, st.error());
    removedRecipeFile = true;
  }
  if (removedRecipeFile) {
    if (auto st = fsys.SyncDir(dir_); !st) Abort(AbortCode::RemoveRecipeFileFailed, st.error());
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
      return Fail(file.error().wrap(fmt::format("can't read REDO file {}", path)));
    }
    // Normally an append cut short before any page was written; a file
    // damaged since may guard pages that were written, which checkTrees finds.
    logger_.Printf(
        "{}: REDO file never completed ({}); deleted, its metric's tree is checked "
        "against the log",
        path, file.error().message());
    if (auto st = fsys.Remove(path); !st) Abort(AbortCode::RemoveREDOFileFailed, st.error());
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
  auto cursor =
      atree::NewBackwardCursor({m.metricType(), m.fracDigits(), pageNo, std::move(*held), &stop});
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
      if (!pages.error().Is(Error::Kind::kDamaged)) {
        Abort(AbortCode::FailedAtreeRequest, pages.error());
      }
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
        if (!rolled.error().Is(Error::Kind::kDamaged)) {
          Abort(AbortCode::FailedAtreeRequest, rolled.error());
        }
        markDamaged(id, rolled.error());
        continue;
      }
      if (*rolled) continue;
    }
    Abort(AbortCode::ReplayChangesFailed,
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
    Abort(AbortCode::ReplayChangesFailed,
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

// ---- the Database's snapshot steps ----

SnapshotState Database::snapshotState() {
  return SnapshotState{&worker_.metrics(), &dataFreeList_, &indexFreeList_};
}

Status Database::dumpSnapshot(std::int64_t logNumber) {
  // An operator sees when the worker stops serving for a snapshot and for how
  // long; a failure is logged by the caller.
  const SnapshotState state = snapshotState();
  const auto start = std::chrono::steady_clock::now();
  logger_.Printf("snapshot {}: writing {} metrics", logNumber, state.metrics->size());
  fs::FileSystem& fsys = fs_;
  if (auto st = dumpSnapshotFile(fsys, dir_, logNumber, state); !st) return st;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  auto size = fsys.FileSize(JoinSnapshotFileName(dir_, logNumber));
  logger_.Printf("snapshot {}: written, {} bytes in {} ms", logNumber, size ? *size : 0, ms);
  stats::Inc(stats::Global().snapshots);
  return Ok();
}

Status Database::loadSnapshot(const std::string& fileName) {
  return loadSnapshotFile(fs_, fileName, snapshotState());
}

Result<bool> Database::verifySnapshot(const std::string& fileName) {
  return verifySnapshotFile(fs_, fileName);
}

}  // namespace quarvel::database
