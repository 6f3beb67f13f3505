// Snapshot files over real files: the bytes, the round trip, the previous
// files, the check, damage, and what failures and power cuts leave behind.
#include "durability/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "durability/metric_testing.h"
#include "durability/txlog_writer.h"
#include "foundation/bin.h"
#include "platform/crc32.h"
#include "platform/fault_fs.h"
#include "testutil/files.h"
#include "testutil/temp_dir.h"

namespace quarvel::database {
namespace {

using testutil::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::State;
using testing::walk;

using testutil::ReadBytes;
using testutil::WriteBytes;

// Writes State fixtures out as snapshot files, then reads the raw bytes, the verify result or a
// freshly loaded State to see what was kept. The format cases rebuild the expected bytes by hand,
// while the damage cases alter a good file and look at the error and at the untouched metric
// table. The failure cases run the writer on a FaultyFileSystem and inspect the directory
// afterwards through the ordinary one. Snapshot K replaces the files numbered K-1, so several
// cases first write a snapshot or plant files under the lower number.
bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Three metrics: an empty counter, a gauge with a page about half full, a
// counter with a few measures and tree page numbers. Pages 3 and 9 are free,
// 5 is reserved (handed out, reuse not committed).
void fill(State& s) {
  // This metric never gets a measure, so it covers entries whose time range is still zero.
  s.add(1, MetricType::Cumulative, 0);
  _metric& g = s.add(2, MetricType::Instant, 2);
  for (std::uint32_t i = 0; i < 1500; ++i) g.AppendMeasure(1'700'000'000 + 60 * i, (i % 17) * 0.25);
  _metric& c = s.add(300, MetricType::Cumulative, 3);
  c.root_page_no = 4;
  c.last_page_no = 7;
  for (std::uint32_t i = 0; i < 5; ++i) c.AppendMeasure(1'800'000'000 + i, 10.5 + i);
  const std::uint32_t pages[] = {3, 5, 9};
  s.data.AddPages(pages);
  // The reservation of page 3 is left uncommitted, so a snapshot has to write the page as free. A
  // failed ASSERT leaves only this function, not the calling test.
  ASSERT_EQ(s.data.ReservePage(), 3u);
  // Only the third element, page 9, goes to the index list.
  s.index.AddPages(std::span<const std::uint32_t>(pages + 2, 1));
}

TEST(Snapshot, AnEmptyDatabaseIsACountTwoEmptyListsAndTheChecksum) {
  TempDir dir;
  State s;
  ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), 1, s.state()));
  std::vector<std::uint8_t> bytes = ReadBytes(dir.file("1.snapshot"));
  auto empty = freelist::FreeList().Serialize();
  ASSERT_TRUE(empty.has_value());
  std::vector<std::uint8_t> want = {0x80};  // a count of 0: one varint byte with the end mark
  for (int i = 0; i < 2; ++i) {
    std::uint8_t n[bin::kMaxVarintLength];
    // Each list is preceded by its length as a varint. PutVarUint64 fills n and returns the number
    // of bytes written, so unused bytes of the array are not copied.
    want.insert(want.end(), n, n + bin::PutVarUint64(n, empty->size()));
    want.insert(want.end(), empty->begin(), empty->end());
  }
  std::uint8_t crc[4];
  // The checksum covers the count and both lists, and must be computed before its own four bytes
  // are appended.
  bin::PutUint32(crc, Crc32(want));
  want.insert(want.end(), crc, crc + 4);
  EXPECT_EQ(bytes, want);
}

TEST(Snapshot, AMetricEntryIsItsHeaderAndThePrefixesOfItsBuffers) {
  TempDir dir;
  State s;
  _metric& m = s.add(0x01020304, MetricType::Instant, 2);
  m.root_page_no = 11;
  m.last_page_no = 12;
  m.AppendMeasure(1000, 1.5);
  m.AppendMeasure(1010, 2.25);
  ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), 1, s.state()));
  std::vector<std::uint8_t> b = ReadBytes(dir.file("1.snapshot"));
  ASSERT_GT(b.size(), 1u + metricHeaderSize);
  EXPECT_EQ(b[0], 0x81);  // a count of 1
  // After the one-byte count comes a 42-byte header without padding: id at 0, type and digits at 4
  // and 5, root and last page at 6 and 10, first time and value at 14 and 18, last time and value
  // at 26 and 30, chunk lengths at 38 and 40.
  const std::uint8_t* h = &b[1];
  EXPECT_EQ(bin::GetUint32(h), 0x01020304u);
  // The two equal bytes mean different things: this one is the code of the Instant type, the next
  // the number of fractional digits.
  EXPECT_EQ(h[4], 2);
  EXPECT_EQ(h[5], 2);
  EXPECT_EQ(bin::GetUint32(h + 6), 11u);
  EXPECT_EQ(bin::GetUint32(h + 10), 12u);
  EXPECT_EQ(bin::GetUint32(h + 14), 1000u);
  EXPECT_EQ(bin::GetFloat64(h + 18), 1.5);
  EXPECT_EQ(bin::GetUint32(h + 26), 1010u);
  EXPECT_EQ(bin::GetFloat64(h + 30), 2.25);
  const int t = bin::GetUint16(h + 38), v = bin::GetUint16(h + 40);
  EXPECT_EQ(t, m.page().timestamps.Size());
  EXPECT_EQ(v, m.page().values->Size());
  // Only the used part of each buffer is stored, with the values chunk directly behind the
  // timestamps chunk.
  EXPECT_EQ(std::vector<std::uint8_t>(h + 42, h + 42 + t), m.page().timestampsBuf().Slice(0, t));
  EXPECT_EQ(std::vector<std::uint8_t>(h + 42 + t, h + 42 + t + v),
            m.page().valuesBuf().Slice(0, v));
  // The last four bytes are the CRC of all before them.
  EXPECT_EQ(bin::GetUint32(&b[b.size() - 4]),
            Crc32(std::span<const std::uint8_t>(b).first(b.size() - 4)));
}

