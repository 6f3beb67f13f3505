// The start step of the listings and their shared lock, driven on the worker
// directly: the test runs the worker's passes itself, puts measures into a
// metric's in-memory page, and stands for the tree on disk by the page
// numbers alone (the start step only keeps them in the listing). The disk
// parts are covered in tests/pagestore and through the real server in
// tests/e2e.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "pagestore/aggregate.h"
#include "pagestore/listing.h"
#include "protocol/writers.h"
#include "server/query.h"
#include "server/worker.h"

namespace quarvel::database {
namespace {

constexpr std::uint32_t kInst = 7;
constexpr std::uint32_t kCum = 8;
constexpr std::uint32_t kLastPage = 41;
constexpr std::uint32_t kRoot = 3;

class RecordingSink final : public ByteSink {
 public:
  IoResult Write(std::span<const std::uint8_t> buf) override {
    ++writes;
    if (failAfter >= 0 && writes > failAfter) return {0, Error("broken pipe")};
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
  std::vector<std::uint8_t> bytes;
  int writes = 0;
  int failAfter = -1;  // -1: never fails
};

// A record stream taken apart: the records of every chunk, and how it ended.
struct Stream {
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<std::uint32_t> chunkSizes;  // records per chunk
  bool ended = false;                     // the end byte 254
  std::uint16_t error = 0;                // an error response instead
};

Stream Parse(const std::vector<std::uint8_t>& b, std::size_t recordSize) {
  Stream s;
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t code = b[i++];
    if (code == proto::ByteOf(proto::ResponseCode::EndOfValue)) {
      s.ended = true;
      break;
    }
    if (code == proto::ByteOf(proto::ResponseCode::Error)) {
      s.error = static_cast<std::uint16_t>(b.at(i) | b.at(i + 1) << 8);
      i += 2;
      break;
    }
    EXPECT_EQ(code, proto::ByteOf(proto::ResponseCode::PartOfValue));
    const std::uint32_t q = proto::wire::Get32(&b.at(i));
    i += 4;
    EXPECT_GE(q, 1u) << "an empty chunk was sent";
    s.chunkSizes.push_back(q);
    for (std::uint32_t k = 0; k < q; ++k, i += recordSize) {
      s.records.emplace_back(b.begin() + i, b.begin() + i + recordSize);
    }
  }
  EXPECT_EQ(i, b.size()) << "bytes after the end of the stream";
  return s;
}

std::vector<std::uint32_t> InstantTimes(const Stream& s) {
  std::vector<std::uint32_t> out;
  for (const auto& r : s.records) out.push_back(proto::GetInstantMeasure(r.data()).timestamp);
  return out;
}

// (timestamp, total) of each cumulative record.
std::vector<std::pair<std::uint32_t, double>> CumulativeTotals(const Stream& s) {
  std::vector<std::pair<std::uint32_t, double>> out;
  for (const auto& r : s.records) {
    auto m = proto::GetCumulativeMeasure(r.data());
    out.emplace_back(m.timestamp, m.total);
  }
  return out;
}

class QueryWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_.metrics().emplace(kInst, std::make_unique<_metric>(MetricType::Instant, 0));
    worker_.metrics().emplace(kCum, std::make_unique<_metric>(MetricType::Cumulative, 0));
  }

  _metric& metric(std::uint32_t id) { return *worker_.metrics().at(id); }
  // Measures at t = 100, 110, ..., 190 with value t / 10 (instant) or the
  // running value 10, 20, ... (cumulative).
  void fill(std::uint32_t id) {
    for (std::uint32_t t = 100, k = 1; t <= 190; t += 10, ++k) {
      metric(id).AppendMeasure(t, id == kInst ? t / 10.0 : 10.0 * k);
    }
  }
  // The metric has older measures on disk.
  void withPages(std::uint32_t id) {
    metric(id).root_page_no = kRoot;
    metric(id).last_page_no = kLastPage;
  }
  const metricLockEntry* entry(std::uint32_t id) {
    auto it = worker_.metricLockEntries().find(id);
    return it == worker_.metricLockEntries().end() ? nullptr : &it->second;
  }

  // A held listing writing to sink_, as the connection thread makes one.
  std::unique_ptr<atree::Listing> listing(const atree::ListingSpec& shape) {
    auto l = atree::Listing::Make(sink_, shape);
    EXPECT_TRUE(l.has_value());
    (*l)->Hold();
    return std::move(*l);
  }

