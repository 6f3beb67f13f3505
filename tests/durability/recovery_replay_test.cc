// Replaying changes files into the metric table and the free lists: each kind
// of record, and the threaded replay against the one-record-at-a-time rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>

#include "durability/metric_testing.h"
#include "durability/recovery.h"
#include "durability/txlog_records.h"
#include "foundation/bin.h"
#include "platform/crc32.h"
#include "platform/fault_fs.h"
#include "platform/fs.h"
#include "testutil/temp_dir.h"

namespace quarvel::database {
namespace {

using testutil::TempDir;
using ::testing::ElementsAre;

using testing::State;
using testing::walk;

// Builds small in-memory State fixtures, feeds them log records and compares the metrics and free
// page lists that result. The hand-written sequence is cumulative, so each expectation depends on
// the records applied before it. The randomized case records one generated sequence twice, as
// framed packets in a file and as a plain vector, so that the file replay can be held against
// replayChangesRecord called on each element. The remaining cases work on real files in a
// temporary directory and check which names recovery picks up and in what order a torn tail is
// copied and cut.
TEST(ReplayRecord, EachKindChangesTheTableAndTheListsAsLogged) {
  State s;
  auto apply = [&](txlog::LogRecord r) { replayChangesRecord(r, s.state()); };
  apply(txlog::AddedMetric{1, MetricType::Instant, 1});
  apply(txlog::AppendedMeasure{1, 100, 1.5});
  apply(txlog::AppendedMeasures{1, {{110, 2.5}, {120, 3.5}}});
  ASSERT_TRUE(s.metrics.contains(1));
  EXPECT_EQ(s.metrics[1]->since, 100u);
  EXPECT_EQ(s.metrics[1]->until, 120u);
  EXPECT_EQ(s.metrics[1]->until_value, 3.5);
  apply(txlog::DeletedMetric{9, {3, 4}, {}});  // unknown metric: its pages are freed anyway
  EXPECT_THAT(s.data.FreePages(), ElementsAre(3, 4));
  // The flag before 3 marks a data page taken from the free list, and the flag before 8 a changed
  // root. So 3 leaves the list, and the in-memory page restarts with the overflowing measure
  // alone, dropping 100 to 120 from the walk.
  apply(txlog::AppendedMeasureWithOverflow{1, 130, 4.5, true, 3, true, 8, {}});
  EXPECT_THAT(walk(*s.metrics[1]), ElementsAre(Measure{130, 4.5}));
  EXPECT_EQ(s.metrics[1]->root_page_no, 8u);
  EXPECT_EQ(s.metrics[1]->last_page_no, 3u);
  EXPECT_THAT(s.data.FreePages(), ElementsAre(4));
  // Page 5 is not flagged as reused, so the free list stays as it is. The root field holds 0,
  // which would wipe out the 8 if it were applied without looking at its flag.
  apply(txlog::AppendedMeasureWithOverflow{1, 140, 5.5, false, 5, false, 0, {}});
  EXPECT_EQ(s.metrics[1]->root_page_no, 8u) << "root kept when it did not change";
  // Freed index pages alone are freed too.
  apply(txlog::DeletedMeasures{1, {}, {8}});
  EXPECT_THAT(s.index.FreePages(), ElementsAre(8));
  // The metric survives the deletion of its measures, but its root must not go on naming page 8,
  // which has just become free for others.
  EXPECT_EQ(s.metrics[1]->root_page_no, 0u);
  EXPECT_EQ(s.metrics[1]->since, 0u);
  EXPECT_TRUE(walk(*s.metrics[1]).empty());
  // A deletion of measures of an unknown metric frees nothing.
  apply(txlog::DeletedMeasures{7, {20}, {21}});
  // This differs from DeletedMetric for the unknown metric 9 above, whose pages did reach the
  // list.
  EXPECT_THAT(s.data.FreePages(), ElementsAre(4));
  // Adding an existing identifier starts it afresh; records of unknown
  // metrics are skipped.
  apply(txlog::AppendedMeasure{1, 200, 7});
  apply(txlog::AddedMetric{1, MetricType::Cumulative, 0});
  EXPECT_EQ(s.metrics[1]->metricType(), MetricType::Cumulative);
  EXPECT_TRUE(walk(*s.metrics[1]).empty());
  apply(txlog::AppendedMeasure{5, 200, 7});
  // The record claims page 4 as reused, and 4 is free right now, so a commit made before the
  // metric is looked up would empty the list.
  apply(txlog::AppendedMeasureWithOverflow{5, 200, 7, true, 4, false, 0, {}});
  EXPECT_FALSE(s.metrics.contains(5));
  EXPECT_THAT(s.data.FreePages(), ElementsAre(4)) << "a skipped record commits no page";
  apply(txlog::DeletedMetric{1, {30}, {31}});
  EXPECT_TRUE(s.metrics.empty());
  EXPECT_THAT(s.index.FreePages(), ElementsAre(8, 31));
}

// A log of every kind of record over identifiers that come and go, with pages
// overflowing where the server would overflow them.
std::vector<std::uint8_t> randomLog(std::vector<txlog::LogRecord>* all) {
  // The fixed seed gives the same log on each run, so a failure can be reproduced.
  std::mt19937 rng(5);
  std::vector<std::uint8_t> file;
  // Identifiers run from 1 to 40 and slot 0 stays unused. An empty pointer means that the metric
  // does not exist at this point of the log.
  std::vector<std::unique_ptr<_metric>> shadow(41);
  std::vector<std::uint32_t> ts(41, 1'000'000);
  std::uint32_t page = 0;
  std::vector<std::uint8_t> body;
  std::uint32_t lsn = 0;
  // Wraps the collected body in a packet: body length at 0, CRC at 4, LSN at 8, body from 12. A
  // 7-byte body gives 19 bytes with a length field of 7.
  auto flush = [&] {
    std::vector<std::uint8_t> p(12 + body.size());
    bin::PutUint32(&p[0], static_cast<std::uint32_t>(body.size()));
    bin::PutUint32(&p[8], ++lsn);
    std::copy(body.begin(), body.end(), p.begin() + 12);
    // The CRC covers the LSN and the body, so both must be in place before it is computed.
    bin::PutUint32(&p[4], Crc32(std::span<const std::uint8_t>(p).subspan(8)));
    file.insert(file.end(), p.begin(), p.end());
    body.clear();
  };
  auto add = [&](txlog::LogRecord r) {
    std::visit([&](const auto& x) { txlog::AppendEncoded(body, x); }, r);
    all->push_back(std::move(r));
    if (rng() % 7 == 0) flush();
  };
  for (int i = 0; i < 30000; ++i) {
    const std::uint32_t id = 1 + rng() % 40;
    std::unique_ptr<_metric>& m = shadow[id];
    // Draws 0 to 2 add an existing metric again, 3 to 5 delete it, 6 to 8 delete its measures, and
    // the other 991 of 1000 append. A missing metric is added whatever the draw.
    const unsigned what = rng() % 1000;
    if (!m || what < 3) {
      const MetricType type = rng() % 2 ? MetricType::Cumulative : MetricType::Instant;
      m = std::make_unique<_metric>(type, 2);
      add(txlog::AddedMetric{id, type, 2});
    } else if (what < 6) {
      add(txlog::DeletedMetric{id, {++page}, {++page}});
      m.reset();
    } else if (what < 9) {
      add(txlog::DeletedMeasures{id, {}, {++page}});
      m->DeleteMeasures();
    } else {
      txlog::AppendedMeasures batch{id, {}};
      const int n = 1 + static_cast<int>(rng() % 60);
      for (int k = 0; k < n; ++k) {
        // The step is at least 1, so timestamps of one identifier rise strictly, even across a
        // deletion and a new start.
        ts[id] += 1 + rng() % 300;
        const double v = m->until_value + (rng() % 10000) / 100.0;
        if (m->Fits(ts[id], v)) {
          m->AppendMeasure(ts[id], v);
          batch.Measures.push_back({ts[id], v});
          continue;
        }
        // The gathered measures belong to the page that is now full. Logged after the overflow
        // record, they would be replayed onto the new page.
        if (!batch.Measures.empty()) add(batch);
        batch.Measures.clear();
        m->ReinitBy(ts[id], v);
        // The page numbers follow the deletion counter: with page at 10 they are 6, 4 and 3,
        // within the range that earlier deletions drew from, so replay mixes freeing with reuse.
        add(txlog::AppendedMeasureWithOverflow{id,
                                               ts[id],
                                               v,
                                               rng() % 3 == 0,
                                               page / 2 + 1,
                                               rng() % 5 == 0,
                                               page / 3 + 1,
                                               {page / 4 + 1}});
      }
      // A single leftover measure takes the short record form. Nothing is left when the last
      // measure overflowed.
      if (batch.Measures.size() == 1) {
        add(txlog::AppendedMeasure{id, batch.Measures[0].timestamp, batch.Measures[0].value});
      } else if (!batch.Measures.empty()) {
        add(batch);
      }
    }
  }
  // If the last record has just closed a packet, this adds one with an empty body, 12 bytes long.
  flush();
  return file;
}

TEST(ReplayChanges, TheThreadedReplayEndsInTheStateOfOneRecordAtATime) {
  TempDir dir;
  std::vector<txlog::LogRecord> records;
  const std::string path = dir.file("1.changes");
  ASSERT_TRUE(fs::WriteFileSynced(fs::DefaultFileSystem(), path, randomLog(&records)));
  State want;
  for (const auto& r : records) replayChangesRecord(r, want.state());
  State got;
  auto torn = replayChanges(fs::DefaultFileSystem(), path, true, got.state());
  ASSERT_TRUE(torn.has_value()) << torn.error().message();
  // The outer value reports success and the inner one a torn tail, which a file ending on a packet
  // boundary does not have.
  EXPECT_FALSE(torn->has_value());
  ASSERT_EQ(got.metrics.size(), want.metrics.size());
  for (const auto& [id, w] : want.metrics) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(got.metrics.contains(id));
    const _metric& g = *got.metrics[id];
    EXPECT_EQ(g.metricType(), w->metricType());
    EXPECT_EQ(g.root_page_no, w->root_page_no);
    EXPECT_EQ(g.last_page_no, w->last_page_no);
    EXPECT_EQ(g.since, w->since);
    EXPECT_EQ(g.until, w->until);
    EXPECT_EQ(g.until_value, w->until_value);
    EXPECT_EQ(walk(g), walk(*w));
  }
  EXPECT_EQ(got.data.FreePages(), want.data.FreePages());
  EXPECT_EQ(got.index.FreePages(), want.index.FreePages());
}

}  // namespace
}  // namespace quarvel::database

