#include "durability/txlog_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/abort.h"
#include "foundation/bin.h"
#include "platform/fault_fs.h"
#include "testutil/temp_dir.h"

namespace quarvel::txlog {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using testutil::TempDir;

// A directory shared by a death test and its child processes: in the
// threadsafe style a child runs the test again from the top, so it finds the
// parent's directory through the environment. The parent removes it.
class DeathTestDir {
 public:
  DeathTestDir() {
    if (!std::getenv(kVar)) {
      owned_ = std::make_unique<TempDir>();
      ::setenv(kVar, owned_->path().c_str(), 1);
    }
    path_ = std::getenv(kVar);
  }
  ~DeathTestDir() {
    if (owned_) ::unsetenv(kVar);
  }
  const std::string& path() const { return path_; }

 private:
  static constexpr const char* kVar = "TXLOG_TEST_DEATH_DIR";
  std::unique_ptr<TempDir> owned_;
  std::string path_;
};

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Packet {
  std::uint32_t lsn = 0;
  std::vector<LogRecord> records;
};

// Decodes a changes file as its format says, checking every prefix; a file
// that does not end exactly after a packet fails the test.
std::vector<Packet> decodeFile(const std::string& path) {
  const Bytes b = readFile(path);
  std::vector<Packet> out;
  std::size_t pos = 0;
  while (pos < b.size()) {
    if (b.size() - pos < 12) {
      ADD_FAILURE() << path << ": prefix cut short at " << pos;
      break;
    }
    const std::uint32_t length = bin::GetUint32(&b[pos]);
    const std::uint32_t stored = bin::GetUint32(&b[pos + 4]);
    if (b.size() - pos - 12 < length) {
      ADD_FAILURE() << path << ": body cut short at " << pos;
      break;
    }
    const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, &b[pos + 8], length + 4));
    EXPECT_EQ(stored, crc) << path << ": packet at " << pos;
    auto records = ParseRecords(std::span(b).subspan(pos + 12, length));
    EXPECT_TRUE(records.has_value()) << records.error().message();
    out.push_back({bin::GetUint32(&b[pos + 8]), records.value_or(std::vector<LogRecord>{})});
    pos += 12 + length;
  }
  return out;
}

// A file system that logs the operations the writer makes, in order, and can
// hold every Sync until released, as a slow disk would.
class RecordingFileSystem final : public fs::FileSystem {
 public:
  explicit RecordingFileSystem(fs::FileSystem& base = fs::DefaultFileSystem()) : base_(base) {}