TEST(Snapshot, LoadGivesBackEveryRecordPageAndFreePage) {
  TempDir dir;
  State s;
  fill(s);
  ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), 1, s.state()));
  State got;
  auto st = loadSnapshotFile(fs::DefaultFileSystem(), dir.file("1.snapshot"), got.state());
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(got.metrics.size(), s.metrics.size());
  for (auto& [id, want] : s.metrics) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(got.metrics.contains(id));
    _metric& m = *got.metrics[id];
    EXPECT_EQ(m.metricType(), want->metricType());
    EXPECT_EQ(m.fracDigits(), want->fracDigits());
    EXPECT_EQ(m.root_page_no, want->root_page_no);
    EXPECT_EQ(m.last_page_no, want->last_page_no);
    EXPECT_EQ(m.since, want->since);
    EXPECT_EQ(m.since_value, want->since_value);
    EXPECT_EQ(m.until, want->until);
    EXPECT_EQ(m.until_value, want->until_value);
    EXPECT_EQ(walk(m), walk(*want));
    // Appending goes on exactly as on the original page.
    for (std::uint32_t i = 1; i <= 3; ++i) {
      // The last time is read again on each pass, so the steps add up: the empty metric gets 5007,
      // 5021 and 5042. Both pages must receive the same ts and v, which is why they are computed
      // from want before either append.
      const std::uint32_t ts = (want->until == 0 ? 5000 : want->until) + 7 * i;
      const double v = want->until_value + i;
      EXPECT_EQ(m.Fits(ts, v), want->Fits(ts, v));
      m.AppendMeasure(ts, v);
      want->AppendMeasure(ts, v);
    }
    const int size = want->page().timestamps.Size();
    // Comparing the raw buffers after the appends shows more than equal measures: the loaded page
    // also resumed writing at the same position and with the same state.
    EXPECT_EQ(m.page().timestampsBuf().Slice(0, size), want->page().timestampsBuf().Slice(0, size));
    const int vsize = want->page().values->Size();
    EXPECT_EQ(m.page().valuesBuf().Slice(0, vsize), want->page().valuesBuf().Slice(0, vsize));
  }
  EXPECT_THAT(got.data.FreePages(), ElementsAre(3, 5, 9));  // the reserved page 3 counts as free
  EXPECT_THAT(got.index.FreePages(), ElementsAre(9));
}