namespace quarvel::database {
namespace {

TEST(RecoveryFiles, OnlyREDOFileNamesAndOnlyTemporarySnapshotsAreTaken) {
  TempDir dir;
  for (const char* name :
       {"m7.redo", "m12.redo", "m7.redo.old", "xm7.redo", "m.redo", "M7.redo", "snapshot-3.tmp",
        "snapshot-12.tmp", "3.snapshot", "snapshot-x.tmp", "4.changes"}) {
    ASSERT_TRUE(fs::WriteFileSynced(fs::DefaultFileSystem(), dir.file(name), {}));
  }
  std::filesystem::create_directory(dir.file("m9.redo"));
  auto redo = searchREDOFiles(fs::DefaultFileSystem(), dir.path());
  ASSERT_TRUE(redo.has_value()) << redo.error().message();
  // The order is that of the names as text, so m12 comes before m7. The directory m9.redo is left
  // out although its name matches.
  EXPECT_THAT(*redo, ElementsAre(dir.file("m12.redo"), dir.file("m7.redo")));
  auto removed = removeTempSnapshotFiles(fs::DefaultFileSystem(), dir.path());
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_THAT(*removed, ElementsAre("snapshot-12.tmp", "snapshot-3.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("3.snapshot")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("snapshot-x.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("snapshot-3.tmp")));
}

TEST(RecoveryFiles, ATornTailIsKeptBesideTheFileBeforeTheFileIsCut) {
  TempDir dir;
  const std::string path = dir.file("3.changes");
  std::vector<std::uint8_t> bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(fs::WriteFileSynced(fs::DefaultFileSystem(), path, bytes));
  // The tail is given as offset and size: bytes 60 to 99 of the 100.
  auto kept = cutTornTail(fs::DefaultFileSystem(), dir.path(), path, 3, {60, 40});
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(*kept, dir.file("torn-tail-of-log-3-at-60.bin"));
  EXPECT_EQ(*fs::DefaultFileSystem().ReadFile(path),
            std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 60));
  EXPECT_EQ(*fs::DefaultFileSystem().ReadFile(*kept),
            std::vector<std::uint8_t>(bytes.begin() + 60, bytes.end()));
  // A failure to keep the bytes leaves the file whole.
  fs::FaultyFileSystem faulty;
  faulty.FailNth(fs::FsOp::kSync, 1);
  auto failed = cutTornTail(faulty, dir.path(), path, 3, {20, 40});
  ASSERT_FALSE(failed.has_value());
  // The file still has the 60 bytes left by the first cut, so truncation happens only after the
  // copy has been synced.
  EXPECT_EQ(fs::DefaultFileSystem().ReadFile(path)->size(), 60u);
}

}  // namespace
}  // namespace quarvel::database
