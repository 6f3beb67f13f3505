// Invariants of the log writer (tests name them by number):
//
// (1) A batch's wait handle is closed only after its packet was written and
//     synced: the Changes job that carries the handle is queued after the sync.
// (2) One write and one fdatasync per packet, however many records it holds.
// (3) Packets reach the file in the order their records were added under the
//     mutex, and Changes jobs reach the worker in the order of the flushes.
// (4) A REDO file is deleted only after the packet whose record commits its
//     page write is durable, and before the batch is handed on; the deletion
//     is made durable before any packet of the kind invariant (9) names is
//     written (and, for a batch that switches files, before the switch).
// (5) The packet that pushes the counter past the threshold lies in the old
//     file; the new file's directory entry is durable before the batch that
//     forces the snapshot is handed on, so the snapshot never names a changes
//     file that a power cut could take away.
// (6) The bytes a changes file already held when it was opened count as
//     written, so shut-down after a start that appended to such a file still
//     switches files (the snapshot invariant, see the header).
// (7) No byte of a packet is written before disk space for all of it is
//     reserved, so a full disk never leaves a torn packet.
// (8) After a failed flush no handle closes as a success: the batch flushed,
//     the batch being built and every later record's handle close as failed.
// (9) Deleting a REDO file (an unlink) is made durable lazily: packets may
//     be written and synced while unlinks of earlier batches are not yet
//     durable, and the REDO directory is synced (BatchRetirer::SyncRemovals)
//     only before a packet that holds a record other than an append is
//     written. Why that is enough: a REDO file that a power cut brings back
//     is one whose committing record is durable (unlinks follow the sync).
//     Recovery replays a REDO file only when its metric's Until lies below
//     the file's timestamp, and fails when the metric is missing. After the
//     committing record, Until is at least that timestamp, and appends only
//     raise it; it can fall, or the metric vanish, only through a deletion of
//     measures or of the metric (and a re-add after it). Those records are
//     not appends, and they need the metric's exclusive lock, which the
//     committing record holds until the worker applies it, after the
//     unlink: so the sync before their packet covers the unlink. Pages a
//     stale file would write are the metric's own, and another metric can
//     reuse them only after such a deletion freed them. So without such a
//     record the file is skipped, with one the file is gone for good. The
//     directory sync of a new REDO file of the same metric (redo_writer.h)
//     also makes the unlink of the previous one durable, so at most one file
//     per metric can come back. Ingest loads (appends only) never wait for a
//     directory sync of the deletions.
// (10) The pages an overflow record commits are durable before the record is
//     added: its page append forces them to disk before it returns
//     (Atree::AppendDataPage). Once the record is durable, recovery skips the
//     REDO file that could rewrite them, and the file is deleted.

#include "durability/txlog_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <variant>

#include "foundation/abort.h"
#include "foundation/bin.h"
#include "foundation/stats.h"
#include "platform/crashpoint.h"
#include "platform/crc32.h"