  // The result of a list job and what its listing kept for the disk part.
  struct Listed {
    ResultCode result_code = QueryDone;
    std::uint32_t page_no = 0;
    std::optional<Measure> open;  // the open cumulative record
  };

  // Runs a list job through one worker pass. The worker must not have
  // written to the connection; the listing is then closed and the stream
  // parsed.
  Listed run(std::uint32_t id, const atree::ListingSpec& shape, std::size_t recordSize,
             Stream* stream) {
    auto l = listing(shape);
    OneShot<ResultCode> slot;
    worker_.appendJobToWorkerQueue(tryListReq{id, l.get(), &slot});
    worker_.DoWork();
    EXPECT_EQ(sink_.writes, 0) << "the worker wrote to the connection";
    Listed r{slot.get(), l->disk_page_no(), l->open_record()};
    EXPECT_TRUE(l->Close());
    *stream = Parse(sink_.bytes, recordSize);
    return r;
  }

  static atree::ListingSpec range(MetricType type, std::uint32_t since, std::uint32_t until) {
    return {type, atree::ListingScope::kRange, since, until};
  }
  Listed listInstant(std::uint32_t id, std::uint32_t since, std::uint32_t until, Stream* s) {
    return run(id, range(MetricType::Instant, since, until), 12, s);
  }
  Listed listCumulative(std::uint32_t id, std::uint32_t since, std::uint32_t until, Stream* s) {
    return run(id, range(MetricType::Cumulative, since, until), 20, s);
  }

  RecordingSink sink_;
  Worker worker_;
};

