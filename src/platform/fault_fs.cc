/*
 * Stands between callers and a real FileSystem, refusing chosen calls and modelling what a power
 * cut would leave on the disk. Operations pass check(), which counts them and consults the armed
 * cut and faults, before they reach the base. Once tracking is on, every directory seen has a live
 * and a durable map from names to indices in nodes_: a file's Sync refreshes its node's durable
 * bytes, SyncDir copies live over durable, and powerCutLocked() rebuilds the disk from the durable
 * side. mu_ guards this state and is not recursive, so check(), epoch(), markDirty() and
 * fileSynced() must be called without it.
 */
#include "platform/fault_fs.h"

#include <algorithm>
#include <utility>

#include "platform/fd.h"

namespace quarvel::fs {
namespace {

// Several ops share a word, such as "stat" for kSize, kExists and kFileSize, so an error text
// alone does not tell which op failed; Calls() counts them apart.
const char* OpName(FsOp op) {
  switch (op) {
    case FsOp::kOpen:
      return "open";
    case FsOp::kRead:
      return "read";
    case FsOp::kWrite:
      return "write";
    case FsOp::kReadAt:
      return "read";
    case FsOp::kWriteAt:
      return "write";
    case FsOp::kSync:
      return "sync";
    case FsOp::kSize:
      return "stat";
    case FsOp::kTruncate:
      return "truncate";
    case FsOp::kClose:
      return "close";
    case FsOp::kRemove:
      return "remove";
    case FsOp::kRename:
      return "rename";
    case FsOp::kListDir:
      return "open";
    case FsOp::kSyncDir:
      return "sync";
    case FsOp::kExists:
      return "stat";
    case FsOp::kFileSize:
      return "stat";
    case FsOp::kReadFile:
      return "read";
    case FsOp::kMkdirAll:
      return "mkdir";
    case FsOp::kReserve:
      return "reserve";
  }
  return "?";
}

Error PowerCutError(FsOp op, const std::string& path) {
  return Error(fmt::format("{} {}: file lost in a power cut", OpName(op), path));
}

}  // namespace

// Passes every call to the real file, after the fault check; Sync also
// records the contents as durable.
class FaultyFileSystem::TrackedFile final : public File {
 public:
  TrackedFile(FaultyFileSystem& fs, std::unique_ptr<File> inner, int node, std::uint64_t epoch,
              bool append)
      : fs_(fs), inner_(std::move(inner)), node_(node), epoch_(epoch), append_(append) {}

  IoResult Read(std::span<std::uint8_t> buf) override {
    if (auto err = gate(FsOp::kRead)) return {0, std::move(*err)};
    return inner_->Read(buf);
  }
  IoResult Write(std::span<const std::uint8_t> buf) override {
    if (auto err = gate(FsOp::kWrite)) return {0, std::move(*err)};
    // Sequential writes without kAppend start at an offset we do not know.
    std::uint64_t from = 0;
    // For an append, the size before the write is the first offset that changes: with 100 bytes
    // present and 20 appended, from is 100 and the next Sync reads back 20 bytes. If the size
    // cannot be had, 0 makes that Sync read the whole file. Asking inner_ directly keeps this out
    // of the kSize count.
    if (node_ >= 0) {
      if (append_) from = inner_->Size().value_or(0);
      fs_.markDirty(node_, from);
    }
    IoResult res = inner_->Write(buf);
    // Again once the bytes are there: a Sync on another thread may have taken
    // the first mark and read the file back before they landed.
    if (node_ >= 0) fs_.markDirty(node_, from);
    return res;
  }
  Status ReadAt(std::span<std::uint8_t> buf, std::uint64_t off) override {
    if (auto err = gate(FsOp::kReadAt)) return Fail(std::move(*err));
    return inner_->ReadAt(buf, off);
  }
  Status WriteAt(std::span<const std::uint8_t> buf, std::uint64_t off) override {
    if (auto err = gate(FsOp::kWriteAt)) return Fail(std::move(*err));
    if (node_ >= 0) fs_.markDirty(node_, off);
    Status st = inner_->WriteAt(buf, off);
    // As in Write: marked again once the bytes are in the file.
    if (node_ >= 0) fs_.markDirty(node_, off);
    return st;
  }
  Status Sync() override {
    if (auto err = gate(FsOp::kSync)) return Fail(std::move(*err));
    // sync_mu_ is taken before mu_, which fileSynced() locks inside; taking them the other way
    // round could deadlock. The durable bytes change only after the real sync has succeeded.
    std::lock_guard<std::mutex> serial(fs_.sync_mu_);
    if (auto s = inner_->Sync(); !s) return s;
    if (node_ >= 0) fs_.fileSynced(node_, *inner_, epoch_);
    return Ok();
  }
  Result<std::uint64_t> Size() override {
    if (auto err = gate(FsOp::kSize)) return Fail(std::move(*err));
    return inner_->Size();
  }
  // Reserving changes no contents, so nothing becomes dirty.
  Status Reserve(std::uint64_t off, std::uint64_t len) override {
    if (auto err = gate(FsOp::kReserve)) return Fail(std::move(*err));
    return inner_->Reserve(off, len);
  }
  Status Truncate(std::uint64_t size) override {
    if (auto err = gate(FsOp::kTruncate)) return Fail(std::move(*err));
    // Bytes below the new size stay as they were, so that is where the dirty range starts. Cutting
    // 100 bytes to 40 marks 40; the next Sync then reads nothing back and shrinks the durable copy
    // to 40.
    if (node_ >= 0) fs_.markDirty(node_, size);
    return inner_->Truncate(size);
  }
  Status Close() override {
    // Goes to check() and not gate(), so a file opened before a power cut can still be closed and
    // give its descriptor back.
    if (auto err = fs_.check(FsOp::kClose, inner_->Path())) {
      (void)inner_->Close();  // a failed close still releases the descriptor
      return Fail(std::move(*err));
    }
    return inner_->Close();
  }
  const std::string& Path() const override { return inner_->Path(); }