  void log(std::string op) {
    std::lock_guard<std::mutex> lock(mu_);
    ops_.push_back(std::move(op));
  }
  std::vector<std::string> ops() {
    std::lock_guard<std::mutex> lock(mu_);
    return ops_;
  }
  int count(std::string_view kind) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count_if(ops_.begin(), ops_.end(), [&](const std::string& op) {
      return op.starts_with(std::string(kind) + " ");
    }));
  }
  void holdSyncs() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = true;
  }
  void releaseSyncs() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // Blocks until a Sync is being held.
  void awaitHeldSync() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return held_ > 0; });
  }

  Result<std::unique_ptr<fs::File>> Open(const std::string& path, unsigned flags,
                                         unsigned mode) override {
    log("open " + fs::BaseName(path));
    auto f = base_.Open(path, flags, mode);
    if (!f) return f;
    return std::unique_ptr<fs::File>(new File(*this, std::move(*f)));
  }
  Status Remove(const std::string& path) override {
    log("remove " + fs::BaseName(path));
    return base_.Remove(path);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_.ListDir(dir);
  }
  Status SyncDir(const std::string& dir) override {
    log("syncdir " + fs::BaseName(dir));
    return base_.SyncDir(dir);
  }
  Result<bool> Exists(const std::string& path) override { return base_.Exists(path); }
  Result<std::uint64_t> FileSize(const std::string& path) override { return base_.FileSize(path); }
  Result<Bytes> ReadFile(const std::string& path) override { return base_.ReadFile(path); }
  Status MkdirAll(const std::string& path, unsigned mode) override {
    return base_.MkdirAll(path, mode);
  }

 private:
  class File final : public fs::File {
   public:
    File(RecordingFileSystem& fs, std::unique_ptr<fs::File> inner)
        : fs_(fs), inner_(std::move(inner)), name_(fs::BaseName(inner_->Path())) {}
    IoResult Read(std::span<std::uint8_t> buf) override { return inner_->Read(buf); }
    IoResult Write(std::span<const std::uint8_t> buf) override {
      fs_.log("write " + name_);
      return inner_->Write(buf);
    }
    Status ReadAt(std::span<std::uint8_t> buf, std::uint64_t off) override {
      return inner_->ReadAt(buf, off);
    }
    Status WriteAt(std::span<const std::uint8_t> buf, std::uint64_t off) override {
      fs_.log("writeat " + name_);
      return inner_->WriteAt(buf, off);
    }
    Status Sync() override {
      fs_.log("sync " + name_);
      {
        std::unique_lock<std::mutex> lock(fs_.mu_);
        ++fs_.held_;
        fs_.cv_.notify_all();
        fs_.cv_.wait(lock, [this] { return !fs_.holding_; });
        --fs_.held_;
      }
      return inner_->Sync();
    }
    Result<std::uint64_t> Size() override { return inner_->Size(); }
    Status Truncate(std::uint64_t size) override { return inner_->Truncate(size); }
    Status Close() override {
      fs_.log("close " + name_);
      return inner_->Close();
    }
    const std::string& Path() const override { return inner_->Path(); }

   private:
    RecordingFileSystem& fs_;
    std::unique_ptr<fs::File> inner_;
    std::string name_;
  };

  fs::FileSystem& base_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ops_;  // guarded by mu_
  bool holding_ = false;          // guarded by mu_
  int held_ = 0;                  // guarded by mu_
};

// Stands in for the worker: keeps every batch, then closes its handle and
// lowers the exit group, in the worker's order.
class FakeWorker {
 public:
  explicit FakeWorker(RecordingFileSystem* fs = nullptr) : fs_(fs) {}
  void Queue(Changes c) {
    if (fs_) fs_->log("queue " + std::to_string(c.Records.size()));
    auto handle = c.WaitCh;
    auto group = c.ExitWaitGroup;
    {
      std::lock_guard<std::mutex> lock(mu_);
      batches_.push_back(std::move(c));
    }
    handle->close();
    if (group) group->done();
  }
  std::vector<Changes> batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }

 private:
  RecordingFileSystem* fs_;
  std::mutex mu_;
  std::vector<Changes> batches_;  // guarded by mu_
};

// A writer with its thread, a fake worker and the exit signals.
struct Harness {
  explicit Harness(const std::string& dir, std::int64_t logNumber = 0,
                   fs::FileSystem* fsys = nullptr,
                   std::int64_t switchAfter = dumpSnapshotAfterNBytes,
                   RecordingFileSystem* recording = nullptr,
                   std::function<void(const Error&)> onFailure = nullptr)
      : worker(recording) {
    waitGroup->add(1);
    WriterOptions opts;
    opts.Dir = dir;
    opts.LogNumber = logNumber;
    opts.AppendToWorkerQueue = [this](Changes c) { worker.Queue(std::move(c)); };
    opts.ExitCh = exitCh;
    opts.WaitGroup = waitGroup;
    opts.FileSystem = fsys;
    opts.DumpSnapshotAfterNBytes = switchAfter;
    opts.OnFailure = std::move(onFailure);
    auto w = NewWriter(std::move(opts));
    EXPECT_TRUE(w.has_value()) << w.error().message();
    if (w) writer = std::move(*w);
  }
  void start() {
    thread = std::thread([this] { writer->Run(); });
  }
  // Shuts down as the server does and waits for the final batch to be applied.
  void stop() {
    exitCh->close();
    waitGroup->wait();
    if (thread.joinable()) thread.join();
  }
  ~Harness() {
    if (thread.joinable()) stop();
  }

  FakeWorker worker;
  std::shared_ptr<WaitHandle> exitCh = std::make_shared<WaitHandle>();
  std::shared_ptr<WaitGroup> waitGroup = std::make_shared<WaitGroup>();
  std::unique_ptr<Writer> writer;
  std::thread thread;
};

