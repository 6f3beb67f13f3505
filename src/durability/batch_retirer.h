// The last step of a log batch, taken off the log writer's thread: delete the
// REDO files the batch's packet commits, make the deletions durable, and hand
// the batch to the worker.
//
// Why a stage of its own: deleting a REDO file used to cost more than the
// sync that made its record durable. The file system frees the file's blocks
// inside unlink, and on a disk mounted with online discard that unlink waits
// for the device to trim them (0.2 to 0.6 ms a file here); done between two
// packets, as the writer once did, every caller of the next packet waited for
// it. This stage changes two things:
// - The writer pushes a synced batch here and goes on to write and sync the
//   next packet while this stage deletes the files of the one before.
// - A file is opened before it is unlinked, so the unlink only removes the
//   directory entry (the inode lives on while a descriptor refers to it), and
//   the descriptor is closed later by one of a few closing threads, where the
//   blocks are freed and trimmed without anyone waiting. Recovery looks for
//   names only, and the entry is gone once its directory is synced, so what
//   recovery sees is the same; an inode left open at a crash is reclaimed by
//   the file system like any orphan.
//
// Contract:
// - Batches are handed on (the callback given at creation) in the order they
//   were pushed, each only after every REDO file of it, and of every batch
//   before it, is unlinked.
// - The unlinks are made durable by SyncRemovals, which the writer calls
//   before it writes a packet that could make a stale REDO file harmful
//   (txlog_writer.cc, invariant 9 says which and why), not before each
//   hand-over: an ingest load never waits for a directory sync here.
// - Batches pushed while a round is under way are retired together in the
//   next round: their files unlinked, then the batches handed on one by one
//   in order. So the stage never falls behind the writer by more than one
//   round, however fast the writer syncs.
// - A batch that names at most kInlineFiles REDO files and finds no earlier
//   batch waiting is retired at once on the pushing thread (its files
//   unlinked, descriptors held as below, then handed on): single appends and
//   most ingest batches pay no extra wake-up for this stage, which matters
//   most when the processors are shared and every wake-up waits for a slice.
//   Larger batches, and any batch behind one, go to the retiring thread.
// - At most kMaxHeldFiles descriptors are held open for closing at any time
//   (the server keeps them in its descriptor reserve); past that, or when a
//   file cannot be opened, it is unlinked directly and pays for its blocks
//   there.
// - A removal or directory sync that fails ends the process with
//   RemoveREDOFileFailed; there is no retry.
// - Push, Drain, SyncRemovals and RemoveOrAbort are called by one thread, the
//   log writer's; it calls RemoveOrAbort only after Drain, when no round is
//   under way.
//
// Threads: one retiring thread and kClosers closing threads, owned by the
// object, started by the constructor and joined by the destructor (which
// first retires everything pushed and closes everything held). The queues are
// guarded by mutexes that are never held across a file operation or the
// hand-over.
//
// Crash points (test builds): "txlog.between-removals" (the first REDO file of
// a round with several unlinked, the others not yet), "txlog.after-removals"
// (every file of the round unlinked, no batch of it handed on).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "durability/txlog_records.h"
#include "platform/fs.h"
#include "platform/sync.h"

namespace quarvel::txlog {

class BatchRetirer {
 public:
  // Descriptors of unlinked REDO files held for the closing threads.
  static constexpr std::size_t kMaxHeldFiles = 16;
  static constexpr std::size_t kClosers = 3;
  // REDO files a batch may name and still be retired on the pushing thread.
  static constexpr std::size_t kInlineFiles = 4;

  BatchRetirer(fs::FileSystem& fs, std::function<void(Changes)> handOn);
  BatchRetirer(const BatchRetirer&) = delete;
  BatchRetirer& operator=(const BatchRetirer&) = delete;
  // Retires what was pushed, closes what is held, then joins the threads.
  ~BatchRetirer();

  // Queues a synced batch with the REDO files its packet commits.
  void Push(Changes batch, std::vector<std::string> redoFiles);
  // Returns once every batch pushed so far has been handed on.
  void Drain();
  // Unlinks the files, then syncs each of their directories once; a failure
  // ends the process with RemoveREDOFileFailed. Holds no descriptor.
  void RemoveOrAbort(const std::vector<std::string>& paths);
  // Makes every unlink of the batches handed on so far durable (syncs their
  // directories); a failure ends the process with RemoveREDOFileFailed.
  void SyncRemovals();

 private:
  struct Item {
    Changes batch;
    std::vector<std::string> redoFiles;
  };
  struct Closer {
    Signal wake;
    std::thread thread;
  };

  void retireLoop();
  // Unlinks the files, keeping a descriptor of each while the budget lasts
  // (hold), and returns those; the directories are synced (sync) or noted for
  // SyncRemovals.
  std::vector<std::unique_ptr<fs::File>> removeFiles(const std::vector<std::string>& paths,
                                                     bool hold, bool sync);
  void syncDirs(const std::vector<std::string>& dirs);
  void closeLater(std::vector<std::unique_ptr<fs::File>> files);
  void closerLoop(Closer& closer);

  fs::FileSystem& fs_;
  const std::function<void(Changes)> handOn_;

  std::mutex mu_;
  std::deque<Item> queue_;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  // Batches pushed and not yet handed on. Only the writer raises it, so when
  // it reads 0 nothing can be handed on ahead of what it hands on itself.
  std::atomic<std::size_t> pending_{0};
  // Directories with unlinks not yet synced; noted before the batches whose
  // files they were are handed on.
  std::vector<std::string> unsyncedDirs_;  // guarded by mu_
  Signal wake_;                            // the retiring thread's
  Signal drained_;  // notified whenever pending_ falls to 0

  std::mutex closeMu_;
  std::deque<std::unique_ptr<fs::File>> toClose_;  // guarded by closeMu_
  bool closersStop_ = false;                       // guarded by closeMu_
  // Descriptors held: raised by the retiring thread, lowered by the closers.
  std::atomic<std::size_t> held_{0};

  Closer closers_[kClosers];
  std::thread retirer_;  // started last, after every member it uses
};

}  // namespace quarvel::txlog
