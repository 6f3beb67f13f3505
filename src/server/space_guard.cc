/*
 * Keeps one flag, low_, which AdmitAppend reads for its answer and two paths change: check(), from
 * measured free space, and NoteNoSpace, from an append that failed. Both use exchange, so when
 * several threads reach the same verdict only the one that flips the flag logs it. failureLogged_
 * limits the message about failed appends in the same way; the end of an episode or a successful
 * append clears it.
 */
#include "server/space_guard.h"

#include <limits>

namespace quarvel::database {
namespace {

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SpaceGuard::SpaceGuard(std::vector<std::string> dirs, std::uint64_t minFreeSpace,
                       fs::FileSystem& fsys, Logger& logger)
    : dirs_(std::move(dirs)), minFreeSpace_(minFreeSpace), fs_(fsys), logger_(logger) {}

bool SpaceGuard::AdmitAppend() {
  if (minFreeSpace_ == 0) return true;
  const std::int64_t now = nowNanos();
  std::int64_t last = lastCheck_.load(std::memory_order_relaxed);
  const std::int64_t interval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kCheckInterval).count();
  // Of several callers that find the check due, the one whose exchange succeeds runs it and the
  // others go on with the flag as it stands. 0 stands for never checked, so the first call always
  // tries.
  if ((last == 0 || now - last >= interval) &&
      lastCheck_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    check();
  }
  return !low_.load(std::memory_order_acquire);
}

void SpaceGuard::check() {
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  const std::string* leastDir = nullptr;
  for (const std::string& dir : dirs_) {
    auto free = fs_.FreeSpace(dir);
    // A directory that cannot be asked is not taken for a full one: appends
    // then fail, or not, on their own.
    if (!free) continue;
    if (*free < least) {
      least = *free;
      leastDir = &dir;
    }
  }
  // No directory answered: the flag keeps its last state.
  if (leastDir == nullptr) return;
  if (least < minFreeSpace_) {
    if (!low_.exchange(true, std::memory_order_acq_rel)) {
      logger_.Printf("appends refused: {} bytes free in {}, below minFreeSpace {}", least,
                     *leastDir, minFreeSpace_);
    }
  } else if (low_.exchange(false, std::memory_order_acq_rel)) {
    failureLogged_.store(false, std::memory_order_relaxed);
    logger_.Printf("appends accepted again: {} bytes free in {}", least, *leastDir);
  }
}

void SpaceGuard::NoteNoSpace(const Error& err) {
  if (!failureLogged_.exchange(true, std::memory_order_relaxed)) {
    logger_.Printf("append answered Unexpected, the disk is full: {}", err.message());
  }
  if (minFreeSpace_ == 0) return;
  if (!low_.exchange(true, std::memory_order_acq_rel)) {
    logger_.Printf("appends refused until {} bytes are free again", minFreeSpace_);
  }
}

void SpaceGuard::NoteAppendSucceeded() {
  if (failureLogged_.load(std::memory_order_relaxed)) {
    failureLogged_.store(false, std::memory_order_relaxed);
  }
}

}  // namespace quarvel::database