AddedMetric added(MetricID id) { return AddedMetric{id, MetricType::Instant, 2}; }

TEST(TxlogWriter, OptionsAreCheckedInOrderAndOpenErrorsReturned) {
  TempDir dir;
  auto queue = [](Changes) {};
  auto exitCh = std::make_shared<WaitHandle>();
  auto group = std::make_shared<WaitGroup>();
  struct Case {
    WriterOptions opts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"", 0, nullptr, nullptr, nullptr}, "Dir option is required"},
      {{dir.path(), 0, nullptr, exitCh, group}, "AppendToWorkerQueue option is required"},
      {{dir.path(), 0, queue, nullptr, nullptr}, "ExitCh option is required"},
      {{dir.path(), 0, queue, exitCh, nullptr}, "WaitGroup option is required"},
      {{dir.path(), 3, queue, exitCh, group},
       "open " + dir.file("3.changes") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto w = NewWriter(c.opts);
    ASSERT_FALSE(w.has_value()) << c.error;
    EXPECT_EQ(w.error().message(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("3.changes")));
  EXPECT_EQ(JoinChangesFileName("../data", 7), "../data/7.changes");
}

TEST(TxlogWriter, FirstPacketIsTheDocumentedExample) {
  TempDir dir;
  Harness h(dir.path());
  h.start();
  h.writer->WriteAddedMetric(AddedMetric{5, MetricType::Instant, 2})->wait();
  const Bytes want = {7, 0, 0, 0, 0x85, 0xf7, 0x8b, 0x80, 1, 0, 0, 0, 1, 5, 0, 0, 0, 2, 2};
  EXPECT_EQ(readFile(dir.file("1.changes")), want);
}

// Invariants (2) and (3): records handed in while a packet is being synced all
// go into the next packet: one write and one sync for all of them, one batch,
// one handle, and no caller waits for the disk to add its record.
TEST(TxlogWriter, ConcurrentRecordsShareOnePacketAndOneSync) {
  TempDir dir;
  RecordingFileSystem rfs;
  Harness h(dir.path(), 0, &rfs);
  h.start();
  rfs.holdSyncs();
  auto first = h.writer->WriteAddedMetric(added(1000));
  rfs.awaitHeldSync();  // the first packet is on its way to disk

  constexpr int kCallers = 32;
  std::vector<std::shared_ptr<WaitHandle>> handles(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      handles[i] =
          h.writer->WriteAppendMeasure(AppendedMeasure{static_cast<MetricID>(i + 1), 100, i * 0.5});
    });
  }
  for (auto& t : callers) t.join();  // every add returned while the disk is held
  EXPECT_FALSE(first->closed());
  rfs.releaseSyncs();
  for (auto& handle : handles) {
    EXPECT_EQ(handle, handles[0]);
    handle->wait();
  }
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(rfs.count("write"), 2);
  EXPECT_EQ(rfs.count("sync"), 2);

  const auto packets = decodeFile(dir.file("1.changes"));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].lsn, 1u);
  EXPECT_EQ(packets[1].lsn, 2u);
  ASSERT_EQ(packets[1].records.size(), static_cast<std::size_t>(kCallers));

  const auto batches = h.worker.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].WaitCh, first);
  EXPECT_EQ(batches[1].WaitCh, handles[0]);
  ASSERT_EQ(batches[1].Records.size(), static_cast<std::size_t>(kCallers));
  // The batch holds the records in the order of the file.
  std::vector<MetricID> fileOrder, batchOrder;
  for (const auto& r : packets[1].records)
    fileOrder.push_back(std::get<AppendedMeasure>(r).MetricID);
  for (const auto& r : batches[1].Records)
    batchOrder.push_back(std::get<AppendedMeasure>(r).MetricID);
  EXPECT_EQ(fileOrder, batchOrder);
  std::sort(fileOrder.begin(), fileOrder.end());
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(fileOrder[i], static_cast<MetricID>(i + 1));
}