TEST_F(QueryWorkerTest, InstantRangesFromMemory) {
  fill(kInst);
  struct Case {
    const char* name;
    std::uint32_t since, until;
    bool pages;
    ResultCode code;
    std::vector<std::uint32_t> times;
  };
  const std::vector<Case> cases = {
      {"inside", 125, 165, false, QueryDone, {160, 150, 140, 130}},
      {"bounds inclusive", 130, 160, false, QueryDone, {160, 150, 140, 130}},
      {"reaches the page's start, no pages", 50, 120, false, QueryDone, {120, 110, 100}},
      {"reaches the page's start, pages", 50, 120, true, UntilFound, {120, 110, 100}},
      {"starts at the oldest measure", 100, 120, true, QueryDone, {120, 110, 100}},
      {"after every measure", 191, 300, true, QueryDone, {}},
      {"before the page, pages", 10, 99, true, UntilNotFound, {}},
      {"before the page, no pages", 10, 99, false, QueryDone, {}},
      {"between two measures", 131, 139, true, QueryDone, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metric(kInst).root_page_no = c.pages ? kRoot : 0;
    metric(kInst).last_page_no = c.pages ? kLastPage : 0;
    sink_ = RecordingSink();
    Stream s;
    Listed r = listInstant(kInst, c.since, c.until, &s);
    EXPECT_EQ(r.result_code, c.code);
    if (c.code == UntilFound) {
      EXPECT_EQ(r.page_no, kLastPage);
    } else if (c.code == UntilNotFound) {
      EXPECT_EQ(r.page_no, kRoot);
    }
    EXPECT_EQ(InstantTimes(s), c.times);
    EXPECT_TRUE(s.ended);
    // A shared lock exactly while the answer goes on on disk.
    if (c.code == QueryDone) {
      EXPECT_EQ(entry(kInst), nullptr);
    } else {
      ASSERT_NE(entry(kInst), nullptr);
      EXPECT_EQ(entry(kInst)->rlocks, 1);
      worker_.metricRUnlock(kInst);
      worker_.DoWork();
      EXPECT_EQ(entry(kInst), nullptr);
    }
  }
}

TEST_F(QueryWorkerTest, CumulativeRangesCarryTotalsOverTheNextOlderMeasure) {
  fill(kCum);  // (100, 10), (110, 20), ..., (190, 100)
  struct Case {
    const char* name;
    std::uint32_t since, until;
    bool pages;
    ResultCode code;
    std::vector<std::pair<std::uint32_t, double>> totals;
    std::uint32_t endT = 0;  // the open record handed to the disk part
  };
  const std::vector<Case> cases = {
      {"inside", 125, 145, false, QueryDone, {{140, 10}, {130, 10}}},
      {"starts at a measure", 130, 140, false, QueryDone, {{140, 10}, {130, 10}}},
      {"oldest measure counts its whole value", 0, 115, false, QueryDone, {{110, 10}, {100, 10}}},
      {"oldest in memory waits for the disk", 100, 115, true, UntilFound, {{110, 10}}, 100},
      {"no measure in the range", 131, 139, true, QueryDone, {}},
      {"since after until", 141, 140, true, QueryDone, {}},
      {"before the page", 1, 99, true, UntilNotFound, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metric(kCum).root_page_no = c.pages ? kRoot : 0;
    metric(kCum).last_page_no = c.pages ? kLastPage : 0;
    sink_ = RecordingSink();
    Stream s;
    Listed r = listCumulative(kCum, c.since, c.until, &s);
    EXPECT_EQ(r.result_code, c.code);
    EXPECT_EQ(CumulativeTotals(s), c.totals);
    if (c.code == UntilFound) {
      EXPECT_EQ(r.page_no, kLastPage);
      ASSERT_TRUE(r.open.has_value());
      EXPECT_EQ(r.open->timestamp, c.endT);
      EXPECT_EQ(r.open->value, 10.0);
    }
    if (c.code != QueryDone) {
      worker_.metricRUnlock(kCum);
      worker_.DoWork();
    }
    EXPECT_EQ(entry(kCum), nullptr);
  }
}

TEST_F(QueryWorkerTest, WholeHistoryListings) {
  fill(kInst);
  fill(kCum);
  {
    Stream s;
    auto r = run(kInst, atree::ListingSpec{MetricType::Instant, atree::ListingScope::kAll}, 12, &s);
    EXPECT_EQ(r.result_code, QueryDone);
    EXPECT_EQ(InstantTimes(s),
              (std::vector<std::uint32_t>{190, 180, 170, 160, 150, 140, 130, 120, 110, 100}));
  }
  withPages(kCum);
  sink_ = RecordingSink();
  Stream s;
  auto r =
      run(kCum, atree::ListingSpec{MetricType::Cumulative, atree::ListingScope::kAll}, 20, &s);
  EXPECT_EQ(r.result_code, UntilFound);
  EXPECT_EQ(r.page_no, kLastPage);
  ASSERT_TRUE(r.open.has_value());
  EXPECT_EQ(r.open->timestamp, 100u);
  EXPECT_EQ(s.records.size(), 9u);  // (100, 10) waits for its older neighbour
  EXPECT_EQ(entry(kCum)->rlocks, 1);
}

TEST_F(QueryWorkerTest, EmptyMetricWrongTypeAndUnknownMetric) {
  Stream s;
  EXPECT_EQ(listInstant(kInst, 0, 1000, &s).result_code, QueryDone);
  EXPECT_TRUE(s.records.empty() && s.ended);
  EXPECT_EQ(sink_.bytes, std::vector<std::uint8_t>{proto::ByteOf(proto::ResponseCode::EndOfValue)});
  sink_ = RecordingSink();
  EXPECT_EQ(listInstant(kCum, 0, 1000, &s).result_code, WrongMetricType);
  sink_ = RecordingSink();
  EXPECT_EQ(listCumulative(kInst, 0, 1000, &s).result_code, WrongMetricType);
  sink_ = RecordingSink();
  EXPECT_EQ(listCumulative(99, 0, 1000, &s).result_code, NoMetric);
  EXPECT_TRUE(worker_.metricLockEntries().empty());
}

// A page of more measures than one decoded block (256): ranges that start at,
// just before and just after a block's edge give what the measures of
// ReverseWalk give one by one, for the range listing and for hourly periods
// (the bytes of the whole stream).
TEST_F(QueryWorkerTest, StartStepsAgreeWithAWalkMeasureByMeasureAcrossBlockEdges) {
  constexpr int kMeasures = 700;
  for (int i = 0; i < kMeasures; ++i) {
    metric(kInst).AppendMeasure(1'767'225'600u + 60u * static_cast<std::uint32_t>(i),
                                (i * 37 % 101) / 4.0);
  }
  withPages(kInst);
  std::vector<std::pair<std::uint32_t, double>> walked;  // newest first
  metric(kInst).ReverseWalk([&](std::uint32_t t, double v) {
    walked.emplace_back(t, v);
    return true;
  });
  ASSERT_EQ(walked.size(), static_cast<std::size_t>(kMeasures));
  const std::uint32_t until = walked[3].first;
  for (int back : {254, 255, 256, 257, 511, 512, kMeasures - 1, kMeasures}) {
    const std::uint32_t since = back < kMeasures ? walked[static_cast<std::size_t>(back)].first : 0;
    SCOPED_TRACE(::testing::Message() << "since the " << back << "th newest");
    std::vector<std::uint32_t> times;
    for (const auto& [t, v] : walked) {
      if (t <= until && t >= since) times.push_back(t);
    }
    sink_ = RecordingSink();
    Stream s;
    const ResultCode code = listInstant(kInst, since, until, &s).result_code;
    EXPECT_EQ(code, back < kMeasures ? QueryDone : UntilFound);
    EXPECT_EQ(InstantTimes(s), times);
    if (code != QueryDone) {
      worker_.metricRUnlock(kInst);
      worker_.DoWork();
    }

    constexpr std::uint8_t kFuncs = AggregateMin | AggregateMax | AggregateAvg;
    RecordingSink expected;
    {
      proto::InstantPeriodsWriter model(expected, kFuncs);
      model.Hold();
      auto agg = atree::NewInstantAggregator({GroupBy::GroupByHour, 0, 0});
      atree::InstantPeriod p;
      for (const auto& [t, v] : walked) {
        if (t > until) continue;
        if (t < since) {
          agg->FillPeriod(t, &p);
          ASSERT_TRUE(model.WritePeriod(p));
          break;
        }
        if (agg->Feed(t, v, &p)) {
          ASSERT_TRUE(model.WritePeriod(p));
        }
      }
      ASSERT_TRUE(model.Close());  // an open period goes on on disk
    }
    sink_ = RecordingSink();
    const atree::ListingSpec hourly{MetricType::Instant,  atree::ListingScope::kPeriods,
                                    since,                until,
                                    GroupBy::GroupByHour, 0,
                                    0,                    kFuncs};
    // Periods end only at a measure older than the range.
    const ResultCode periodsCode = back < kMeasures - 1 ? QueryDone : UntilFound;
    EXPECT_EQ(run(kInst, hourly, 36, &s).result_code, periodsCode);
    EXPECT_EQ(sink_.bytes, expected.bytes);
    if (periodsCode != QueryDone) {
      worker_.metricRUnlock(kInst);
      worker_.DoWork();
    }
    EXPECT_EQ(entry(kInst), nullptr);
  }
}

TEST_F(QueryWorkerTest, PeriodsFromMemoryCloseAtTheMeasureBeforeTheRange) {
  // One measure a minute for three hours (UTC hours, whatever the zone: the
  // period values are not looked at here).
  for (std::uint32_t t = 3600 * 10; t < 3600 * 13; t += 60) {
    metric(kCum).AppendMeasure(t, t - 36000.0);
  }
  Stream s;
  auto r = run(kCum,
               {MetricType::Cumulative, atree::ListingScope::kPeriods, 3600 * 11 + 30, 3600 * 13,
                GroupBy::GroupByHour},
               28, &s);
  EXPECT_EQ(r.result_code, QueryDone);
  ASSERT_GE(s.records.size(), 2u);
  // The oldest period's baseline is the measure just before the range.
  auto oldest = proto::GetCumulativePeriod(s.records.back().data());
  EXPECT_EQ(oldest.since, 3600u * 11);
  double sum = 0;
  for (const auto& rec : s.records) sum += proto::GetCumulativePeriod(rec.data()).total;
  EXPECT_DOUBLE_EQ(sum, (3600 * 13 - 60) - 3600 * 11);  // newest value minus the baseline
}

TEST_F(QueryWorkerTest, TheWorkerNeverWritesEvenWhenChunksFill) {
  // 300 cumulative records make four 1500-byte chunks while the worker runs.
  for (std::uint32_t t = 1; t <= 301; ++t) metric(kCum).AppendMeasure(t, t);
  withPages(kCum);
  Stream s;
  Listed r = listCumulative(kCum, 0, 1000, &s);  // checks writes == 0
  EXPECT_EQ(r.result_code, UntilFound);
  EXPECT_EQ(s.chunkSizes, (std::vector<std::uint32_t>{75, 75, 75, 75}));
}

TEST_F(QueryWorkerTest, ListingsWaitForABatchAndStartBeforeLaterModifications) {
  fill(kInst);
  withPages(kInst);
  OneShot<tryAppendMeasuresResult> batch;
  worker_.appendJobToWorkerQueue(tryAppendMeasuresReq{kInst, &batch});
  worker_.DoWork();
  ASSERT_EQ(batch.get().result_code, CanAppend);

  auto w1 = listing({MetricType::Instant, atree::ListingScope::kAll});
  auto w2 = listing(range(MetricType::Instant, 195, 250));
  OneShot<ResultCode> first, second;
  OneShot<tryAppendMeasureResult> append;
  worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kInst, 300, 1, &append});
  worker_.appendJobToWorkerQueue(tryListReq{kInst, w1.get(), &first});
  worker_.appendJobToWorkerQueue(tryListReq{kInst, w2.get(), &second});
  worker_.DoWork();
  EXPECT_FALSE(first.ready() || second.ready() || append.ready());
  EXPECT_EQ(entry(kInst)->wait_queue.size(), 3u);

  // The batch's last record: both listings start, see its measures, and take
  // shared locks; the append that arrived before them waits for those.
  txlog::Changes changes;
  changes.Records.push_back(
      txlog::AppendedMeasuresExtended{{kInst, {{200, 20}, {210, 21}}}, false});
  worker_.appendJobToWorkerQueue(Job(std::move(changes)));
  worker_.DoWork();
  EXPECT_EQ(sink_.writes, 0);
  EXPECT_EQ(first.get(), UntilFound);
  EXPECT_EQ(second.get(), QueryDone);  // starts after 194, so no disk
  EXPECT_FALSE(append.ready());
  EXPECT_EQ(entry(kInst)->rlocks, 1);
  EXPECT_TRUE(w2->Close());
  EXPECT_EQ(InstantTimes(Parse(sink_.bytes, 12)), (std::vector<std::uint32_t>{210, 200}));

  worker_.metricRUnlock(kInst);
  worker_.DoWork();
  EXPECT_EQ(append.get().result_code, CanAppend);
}

