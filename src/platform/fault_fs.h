// A FileSystem for tests that fails on demand and can "cut the power".
//
// FaultyFileSystem passes every call to the file system it wraps, counting
// calls per kind of operation. Inject() arms a fault: the n-th matching call
// from now (and, when sticky, every later one) fails with the system error
// errnum (EIO by default, text "write PATH: input/output error") without
// touching the disk.
//
// With TrackUnsynced() it also remembers what a power cut would lose: the bytes
// written to a file after its last Sync, and the directory entries created,
// renamed or removed after their directory's last SyncDir. PowerCut() then puts
// the disk into that state: each tracked directory holds exactly the entries of
// its last SyncDir, each with the contents of its file's last Sync (a file
// never synced is empty). Every File opened before the cut fails from then on,
// and tracking starts afresh with the disk as it now is. What the tracking
// covers: regular files opened, renamed or removed through this object after
// TrackUnsynced() (call it before opening files), in directories named by the
// same spelling of path each time; directories themselves count as durable at
// once.
//
// CutPowerAt() arms a cut at a chosen call instead: that call does not happen,
// the disk is put into the state above under the object's lock (so no other
// call overlaps the cut), and a callback runs, still under the lock: a test's
// way to stop its process at exactly that point, as a machine losing power
// would. Writes still in flight through Files opened before the cut land in
// the files the cut replaced, which are no longer in any directory.
//
// Thread-safe; Files must not outlive the FaultyFileSystem.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace quarvel::fs {

enum class FsOp : int {
  kOpen,
  kRead,
  kWrite,
  kReadAt,
  kWriteAt,
  kSync,
  kSize,
  kTruncate,
  kClose,
  kRemove,
  kRename,
  kListDir,
  kSyncDir,
  kExists,
  kFileSize,
  kReadFile,
  kMkdirAll,
  kReserve,
};
inline constexpr int kFsOpCount = static_cast<int>(FsOp::kReserve) + 1;

struct Fault {
  FsOp op = FsOp::kWrite;
  int nth = 1;                // the n-th matching call from now, counting from 1
  bool sticky = false;        // and every matching call after it
  std::string path_contains;  // only calls on paths containing this; empty: all
  int errnum = EIO;
};

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& base = DefaultFileSystem()) : base_(base) {}
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  void Inject(Fault fault);
  void FailNth(FsOp op, int nth) {
    Fault f;
    f.op = op;
    f.nth = nth;
    Inject(std::move(f));
  }
  void ClearFaults();
  // Calls of op seen so far (failed ones included).
  int Calls(FsOp op) const;
  // Faults that have fired so far.
  int FaultsFired() const;

  void TrackUnsynced();
  // Drops everything not yet durable (see above).
  [[nodiscard]] Status PowerCut();
  // Arms a cut at the nth call of op from now (counting from 1), replacing an
  // armed one: PowerCut instead of the call, then `then` (which may end the
  // process); should it return, the call fails with a power-cut error.
  void CutPowerAt(FsOp op, int nth, std::function<void()> then);
  // Disarms the cut; whether one was still armed.
  bool ClearCut();

  Result<std::unique_ptr<File>> Open(const std::string& path, unsigned flags,
                                     unsigned mode = kDefaultMode) override;
  Status Remove(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Result<std::vector<std::string>> ListDir(const std::string& dir) override;
  Status SyncDir(const std::string& dir) override;
  Result<bool> Exists(const std::string& path) override;
  Result<std::uint64_t> FileSize(const std::string& path) override;
  Result<std::vector<std::uint8_t>> ReadFile(const std::string& path) override;
  Status MkdirAll(const std::string& path, unsigned mode = kDefaultMode) override;

 private:
  class TrackedFile;
  friend class TrackedFile;

  struct Node {
    std::vector<std::uint8_t> durable;  // contents at the last Sync
    // Lowest offset written since the last Sync; a Sync reads back only from
    // there, so syncing a growing log costs what was appended.
    std::optional<std::uint64_t> dirty_from;
  };
  struct Dir {
    std::map<std::string, int> live;     // name -> node, as the disk is now
    std::map<std::string, int> durable;  // name -> node, as of the last SyncDir
  };

  // The error of an armed fault for this call, if one fires. Counts the call.
  std::optional<Error> check(FsOp op, const std::string& path);
  // REQUIRES: mu_ held, tracking_. The directory's state, read from the disk
  // on first use.
  Dir& touch(const std::string& dir);
  // REQUIRES: mu_ held. A node holding the file's current contents.
  int adopt(const std::string& path);
  void markDirty(int node, std::uint64_t from);
  void fileSynced(int node, File& inner, std::uint64_t epoch);
  std::uint64_t epoch() const;
  // REQUIRES: mu_ held.
  Status powerCutLocked();

  FileSystem& base_;
  mutable std::mutex mu_;
  // Held by a Sync from the real sync to the end of its read-back, so that two
  // Syncs of one file at once cannot leave the older read-back as durable.
  std::mutex sync_mu_;
  struct ArmedFault {
    Fault fault;
    int seen = 0;
  };
  std::vector<ArmedFault> faults_;   // guarded by mu_
  int calls_[kFsOpCount] = {};       // guarded by mu_
  int fired_ = 0;                    // guarded by mu_
  struct ArmedCut {
    FsOp op;
    int nth;
    int seen = 0;
    std::function<void()> then;
  };
  std::optional<ArmedCut> cut_;      // guarded by mu_
  bool tracking_ = false;            // guarded by mu_
  std::uint64_t epoch_ = 0;          // guarded by mu_; advanced by each PowerCut
  std::vector<Node> nodes_;          // guarded by mu_
  std::map<std::string, Dir> dirs_;  // guarded by mu_; by cleaned directory path
};

}  // namespace quarvel::fs