TEST(TxlogWriter, RecordsAddedBeforeTheWriterRunsFormOneBatchInOrder) {
  TempDir dir;
  Harness h(dir.path());
  auto a = h.writer->WriteAppendMeasures(AppendedMeasures{7, {{10, 1}, {11, 2}}}, true);
  auto b = h.writer->WriteDeletedMeasures(DeletedMeasures{7, {4, 5}, {9}});
  auto c = h.writer->WriteDeletedMetric(DeletedMetric{8, {}, {3}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  h.start();
  a->wait();

  const auto packets = decodeFile(dir.file("1.changes"));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].lsn, 1u);
  const std::vector<LogRecord> wantInFile = {AppendedMeasures{7, {{10, 1}, {11, 2}}},
                                             DeletedMeasures{7, {4, 5}, {9}},
                                             DeletedMetric{8, {}, {3}}};
  EXPECT_EQ(packets[0].records, wantInFile);
  const auto batches = h.worker.batches();
  ASSERT_EQ(batches.size(), 1u);
  const std::vector<Record> wantForWorker = {
      AppendedMeasuresExtended{{7, {{10, 1}, {11, 2}}}, true}, DeletedMeasures{7, {4, 5}, {9}},
      DeletedMetric{8, {}, {3}}};
  EXPECT_EQ(batches[0].Records, wantForWorker);
  EXPECT_EQ(batches[0].LogNumber, 1);
  EXPECT_FALSE(batches[0].ForceSnapshot);
  EXPECT_EQ(batches[0].ExitWaitGroup, nullptr);
}

// Invariants (1), (4) and (9): the REDO file goes only after the sync and
// before the batch is handed on; its removal is made durable before the next
// packet that is not only appends, and an append-only packet does not wait
// for that.
TEST(TxlogWriter, RedoFilesAreDeletedAfterTheSyncAndBeforeTheBatchIsHandedOn) {
  TempDir dir;
  TempDir redoDir;
  const std::string redo = redoDir.file("m42.redo");
  std::ofstream(redo) << "pages";
  RecordingFileSystem rfs;
  Harness h(dir.path(), 0, &rfs, dumpSnapshotAfterNBytes, &rfs);
  h.start();
  AppendedMeasureWithOverflow rec{42, 500, 2.5, true, 17, true, 3, {4, 5}};
  h.writer->WriteAppendedMeasureWithOverflow(rec, redo, false)->wait();
  EXPECT_FALSE(std::filesystem::exists(redo));
  h.writer->WriteAppendMeasure(AppendedMeasure{42, 501, 3})->wait();
  h.writer->WriteDeletedMetric(DeletedMetric{42, {17}, {3, 4, 5}})->wait();

  const auto packets = decodeFile(dir.file("1.changes"));
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].records, std::vector<LogRecord>{rec});
  const auto batches = h.worker.batches();
  ASSERT_EQ(batches.size(), 3u);
  const std::vector<Record> want = {AppendedMeasureWithOverflowExtended{rec, false}};
  EXPECT_EQ(batches[0].Records, want);

  h.stop();
  h.writer.reset();  // every descriptor it held is closed now
  const std::string syncRedo = "syncdir " + fs::BaseName(redoDir.path());
  const std::vector<std::string> wantInOrder = {
      "write 1.changes", "sync 1.changes", "remove m42.redo", "queue 1",  // the overflow
      "write 1.changes", "sync 1.changes", "queue 1",                     // an append
      syncRedo,          "write 1.changes", "sync 1.changes", "queue 1"};  // a deletion
  // The REDO file is opened just before its unlink and closed after the
  // hand-over (its blocks are freed there, off the callers' path); the rest
  // follows the order above without anything in between.
  std::vector<std::string> ops;
  std::size_t openAt = 0, closeAt = 0;
  for (const std::string& op : rfs.ops()) {
    if (op == "open m42.redo") openAt = ops.size();
    if (op == "close m42.redo") closeAt = ops.size();
    if (op != "open m42.redo" && op != "close m42.redo") ops.push_back(op);
  }
  const auto at = [&](const std::string& op) {
    return static_cast<std::size_t>(std::find(ops.begin(), ops.end(), op) - ops.begin());
  };
  const std::size_t from = at("write 1.changes");
  ASSERT_LE(from + wantInOrder.size(), ops.size());
  EXPECT_EQ(std::vector<std::string>(ops.begin() + from, ops.begin() + from + wantInOrder.size()),
            wantInOrder);
  EXPECT_EQ(openAt, at("remove m42.redo"));
  EXPECT_GT(closeAt, at("queue 1"));
}