TEST_F(QueryWorkerTest, DeleteWaitsForADiskQueryAndLaterListingsSeeAnEmptyMetric) {
  fill(kCum);
  withPages(kCum);
  auto w = listing({MetricType::Cumulative, atree::ListingScope::kAll});
  OneShot<ResultCode> reading;
  worker_.appendJobToWorkerQueue(tryListReq{kCum, w.get(), &reading});
  OneShot<tryDeleteMeasuresResult> del;
  worker_.appendJobToWorkerQueue(tryDeleteMeasuresReq{kCum, 0, &del});
  worker_.DoWork();
  EXPECT_EQ(reading.get(), UntilFound);
  EXPECT_FALSE(del.ready());

  worker_.metricRUnlock(kCum);  // the disk part is done
  worker_.DoWork();
  ASSERT_TRUE(del.ready());
  tryDeleteMeasuresResult granted = del.get();
  EXPECT_EQ(granted.result_code, Succeed);
  EXPECT_EQ(granted.root_page_no, kRoot);

  Stream s;
  sink_ = RecordingSink();
  auto late = listing(range(MetricType::Cumulative, 0, 1000));
  OneShot<ResultCode> lateSlot;
  worker_.appendJobToWorkerQueue(tryListReq{kCum, late.get(), &lateSlot});
  worker_.DoWork();
  EXPECT_FALSE(lateSlot.ready());

  txlog::Changes changes;
  changes.Records.push_back(txlog::DeletedMeasures{kCum, {kLastPage}, {kRoot}});
  worker_.appendJobToWorkerQueue(Job(std::move(changes)));
  worker_.DoWork();
  EXPECT_EQ(lateSlot.get(), QueryDone);
  EXPECT_TRUE(late->Close());
  EXPECT_EQ(sink_.bytes, std::vector<std::uint8_t>{proto::ByteOf(proto::ResponseCode::EndOfValue)});
  EXPECT_EQ(metric(kCum).root_page_no, 0u);
  EXPECT_TRUE(worker_.metricLockEntries().empty());
}

