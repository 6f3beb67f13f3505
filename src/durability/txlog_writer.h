// The transaction log writer: group commit into numbered changes files.
//
// One Writer per server. Connection threads (and REDO replay at start-up) hand
// it records through the Write operations; each call encodes the record into
// the packet being built, wakes the writer thread and returns the wait handle
// of the batch that holds the record. A Write call never waits for the disk or
// for the writer thread: it only takes the writer's mutex, which is held while
// bytes and a record are appended to the pending batch and never across I/O or
// a wait. So the worker may call a Write operation itself when it grants an
// append, and callers elsewhere block only when they choose to wait on the
// handle.
//
// The writer thread (Run) turns each wake-up into one flush: everything added
// since the previous flush becomes one packet, written with one write call and
// made durable with one fdatasync, however many records and callers it holds.
// Records added while a packet is on its way to disk go into the next one. After
// the sync the writer passes the batch to its retirer (batch_retirer.h), which
// deletes the REDO files the packet commits and hands the batch to the worker
// as one `Changes` job (txlog_records.h) through the callback given at
// creation (the server passes appendJobToWorkerQueue), batches in flush
// order. Meanwhile the writer writes and syncs the next packet: the deletions
// of one packet overlap the sync of the next (a batch of few files that finds
// the retirer idle is retired on the writer's thread, which costs less than
// the wake-up). The deletions are made durable
// (their directory synced) before the next packet that deletes or adds a
// metric or deletes measures is written (txlog_writer.cc, invariant 9). The
// worker applies the records and closes the batch's handle; only then does a
// caller's wait return, so "closed" means synced, REDO files gone, applied.
//
// Files: "<n>.changes" in the database directory (docs/format/changes.md). Once
// more than DumpSnapshotAfterNBytes have been counted for the current file, and
// at shut-down when the current file holds anything, the writer moves on to the
// next number and marks the batch ForceSnapshot, so that the worker writes the
// snapshot of the new number right after applying it.
//
// Snapshot invariant: snapshot K holds the state after every record of the
// files numbered below K and before the first record of file K. A switch keeps
// it because the packet that triggers it lies in the old file and its records
// are applied before the snapshot. One case needs care: a writer that appends
// to a file that already held records when it was opened (after a start that
// replayed them). Shutting down without writing would leave the worker writing
// snapshot K with those records in it, and the next start would replay them a
// second time on top. The writer therefore counts the bytes already in the
// file as written: shut-down then switches to K+1 like after any write, and
// the 1 GiB bound covers the file's whole size rather than what this process
// added to it.
//
// Disk space: before a packet is written, the space it needs in the file is
// reserved (fs::File::Reserve, without changing the file's size), together with
// some room ahead (kReserveAhead) so that most packets reserve nothing. A disk
// too full for the packet fails the flush before a byte of it is written, so
// a full disk leaves no torn packet behind, only whole ones.
//
// Failures: a failed reservation, write, short write, sync, close or create
// during a flush ends the process with FailedWriteToTxLog. First the handles
// of the failed batch and of the batch being built are closed as failed
// (WaitHandle::closeFailed), and so is every later record's, and OnFailure,
// when given, is called on the writer thread: the server answers the callers
// with an error there before it aborts. A REDO file that cannot be deleted
// after the sync aborts with RemoveREDOFileFailed. There is no retry.
//
// Crash points (test builds): "txlog.after-write" (packet written, not synced),
// "txlog.after-sync" (synced, REDO files not yet deleted), "txlog.after-switch"
// (new file created, batch not yet handed on), and the retirer's two.
//
// Shut-down: when ExitCh closes, the writer leaves its loop and runs one last
// flush whose Changes job carries the exit WaitGroup; the worker applies it,
// writes the snapshot, closes the handle and lowers the group (the writer never
// adds to it: the server does, once, before it waits). Records handed in after
// that last flush are never written and their handle is never closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "durability/batch_retirer.h"
#include "durability/txlog_records.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/sync.h"

namespace quarvel::txlog {

// The packet prefix: body length, CRC-32 of LSN and body, LSN.
inline constexpr std::size_t packetPrefixSize = 12;
inline constexpr std::size_t lengthIdx = 0;
inline constexpr std::size_t checksumIdx = 4;
inline constexpr std::size_t lsnIdx = 8;
inline constexpr std::size_t lsnSize = 4;

inline constexpr unsigned filePerm = 0770;
inline constexpr std::int64_t dumpSnapshotAfterNBytes = 1073741824;  // 1 GiB
// Space reserved in the changes file beyond the packet being written.
inline constexpr std::uint64_t kReserveAhead = 1 << 20;

// "<dir>/<logNumber>.changes"
std::string JoinChangesFileName(std::string_view dir, std::int64_t logNumber);

struct WriterOptions {
  std::string Dir;  // the database directory
  // The changes file to append to; 0 or less: none yet, start file 1.
  std::int64_t LogNumber = 0;
  std::function<void(Changes)> AppendToWorkerQueue;
  std::shared_ptr<WaitHandle> ExitCh;             // the server's shut-down signal
  std::shared_ptr<quarvel::WaitGroup> WaitGroup;  // handed to the worker in the final batch

  // Not user settings: tests put a fault-injecting file system here and lower
  // the switch threshold. Null means the real file system.
  fs::FileSystem* FileSystem = nullptr;
  std::int64_t DumpSnapshotAfterNBytes = dumpSnapshotAfterNBytes;

