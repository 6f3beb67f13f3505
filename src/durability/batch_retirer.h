// The last step of a log batch, taken off the log writer's thread: delete the
// REDO files the batch's packet commits, make the deletions durable, and hand
// the batch to the worker.
//
// Why a stage of its own: removing a file right after an fdatasync costs more
// than the sync itself on the disks we run on (0.2 to 0.6 ms per unlink against
// 0.2 to 0.8 ms per sync), and a batch of a loaded server commits several REDO
// files. Done between two packets, as the writer once did, the removals made
// every caller of the next packet wait for them too. Here the writer pushes a
// synced batch and goes on to write and sync the next packet while this stage
// deletes the files of the one before; and the files of one round are removed
// by several threads at once, since an unlink mostly waits on the file
// system's journal rather than using a processor.
//
// Contract:
// - Batches are handed on (the callback given at creation) in the order they
//   were pushed, each only after every REDO file of it, and of every batch
//   before it, is deleted and its directory synced.
// - Batches pushed while a round is under way are retired together in the
//   next round: their files removed at once, each directory synced once, then
//   the batches handed on one by one in order. So the stage never falls behind
//   the writer by more than one round, however fast the writer syncs.
// - A batch that names no REDO file and finds no earlier batch waiting is
//   handed on at once on the pushing thread: single appends pay no extra
//   wake-up for this stage.
// - A removal or directory sync that fails ends the process with
//   RemoveREDOFileFailed; there is no retry.
// - Push, Drain and RemoveOrAbort are called by one thread, the log writer's.
//   RemoveOrAbort is also what the stage's own thread runs, so the writer calls
//   it only after Drain (nothing is then in flight here).
//
// Threads: one retiring thread and kRemovalHelpers removal helpers, owned by
// the object, started by the constructor and joined by the destructor (which
// first retires everything pushed). The queue is the only state shared with
// the writer, under mu_, which is never held across a file operation or the
// hand-over.
//
// Crash points (test builds): "txlog.between-removals" (the first REDO file of
// a round with several deleted, the others not yet), "txlog.after-removals"
// (every file of the round deleted and synced, no batch of it handed on).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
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
  // Threads that help the retiring thread remove the files of one round.
  static constexpr std::size_t kRemovalHelpers = 3;

  BatchRetirer(fs::FileSystem& fs, std::function<void(Changes)> handOn);
  BatchRetirer(const BatchRetirer&) = delete;
  BatchRetirer& operator=(const BatchRetirer&) = delete;
  // Retires what was pushed, then stops and joins the threads.
  ~BatchRetirer();

  // Queues a synced batch with the REDO files its packet commits.
  void Push(Changes batch, std::vector<std::string> redoFiles);
  // Returns once every batch pushed so far has been handed on.
  void Drain();
  // Deletes the files, several at a time, then syncs each of their
  // directories once; a failure ends the process with RemoveREDOFileFailed.
  void RemoveOrAbort(const std::vector<std::string>& paths);

 private:
  struct Item {
    Changes batch;
    std::vector<std::string> redoFiles;
  };
  // One round's removals, shared by the threads that work on it.
  struct Removals {
    const std::vector<std::string>* paths = nullptr;
    std::atomic<std::size_t> next{0};  // the next path to take
    std::atomic<std::size_t> busy{0};  // participants not yet finished
    OneShot<bool> finished;            // set by the last participant
  };
  struct Helper {
    Signal wake;
    std::atomic<Removals*> job{nullptr};
    std::thread thread;
  };

  void retireLoop();
  void helperLoop(Helper& helper);
  void removeSome(Removals& job);
  // Every participant calls it once, after its last removal.
  static void leave(Removals& job);

  fs::FileSystem& fs_;
  const std::function<void(Changes)> handOn_;

  std::mutex mu_;
  std::deque<Item> queue_;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  // Batches pushed and not yet handed on. Only the writer raises it, so when
  // it reads 0 nothing can be handed on ahead of what it hands on itself.
  std::atomic<std::size_t> pending_{0};
  Signal wake_;     // the retiring thread's
  Signal drained_;  // notified whenever pending_ falls to 0
  std::atomic<bool> helpersStop_{false};

  Helper helpers_[kRemovalHelpers];
  std::thread retirer_;  // started last, after every member it uses
};

}  // namespace quarvel::txlog