 private:
  // The epoch comes first: a call on a file from before a cut is refused without being counted and
  // without using up an armed fault or cut. Both steps lock mu_ themselves.
  std::optional<Error> gate(FsOp op) {
    if (fs_.epoch() != epoch_) return PowerCutError(op, inner_->Path());
    return fs_.check(op, inner_->Path());
  }

  FaultyFileSystem& fs_;
  std::unique_ptr<File> inner_;
  const int node_;  // -1 when not tracked
  const std::uint64_t epoch_;
  // Also false for untracked files, whatever flags they were opened with.
  const bool append_;
};

void FaultyFileSystem::Inject(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(ArmedFault{std::move(fault)});
}

// Leaves the call counts, the fired count and an armed cut as they are.
void FaultyFileSystem::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

int FaultyFileSystem::Calls(FsOp op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[static_cast<int>(op)];
}

int FaultyFileSystem::FaultsFired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

std::uint64_t FaultyFileSystem::epoch() const {
  std::lock_guard<std::mutex> lock(mu_);
  return epoch_;
}

void FaultyFileSystem::CutPowerAt(FsOp op, int nth, std::function<void()> then) {
  std::lock_guard<std::mutex> lock(mu_);
  cut_ = ArmedCut{op, nth, 0, std::move(then)};
}

// A cut that has fired was already reset by check(), so false after CutPowerAt() tells a test that
// the cut point was reached.
bool FaultyFileSystem::ClearCut() {
  std::lock_guard<std::mutex> lock(mu_);
  const bool armed = cut_.has_value();
  cut_.reset();
  return armed;
}

std::optional<Error> FaultyFileSystem::check(FsOp op, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  ++calls_[static_cast<int>(op)];
  // The cut goes before the faults, whose counters do not see this call. The callback is moved out
  // because reset() destroys its holder, and it runs with mu_ held, so it must not call back into
  // this object.
  if (cut_ && cut_->op == op && ++cut_->seen == cut_->nth) {
    std::function<void()> then = std::move(cut_->then);
    cut_.reset();
    (void)powerCutLocked();
    if (then) then();
    return PowerCutError(op, path);
  }
  bool fail = false;
  int errnum = EIO;
  // No early exit: each matching fault counts the call even when another one has already fired, so
  // every nth stays exact. If several fire at once, the one injected last supplies errnum, and
  // fired_ still grows by one.
  for (ArmedFault& a : faults_) {
    if (a.fault.op != op) continue;
    if (!a.fault.path_contains.empty() && path.find(a.fault.path_contains) == std::string::npos) {
      continue;
    }
    ++a.seen;
    // With nth = 2, the first matching call passes and the second fails; the third fails only if
    // the fault is sticky.
    if (a.seen == a.fault.nth || (a.fault.sticky && a.seen > a.fault.nth)) {
      fail = true;
      errnum = a.fault.errnum;
    }
  }
  if (!fail) return std::nullopt;
  ++fired_;
  return SysError(OpName(op), path, errnum);
}

// Files already open keep node -1 and stay untracked.
void FaultyFileSystem::TrackUnsynced() {
  std::lock_guard<std::mutex> lock(mu_);
  tracking_ = true;
}

// The returned reference stays valid while other directories are added, as std::map does not move
// its elements; Open() relies on this across adopt(). A directory that cannot be listed is still
// entered, empty, and not listed again before the next cut.
FaultyFileSystem::Dir& FaultyFileSystem::touch(const std::string& dir) {
  auto it = dirs_.find(dir);
  if (it != dirs_.end()) return it->second;
  Dir& d = dirs_[dir];
  // Whatever is on the disk when tracking first meets the directory counts
  // as durable.
  if (auto names = base_.ListDir(dir)) {
    for (const std::string& name : *names) {
      auto data = base_.ReadFile(JoinPath(dir, name));
      if (!data) continue;  // a subdirectory or something unreadable: not tracked
      nodes_.push_back(Node{std::move(*data), std::nullopt});
      int id = static_cast<int>(nodes_.size()) - 1;
      // Both maps point to one node, so a later Sync through the live name also updates what the
      // durable name restores.
      d.live[name] = id;
      d.durable[name] = id;
    }
  }
  return d;
}

int FaultyFileSystem::adopt(const std::string& path) {
  Dir& d = touch(DirName(path));
  std::string name = BaseName(path);
  if (auto it = d.live.find(name); it != d.live.end()) return it->second;
  // Created behind our back after the directory was first seen: take it as
  // it is now, as if it had been there, synced, all along.
  auto data = base_.ReadFile(path);
  nodes_.push_back(Node{data ? std::move(*data) : std::vector<std::uint8_t>{}, std::nullopt});
  int id = static_cast<int>(nodes_.size()) - 1;
  // An unreadable or missing file gets a node but no entry in either map.
  if (data) {
    d.live[name] = id;
    d.durable[name] = id;
  }
  return id;
}

// Keeps the lowest offset: marks at 300 and then 100 leave 100, so one read-back from there covers
// both writes.
void FaultyFileSystem::markDirty(int node, std::uint64_t from) {
  std::lock_guard<std::mutex> lock(mu_);
  if (node >= static_cast<int>(nodes_.size())) return;  // from before a power cut
  auto& dirty = nodes_[static_cast<std::size_t>(node)].dirty_from;
  dirty = dirty ? std::min(*dirty, from) : from;
}

// Works in two locked steps with the file reading between them, outside mu_. The mark is cleared
// before the read, so a write landing meanwhile sets it again and the next Sync rereads that
// range. The epoch is checked in both steps because a cut in between empties nodes_.
void FaultyFileSystem::fileSynced(int node, File& inner, std::uint64_t epoch) {
  std::uint64_t from;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (epoch != epoch_ || node >= static_cast<int>(nodes_.size())) return;
    Node& n = nodes_[static_cast<std::size_t>(node)];
    from = n.dirty_from.value_or(n.durable.size());
    n.dirty_from.reset();
  }
  auto size = inner.Size();
  if (!size) return;
  // A mark may lie past the end, for instance when a WriteAt at 500 failed on a 100-byte file.
  // Without the clamp, the unsigned subtraction below would wrap.
  from = std::min(from, *size);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(*size - from));
  if (!inner.ReadAt(tail, from)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (epoch != epoch_) return;
  std::vector<std::uint8_t>& durable = nodes_[static_cast<std::size_t>(node)].durable;
  // Fits growth and shrinkage alike: 100 durable bytes and an append of 20 give size 120, and the
  // 20-byte tail is copied in at 100.
  durable.resize(static_cast<std::size_t>(*size));
  std::copy(tail.begin(), tail.end(), durable.begin() + static_cast<std::ptrdiff_t>(from));
}