TEST_F(QueryWorkerTest, AListingWaitingForADeletedMetricHearsNoMetric) {
  fill(kInst);
  OneShot<tryDeleteMetricResult> del;
  worker_.appendJobToWorkerQueue(tryDeleteMetricReq{kInst, &del});
  auto w = listing({MetricType::Instant, atree::ListingScope::kAll});
  OneShot<ResultCode> slot;
  worker_.appendJobToWorkerQueue(tryListReq{kInst, w.get(), &slot});
  worker_.DoWork();
  EXPECT_FALSE(slot.ready());
  txlog::Changes changes;
  changes.Records.push_back(txlog::DeletedMetric{kInst, {}, {}});
  worker_.appendJobToWorkerQueue(Job(std::move(changes)));
  worker_.DoWork();
  EXPECT_EQ(slot.get(), NoMetric);
}

// The connection thread's answer once the worker is done.
TEST(AnswerListTest, OutcomesOnTheWire) {
  struct Case {
    const char* name;
    ResultCode code;
    bool diskFails;
    std::vector<std::uint32_t> chunks;  // records per chunk sent
    bool ended;
    std::uint16_t error;
    bool released;
  };
  const std::vector<Case> cases = {
      {"from memory", QueryDone, false, {3}, true, 0, false},
      {"disk part", UntilFound, false, {125, 28}, true, 0, true},
      {"tree search", UntilNotFound, false, {125, 28}, true, 0, true},
      // The first full chunk went out; the rest is dropped for the error.
      {"disk part fails", UntilFound, true, {125}, false, proto::ErrUnexpected, true},
      {"no metric", NoMetric, false, {}, false, proto::ErrNoMetric, false},
      {"wrong type", WrongMetricType, false, {}, false, proto::ErrWrongMetricType, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    proto::InstantMeasureWriter w(sink);
    w.Hold();
    for (std::uint32_t t = 1000; t > 997; --t) w.BufferMeasure({t, 1});  // the worker's part
    bool released = false;
    AnswerList(
        sink, w, c.code,
        [&]() -> Status {
          for (std::uint32_t t = 900; t > 750; --t) {
            if (auto st = w.WriteMeasure({t, 2}); !st) return st;
            if (c.diskFails && t == 760) return Fail("fetchDataPage(5): read 0 instead of 8192");
          }
          return Ok();
        },
        [&] { released = true; });
    Stream s = Parse(sink.bytes, 12);
    EXPECT_EQ(s.chunkSizes, c.chunks);
    EXPECT_EQ(s.ended, c.ended);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(released, c.released);
  }
}

// A long listing through the coalescing sink: the same bytes in far fewer
// writes, and a failed write reported from then on.
TEST(CoalescingSinkTest, SameStreamFewerWritesAndStickyErrors) {
  RecordingSink direct, coalesced;
  CoalescingSink out(coalesced);
  proto::InstantMeasureWriter a(direct), b(out);
  for (std::uint32_t t = 10000; t > 0; --t) {
    ASSERT_TRUE(a.WriteMeasure({t, 0.5}));
    ASSERT_TRUE(b.WriteMeasure({t, 0.5}));
  }
  ASSERT_TRUE(a.Close());
  ASSERT_TRUE(b.Close());
  ASSERT_TRUE(out.Flush());
  EXPECT_EQ(coalesced.bytes, direct.bytes);
  EXPECT_EQ(direct.writes, 81);  // 80 full chunks of 125, then the rest with the end byte
  EXPECT_LE(coalesced.writes,
            static_cast<int>(direct.bytes.size() / CoalescingSink::kCoalesceSize) + 1);

  RecordingSink broken;
  broken.failAfter = 0;
  CoalescingSink failing(broken);
  proto::InstantMeasureWriter c(failing);
  Status st = Ok();
  for (std::uint32_t t = 10000; t > 0 && st; --t) st = c.WriteMeasure({t, 0.5});
  EXPECT_FALSE(st);
  EXPECT_FALSE(failing.Flush());
  const std::uint8_t one = 1;
  EXPECT_TRUE(failing.Write(std::span(&one, 1)).err.has_value());
}

TEST(CorrectToFHDTest, ShiftsByWholeHoursAndWraps) {
  EXPECT_EQ(correctToFHD(1000, 3), 1000u + 3 * 3600);
  EXPECT_EQ(correctToFHD(4294967295u, 1), 3599u);
}

}  // namespace
}  // namespace quarvel::database
