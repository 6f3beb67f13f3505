// SpaceGuard: refuses new appends while the disk holding the data or the REDO
// files runs low, so that a filling disk ends in refused appends rather than
// in a failed log write, which stops the server.
//
// The guard compares the free space of each watched directory (statvfs, what
// an unprivileged writer may still use) with a reserve, minFreeSpace: below
// it, AdmitAppend says no. The reserve leaves room for what must still be
// written while appends are refused: records of deletions and new metrics, the
// snapshot at shut-down, the pages of appends already under way. The free space
// is asked at most once per check interval, by whichever caller finds the last
// answer too old; every other call reads two atomics. An append that fails for
// want of space although the guard admitted it (another program filled the
// disk meanwhile) starts a refusal episode at once, through NoteNoSpace.
//
// Each episode is logged once when it starts and once when it ends, that is
// when a check finds enough free space again. A reserve of 0 turns the refusals
// off; failed appends are then still logged once per episode, which ends with
// the next page append that succeeds.
//
// Threads: every method may be called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace quarvel::database {

// 64 MiB: a shut-down snapshot of some 8,000 metrics with full in-memory pages.
inline constexpr std::uint64_t kDefaultMinFreeSpace = 64ull << 20;

class SpaceGuard {
 public:
  static constexpr std::chrono::milliseconds kCheckInterval{50};

  // dirs, fsys and logger are watched and used as given; fsys and logger must
  // outlive the guard.
  SpaceGuard(std::vector<std::string> dirs, std::uint64_t minFreeSpace, fs::FileSystem& fsys,
             Logger& logger);
  SpaceGuard(const SpaceGuard&) = delete;
  SpaceGuard& operator=(const SpaceGuard&) = delete;

  // Whether a new append may start now.
  bool AdmitAppend();
  // An append failed with err, of kind kNoSpace.
  void NoteNoSpace(const Error& err);
  // A page append succeeded: the disk took a page and its REDO file.
  void NoteAppendSucceeded();

  std::uint64_t minFreeSpace() const { return minFreeSpace_; }

 private:
  // Asks the free space of every directory and starts or ends an episode.
  void check();

  const std::vector<std::string> dirs_;
  const std::uint64_t minFreeSpace_;
  fs::FileSystem& fs_;
  Logger& logger_;

  std::atomic<bool> low_{false};            // refusing appends
  std::atomic<bool> failureLogged_{false};  // a failed append was logged this episode
  // Steady clock, ns; the caller that moves it forward does the check.
  std::atomic<std::int64_t> lastCheck_{0};
};

}  // namespace quarvel::database