Result<std::unique_ptr<File>> FaultyFileSystem::Open(const std::string& path, unsigned flags,
                                                     unsigned mode) {
  if (auto err = check(FsOp::kOpen, path)) return Fail(std::move(*err));
  std::unique_lock<std::mutex> lock(mu_);
  if (!tracking_) {
    std::uint64_t epoch = epoch_;
    lock.unlock();
    auto inner = base_.Open(path, flags, mode);
    if (!inner) return inner;
    return std::make_unique<TrackedFile>(*this, std::move(*inner), -1, epoch, false);
  }
  // Tracking reads the file back at each Sync, so it opens for reading too.
  unsigned inner_flags = (flags & kWrite) != 0 ? flags | kRead : flags;
  const std::string dir = DirName(path);
  const std::string name = BaseName(path);
  Dir& d = touch(dir);
  // Three cases: a known name keeps its node, a file that tracking has not seen is adopted, and a
  // file about to be created leaves node at -1 until the open succeeds. mu_ stays held throughout,
  // so no cut can fall between the open and its bookkeeping.
  auto known = d.live.find(name);
  int node = -1;
  if (known != d.live.end()) {
    node = known->second;
  } else if ((flags & kCreate) == 0 || base_.Exists(path).value_or(false)) {
    node = adopt(path);  // before the open can truncate it
  }
  auto inner = base_.Open(path, inner_flags, mode);
  if (!inner) return inner;
  // The name goes into live alone: without a SyncDir a cut removes the file, and with a SyncDir
  // but no Sync it comes back empty.
  if (node < 0) {  // a new file: its entry and contents are not durable yet
    nodes_.push_back(Node{});
    node = static_cast<int>(nodes_.size()) - 1;
    d.live[name] = node;
  }
  // Only the mark changes. The durable bytes stay, so a cut before the next Sync restores the
  // contents from before the truncation.
  if ((flags & kTruncate) != 0) {
    auto& dirty = nodes_[static_cast<std::size_t>(node)].dirty_from;
    dirty = 0;
  }
  return std::make_unique<TrackedFile>(*this, std::move(*inner), node, epoch_,
                                       (flags & kAppend) != 0);
}

