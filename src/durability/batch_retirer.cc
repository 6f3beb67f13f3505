// Invariants of the retiring stage (tests name them by number):
//
// (1) A batch is handed on only after every REDO file pushed with it or with
//     an earlier batch is unlinked, and the file's directory is noted in
//     unsyncedDirs_, so that a SyncRemovals that starts after the hand-over
//     covers the unlink.
// (2) Batches are handed on in push order: one thread hands on everything
//     queued, and the writer hands on by itself only when nothing is queued or
//     in a round (pending_ is 0; only the writer raises it).
// (3) Every descriptor opened here is owned by one fs::File, which one closer
//     (or the destructor's drain) destroys once; held_ counts them, and the
//     retiring thread opens one only while held_ is below kMaxHeldFiles.
#include "durability/batch_retirer.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "foundation/abort.h"
#include "platform/crashpoint.h"

namespace quarvel::txlog {

BatchRetirer::BatchRetirer(fs::FileSystem& fs, std::function<void(Changes)> handOn)
    : fs_(fs), handOn_(std::move(handOn)) {
  for (Closer& c : closers_) {
    c.thread = std::thread([this, &c] {
      ::pthread_setname_np(::pthread_self(), "redo-close");
      closerLoop(c);
    });
  }
  retirer_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "redo-retire");
    retireLoop();
  });
}

BatchRetirer::~BatchRetirer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify();
  retirer_.join();  // after the queue is empty
  {
    std::lock_guard<std::mutex> lock(closeMu_);
    closersStop_ = true;
  }
  for (Closer& c : closers_) {
    c.wake.notify();
    c.thread.join();  // each drains the queue before it ends
  }
}

void BatchRetirer::Push(Changes batch, std::vector<std::string> redoFiles) {
  if (pending_.load(std::memory_order_acquire) == 0 && redoFiles.size() <= kInlineFiles) {
    // Nothing is queued or in a round, so nothing can be handed on ahead of
    // this batch: retire it here. An unlink of a file held open costs less
    // than waking the retiring thread, and far less under contention, when
    // each wake-up waits for a time slice.
    std::vector<std::unique_ptr<fs::File>> held;
    if (!redoFiles.empty()) {
      held = removeFiles(redoFiles, /*hold=*/true, /*sync=*/false);
      QUARVEL_CRASH_POINT("txlog.after-removals");
    }
    handOn_(std::move(batch));
    closeLater(std::move(held));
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
      std::vector<std::unique_ptr<fs::File>> held;
      if (!paths.empty()) {
        held = removeFiles(paths, /*hold=*/true, /*sync=*/false);
        QUARVEL_CRASH_POINT("txlog.after-removals");
      }
      for (Item& item : round) handOn_(std::move(item.batch));
      const std::size_t n = round.size();
      round.clear();
      if (pending_.fetch_sub(n, std::memory_order_acq_rel) == n) drained_.notify();
      closeLater(std::move(held));
    }
  }
}

void BatchRetirer::RemoveOrAbort(const std::vector<std::string>& paths) {
  (void)removeFiles(paths, /*hold=*/false, /*sync=*/true);
}

void BatchRetirer::SyncRemovals() {
  std::vector<std::string> dirs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dirs.swap(unsyncedDirs_);
  }
  syncDirs(dirs);
}

std::vector<std::unique_ptr<fs::File>> BatchRetirer::removeFiles(
    const std::vector<std::string>& paths, bool hold, bool sync) {
  std::vector<std::unique_ptr<fs::File>> held;
  if (paths.empty()) return held;
  std::vector<std::string> dirs;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (hold && held_.load(std::memory_order_acquire) < kMaxHeldFiles) {
      // A file that cannot be opened (it may even be gone) is unlinked
      // directly below, which also reports what is wrong with it.
      if (auto f = fs_.Open(path, fs::kRead)) {
        held.push_back(std::move(*f));
        held_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
    if (auto st = fs_.Remove(path); !st) Abort(AbortCode::RemoveREDOFileFailed, st.error());
    if (i == 0 && paths.size() > 1) QUARVEL_CRASH_POINT("txlog.between-removals");
    std::string dir = fs::DirName(path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  if (sync) {
    syncDirs(dirs);
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::string& dir : dirs) {
      if (std::find(unsyncedDirs_.begin(), unsyncedDirs_.end(), dir) == unsyncedDirs_.end()) {
        unsyncedDirs_.push_back(std::move(dir));
      }
    }
  }
  return held;
}

void BatchRetirer::syncDirs(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (auto st = fs_.SyncDir(dir); !st) Abort(AbortCode::RemoveREDOFileFailed, st.error());
  }
}

void BatchRetirer::closeLater(std::vector<std::unique_ptr<fs::File>> files) {
  if (files.empty()) return;
  const std::size_t n = std::min(files.size(), kClosers);
  {
    std::lock_guard<std::mutex> lock(closeMu_);
    for (auto& f : files) toClose_.push_back(std::move(f));
  }
  for (std::size_t i = 0; i < n; ++i) closers_[i].wake.notify();
}

void BatchRetirer::closerLoop(Closer& closer) {
  for (;;) {
    closer.wake.wait();
    for (;;) {
      std::unique_ptr<fs::File> file;
      {
        std::lock_guard<std::mutex> lock(closeMu_);
        if (toClose_.empty()) {
          if (closersStop_) return;
          break;
        }
        file = std::move(toClose_.front());
        toClose_.pop_front();
      }
      // The last reference to an unlinked inode: its blocks are freed here.
      // A read-only descriptor has nothing to report on close.
      (void)file->Close();
      file.reset();
      held_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
}

}  // namespace quarvel::txlog