TEST(Snapshot, WritingKDeletesChangesAndSnapshotKMinusOneOnly) {
  TempDir dir;
  State s;
  // The contents are not valid snapshots or logs, which does not matter, as the old files are
  // removed by name.
  for (const char* name : {"3.changes", "3.snapshot", "2.changes", "4.changes"}) {
    WriteBytes(dir.file(name), {1, 2, 3, 4, 5, 6});
  }
  ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), 4, s.state()));
  EXPECT_FALSE(exists(dir.file("3.changes")));
  EXPECT_FALSE(exists(dir.file("3.snapshot")));
  EXPECT_TRUE(exists(dir.file("2.changes")));
  EXPECT_TRUE(exists(dir.file("4.changes")));
  EXPECT_TRUE(exists(dir.file("4.snapshot")));
  EXPECT_FALSE(exists(dir.file("snapshot-4.tmp")));
  // Snapshot 1 has nothing before it; K-1's snapshot alone is removed too.
  ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), 1, s.state()));
  EXPECT_TRUE(exists(dir.file("2.changes")));
  // Snapshot 4 was written above and 4.changes was planted, so here both files of K-1 exist again.
  ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), 5, s.state()));
  EXPECT_FALSE(exists(dir.file("4.snapshot")));
  EXPECT_FALSE(exists(dir.file("4.changes")));
  EXPECT_TRUE(exists(dir.file("2.changes"))) << "only K-1 is looked at";
}

TEST(Snapshot, WritingOverAnExistingSnapshotReplacesItWhole) {
  TempDir dir;
  State s;
  fill(s);
  ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), 2, s.state()));
  // The second state is much smaller than the first, so bytes left over from the old file would
  // sit behind the new checksum and fail the check.
  State smaller;
  smaller.add(5, MetricType::Instant, 0);
  ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), 2, smaller.state()));
  auto ok = verifySnapshotFile(fs::DefaultFileSystem(), dir.file("2.snapshot"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(*ok);
  State got;
  ASSERT_TRUE(loadSnapshotFile(fs::DefaultFileSystem(), dir.file("2.snapshot"), got.state()));
  EXPECT_EQ(got.metrics.size(), 1u);
}

TEST(Snapshot, VerifyTellsShortFilesFromMismatches) {
  TempDir dir;
  const std::string path = dir.file("1.snapshot");
  // A file of up to four bytes has no room for data in front of a checksum. Verify answers false
  // for it and does not report an error.
  for (std::size_t n = 0; n <= 4; ++n) {
    WriteBytes(path, std::vector<std::uint8_t>(n, 7));
    auto r = verifySnapshotFile(fs::DefaultFileSystem(), path);
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_FALSE(*r) << n;
  }
  // Five bytes is the shortest file that can pass: one data byte and its checksum.
  std::vector<std::uint8_t> five = {0x42, 0, 0, 0, 0};
  bin::PutUint32(&five[1], Crc32(std::span<const std::uint8_t>(five).first(1)));
  WriteBytes(path, five);
  auto good = verifySnapshotFile(fs::DefaultFileSystem(), path);
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(*good);
  // The stored checksum is left alone, so it still belongs to 0x42 while the data byte is now
  // 0x43.
  five[0] ^= 1;
  WriteBytes(path, five);
  auto bad = verifySnapshotFile(fs::DefaultFileSystem(), path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            fmt::format("strored CRC {} not equal calculated CRC {}", bin::GetUint32(&five[1]),
                        Crc32(std::span<const std::uint8_t>(five).first(1))));
  auto missing = verifySnapshotFile(fs::DefaultFileSystem(), dir.file("9.snapshot"));
  EXPECT_FALSE(missing.has_value());
}

// Every single-bit flip before the checksum is caught by both the check and
// the load, and the load leaves the metric table empty: nothing is decoded
// before the checksum holds.
TEST(Snapshot, EveryFlipBeforeTheChecksumFailsVerifyAndLoad) {
  TempDir dir;
  State s;
  _metric& g = s.add(2, MetricType::Instant, 1);
  // The uneven steps (1000, 1011, 1022, 1030) keep the timestamps from being one regular series.
  for (std::uint32_t i = 0; i < 40; ++i) g.AppendMeasure(1000 + 10 * i + (i % 3), i * 0.5);
  _metric& c = s.add(3, MetricType::Cumulative, 0);
  for (std::uint32_t i = 0; i < 10; ++i) c.AppendMeasure(2000 + i, i * i);
  const std::uint32_t pages[] = {2, 70000};
  s.data.AddPages(pages);
  ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), 1, s.state()));
  const std::vector<std::uint8_t> good = ReadBytes(dir.file("1.snapshot"));
  const std::string path = dir.file("2.snapshot");
  int checksumMessages = 0;
  // The bound leaves out the last four bytes, which are the checksum itself.
  for (std::size_t at = 0; at + 4 < good.size(); ++at) {
    for (int bit : {0, 7}) {
      std::vector<std::uint8_t> bad = good;
      bad[at] ^= static_cast<std::uint8_t>(1 << bit);
      WriteBytes(path, bad);
      auto v = verifySnapshotFile(fs::DefaultFileSystem(), path);
      ASSERT_FALSE(v.has_value()) << at;
      EXPECT_THAT(v.error().message(), StartsWith("strored CRC"));
      State got;
      auto st = loadSnapshotFile(fs::DefaultFileSystem(), path, got.state());
      ASSERT_FALSE(st) << "byte " << at << " bit " << bit;
      EXPECT_TRUE(got.metrics.empty()) << at;
      // Load has its own wording for a checksum mismatch. Flips in counts, lengths or header
      // fields may be refused earlier with another message, so these are counted and not required.
      checksumMessages += st.error().message().starts_with("calculated checksum") ? 1 : 0;
    }
  }
  // Most flips hit chunk bytes, which only the checksum can notice.
  EXPECT_GT(checksumMessages, static_cast<int>(good.size()));
}

