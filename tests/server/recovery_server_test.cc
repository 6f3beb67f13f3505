// Start-up recovery through the real database binary: changes files, snapshots
// and REDO files made by hand (or by the page store in this process), the
// server started on them, and what it serves and leaves on disk afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quarvel/client.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "durability/metric.h"
#include "durability/recovery_advisor.h"
#include "durability/snapshot.h"
#include "durability/txlog_reader.h"
#include "durability/txlog_records.h"
#include "foundation/bin.h"
#include "pagestore/atree.h"
#include "pagestore/freelist.h"
#include "platform/crc32.h"
#include "platform/fs.h"
#include "testutil/files.h"
#include "testutil/le_bytes.h"
#include "testutil/server_process.h"
#include "testutil/temp_dir.h"

namespace quarvel::database {
namespace {

using testutil::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::ServerProcess;
using Bytes = std::vector<std::uint8_t>;

constexpr int kKilled = 128 + SIGKILL;

// ---- files made by hand ----

Bytes packet(const std::vector<txlog::LogRecord>& records, std::uint32_t lsn = 1) {
  Bytes body;
  for (const auto& r : records)
    std::visit([&](const auto& x) { txlog::AppendEncoded(body, x); }, r);
  Bytes p(12 + body.size());
  bin::PutUint32(&p[0], static_cast<std::uint32_t>(body.size()));
  bin::PutUint32(&p[8], lsn);
  std::copy(body.begin(), body.end(), p.begin() + 12);
  bin::PutUint32(&p[4], Crc32(std::span<const std::uint8_t>(p).subspan(8)));
  return p;
}

using testutil::cat;

using testutil::ReadBytes;
using testutil::WriteBytes;
bool exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<txlog::LogRecord> readLog(const std::string& path) {
  auto r = txlog::NewReader({path, txlog::kReaderBufferSize});
  EXPECT_TRUE(r.has_value());
  std::vector<txlog::LogRecord> out;
  if (!r) return out;
  for (;;) {
    auto p = (*r)->ReadPacket();
    EXPECT_TRUE(p.has_value()) << p.error().message();
    if (!p || p->Done) break;
    out.insert(out.end(), p->Records.begin(), p->Records.end());
  }
  return out;
}

txlog::AddedMetric added(std::uint32_t id, MetricType type = MetricType::Instant,
                         std::uint8_t digits = 0) {
  return {id, type, digits};
}

std::vector<Measure> series(std::uint32_t from, int n, std::uint32_t step = 60) {
  std::vector<Measure> m;
  for (int i = 0; i < n; ++i) m.push_back({from + step * i, static_cast<double>(i % 50)});
  return m;
}

// ---- talking to the server ----

client::Connection connect(const ServerProcess& s) {
  auto c = client::Connection::Connect(s.addr());
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return std::move(*c);
}

std::vector<Measure> listInstant(client::Connection& c, std::uint32_t id) {
  auto r = c.ListAllInstantMeasures(id);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  std::vector<Measure> out;
  if (r) {
    for (const auto& m : *r) out.push_back({m.timestamp, m.value});
  }
  std::reverse(out.begin(), out.end());  // oldest first, like the series
  return out;
}

// Values compared at the metric's two digits: decoding adds the chunk's
// first value back, which may be off by a unit in the last place.
std::vector<std::pair<std::uint32_t, long long>> scaled(const std::vector<Measure>& ms) {
  std::vector<std::pair<std::uint32_t, long long>> out;
  for (const Measure& m : ms) out.emplace_back(m.timestamp, std::llround(m.value * 100));
  return out;
}

bool known(client::Connection& c, std::uint32_t id) {
  auto r = c.GetMetric(id);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r && r->has_value();
}

std::unique_ptr<ServerProcess> start(const TempDir& dir,
                                     std::map<std::string, std::string> env = {}) {
  ServerProcess::Options o;
  o.dir = dir.path();
  o.env = std::move(env);
  auto s = ServerProcess::Start(o);
  EXPECT_TRUE(s) << ServerProcess::LastError();
  return s;
}

// Starts a server that is expected to stop during recovery; its status.
int failedStart(const TempDir& dir, std::string* out) {
  ServerProcess::Options o;
  o.dir = dir.path();
  o.waitStarted = false;
  auto s = ServerProcess::Start(o);
  if (!s) return -1;
  int status = s->process().Wait();
  *out = s->Stdout();
  return status;
}

TEST(Recovery, AnEmptyDirectoryStartsChangesFileOneAndStopsWithSnapshotOne) {
  TempDir dir;
  auto s = start(dir);
  ASSERT_TRUE(s);
  EXPECT_TRUE(exists(dir.file("1.changes")));
  EXPECT_EQ(s->Stop(), 0);
  EXPECT_TRUE(exists(dir.file("1.snapshot")));
  auto ok = verifySnapshotFile(fs::DefaultFileSystem(), dir.file("1.snapshot"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

// Replay applies every kind of record, and the shut-down after it moves to
// the next number, so the next start does not replay them again.
TEST(Recovery, ReplayedRecordsAreAppliedOnceAcrossRestarts) {
  TempDir dir;
  const std::vector<Measure> a = series(1'700'000'000, 30), b = series(1'700'100'000, 3);
  WriteBytes(dir.file("1.changes"),
            cat({packet({added(7, MetricType::Instant, 1), txlog::AppendedMeasures{7, a}}),
                 packet({added(9), txlog::AppendedMeasure{9, 5, 1.0},
                         txlog::DeletedMetric{9, {}, {}}, added(10), txlog::AppendedMeasures{10, b},
                         txlog::DeletedMeasures{10, {}, {}}, txlog::AppendedMeasures{10, b}},
                        2)}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto s = start(dir);
    ASSERT_TRUE(s);
    auto c = connect(*s);
    EXPECT_EQ(listInstant(c, 7), a);
    EXPECT_FALSE(known(c, 9));
    EXPECT_EQ(listInstant(c, 10), b);
    EXPECT_EQ(s->Stop(), 0);
    // The stop after the replay switched to file 2; later stops had nothing
    // new and wrote snapshot 2 again.
    EXPECT_TRUE(exists(dir.file("2.snapshot")));
    EXPECT_EQ(std::filesystem::file_size(dir.file("2.changes")), 0u);
    EXPECT_FALSE(exists(dir.file("1.changes")));
  }
}

struct TornCase {
  const char* name;
  std::function<Bytes(const Bytes& next)> tail;  // from a whole packet
};

class TornTail : public ::testing::TestWithParam<TornCase> {};

TEST_P(TornTail, IsCutBackKeptAndLoggedAndTheWriterAppendsAfterIt) {
  TempDir dir;
  const Bytes good = cat({packet({added(7, MetricType::Instant, 1)}),
                          packet({txlog::AppendedMeasure{7, 100, 2.5}}, 2)});
  const Bytes torn = GetParam().tail(packet({txlog::AppendedMeasure{7, 200, 3.5}}, 3));
  WriteBytes(dir.file("1.changes"), cat({good, torn}));
  {
    auto s = start(dir);
    ASSERT_TRUE(s);
    EXPECT_THAT(s->Stdout(),
                HasSubstr(fmt::format("cut back to {} bytes after 2 whole packets; the {} bytes "
                                      "after them ",
                                      good.size(), torn.size())));
    EXPECT_THAT(s->Stdout(), HasSubstr("are a torn last write, 0 whole records dropped"));
    EXPECT_EQ(ReadBytes(dir.file("1.changes")), good);
    EXPECT_EQ(ReadBytes(dir.file(txlog::TornTailFileName(1, good.size()))), torn);
    auto c = connect(*s);
    EXPECT_THAT(listInstant(c, 7), ElementsAre(Measure{100, 2.5}));
    ASSERT_TRUE(c.AddMetric({8, MetricType::Cumulative, 2}));
    EXPECT_EQ(s->Kill(), kKilled);
  }
  EXPECT_EQ(readLog(dir.file("1.changes")).size(), 3u);  // the new record after the cut
  auto s = start(dir);
  ASSERT_TRUE(s);
  auto c = connect(*s);
  EXPECT_TRUE(known(c, 7));
  EXPECT_TRUE(known(c, 8));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TornTail,
    ::testing::Values(
        TornCase{"PacketCutShort", [](const Bytes& p) { return Bytes(p.begin(), p.end() - 5); }},
        TornCase{"PrefixCutShort", [](const Bytes& p) { return Bytes(p.begin(), p.begin() + 7); }},
        TornCase{"ChecksumFailsAtTheEnd",
                 [](const Bytes& p) {
                   Bytes b = p;
                   b.back() ^= 0x40;
                   return b;
                 }},
        TornCase{"ZeroBytes", [](const Bytes& p) { return Bytes(p.size(), 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recovery, DamageBeforeTheTailOrInAnOlderFileStopsTheStart) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    const char* message;
  };
  const Case cases[] = {
      {"bad packet followed by a good one",
       [](const TempDir& d) {
         Bytes bad = packet({added(7)});
         bad[13] ^= 1;
         WriteBytes(d.file("1.changes"), cat({bad, packet({added(8)}, 2)}));
       },
       "stored CRC"},
      {"unknown record code",
       [](const TempDir& d) {
         Bytes p = packet({added(7)});
         p[12] = 3;
         bin::PutUint32(&p[4], Crc32(std::span<const std::uint8_t>(p).subspan(8)));
         WriteBytes(d.file("1.changes"), p);
       },
       "unknown record type code: 3"},
      {"torn older file",
       [](const TempDir& d) {
         Bytes p = packet({added(7)});
         WriteBytes(d.file("1.changes"), Bytes(p.begin(), p.end() - 2));
         WriteBytes(d.file("2.changes"), packet({added(8)}));
       },
       "read packet body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    std::string out;
    EXPECT_EQ(failedStart(dir, &out), 28);
    EXPECT_THAT(out, HasSubstr(c.message));
  }
}

// ---- REDO files ----

// Metric 7 with its in-memory page filled to the brim, as the changes file
// that the server replays will leave it.
struct FullPage {
  std::vector<Measure> measures;
  Measure next;  // the measure that overflows the page
};

FullPage fullPage() {
  _metric m(MetricType::Instant, 2);
  FullPage p;
  std::uint32_t t = 1'700'000'000;
  for (int i = 0;; ++i) {
    t += 10 + static_cast<std::uint32_t>(i % 7);
    const double v = (i * 37 % 1000) / 100.0;
    if (!m.Fits(t, v)) {
      p.next = {t, v};
      return p;
    }
    m.AppendMeasure(t, v);
    p.measures.push_back({t, v});
  }
}

// Writes the page to a fresh page store in dir as the append path would, which
// leaves its REDO file behind (nobody logs the record that would delete it).
void appendPageLeavingREDO(const TempDir& dir, const FullPage& p) {
  _metric m(MetricType::Instant, 2);
  for (const Measure& x : p.measures) m.AppendMeasure(x.timestamp, x.value);
  FilledPage fp = m.ExtractFilledPage();
  freelist::FreeList data, index;
  auto tree = atree::Atree::New({dir.path(), dir.path(), "test", &data, &index});
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  (*tree)->Run();
  atree::AppendDataPageReq req;
  req.metric_id = 7;
  req.timestamp = p.next.timestamp;
  req.value = p.next.value;
  req.since = fp.since;
  for (const auto& chunk : fp.timestamps_chunks) req.timestamps_chunks.push_back(*chunk);
  req.timestamps_size = fp.timestamps_size;
  for (const auto& chunk : fp.values_chunks) req.values_chunks.push_back(*chunk);
  req.values_size = fp.values_size;
  auto report = (*tree)->AppendDataPage(req);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_TRUE(exists(dir.file("m7.redo")));
}

TEST(RecoveryREDO, AnInterruptedAppendIsFinishedAndLogged) {
  TempDir dir;
  const FullPage p = fullPage();
  WriteBytes(dir.file("1.changes"),
            packet({added(7, MetricType::Instant, 2), txlog::AppendedMeasures{7, p.measures}}));
  appendPageLeavingREDO(dir, p);
  std::vector<Measure> want = p.measures;
  want.push_back(p.next);
  {
    auto s = start(dir);
    ASSERT_TRUE(s);
    EXPECT_FALSE(exists(dir.file("m7.redo")));
    const std::vector<txlog::LogRecord> log = readLog(dir.file("1.changes"));
    ASSERT_EQ(log.size(), 3u);
    auto* overflow = std::get_if<txlog::AppendedMeasureWithOverflow>(&log[2]);
    ASSERT_NE(overflow, nullptr);
    EXPECT_EQ(overflow->MetricID, 7u);
    EXPECT_EQ(overflow->Timestamp, p.next.timestamp);
    EXPECT_EQ(overflow->DataPageNo, 1u);
    EXPECT_TRUE(overflow->IsRootChanged);
    auto c = connect(*s);
    EXPECT_EQ(listInstant(c, 7), want);  // the page from disk, the new measure from memory
    // The lock the replay took was released: the metric takes changes again.
    ASSERT_TRUE(c.DeleteMetric(7));
    ASSERT_TRUE(c.AddMetric({7, MetricType::Instant, 2}));
    EXPECT_TRUE(listInstant(c, 7).empty());
    EXPECT_EQ(s->Stop(), 0);
  }
  auto s = start(dir);
  ASSERT_TRUE(s);
  auto c = connect(*s);
  EXPECT_TRUE(listInstant(c, 7).empty());
}

// The append died before its pages reached the files: replay writes them past
// the files' ends, and later appends must not be given those numbers again.
TEST(RecoveryREDO, PagesReplayedPastTheEndOfTheFilesAreNotHandedOutAgain) {
  TempDir dir;
  const FullPage p = fullPage();
  WriteBytes(dir.file("1.changes"),
            packet({added(7, MetricType::Instant, 2), txlog::AppendedMeasures{7, p.measures}}));
  appendPageLeavingREDO(dir, p);
  std::filesystem::resize_file(dir.file("test.data"), 0);
  std::filesystem::resize_file(dir.file("test.index"), 0);
  std::vector<Measure> want7 = p.measures;
  want7.push_back(p.next);
  std::vector<Measure> want8 = series(1'800'000'000, 3000, 7);
  for (Measure& m : want8) m.value = static_cast<double>(m.timestamp * 7919ull % 100000) / 100.0;
  {
    auto s = start(dir);
    ASSERT_TRUE(s);
    auto c = connect(*s);
    ASSERT_TRUE(c.AddMetric({8, MetricType::Instant, 2}));
    ASSERT_TRUE(c.AppendMeasures({8, want8}));  // overflows into pages of its own
    EXPECT_EQ(listInstant(c, 7), want7);
    EXPECT_EQ(scaled(listInstant(c, 8)), scaled(want8));
    EXPECT_EQ(s->Kill(), kKilled);
  }
  auto s = start(dir);
  ASSERT_TRUE(s);
  auto c = connect(*s);
  EXPECT_EQ(listInstant(c, 7), want7);
  EXPECT_EQ(scaled(listInstant(c, 8)), scaled(want8));
}

TEST(RecoveryREDO, AnAppendAlreadyLoggedLeavesNoRecordAndNoFile) {
  TempDir dir;
  const FullPage p = fullPage();
  appendPageLeavingREDO(dir, p);
  // The record made it into the log; only the REDO file's deletion did not.
  const Bytes log =
      packet({added(7, MetricType::Instant, 2), txlog::AppendedMeasures{7, p.measures},
              txlog::AppendedMeasureWithOverflow{
                  7, p.next.timestamp, p.next.value, false, 1, true, 1, {}}});
  WriteBytes(dir.file("1.changes"), log);
  auto s = start(dir);
  ASSERT_TRUE(s);
  EXPECT_FALSE(exists(dir.file("m7.redo")));
  EXPECT_EQ(ReadBytes(dir.file("1.changes")), log);
  auto c = connect(*s);
  std::vector<Measure> want = p.measures;
  want.push_back(p.next);
  EXPECT_EQ(listInstant(c, 7), want);
}

TEST(RecoveryREDO, AnIncompleteFileIsDeletedAndTheStartGoesOn) {
  const FullPage p = fullPage();
  for (int keep : {0, 30, 8000, -1}) {  // bytes kept; -1: whole, last byte flipped
    SCOPED_TRACE(keep);
    TempDir dir;
    WriteBytes(dir.file("1.changes"),
              packet({added(7, MetricType::Instant, 2), txlog::AppendedMeasures{7, p.measures}}));
    appendPageLeavingREDO(dir, p);
    Bytes redo = ReadBytes(dir.file("m7.redo"));
    if (keep < 0) {
      redo.back() ^= 1;
    } else {
      redo.resize(static_cast<std::size_t>(keep));
    }
    WriteBytes(dir.file("m7.redo"), redo);
    auto s = start(dir);
    ASSERT_TRUE(s);
    EXPECT_THAT(s->Stdout(), HasSubstr("m7.redo: REDO file never completed"));
    EXPECT_FALSE(exists(dir.file("m7.redo")));
    EXPECT_EQ(readLog(dir.file("1.changes")).size(), 2u);
    auto c = connect(*s);
    EXPECT_EQ(listInstant(c, 7), p.measures);
  }
}

TEST(RecoveryREDO, ACompleteFileOfAnUnknownMetricStopsTheStart) {
  TempDir dir;
  appendPageLeavingREDO(dir, fullPage());
  WriteBytes(dir.file("1.changes"), packet({added(8)}));
  std::string out;
  EXPECT_EQ(failedStart(dir, &out), 33);
  EXPECT_THAT(out, HasSubstr("has REDOFile, metric 7 not found"));
  EXPECT_TRUE(exists(dir.file("m7.redo")));
}

// ---- snapshots during recovery ----

void snapshotWith(const TempDir& dir, std::int64_t k, std::vector<std::uint32_t> ids) {
  MetricTable t;
  for (std::uint32_t id : ids) t[id] = std::make_unique<_metric>(MetricType::Cumulative, 1);
  freelist::FreeList a, b;
  ASSERT_TRUE(dumpSnapshotFile(fs::DefaultFileSystem(), dir.path(), k, {&t, &a, &b}));
}

std::vector<std::uint32_t> idsIn(const std::string& snapshot) {
  MetricTable t;
  freelist::FreeList a, b;
  auto st = loadSnapshotFile(fs::DefaultFileSystem(), snapshot, {&t, &a, &b});
  EXPECT_TRUE(st) << st.error().message();
  std::vector<std::uint32_t> ids;
  for (const auto& [id, m] : t) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(Recovery, FallingBackWritesTheCompleteSnapshotBeforeTheLastFile) {
  TempDir dir;
  snapshotWith(dir, 3, {5});
  WriteBytes(dir.file("3.changes"), packet({added(6)}));
  WriteBytes(dir.file("4.changes"), packet({added(7)}));
  {
    auto s = start(dir);
    ASSERT_TRUE(s);
    EXPECT_THAT(idsIn(dir.file("4.snapshot")), ElementsAre(5, 6));
    EXPECT_FALSE(exists(dir.file("3.changes")));
    EXPECT_FALSE(exists(dir.file("3.snapshot")));
    EXPECT_EQ(readLog(dir.file("4.changes")).size(), 1u);
    auto c = connect(*s);
    for (std::uint32_t id : {5, 6, 7}) EXPECT_TRUE(known(c, id)) << id;
    EXPECT_EQ(s->Kill(), kKilled);
  }
  auto s = start(dir);  // snapshot 4, then changes file 4 once
  ASSERT_TRUE(s);
  auto c = connect(*s);
  for (std::uint32_t id : {5, 6, 7}) EXPECT_TRUE(known(c, id)) << id;
}

TEST(Recovery, LeftoverTemporarySnapshotsAreRemoved) {
  TempDir dir;
  snapshotWith(dir, 2, {5});
  WriteBytes(dir.file("2.changes"), {});
  WriteBytes(dir.file("snapshot-3.tmp"), Bytes(100, 1));
  auto s = start(dir);
  ASSERT_TRUE(s);
  EXPECT_THAT(s->Stdout(), HasSubstr("removed snapshot-3.tmp"));
  EXPECT_FALSE(exists(dir.file("snapshot-3.tmp")));
  auto c = connect(*s);
  EXPECT_TRUE(known(c, 5));
}

// The process killed at each crash point of the shut-down's switch and
// snapshot, on a fresh start and on one that replayed (where the snapshot
// points may already fire inside recovery's complete snapshot): the next
// start has every metric that was added.
TEST(RecoveryCrash, ShutDownKilledAtEachPointLosesNothing) {
#ifndef QUARVEL_CRASH_POINTS
  GTEST_SKIP() << "crash points are compiled into test builds only";
#endif
  for (const char* point :
       {"txlog.after-switch", "snapshot.after-metrics", "snapshot.after-rename"}) {
    SCOPED_TRACE(point);
    TempDir dir;
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 10; id < 14; ++id) {
      const bool crash = id % 2 == 0;
      ServerProcess::Options o;
      o.dir = dir.path();
      if (crash) o.env = {{"QUARVEL_CRASH_AT", point}};
      o.waitStarted = false;
      auto s = ServerProcess::Start(o);
      ASSERT_TRUE(s) << ServerProcess::LastError();
      if (!s->process().WaitForStdout("database started")) {
        EXPECT_TRUE(crash);
        EXPECT_EQ(s->process().Wait(), kKilled) << s->Stdout();
        continue;
      }
      auto c = connect(*s);
      ASSERT_TRUE(c.AddMetric({id, MetricType::Instant, 0}));
      ids.push_back(id);
      if (crash) {
        EXPECT_EQ(s->Stop(), kKilled);
      } else {
        EXPECT_EQ(s->Kill(), kKilled);
      }
    }
    EXPECT_GE(ids.size(), 3u);
    auto s = start(dir);
    ASSERT_TRUE(s);
    auto c = connect(*s);
    for (std::uint32_t id : ids) EXPECT_TRUE(known(c, id)) << id;
    EXPECT_EQ(s->Stop(), 0);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(recovery::IsTempSnapshotFileName(e.path().filename().string()));
    }
  }
}

// Batches of three metrics on three connections until the server dies at
// crash point `point` (name:N), then a restart: every acknowledged measure is
// there, the batch in flight on each connection is stored as a prefix at
// most and at least one measure of those batches (never answered) was kept,
// no REDO file is left, and the metrics go on taking pages.
void killedUnderBatchesLosesNothing(const char* point) {
  SCOPED_TRACE(point);
  constexpr std::uint32_t kMetrics = 3;
  constexpr int kBatch = 5000;      // irregular values: each batch fills a page or two
  constexpr int kMaxBatches = 200;  // only bounds a server that never reaches the point
  // Metric id's measures in send order, oldest first.
  auto sent = [](std::uint32_t id, int batches) {
    std::vector<Measure> m;
    for (int i = 0; i < batches * kBatch; ++i) {
      m.push_back({1000 + 60 * static_cast<std::uint32_t>(i),
                   static_cast<double>((i * 7919 + static_cast<int>(id) * 104729) % 100003) / 100});
    }
    return m;
  };
  auto batch = [&](std::uint32_t id, int b) {
    const std::vector<Measure> all = sent(id, b + 1);
    return client::AppendMeasuresReq{id, {all.end() - kBatch, all.end()}};
  };
  {
    TempDir dir;
    int acked[kMetrics + 1] = {};  // batches acknowledged per metric
    {
      auto s = start(dir, {{"QUARVEL_CRASH_AT", point}});
      ASSERT_TRUE(s);
      auto c = connect(*s);
      for (std::uint32_t id = 1; id <= kMetrics; ++id) {
        ASSERT_TRUE(c.AddMetric({id, MetricType::Instant, 2}));
      }
      std::vector<std::thread> loads;
      for (std::uint32_t id = 1; id <= kMetrics; ++id) {
        loads.emplace_back([&, id] {
          auto conn = client::Connection::Connect(s->addr());
          if (!conn) return;
          for (int b = 0; b < kMaxBatches && conn->AppendMeasures(batch(id, b)); ++b) ++acked[id];
        });
      }
      for (auto& t : loads) t.join();
      EXPECT_EQ(s->process().Wait(), kKilled) << s->Stdout();
    }
    auto s = start(dir);
    ASSERT_TRUE(s);
    auto c = connect(*s);
    std::size_t unanswered = 0;  // stored measures of the batches in flight
    for (std::uint32_t id = 1; id <= kMetrics; ++id) {
      SCOPED_TRACE(id);
      EXPECT_LT(acked[id], kMaxBatches);
      const std::vector<Measure> stored = listInstant(c, id);
      const std::vector<Measure> all = sent(id, acked[id] + 1);  // with the one in flight
      ASSERT_GE(stored.size(), static_cast<std::size_t>(acked[id] * kBatch));
      ASSERT_LE(stored.size(), all.size());
      EXPECT_EQ(scaled(stored), scaled({all.begin(), all.begin() + stored.size()}));
      unanswered += stored.size() - static_cast<std::size_t>(acked[id] * kBatch);
    }
    // The kill cut short a change that was never answered and that the
    // restart completed.
    EXPECT_GT(unanswered, 0u);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().extension() == ".redo") << e.path();
    }
    // Each metric goes on from what it kept, through more pages.
    for (std::uint32_t id = 1; id <= kMetrics; ++id) {
      const std::size_t before = listInstant(c, id).size();
      const std::uint32_t next = 1000 + 60 * static_cast<std::uint32_t>(before);
      client::AppendMeasuresReq more{id, {}};
      for (int i = 0; i < kBatch; ++i) {
        more.measures.push_back(
            {next + 60 * static_cast<std::uint32_t>(i), (i * 7919 % 100003) / 100.0});
      }
      ASSERT_TRUE(c.AppendMeasures(more));
      EXPECT_EQ(listInstant(c, id).size(), before + kBatch);
    }
    EXPECT_EQ(s->Stop(), 0);
  }
}

// Killed once the REDO files of a round of batches are deleted and before any
// of those batches reaches the worker: their records are durable but neither
// applied nor answered, and their REDO files are gone. The restart applies
// them from the changes file.
TEST(RecoveryCrash, KilledAfterTheREDOFilesOfBatchesAreDeletedLosesNothing) {
#ifndef QUARVEL_CRASH_POINTS
  GTEST_SKIP() << "crash points are compiled into test builds only";
#endif
  for (const char* point : {"txlog.after-removals:1", "txlog.after-removals:6"}) {
    killedUnderBatchesLosesNothing(point);
  }
}

// Killed on a connection thread once it has forced the pages of its page
// append to disk itself and before the record that commits them is logged:
// the REDO file is complete and the pages are in the files, other connections
// meanwhile mid-way through their own appends. The restart finishes the
// append from the REDO file and logs its record.
TEST(RecoveryCrash, KilledOnceAnAppendForcedItsOwnPagesLosesNothing) {
#ifndef QUARVEL_CRASH_POINTS
  GTEST_SKIP() << "crash points are compiled into test builds only";
#endif
  for (const char* point : {"atree.after-write:1", "atree.after-write:7"}) {
    killedUnderBatchesLosesNothing(point);
  }
}

}  // namespace
}  // namespace quarvel::database
