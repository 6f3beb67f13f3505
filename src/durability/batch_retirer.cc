// Invariants of the retiring stage (tests name them by number):
//
// (1) A batch is handed on only after every REDO file pushed with it or with
//     an earlier batch is removed and its directory synced.
// (2) Batches are handed on in push order: one thread hands on everything
//     queued, and the writer hands on by itself only when nothing is queued or
//     in a round (pending_ is 0; only the writer raises it).
// (3) Each removal of a round is made by exactly one thread (the paths are
//     claimed through one counter), and the round ends only when every
//     participant has left it, so no helper touches a round's state after the
//     retiring thread has moved on.
#include "durability/batch_retirer.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "foundation/abort.h"
#include "platform/crashpoint.h"

namespace quarvel::txlog {

BatchRetirer::BatchRetirer(fs::FileSystem& fs, std::function<void(Changes)> handOn)
    : fs_(fs), handOn_(std::move(handOn)) {
  for (Helper& h : helpers_) h.thread = std::thread([this, &h] { helperLoop(h); });
  retirer_ = std::thread([this] { retireLoop(); });
}

BatchRetirer::~BatchRetirer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify();
  retirer_.join();  // after the queue is empty
  helpersStop_.store(true, std::memory_order_release);
  for (Helper& h : helpers_) {
    h.wake.notify();
    h.thread.join();
  }
}

void BatchRetirer::Push(Changes batch, std::vector<std::string> redoFiles) {
  if (redoFiles.empty() && pending_.load(std::memory_order_acquire) == 0) {
    handOn_(std::move(batch));
    return;
  }
  pending_.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(Item{std::move(batch), std::move(redoFiles)});
  }
  wake_.notify();
}

void BatchRetirer::Drain() {
  while (pending_.load(std::memory_order_acquire) != 0) drained_.wait();
}

void BatchRetirer::retireLoop() {
  std::vector<Item> round;
  std::vector<std::string> paths;
  for (;;) {
    wake_.wait();
    for (;;) {
      bool stop = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop = stopping_;
        round.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.end()));
        queue_.clear();
      }
      if (round.empty()) {
        if (stop) return;
        break;
      }
      paths.clear();
      for (Item& item : round) {
        std::move(item.redoFiles.begin(), item.redoFiles.end(), std::back_inserter(paths));
      }
      if (!paths.empty()) {
        RemoveOrAbort(paths);
        QUARVEL_CRASH_POINT("txlog.after-removals");
      }
      for (Item& item : round) handOn_(std::move(item.batch));
      const std::size_t n = round.size();
      round.clear();
      if (pending_.fetch_sub(n, std::memory_order_acq_rel) == n) drained_.notify();
    }
  }
}

void BatchRetirer::RemoveOrAbort(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  Removals job;
  job.paths = &paths;
  const std::size_t helpers = std::min(paths.size() - 1, kRemovalHelpers);
  job.busy.store(helpers + 1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < helpers; ++i) {
    helpers_[i].job.store(&job, std::memory_order_release);
    helpers_[i].wake.notify();
  }
  removeSome(job);
  leave(job);
  (void)job.finished.get();

  std::vector<std::string> dirs;
  for (const std::string& path : paths) {
    std::string dir = fs::DirName(path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  for (const std::string& dir : dirs) {
    if (auto st = fs_.SyncDir(dir); !st) Abort(AbortCode::RemoveREDOFileFailed, st.error());
  }
}

void BatchRetirer::removeSome(Removals& job) {
  const std::vector<std::string>& paths = *job.paths;
  for (;;) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= paths.size()) return;
    if (auto st = fs_.Remove(paths[i]); !st) Abort(AbortCode::RemoveREDOFileFailed, st.error());
    if (i == 0 && paths.size() > 1) QUARVEL_CRASH_POINT("txlog.between-removals");
  }
}

void BatchRetirer::leave(Removals& job) {
  if (job.busy.fetch_sub(1, std::memory_order_acq_rel) == 1) job.finished.set(true);
}

void BatchRetirer::helperLoop(Helper& helper) {
  for (;;) {
    helper.wake.wait();
    if (helpersStop_.load(std::memory_order_acquire)) return;
    Removals* job = helper.job.exchange(nullptr, std::memory_order_acq_rel);
    if (job == nullptr) continue;
    removeSome(*job);
    leave(*job);  // the last touch of the round
  }
}

}  // namespace quarvel::txlog