// Invariant (5). Each AddedMetric packet (body 7) counts 7 + 24 = 31 bytes.
TEST(TxlogWriter, SwitchesOnlyPastTheThresholdWithThePacketInTheOldFile) {
  TempDir dir;
  RecordingFileSystem rfs;
  Harness h(dir.path(), 0, &rfs, 2 * 31, &rfs);
  h.start();
  for (MetricID id = 1; id <= 4; ++id) h.writer->WriteAddedMetric(added(id))->wait();

  const auto batches = h.worker.batches();
  ASSERT_EQ(batches.size(), 4u);
  // 31, then exactly 62: no switch; 93 is past it: switch to file 2.
  EXPECT_EQ(batches[0].LogNumber, 1);
  EXPECT_FALSE(batches[0].ForceSnapshot);
  EXPECT_EQ(batches[1].LogNumber, 1);
  EXPECT_FALSE(batches[1].ForceSnapshot);
  EXPECT_EQ(batches[2].LogNumber, 2);
  EXPECT_TRUE(batches[2].ForceSnapshot);
  EXPECT_EQ(batches[3].LogNumber, 2);
  EXPECT_FALSE(batches[3].ForceSnapshot);

  const auto old = decodeFile(dir.file("1.changes"));
  ASSERT_EQ(old.size(), 3u);
  EXPECT_EQ(old[2].lsn, 3u);
  EXPECT_EQ(old[2].records, std::vector<LogRecord>{added(3)});
  const auto next = decodeFile(dir.file("2.changes"));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].lsn, 4u);  // the LSN goes on across files
  EXPECT_EQ(next[0].records, std::vector<LogRecord>{added(4)});

  // The old file is closed and the new entry synced before the forcing batch
  // is handed on.
  const auto ops = rfs.ops();
  auto at = std::find(ops.begin(), ops.end(), "open 2.changes");
  ASSERT_NE(at, ops.end());
  EXPECT_EQ(*(at - 1), "close 1.changes");
  EXPECT_EQ(*(at + 1), "syncdir " + fs::BaseName(dir.path()));
  EXPECT_EQ(*(at + 2), "queue 1");
}

// Invariant (5) against a power cut: the changes files the writer creates, and
// everything acknowledged in them, survive.
TEST(TxlogWriter, CreatedChangesFilesSurviveAPowerCut) {
  TempDir dir;
  fs::FaultyFileSystem ffs;
  ffs.TrackUnsynced();
  Harness h(dir.path(), 0, &ffs, 31);
  h.start();
  h.writer->WriteAddedMetric(added(1))->wait();  // 31: stays in file 1
  h.writer->WriteAddedMetric(added(2))->wait();  // 62 > 31: switch to file 2
  h.writer->WriteAddedMetric(added(3))->wait();  // 31 in file 2
  h.stop();                                      // file 2 holds records: switch to 3
  ASSERT_TRUE(ffs.PowerCut().has_value());

  const auto one = decodeFile(dir.file("1.changes"));
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[1].records, std::vector<LogRecord>{added(2)});
  const auto two = decodeFile(dir.file("2.changes"));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].records, std::vector<LogRecord>{added(3)});
  EXPECT_TRUE(std::filesystem::exists(dir.file("3.changes")));
}

struct ShutdownCase {
  std::string name;
  std::int64_t logNumber;  // what the writer is opened with
  Bytes existing;          // contents of that file before the start; ignored for 0
  int recordsBeforeExit;   // records written and applied before the exit
  std::int64_t wantLogNumber;
  bool wantForceSnapshot;
};

