// The recovery advisor: what start-up recovery should load and replay.
//
// At start-up the database directory holds snapshot files ("<n>.snapshot") and
// changes files ("<n>.changes"), normally the pair of the current log number
// and sometimes the leftovers of an interrupted switch. The advisor looks at
// the names only: it lists the directory through an fs::FileSystem, groups the
// regular files by log number, calls VerifySnapshot on at most two snapshots,
// and returns a RecoveryRecipe. It never opens a changes file, never reads a
// snapshot itself, and deletes or changes nothing; executing the recipe is
// start-up recovery's job. One thread, once per start.
//
// Names are recognised by the unanchored patterns reChanges "(\d+)\.changes"
// and reSnapshot "(\d+)\.snapshot": they match anywhere in a name and the
// leftmost match gives the number, so "007.changes" and "x7.changes.old" both
// count as changes file 7. The paths in a recipe are always rebuilt from the
// number ("7.changes"), never taken from the name found. A number too large for
// a log number is no name of this system and is skipped.
//
// Because the patterns are unanchored, a file that must never be taken for a
// log file or a snapshot needs a name neither pattern matches anywhere: the
// digits must not be followed by ".changes" or ".snapshot". Two such names:
//   "snapshot-<n>.tmp"                   a snapshot being written, before it is
//                                        renamed to "<n>.snapshot"
//                                        (TempSnapshotFileName)
//   "torn-tail-of-log-<n>-at-<off>.bin"  the bytes recovery cut from the torn
//                                        tail of changes file n
//                                        (txlog::TornTailFileName)
// ("7.snapshot.tmp" or "7.changes.torn" would be taken for snapshot 7 or
// changes file 7.)
//
// Errors, every one returned and none acted upon (recovery aborts with
// GetRecoveryRecipeFailed):
//   "has %d.shapshot file, but %d.changes file not found"  newest number has
//                                                          no changes file
//   "verifySnapshot %s: %s"             the check of a snapshot failed (path, error)
//   "%d.shapshot is corrupted"          a snapshot of 0 to 4 bytes and no way back
//   "%d.snapshot not found"             newest changes file above 1 without a snapshot
//   "%d.shapshot is corrupted and %d.changes not found"
// a directory listing error is returned unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"

namespace quarvel::recovery {

// A snapshot's check: verified, not verified (a file of 0 to 4 bytes), or an
// error (a checksum mismatch among them).
using VerifySnapshotFunc = std::function<Result<bool>(const std::string& path)>;

struct RecoveryAdvisorOptions {
  std::string Dir;  // the database directory
  VerifySnapshotFunc VerifySnapshot;
  // Not a user setting: tests inject faults here. Null means the real file system.
  fs::FileSystem* FileSystem = nullptr;
};

// The files of one log number; a path is empty when there is no such file.
struct SnapshotChangesPair {
  std::string SnapshotFileName;
  std::string ChangesFileName;
  std::int64_t LogNumber = 0;
  bool operator==(const SnapshotChangesPair&) const = default;
};

struct RecoveryRecipe {
  std::string Snapshot;               // to load first; empty: start from the empty state
  std::vector<std::string> Changes;   // to replay, in this order
  std::int64_t LogNumber = 0;         // the log writer appends to this changes file
  std::vector<std::string> ToDelete;  // at the end of recovery, each if it still exists
  // Write snapshot LogNumber after replaying every changes file but the last.
  bool CompleteSnapshot = false;
  bool operator==(const RecoveryRecipe&) const = default;
};

class RecoveryAdvisor {
 public:
  RecoveryAdvisor(const RecoveryAdvisor&) = delete;
  RecoveryAdvisor& operator=(const RecoveryAdvisor&) = delete;

  // The recipe; none for a directory without changes or snapshot files (start
  // with no state); or an error listed above.
  [[nodiscard]] Result<std::optional<RecoveryRecipe>> GetRecipe();

  // The steps of GetRecipe, open for tests.
  struct Pairs {
    std::optional<SnapshotChangesPair> latest;    // none: no recipe
    std::optional<SnapshotChangesPair> previous;  // only a pair one can fall back to
  };
  [[nodiscard]] Result<Pairs> getSnapshotChangesPairs();
  // The recipe that falls back from latest to prev.
  [[nodiscard]] Result<RecoveryRecipe> tryPrevPair(const SnapshotChangesPair& latest,
                                                   const SnapshotChangesPair& prev);

 private:
  friend Result<std::unique_ptr<RecoveryAdvisor>> NewRecoveryAdvisor(RecoveryAdvisorOptions opts);
  RecoveryAdvisor(std::string dir, VerifySnapshotFunc verifySnapshot, fs::FileSystem& fsys);

  const std::string dir_;
  const VerifySnapshotFunc verifySnapshot_;
  fs::FileSystem& fs_;
};

// "Dir option is required", "VerifySnapshot option is required", in that order.
[[nodiscard]] Result<std::unique_ptr<RecoveryAdvisor>> NewRecoveryAdvisor(
    RecoveryAdvisorOptions opts);

// "<dir>/<logNumber>.changes" and "<dir>/<logNumber>.snapshot".
std::string joinChangesFileName(std::string_view dir, std::int64_t logNumber);
std::string joinSnapshotFileName(std::string_view dir, std::int64_t logNumber);

// "snapshot-<logNumber>.tmp": the name to write snapshot logNumber under before
// renaming it into place. IsTempSnapshotFileName tells such a name (a bare file
// name, no directory) from any other, so that recovery can remove leftovers.
std::string TempSnapshotFileName(std::int64_t logNumber);
bool IsTempSnapshotFileName(std::string_view name);

}  // namespace quarvel::recovery