Status FaultyFileSystem::Remove(const std::string& path) {
  if (auto err = check(FsOp::kRemove, path)) return Fail(std::move(*err));
  std::lock_guard<std::mutex> lock(mu_);
  // Must precede the removal, while the contents can still be read. The durable entry outlives the
  // erase below, so a cut before the next SyncDir brings the file back.
  if (tracking_) (void)adopt(path);
  if (auto s = base_.Remove(path); !s) return s;
  if (tracking_) touch(DirName(path)).live.erase(BaseName(path));
  return Ok();
}

Status FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  // Faults are matched against the old name only; path_contains never sees the new one.
  if (auto err = check(FsOp::kRename, from)) return Fail(std::move(*err));
  std::lock_guard<std::mutex> lock(mu_);
  int node = -1;
  // Both directories are recorded before the disk changes. When a.tmp replaces a, the durable
  // entry of a then still leads to the old contents, which a cut before SyncDir restores.
  if (tracking_) {
    node = adopt(from);
    (void)touch(DirName(to));
  }
  if (auto s = base_.Rename(from, to); !s) return s;
  if (tracking_) {
    touch(DirName(from)).live.erase(BaseName(from));
    touch(DirName(to)).live[BaseName(to)] = node;
  }
  return Ok();
}

Result<std::vector<std::string>> FaultyFileSystem::ListDir(const std::string& dir) {
  if (auto err = check(FsOp::kListDir, dir)) return Fail(std::move(*err));
  return base_.ListDir(dir);
}

Status FaultyFileSystem::SyncDir(const std::string& dir) {
  if (auto err = check(FsOp::kSyncDir, dir)) return Fail(std::move(*err));
  if (auto s = base_.SyncDir(dir); !s) return s;
  std::lock_guard<std::mutex> lock(mu_);
  if (tracking_) {
    // The key must be the cleaned path that dirs_ uses. Copying the whole map makes removals and
    // renames durable together with new names, but no file contents.
    Dir& d = touch(CleanPath(dir));
    d.durable = d.live;
  }
  return Ok();
}

Result<bool> FaultyFileSystem::Exists(const std::string& path) {
  if (auto err = check(FsOp::kExists, path)) return Fail(std::move(*err));
  return base_.Exists(path);
}

Result<std::uint64_t> FaultyFileSystem::FileSize(const std::string& path) {
  if (auto err = check(FsOp::kFileSize, path)) return Fail(std::move(*err));
  return base_.FileSize(path);
}

Result<std::vector<std::uint8_t>> FaultyFileSystem::ReadFile(const std::string& path) {
  if (auto err = check(FsOp::kReadFile, path)) return Fail(std::move(*err));
  return base_.ReadFile(path);
}

Status FaultyFileSystem::MkdirAll(const std::string& path, unsigned mode) {
  if (auto err = check(FsOp::kMkdirAll, path)) return Fail(std::move(*err));
  return base_.MkdirAll(path, mode);
}

Status FaultyFileSystem::PowerCut() {
  std::lock_guard<std::mutex> lock(mu_);
  return powerCutLocked();
}

// Goes on after a failure and returns the first error. Without tracking there is nothing to
// restore, and only the epoch advances.
Status FaultyFileSystem::powerCutLocked() {
  ++epoch_;
  Status result = Ok();
  for (const auto& [dir, d] : dirs_) {
    // Every live file is removed, even one that is restored just below: writing into the existing
    // file would let handles from before the cut reach the restored contents.
    for (const auto& [name, node] : d.live) {
      (void)node;
      auto s = base_.Remove(JoinPath(dir, name));
      if (!s && result) result = s;
    }
    for (const auto& [name, node] : d.durable) {
      auto s = WriteFileSynced(base_, JoinPath(dir, name),
                               nodes_[static_cast<std::size_t>(node)].durable);
      if (!s && result) result = s;
    }
  }
  // Tracking stays on, and the next touch() reads the restored disk afresh as durable.
  dirs_.clear();
  nodes_.clear();
  return result;
}

}  // namespace quarvel::fs