TEST(TxlogWriter, ShutdownHandsOverTheExitGroupAndSwitchesWhenTheFileHoldsAnything) {
  Bytes onePacket;
  {
    TempDir scratch;
    Harness h(scratch.path());
    h.start();
    h.writer->WriteAddedMetric(added(77))->wait();
    onePacket = readFile(scratch.file("1.changes"));
  }
  const std::vector<ShutdownCase> cases = {
      {"FreshDirectoryNothingWritten", 0, {}, 0, 1, false},
      {"FreshDirectoryAfterWrites", 0, {}, 2, 2, true},
      {"EmptyFileNothingWritten", 3, {}, 0, 3, false},
      // The file held records when it was opened: they must not end up both
      // in snapshot 3 and in changes file 3.
      {"NonEmptyFileNothingWritten", 3, onePacket, 0, 4, true},
      {"NonEmptyFileAfterWrites", 3, onePacket, 1, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path =
        dir.file(fmt::format("{}.changes", std::max<std::int64_t>(c.logNumber, 1)));
    if (c.logNumber > 0)
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(c.existing.data()),
                 static_cast<std::streamsize>(c.existing.size()));
    Harness h(dir.path(), c.logNumber);
    h.start();
    for (int i = 0; i < c.recordsBeforeExit; ++i) h.writer->WriteAddedMetric(added(i + 1))->wait();
    h.stop();

    const auto batches = h.worker.batches();
    ASSERT_EQ(batches.size(), static_cast<std::size_t>(c.recordsBeforeExit) + 1);
    const Changes& last = batches.back();
    EXPECT_TRUE(last.Records.empty());
    EXPECT_EQ(last.ExitWaitGroup, h.waitGroup);
    EXPECT_EQ(last.LogNumber, c.wantLogNumber);
    EXPECT_EQ(last.ForceSnapshot, c.wantForceSnapshot);
    for (std::size_t i = 0; i + 1 < batches.size(); ++i)
      EXPECT_EQ(batches[i].ExitWaitGroup, nullptr);

    // The old file keeps what it held, then this writer's packets from LSN 1.
    const auto packets = decodeFile(path);
    const std::size_t before = c.existing.empty() ? 0 : 1;
    ASSERT_EQ(packets.size(), before + c.recordsBeforeExit);
    for (int i = 0; i < c.recordsBeforeExit; ++i) {
      EXPECT_EQ(packets[before + i].lsn, static_cast<std::uint32_t>(i + 1));
    }
    const std::string next = dir.file(fmt::format("{}.changes", c.wantLogNumber));
    if (c.wantForceSnapshot) {
      ASSERT_TRUE(std::filesystem::exists(next));
      EXPECT_EQ(std::filesystem::file_size(next), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file(fmt::format("{}.changes", c.wantLogNumber + 1))));
  }
}

TEST(TxlogWriter, RecordsAfterTheFinalFlushAreNeverWritten) {
  TempDir dir;
  Harness h(dir.path());
  h.start();
  h.stop();
  auto late = h.writer->WriteAddedMetric(added(1));
  EXPECT_FALSE(late->closed());
  EXPECT_EQ(std::filesystem::file_size(dir.file("1.changes")), 0u);
  EXPECT_EQ(h.worker.batches().size(), 1u);
}

struct FaultCase {
  std::string name;
  fs::FsOp op;
  int nth;  // counted from the writer's creation
  AbortCode abortCode;
  std::string message;  // a regular expression
  bool sticky = false;  // every call from the nth on fails
  int errnum = EIO;
};

// Writes one record that commits a REDO file, with c's fault armed after the
// writer's creation; returns only if nothing aborted.
void writeOneOverflowRecordFailing(const FaultCase& c, const std::string& parent) {
  ::dup2(2, 1);  // Abort prints on standard output
  const std::string dir = fs::JoinPath(parent, c.name);
  std::filesystem::create_directory(dir);
  const std::string redo = fs::JoinPath(dir, "m9.redo");
  std::ofstream(redo) << "x";
  fs::FaultyFileSystem ffs;
  // As the server does, the writer gives the caller a moment to answer.
  auto told = std::make_shared<WaitHandle>();
  Harness h(dir, 0, &ffs, 1, nullptr,  // every packet switches files
            [told](const Error&) { told->wait_for(std::chrono::seconds(10)); });
  fs::Fault fault;
  fault.op = c.op;
  fault.nth = c.nth;
  fault.sticky = c.sticky;
  fault.errnum = c.errnum;
  ffs.Inject(fault);
  h.start();
  AppendedMeasureWithOverflow rec{9, 1, 1, false, 2, false, 0, {}};
  auto batch = h.writer->WriteAppendedMeasureWithOverflow(rec, redo, false);
  batch->wait();
  if (batch->failed()) {
    // Told of the failure: wait for the writer's abort.
    std::cerr << "the caller was told the change failed" << std::endl;
    told->close();
    for (;;) ::pause();
  }
  std::_Exit(0);
}