namespace quarvel::txlog {

namespace {

// A batch larger than this does not keep its array for reuse.
constexpr std::size_t kMaxSpareCapacity = 4 << 20;

// Appends only move a metric forward; every other record may delete or
// replace what a REDO file's pages belong to (invariant 9).
bool IsAppend(const Record& r) {
  return std::holds_alternative<AppendedMeasure>(r) ||
         std::holds_alternative<AppendedMeasuresExtended>(r) ||
         std::holds_alternative<AppendedMeasureWithOverflowExtended>(r);
}

}  // namespace

std::string JoinChangesFileName(std::string_view dir, std::int64_t logNumber) {
  return fs::JoinPath(dir, fmt::format("{}.changes", logNumber));
}

Result<std::unique_ptr<Writer>> NewWriter(WriterOptions opts) {
  if (opts.Dir.empty()) return Fail("Dir option is required");
  if (!opts.AppendToWorkerQueue) return Fail("AppendToWorkerQueue option is required");
  if (!opts.ExitCh) return Fail("ExitCh option is required");
  if (!opts.WaitGroup) return Fail("WaitGroup option is required");
  fs::FileSystem& fsys = opts.FileSystem ? *opts.FileSystem : fs::DefaultFileSystem();

  std::int64_t logNumber = opts.LogNumber;
  Result<std::unique_ptr<fs::File>> file;
  if (logNumber <= 0) {
    logNumber = 1;
    file = fsys.Open(JoinChangesFileName(opts.Dir, logNumber), fs::kWrite | fs::kCreate, filePerm);
    if (!file) return Fail(file.error());
    // The file may be new: its entry must survive a power cut before any
    // acknowledged record depends on it.
    if (auto st = fsys.SyncDir(opts.Dir); !st) return Fail(st.error());
  } else {
    file = fsys.Open(JoinChangesFileName(opts.Dir, logNumber), fs::kWrite | fs::kAppend);
    if (!file) return Fail(file.error());
  }
  auto size = (*file)->Size();
  if (!size) return Fail(size.error());
  // A new log (LogNumber <= 0) is written from its start, any other at its end.
  const std::uint64_t offset = opts.LogNumber <= 0 ? 0 : *size;
  return std::unique_ptr<Writer>(new Writer(std::move(opts), std::move(*file), logNumber,
                                            static_cast<std::int64_t>(*size), offset));
}

Writer::Writer(WriterOptions opts, std::unique_ptr<fs::File> file, std::int64_t logNumber,
               std::int64_t written, std::uint64_t offset)
    : fs_(opts.FileSystem ? *opts.FileSystem : fs::DefaultFileSystem()),
      dir_(std::move(opts.Dir)),
      appendToWorkerQueue_(std::move(opts.AppendToWorkerQueue)),
      exitCh_(std::move(opts.ExitCh)),
      waitGroup_(std::move(opts.WaitGroup)),
      switchAfter_(opts.DumpSnapshotAfterNBytes),
      signalCh_(std::make_shared<Signal>()),
      onFailure_(std::move(opts.OnFailure)),
      logNumber_(logNumber),
      file_(std::move(file)),
      written_(written),
      offset_(offset),
      reservedEnd_(offset),
      retirer_(std::make_unique<BatchRetirer>(fs_, appendToWorkerQueue_)) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reset();
  }
  exitCh_->NotifyOnClose(signalCh_);
}

Writer::~Writer() = default;

void Writer::reset() {
  buf_.clear();
  buf_.resize(packetPrefixSize);
  redoFilesToDelete_.clear();
  workerReqs_.clear();
  waitCh_ = std::make_shared<WaitHandle>();
}

std::shared_ptr<WaitHandle> Writer::addEncoded(std::span<const std::uint8_t> bytes, Record rec,
                                               std::string* redoFileName) {
  std::shared_ptr<WaitHandle> handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handle = waitCh_;
    // Never written; after a failure the handle is closed as failed.
    if (finalFlushDone_ || failed_) return handle;
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    workerReqs_.push_back(std::move(rec));
    if (redoFileName) redoFilesToDelete_.push_back(std::move(*redoFileName));
    if (wakeUpSent_) return handle;
    wakeUpSent_ = true;
  }
  signalCh_->notify();
  return handle;
}

template <class R>
std::shared_ptr<WaitHandle> Writer::addVariable(const R& bytesOf, Record&& rec) {
  std::shared_ptr<WaitHandle> handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handle = waitCh_;
    if (finalFlushDone_ || failed_) return handle;
    AppendEncoded(buf_, bytesOf);
    workerReqs_.push_back(std::move(rec));
    if (wakeUpSent_) return handle;
    wakeUpSent_ = true;
  }
  signalCh_->notify();
  return handle;
}

std::shared_ptr<WaitHandle> Writer::WriteAddedMetric(const AddedMetric& rec) {
  std::array<std::uint8_t, kAddedMetricSize> bytes;
  Encode(rec, bytes);
  return addEncoded(bytes, rec, nullptr);
}