TEST(Snapshot, DamagedEntriesAndListsGiveTheirMessages) {
  TempDir dir;
  State s;
  s.add(9, MetricType::Instant, 0).AppendMeasure(100, 1);
  ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), 1, s.state()));
  const std::vector<std::uint8_t> good = ReadBytes(dir.file("1.snapshot"));
  // The extra 1 skips the count byte, and 38 and 40 are the places of the chunk lengths in the
  // header.
  const std::size_t t = bin::GetUint16(&good[1 + 38]), v = bin::GetUint16(&good[1 + 40]);
  // The data free list, starting with its length, follows the only metric entry. With chunks of 5
  // and 9 bytes it would begin at 1 + 42 + 5 + 9 = 57.
  const std::size_t dataList = 1 + metricHeaderSize + t + v;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"chunk above 8192", [](auto& b) { bin::PutUint16(&b[1 + 38], 8193); },
       "malformed snapshot: metric 9 declares a timestamps chunk of 8193 bytes, more than 8192"},
      {"unknown type", [](auto& b) { b[1 + 4] = 3; },
       "malformed snapshot: metric 9 has metric type 3"},
      {"digits", [](auto& b) { b[1 + 5] = 8; },
       "malformed snapshot: metric 9 has 8 fractional digits"},
      {"data list", [&](auto& b) { b[dataList + 1] ^= 0xff; }, "restore dataFreeList: "},
      {"huge list length",
       [&](auto& b) {
         // The cut drops both lists and the checksum, so the length put in their place has too few
         // bytes behind it.
         b.resize(dataList);
         const std::uint8_t huge[] = {0xff, 0xff, 0xff, 0xff, 0x0f};
         b.insert(b.end(), huge, huge + 5);
       },
       "restore dataFreeList: EOF"},
      {"count beyond entries", [](auto& b) { b[0] = 5; }, ""},
      {"cut before the checksum", [](auto& b) { b.resize(b.size() - 2); }, "EOF"},
  };
  // The checksum is not recomputed after the damage. Messages about the type, the digits or a
  // chunk length therefore show that these checks run before the checksums are compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = good;
    c.damage(bad);
    WriteBytes(dir.file("2.snapshot"), bad);
    State got;
    auto st = loadSnapshotFile(fs::DefaultFileSystem(), dir.file("2.snapshot"), got.state());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith(c.message));
    // When only a list is damaged the metric entry itself is intact, so the empty table shows that
    // a failed load hands over no partial result.
    EXPECT_TRUE(got.metrics.empty());
  }
}