// Failed log writes stop the process: the callers of the batch are never told
// that their change is durable (their handle closes as failed, which the
// caller prints before the abort's message; the regular expressions are not
// anchored for that reason).
TEST(TxlogWriterDeathTest, FailedLogOperationsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeathTestDir shared;
  const std::vector<FaultCase> cases = {
      {"Write", fs::FsOp::kWrite, 1, AbortCode::FailedWriteToTxLog,
       "TxLog write: write .*1.changes: "},
      {"Sync", fs::FsOp::kSync, 1, AbortCode::FailedWriteToTxLog, "TxLog sync: "},
      {"CloseAtSwitch", fs::FsOp::kClose, 1, AbortCode::FailedWriteToTxLog, "close changes file: "},
      {"CreateAtSwitch", fs::FsOp::kOpen, 1, AbortCode::FailedWriteToTxLog,
       "create new changes file: "},
      // The first directory sync after the packet is the REDO directory's.
      {"SyncDirAtSwitch", fs::FsOp::kSyncDir, 2, AbortCode::FailedWriteToTxLog,
       "sync new changes file entry: "},
      {"RemoveRedo", fs::FsOp::kRemove, 1, AbortCode::RemoveREDOFileFailed,
       "m9.redo: input/output error"},
      {"SyncRedoDir", fs::FsOp::kSyncDir, 1, AbortCode::RemoveREDOFileFailed, "input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(writeOneOverflowRecordFailing(c, shared.path()),
                testing::ExitedWithCode(ExitCodeOf(c.abortCode)), c.message);
  }
}

// Invariant (7): a disk too full for the packet fails the flush before any of
// it is written, so the file holds no torn packet, and (8) the caller hears of
// the failure before the process stops.
TEST(TxlogWriterDeathTest, AFullDiskFailsTheFlushBeforeAByteIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeathTestDir shared;
  const FaultCase c{"Full", fs::FsOp::kReserve, 1, AbortCode::FailedWriteToTxLog, "", true, ENOSPC};
  EXPECT_EXIT(writeOneOverflowRecordFailing(c, shared.path()),
              testing::ExitedWithCode(ExitCodeOf(AbortCode::FailedWriteToTxLog)),
              "the caller was told the change failed");
  EXPECT_EXIT(writeOneOverflowRecordFailing(c, shared.path()),
              testing::ExitedWithCode(ExitCodeOf(AbortCode::FailedWriteToTxLog)),
              "TxLog write: reserve .*1.changes: no space left on device");
  EXPECT_EQ(
      std::filesystem::file_size(fs::JoinPath(fs::JoinPath(shared.path(), c.name), "1.changes")),
      0u);
}

// Invariant (4) under a real crash: killed right after the sync, the packet is
// in the file and the REDO file it commits is still there for recovery.
TEST(TxlogWriterDeathTest, CrashAfterTheSyncKeepsThePacketAndTheRedoFile) {
#ifndef QUARVEL_CRASH_POINTS
  GTEST_SKIP() << "crash points are compiled into test builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeathTestDir shared;
  const std::string& dir = shared.path();
  const std::string redo = fs::JoinPath(dir, "m9.redo");
  const AppendedMeasureWithOverflow rec{9, 1, 1, false, 2, false, 0, {}};
  EXPECT_EXIT(
      {
        ::setenv("QUARVEL_CRASH_AT", "txlog.after-sync", 1);
        std::ofstream(redo) << "x";
        Harness h(dir);
        h.start();
        h.writer->WriteAppendedMeasureWithOverflow(rec, redo, false)->wait();
      },
      testing::KilledBySignal(SIGKILL), "");
  EXPECT_TRUE(std::filesystem::exists(redo));
  const auto packets = decodeFile(fs::JoinPath(dir, "1.changes"));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].records, std::vector<LogRecord>{rec});
#endif
}

}  // namespace
}  // namespace quarvel::txlog