std::shared_ptr<WaitHandle> Writer::WriteAppendMeasure(const AppendedMeasure& rec) {
  std::array<std::uint8_t, kAppendedMeasureSize> bytes;
  Encode(rec, bytes);
  return addEncoded(bytes, rec, nullptr);
}

std::shared_ptr<WaitHandle> Writer::WriteAppendedMeasureWithOverflow(
    AppendedMeasureWithOverflow rec, std::string redoFileName, bool holdLock) {
  std::array<std::uint8_t, kMaxOverflowRecordSize> bytes;
  const std::size_t n = Encode(rec, bytes);
  return addEncoded(std::span(bytes).first(n),
                    AppendedMeasureWithOverflowExtended{std::move(rec), holdLock}, &redoFileName);
}

std::shared_ptr<WaitHandle> Writer::WriteDeletedMetric(DeletedMetric rec) {
  // The record is encoded from the copy that travels on to the worker.
  Record job(std::move(rec));
  return addVariable(std::get<DeletedMetric>(job), std::move(job));
}

std::shared_ptr<WaitHandle> Writer::WriteDeletedMeasures(DeletedMeasures rec) {
  Record job(std::move(rec));
  return addVariable(std::get<DeletedMeasures>(job), std::move(job));
}

std::shared_ptr<WaitHandle> Writer::WriteAppendMeasures(AppendedMeasures rec, bool holdLock,
                                                        std::shared_ptr<PreparedState> prepared) {
  Record job(AppendedMeasuresExtended{std::move(rec), holdLock, std::move(prepared)});
  return addVariable(std::get<AppendedMeasuresExtended>(job).Record, std::move(job));
}

void Writer::Run() {
  for (;;) {
    signalCh_->wait();
    // A wake-up and the exit may arrive together; the final flush takes
    // whatever is pending either way.
    if (exitCh_->closed()) break;
    if (auto st = flush(); !st) fail(st.error());
  }
  exit();
  // Run returns once the final batch is with the worker.
  retirer_->Drain();
}

void Writer::fail(const Error& err) {
  std::shared_ptr<WaitHandle> building;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    building = waitCh_;  // stays the handle of every later record
  }
  // The worker answers the appends it granted into these batches when it is
  // handed the batch: with an error now, as the handles say.
  for (const std::shared_ptr<WaitHandle>& handle : {flushing_, building}) {
    if (!handle) continue;
    handle->closeFailed();
    appendToWorkerQueue_(Changes{{}, logNumber_, false, nullptr, handle});
  }
  if (onFailure_) onFailure_(err);
  Abort(AbortCode::FailedWriteToTxLog, err);
}

void Writer::exit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    isExited_ = true;
  }
  if (auto st = flush(); !st) fail(st.error());
}