// A failure at any step leaves the previous pair as it was and no temporary
// file; snapshot K appears only complete.
TEST(Snapshot, AFailedWriteKeepsThePreviousFiles) {
  State s;
  fill(s);
  // These are the kinds of file operation the writer goes through until the temporary file has its
  // final name.
  const fs::FsOp ops[] = {fs::FsOp::kOpen, fs::FsOp::kWrite, fs::FsOp::kSync, fs::FsOp::kClose,
                          fs::FsOp::kRename};
  for (fs::FsOp op : ops) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    // Writing snapshot 1 leaves 1.changes in place, because it looks only at files numbered 0. The
    // pair numbered 1 is then complete before the failing write.
    WriteBytes(dir.file("1.changes"), {9, 9});
    ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), 1, s.state()));
    const std::vector<std::uint8_t> before = ReadBytes(dir.file("1.snapshot"));
    // The first snapshot went through the default file system, so the first call of each kind
    // counted here belongs to snapshot 2.
    fs::FaultyFileSystem faulty;
    faulty.FailNth(op, 1);
    auto st = dumpSnapshotFile(faulty, dir.path(), 2, s.state());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("input/output error"));
    EXPECT_FALSE(exists(dir.file("2.snapshot")));
    EXPECT_FALSE(exists(dir.file("snapshot-2.tmp")));
    EXPECT_EQ(ReadBytes(dir.file("1.snapshot")), before);
    // The older files may go only after the rename has succeeded. Deleting them earlier would
    // leave nothing to recover from here.
    EXPECT_TRUE(exists(dir.file("1.changes")));
  }
}

// A power cut at any moment of the write shows either the old pair or the new
// snapshot, never a "<K>.snapshot" that fails its check.
TEST(Snapshot, APowerCutNeverLeavesATornSnapshot) {
  State s;
  fill(s);
  // At 0 the write numbered cutAfterWrites fails. At 1 or 2 that directory sync fails instead, and
  // cutAfterWrites plays no part.
  for (int cutAfterSyncDirs = 0; cutAfterSyncDirs <= 2; ++cutAfterSyncDirs) {
    for (int cutAfterWrites = 1; cutAfterWrites <= 3; ++cutAfterWrites) {
      SCOPED_TRACE(::testing::Message() << cutAfterSyncDirs << " " << cutAfterWrites);
      TempDir dir;
      fs::FaultyFileSystem faulty;
      // Tracking starts before snapshot 1 is written, so the later cut also puts to the test
      // whether that snapshot was made durable.
      faulty.TrackUnsynced();
      ASSERT_TRUE(dumpSnapshotFile(faulty, dir.path(), 1, s.state()));
      // The cut: a step fails (the process dies there), then power goes.
      faulty.FailNth(cutAfterSyncDirs == 0 ? fs::FsOp::kWrite : fs::FsOp::kSyncDir,
                     cutAfterSyncDirs == 0 ? cutAfterWrites : cutAfterSyncDirs);
      (void)dumpSnapshotFile(faulty, dir.path(), 2, s.state());
      // The dump may have failed or, if the chosen call was not reached, succeeded, and both are
      // acceptable. Clearing the fault keeps it from hitting later calls.
      faulty.ClearFaults();
      ASSERT_TRUE(faulty.PowerCut());
      for (int k : {1, 2}) {
        const std::string path = dir.file(fmt::format("{}.snapshot", k));
        // Either file may rightly be missing: 2 if the cut came before its rename lasted, 1 if it
        // had already been replaced.
        if (!exists(path)) continue;
        auto ok = verifySnapshotFile(fs::DefaultFileSystem(), path);
        ASSERT_TRUE(ok.has_value()) << k << ": " << ok.error().message();
        EXPECT_TRUE(*ok) << k;
      }
      // At least one snapshot has to survive, or the metrics would be lost together with the
      // deleted changes file.
      EXPECT_TRUE(exists(dir.file("1.snapshot")) || exists(dir.file("2.snapshot")));
    }
  }
}

}  // namespace
}  // namespace quarvel::database