  // Called on the writer thread once a flush failed and the handles are
  // closed as failed, before the writer aborts; the server answers the
  // changes in flight there. Empty: abort at once.
  std::function<void(const Error&)> OnFailure = nullptr;
};

class Writer {
 public:
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // The writer thread's loop; returns after the final flush at shut-down.
  // Call it once, on a thread of its own.
  void Run();

  // Add one record to the pending batch and return the batch's wait handle.
  // Any thread; never blocks on I/O.
  [[nodiscard]] std::shared_ptr<WaitHandle> WriteAddedMetric(const AddedMetric& rec);
  [[nodiscard]] std::shared_ptr<WaitHandle> WriteDeletedMetric(DeletedMetric rec);
  [[nodiscard]] std::shared_ptr<WaitHandle> WriteAppendMeasure(const AppendedMeasure& rec);
  // The worker gets AppendedMeasuresExtended{rec, holdLock, prepared}.
  [[nodiscard]] std::shared_ptr<WaitHandle> WriteAppendMeasures(
      AppendedMeasures rec, bool holdLock, std::shared_ptr<PreparedState> prepared = nullptr);
  // The worker gets AppendedMeasureWithOverflowExtended{rec, holdLock};
  // redoFileName (a path) is deleted once the packet holding the record is
  // synced, before the record goes to the worker.
  [[nodiscard]] std::shared_ptr<WaitHandle> WriteAppendedMeasureWithOverflow(
      AppendedMeasureWithOverflow rec, std::string redoFileName, bool holdLock);
  [[nodiscard]] std::shared_ptr<WaitHandle> WriteDeletedMeasures(DeletedMeasures rec);

 private:
  friend Result<std::unique_ptr<Writer>> NewWriter(WriterOptions opts);
  Writer(WriterOptions opts, std::unique_ptr<fs::File> file, std::int64_t logNumber,
         std::int64_t written, std::uint64_t offset);

  // Appends a record whose bytes are already encoded.
  std::shared_ptr<WaitHandle> addEncoded(std::span<const std::uint8_t> bytes, Record rec,
                                         std::string* redoFileName);
  // Encodes a record of variable size straight into buf_; bytesOf may lie
  // inside rec, which is moved only after the encoding.
  template <class R>
  std::shared_ptr<WaitHandle> addVariable(const R& bytesOf, Record&& rec);
  // REQUIRES: mutex_ held.
  void reset();
  // One batch: write, sync, delete REDO files, maybe switch, hand to the worker.
  // Reserve, write, sync and switch failures are returned (the caller fails
  // the writer); a REDO file that cannot be deleted stops the process there.
  [[nodiscard]] Status flush();
  void exit();
  // Closes the current file and creates the next one. Writer thread only.
  [[nodiscard]] Status switchFiles();
  // Makes sure the next n bytes of the file have disk space. Writer thread only.
  [[nodiscard]] Status reserve(std::size_t n);
  // Closes every handle as failed, then OnFailure or Abort. Never returns.
  [[noreturn]] void fail(const Error& err);
  // Set at creation, then read-only.
  fs::FileSystem& fs_;
  const std::string dir_;
  const std::function<void(Changes)> appendToWorkerQueue_;
  const std::shared_ptr<WaitHandle> exitCh_;
  const std::shared_ptr<quarvel::WaitGroup> waitGroup_;
  const std::int64_t switchAfter_;
  const std::shared_ptr<Signal> signalCh_;  // the writer thread's wake-up, capacity 1
  const std::function<void(const Error&)> onFailure_;

  std::mutex mutex_;
  std::vector<std::uint8_t> buf_;               // guarded by mutex_; starts with the prefix
  std::vector<std::string> redoFilesToDelete_;  // guarded by mutex_
  std::vector<Record> workerReqs_;              // guarded by mutex_
  std::shared_ptr<WaitHandle> waitCh_;          // guarded by mutex_
  // A wake-up was sent for the pending batch and the writer has not taken the
  // batch yet: later records of the batch need not wake it again.
  bool wakeUpSent_ = false;      // guarded by mutex_
  bool isExited_ = false;        // guarded by mutex_
  bool finalFlushDone_ = false;  // guarded by mutex_
  bool failed_ = false;          // guarded by mutex_; a flush failed
  std::uint32_t lsn_ = 0;        // guarded by mutex_

  // Writer thread only (and the constructor).
  std::int64_t logNumber_;
  std::unique_ptr<fs::File> file_;
  std::int64_t written_;
  std::uint64_t offset_;                  // where the next packet goes in file_
  std::uint64_t reservedEnd_;             // file_ has disk space up to here
  std::shared_ptr<WaitHandle> flushing_;  // the handle of the batch being flushed
  std::vector<std::uint8_t> spare_;  // the previous packet's array, reused for the next buffer
  // Deletes the REDO files of synced batches and hands them to the worker;
  // last, so that its threads stop before anything they use goes.
  std::unique_ptr<BatchRetirer> retirer_;
};

// Checks the options in order ("Dir option is required", "AppendToWorkerQueue
// option is required", "ExitCh option is required", "WaitGroup option is
// required"), then opens the changes file:
//   LogNumber <= 0: file 1, created if missing (and its directory synced), not
//     truncated, written from offset 0;
//   LogNumber > 0: that file, for appending, not created; missing is an error.
// Open errors are returned unchanged.
[[nodiscard]] Result<std::unique_ptr<Writer>> NewWriter(WriterOptions opts);

}  // namespace quarvel::txlog