Status Writer::flush() {
  std::vector<Record> records;
  std::shared_ptr<WaitHandle> waitCh;
  std::shared_ptr<quarvel::WaitGroup> exitWaitGroup;
  std::vector<std::uint8_t> packet;
  std::vector<std::string> redoFiles;
  std::uint32_t lsn = 0;
  bool isExited = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Records added from here on need a wake-up of their own.
    wakeUpSent_ = false;
    records.swap(workerReqs_);
    waitCh = waitCh_;
    flushing_ = waitCh;
    isExited = isExited_;
    if (isExited) {
      exitWaitGroup = waitGroup_;
      finalFlushDone_ = true;
    }
    if (buf_.size() > packetPrefixSize) {
      lsn = ++lsn_;
      // The buffer becomes the packet; the previous packet's array, emptied,
      // becomes the buffer. Nothing is copied under the mutex.
      packet.swap(buf_);
      buf_.swap(spare_);
      redoFiles.swap(redoFilesToDelete_);
      reset();
    } else {
      waitCh_ = std::make_shared<WaitHandle>();  // the old one goes with this empty batch
    }
  }

  if (!packet.empty()) {
    // A packet counts its length plus 12 (its body plus 24): the counter
    // bounds the file's size, it does not measure it to the byte.
    written_ += static_cast<std::int64_t>(packet.size() + packetPrefixSize);
    const std::size_t bodyLength = packet.size() - packetPrefixSize;
    bin::PutUint32(packet.data() + lengthIdx, static_cast<std::uint32_t>(bodyLength));
    bin::PutUint32(packet.data() + lsnIdx, lsn);
    bin::PutUint32(packet.data() + checksumIdx, Crc32(std::span(packet).subspan(lsnIdx)));

    // Invariant (9): the unlinks handed on so far become durable before a
    // packet that could make a stale REDO file harmful reaches the file.
    if (std::any_of(records.begin(), records.end(), [](const Record& r) { return !IsAppend(r); })) {
      retirer_->SyncRemovals();
    }
    if (auto st = reserve(packet.size()); !st) return Fail(st.error().wrap("TxLog write"));
    IoResult res = file_->Write(packet);
    offset_ += static_cast<std::uint64_t>(res.n);
    if (res.err) return Fail(res.err->wrap("TxLog write"));
    if (res.n != static_cast<std::ptrdiff_t>(packet.size())) {
      return Failf("TxLog written {} != packet size {}", res.n, packet.size());
    }
    QUARVEL_CRASH_POINT("txlog.after-write");
    const auto syncStart = std::chrono::steady_clock::now();
    if (auto st = file_->Sync(); !st) return Fail(st.error().wrap("TxLog sync"));
    stats::Stats& counters = stats::Global();
    counters.sync_latency.Observe(std::chrono::steady_clock::now() - syncStart);
    stats::Inc(counters.log_syncs);
    stats::Inc(counters.log_bytes, packet.size());
    QUARVEL_CRASH_POINT("txlog.after-sync");

    if (packet.capacity() <= kMaxSpareCapacity) {
      packet.clear();
      spare_ = std::move(packet);
    }
  }

  const bool forceSnapshot = written_ > switchAfter_ || (isExited && written_ > 0);
  if (!forceSnapshot) {
    // The retirer deletes the REDO files and hands the batch on while the
    // next packet is written and synced (invariant 9).
    flushing_.reset();
    retirer_->Push(Changes{std::move(records), logNumber_, false, std::move(exitWaitGroup),
                           std::move(waitCh)},
                   std::move(redoFiles));
    return Ok();
  }
  // A switch is rare (1 GiB, shut-down): here the files go first, on this
  // thread, so that the new file's directory entry is the last thing made
  // durable before the batch that forces the snapshot is handed on.
  retirer_->Drain();
  retirer_->RemoveOrAbort(redoFiles);
  if (auto st = switchFiles(); !st) return st;
  QUARVEL_CRASH_POINT("txlog.after-switch");
  flushing_.reset();
  appendToWorkerQueue_(Changes{std::move(records), logNumber_, forceSnapshot,
                               std::move(exitWaitGroup), std::move(waitCh)});
  return Ok();
}

Status Writer::reserve(std::size_t n) {
  if (offset_ + n <= reservedEnd_) return Ok();
  // Room ahead when the disk has it, else just the packet.
  if (file_->Reserve(offset_, n + kReserveAhead)) {
    reservedEnd_ = offset_ + n + kReserveAhead;
    return Ok();
  }
  if (auto st = file_->Reserve(offset_, n); !st) return st;
  reservedEnd_ = offset_ + n;
  return Ok();
}

Status Writer::switchFiles() {
  if (auto st = file_->Close(); !st) return Fail(st.error().wrap("close changes file"));
  ++logNumber_;
  auto next = fs_.Open(JoinChangesFileName(dir_, logNumber_), fs::kWrite | fs::kCreate, filePerm);
  if (!next) return Fail(next.error().wrap("create new changes file"));
  file_ = std::move(*next);
  offset_ = 0;
  reservedEnd_ = 0;
  if (auto st = fs_.SyncDir(dir_); !st) {
    return Fail(st.error().wrap("sync new changes file entry"));
  }
  written_ = 0;
  return Ok();
}

}  // namespace quarvel::txlog
