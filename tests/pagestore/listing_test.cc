/*
 * Checks listings of measures and periods against results worked out by hand, by an in-memory
 * model, or by feeding measures one at a time. A test fills pages, runs ListStored or
 * ListWithMemory with a ListingSpec, and decodes what the listing wrote into a StreamSink. Those
 * two helpers keep the order of calls a listing needs: Make, a start step, ListOnDisk, then Close.
 * The tests also check that fetched pages are given back, on success as on failure. The early
 * groups run on FakePages, and the last group repeats the work on a real store with files on disk.
 */
#include "pagestore/listing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "compression/timestamp_codec.h"
#include "compression/value_codec.h"
#include "pagestore/atree_data_pages.h"
#include "pagestore/pagestore_testing.h"
#include "protocol/writers.h"
#include "read_fixture.h"
#include "testutil/scoped_env.h"

namespace quarvel::atree {
namespace {

using testing::FakePages;

// Collects what the writers send; can be told to fail from the nth write on.
class StreamSink final : public ByteSink {
 public:
  // A refused write stores nothing and is not counted, so writes_ stays at the limit and every
  // later write is refused too.
  IoResult Write(std::span<const std::uint8_t> buf) override {
    if (failFromWrite_ >= 0 && writes_ >= failFromWrite_) {
      return {0, Error("write tcp: connection reset by peer")};
    }
    ++writes_;
    bytes_.insert(bytes_.end(), buf.begin(), buf.end());
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
  // Counts from zero: 0 refuses the first write, 1 lets one through and refuses the second. The
  // negative default refuses none.
  void FailFromWrite(int n) { failFromWrite_ = n; }

  // The records of a finished stream (chunks, then 254), each `size` bytes.
  std::vector<std::vector<std::uint8_t>> Records(std::size_t size) const {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t pos = 0;
    // A chunk is the byte 255, a four-byte record count, then the records. With size 10 and a
    // count of 2, a chunk takes 1 + 4 + 20 = 25 bytes, and the next marker is looked for right
    // after it.
    while (pos < bytes_.size() && bytes_[pos] == 255) {
      const std::uint32_t q = bin::GetUint32(&bytes_[pos + 1]);
      pos += 5;
      for (std::uint32_t i = 0; i < q; ++i, pos += size) {
        out.emplace_back(bytes_.begin() + pos, bytes_.begin() + pos + size);
      }
    }
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. An
    // empty stream fails here too, as even a listing without records must send the end byte.
    EXPECT_EQ(pos + 1, bytes_.size()) << "stream must end with one end byte";
    // The check above doesn't stop the function, so this keeps a stream without an end byte from
    // being read past its end.
    if (pos < bytes_.size()) {
      EXPECT_EQ(bytes_[pos], 254);
    }
    return out;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  int writes_ = 0;
  int failFromWrite_ = -1;
};

std::vector<proto::InstantMeasure> InstantRecords(const StreamSink& sink) {
  std::vector<proto::InstantMeasure> out;
  for (const auto& r : sink.Records(proto::kInstantMeasureSize)) {
    out.push_back(proto::GetInstantMeasure(r.data()));
  }
  return out;
}
std::vector<proto::CumulativeMeasure> CumulativeRecords(const StreamSink& sink) {
  std::vector<proto::CumulativeMeasure> out;
  for (const auto& r : sink.Records(proto::kCumulativeMeasureSize)) {
    out.push_back(proto::GetCumulativeMeasure(r.data()));
  }
  return out;
}
std::vector<proto::InstantPeriod> InstantPeriodRecords(const StreamSink& sink) {
  std::vector<proto::InstantPeriod> out;
  // Cutting at the maximum size works only while each record in the stream has that full size. The
  // 7 passed to the decoder is the same value that Periods() puts last in its ListingSpec, so
  // change both together.
  for (const auto& r : sink.Records(proto::kMaxInstantPeriodSize)) {
    out.push_back(proto::GetInstantPeriod(r.data(), 7));
  }
  return out;
}
std::vector<proto::CumulativePeriod> CumulativePeriodRecords(const StreamSink& sink) {
  std::vector<proto::CumulativePeriod> out;
  for (const auto& r : sink.Records(proto::kCumulativePeriodSize)) {
    out.push_back(proto::GetCumulativePeriod(r.data()));
  }
  return out;
}

// Newest first, a block at a time.
class VectorBlocks final : public MeasureBlocks {
 public:
  // measures: oldest first.
  explicit VectorBlocks(const std::vector<Measure>& measures)
      : measures_(measures.rbegin(), measures.rend()) {}
  // Fills at most `max` entries and goes on from there at the next call. With 5 measures and max 2
  // the calls return 2, 2, 1 and then 0, which marks the end.
  Result<int> Next(std::uint32_t* ts, double* vs, int max) override {
    int n = 0;
    for (; n < max && next_ < measures_.size(); ++n, ++next_) {
      ts[n] = measures_[next_].timestamp;
      vs[n] = measures_[next_].value;
    }
    return n;
  }

 private:
  // Held reversed, newest first, so that Next can simply walk forward.
  std::vector<Measure> measures_;
  std::size_t next_ = 0;
};

ListingSpec Range(MetricType type, std::uint32_t since, std::uint32_t until) {
  return {type, ListingScope::kRange, since, until};
}
ListingSpec All(MetricType type) { return {type, ListingScope::kAll}; }
ListingSpec Periods(MetricType type, std::uint32_t since, std::uint32_t until, GroupBy by,
                    int fhd, int ldm) {
  // The last 7 must agree with the one InstantPeriodRecords decodes with.
  return {type, ListingScope::kPeriods, since, until, by, fhd, ldm, 7};
}

// The stored pages alone, the disk part beginning at `start` from page `no`;
// then the stream is closed.
Status ListStored(DataPageSource& pages, ByteSink& sink, const ListingSpec& shape,
                  DiskStart start, PageNo no, std::uint8_t digits) {
  // A spec that Make refuses ends here with its error, before a page is read.
  auto listing = Listing::Make(sink, shape);
  if (!listing) return Fail(listing.error());
  (*listing)->StartOnDisk(start, no, digits);
  // The first error is returned as it is and Close is not called, so the failure tests see the
  // message of the step that failed.
  if (Status st = (*listing)->ListOnDisk(pages); !st) return st;
  return (*listing)->Close();
}

// As the database lists: the start step over an in-memory page of `memory`
// (oldest first, newer than every stored measure; the stored pages behind it,
// root page 1), then the disk part where the start step left off.
Status ListWithMemory(FakePages& pages, ByteSink& sink, const ListingSpec& shape,
                      const std::vector<Measure>& memory, std::uint8_t digits) {
  auto listing = Listing::Make(sink, shape);
  if (!listing) return Fail(listing.error());
  Listing& l = **listing;
  // Hold comes before the start step and SendHeld after it, so output of the memory part goes out
  // before the disk part begins. An error from SendHeld returns before any stored page is listed.
  l.Hold();
  VectorBlocks blocks(memory);
  // Describes the memory page by its oldest and newest measure, so `memory` must not be empty:
  // front() and back() need an element.
  const MemoryPage page{memory.front().timestamp, memory.front().value, memory.back().timestamp,
                        digits, 1, pages.lastPageNo()};
  (void)l.StartInMemory(page, blocks);
  if (Status st = l.SendHeld(); !st) return st;
  if (Status st = l.ListOnDisk(pages); !st) return st;
  return l.Close();
}

// Worked example: stored (t1, 10), (t2, 15), (t3, 21), one per page.
class CumulativeExampleTest : public ::testing::Test {
 protected:
  // t4 is not stored. It serves as the time of a measure still in memory.
  static constexpr std::uint32_t t1 = 1000, t2 = 2000, t3 = 3000, t4 = 4000;
  void SetUp() override {
    // With one measure per page, each total needs the value from the page before, so these small
    // cases also cover the step from page to page.
    pages_.AddMetric(MetricType::Cumulative, 0, {{t1, 10}, {t2, 15}, {t3, 21}}, 1);
  }
  std::vector<proto::CumulativeMeasure> Find(std::uint32_t since, std::uint32_t until) {
    StreamSink sink;
    auto status = ListStored(pages_, sink, Range(MetricType::Cumulative, since, until),
                             DiskStart::kFromRoot, 9, 0);
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // status that succeeded.
    EXPECT_TRUE(status.has_value()) << status.error().message();
    EXPECT_TRUE(pages_.AllReleased());
    return CumulativeRecords(sink);
  }
  FakePages pages_;
};

using CM = proto::CumulativeMeasure;

TEST_F(CumulativeExampleTest, WholeRange) {
  // Each total is the value less the next older value: 21 - 15 = 6 and 15 - 10 = 5. The oldest
  // measure has nothing before it, so its total is its own value, 10.
  EXPECT_EQ(Find(t1, t3), (std::vector<CM>{{t3, 21, 6}, {t2, 15, 5}, {t1, 10, 10}}));
  EXPECT_EQ(Find(0, UINT32_MAX), (std::vector<CM>{{t3, 21, 6}, {t2, 15, 5}, {t1, 10, 10}}));
}

TEST_F(CumulativeExampleTest, OlderMeasureGivesOnlyTheTotal) {
  // t1 lies before the range, yet its value is needed for the total of t2, 15 - 10 = 5. It must be
  // read without being sent as a record.
  EXPECT_EQ(Find(t2, t3 + 5), (std::vector<CM>{{t3, 21, 6}, {t2, 15, 5}}));
  EXPECT_EQ(Find(t2, t2), (std::vector<CM>{{t2, 15, 5}}));
}

// Nothing qualifies, but Records still requires the end byte, so this also checks that an empty
// listing is properly closed.
TEST_F(CumulativeExampleTest, RangeBeforeEverything) { EXPECT_TRUE(Find(0, t1 - 1).empty()); }

TEST_F(CumulativeExampleTest, ContinueWithPendingMeasure) {
  StreamSink sink;
  ASSERT_TRUE(
      ListWithMemory(pages_, sink, Range(MetricType::Cumulative, t1, t4), {{t4, 30}}, 0)
          .has_value());
  // The total of t4 can be known only once the newest stored measure has been read: 30 - 21 = 9.
  // It still has to come out first, as the newest record.
  EXPECT_EQ(CumulativeRecords(sink),
            (std::vector<CM>{{t4, 30, 9}, {t3, 21, 6}, {t2, 15, 5}, {t1, 10, 10}}));
  EXPECT_TRUE(pages_.AllReleased());
}

TEST(InstantRangeTest, BoundariesAreIncluded) {
  FakePages pages;
  // Two measures per page put 10 and 20 on one page and 30 and 40 on the next. The range 20 to 30
  // therefore crosses the page border and cuts a measure off each page.
  pages.AddMetric(MetricType::Instant, 1, {{10, 1.5}, {20, 2.5}, {30, 3.5}, {40, 4.5}}, 2);
  StreamSink sink;
  ASSERT_TRUE(ListStored(pages, sink, Range(MetricType::Instant, 20, 30), DiskStart::kFromRoot, 7, 1)
                  .has_value());
  EXPECT_EQ(InstantRecords(sink), (std::vector<proto::InstantMeasure>{{30, 3.5}, {20, 2.5}}));
  EXPECT_TRUE(pages.AllReleased());
}

// ---- A model of the data, and every operation compared with it ----

struct Model {
  MetricType type;
  std::vector<Measure> stored;  // oldest first

  // Cumulative records of the range, newest first, totals against the next
  // older stored measure (or `pending` newer than everything stored).
  std::vector<CM> CumulativeRange(std::uint32_t since, std::uint32_t until,
                                  std::optional<Measure> pending = {}) const {
    // A pending measure goes to the end, which keeps the list oldest first only if it is newer
    // than everything stored.
    std::vector<Measure> all = stored;
    if (pending) all.push_back(*pending);
    std::vector<CM> out;
    // The index is unsigned, so the test comes before the decrement: the body sees the last index
    // down to 0 and the loop ends without wrapping.
    for (std::size_t i = all.size(); i-- > 0;) {
      const Measure& m = all[i];
      if (m.timestamp < since || m.timestamp > until) continue;
      // Looks into the full list and not the range, so a measure just older than `since` still
      // counts for the total.
      out.push_back({m.timestamp, m.value, i > 0 ? m.value - all[i - 1].value : m.value});
    }
    return out;
  }
  std::vector<proto::InstantMeasure> InstantRange(std::uint32_t since, std::uint32_t until) const {
    std::vector<proto::InstantMeasure> out;
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
      if (it->timestamp >= since && it->timestamp <= until)
        out.push_back({it->timestamp, it->value});
    }
    return out;
  }

  // Period records as a query gives them: `memory` holds measures newer than
  // everything stored (oldest first) that were fed before the stored ones.
  template <class Period>
  std::vector<Period> Periods(GroupBy by, int fhd, int ldm, std::uint32_t since,
                              std::uint32_t until, const std::vector<Measure>& memory = {}) const {
    // Appending memory keeps the list oldest first, since its measures are newer than the stored
    // ones. The backward walk below depends on that order.
    std::vector<Measure> all = stored;
    all.insert(all.end(), memory.begin(), memory.end());
    std::vector<Measure> in;  // newest first
    std::optional<Measure> stop;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->timestamp > until) continue;
      if (it->timestamp < since) {
        // The first measure older than `since` belongs to no period, but the oldest period in the
        // range takes its start time and base value from it.
        stop = *it;
        break;
      }
      in.push_back(*it);
    }
    // The result of Make is dereferenced without a check, so `by`, `fhd` and `ldm` must be a
    // grouping that Make accepts.
    auto periodOf = [&](std::uint32_t t) { return (*PeriodGrouping::Make(by, fhd, ldm))(t); };
    std::vector<Period> out;
    for (std::size_t i = 0; i < in.size();) {
      std::size_t j = i;
      while (j < in.size() && periodOf(in[j].timestamp) == periodOf(in[i].timestamp)) ++j;
      // in[i..j) is one period; the measure just older is in[j] or stop.
      std::optional<Measure> older = j < in.size() ? std::optional<Measure>(in[j]) : stop;
      const Measure& newest = in[i];
      const Measure& oldest = in[j - 1];
      Period p{};
      p.period = periodOf(newest.timestamp);
      // A period starts at the measure before its own oldest one, if there is any, so neighbouring
      // periods meet at that time without a gap.
      p.since = older ? older->timestamp : oldest.timestamp;
      p.until = newest.timestamp;
      if constexpr (std::is_same_v<Period, proto::InstantPeriod>) {
        // Only the period's own measures count for min, max and average. The older one gives just
        // the start time.
        p.min = p.max = newest.value;
        double sum = 0;
        for (std::size_t k = i; k < j; ++k) {
          p.min = std::min(p.min, in[k].value);
          p.max = std::max(p.max, in[k].value);
          sum += in[k].value;
        }
        // A plain mean over the number of measures, not weighted by the time between them. j is
        // past i here, so the divisor is at least 1.
        p.avg = sum / static_cast<double>(j - i);
      } else {
        p.end_value = newest.value;
        // Take 10 and 15 in one hour and 21 in the next, with nothing older. The newer period
        // totals 21 - 15 = 6 and the older one 15 - 10 = 5. Without an older measure the base is
        // the period's own oldest value, so a lone measure totals 0, unlike in CumulativeRange,
        // where it totals its full value.
        p.total = newest.value - (older ? older->value : oldest.value);
      }
      out.push_back(p);
      i = j;
    }
    return out;
  }
};

// Random series spread over many pages of random fill, with random gaps.
Model RandomMetric(std::mt19937& rng, MetricType type, FakePages& pages) {
  // The model and the pages receive the same series. All randomness comes from the caller's
  // generator, so the order of the draws decides the data.
  Model model{type, {}};
  std::uint32_t t = 1773964800 + rng() % 86400;  // from 20 March 2026, over the clock change
  double v = type == MetricType::Cumulative ? 0 : 50;
  const int n = 300 + static_cast<int>(rng() % 700);
  for (int i = 0; i < n; ++i) {
    // About three steps in four are one minute, the others 1 to 20000 seconds. The step is never
    // 0, so timestamps strictly increase.
    t += (rng() % 4 == 0) ? 1 + rng() % 20000 : 60;
    if (type == MetricType::Cumulative) {
      // Steps run from 0 to 4.99, so a cumulative series may stand still but never falls.
      v += static_cast<double>(rng() % 500) / 100;
    } else {
      // Gives -100.00 to 99.99. The cast to int comes before the subtraction, which in unsigned
      // arithmetic would wrap instead of going below zero.
      v = static_cast<double>(static_cast<int>(rng() % 20000) - 10000) / 100;
    }
    model.stored.push_back({t, v});
  }
  // 1 to 120 measures per page against 300 to 999 measures, so a series takes at least three pages
  // and, at a fill of 1, one page per measure.
  pages.AddMetric(type, 2, model.stored, 1 + rng() % 120);
  return model;
}

// Values are stored with two digits; compare decoded doubles with a margin.
template <class T>
void ExpectNear(const std::vector<T>& got, const std::vector<T>& want, const std::string& what) {
  // Sizes must agree before the loop may index `want`. A failed ASSERT leaves only this function
  // and the calling test goes on, so `what` names the query that differed. The margin of 1e-6 is
  // far below the 0.01 step of two digits, so a wrong last digit still fails.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if constexpr (std::is_same_v<T, proto::InstantMeasure>) {
      ASSERT_EQ(got[i].timestamp, want[i].timestamp) << what << " #" << i;
      ASSERT_NEAR(got[i].value, want[i].value, 1e-6) << what << " #" << i;
    } else if constexpr (std::is_same_v<T, CM>) {
      ASSERT_EQ(got[i].timestamp, want[i].timestamp) << what << " #" << i;
      ASSERT_NEAR(got[i].value, want[i].value, 1e-6) << what << " #" << i;
      ASSERT_NEAR(got[i].total, want[i].total, 1e-6) << what << " #" << i;
    } else if constexpr (std::is_same_v<T, proto::InstantPeriod>) {
      ASSERT_EQ(std::tie(got[i].period, got[i].since, got[i].until),
                std::tie(want[i].period, want[i].since, want[i].until))
          << what << " #" << i;
      ASSERT_NEAR(got[i].min, want[i].min, 1e-6) << what << " #" << i;
      ASSERT_NEAR(got[i].max, want[i].max, 1e-6) << what << " #" << i;
      ASSERT_NEAR(got[i].avg, want[i].avg, 1e-6) << what << " #" << i;
    } else {
      ASSERT_EQ(std::tie(got[i].period, got[i].since, got[i].until),
                std::tie(want[i].period, want[i].since, want[i].until))
          << what << " #" << i;
      ASSERT_NEAR(got[i].end_value, want[i].end_value, 1e-6) << what << " #" << i;
      ASSERT_NEAR(got[i].total, want[i].total, 1e-6) << what << " #" << i;
    }
  }
}

class RandomRangesTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The zone must be in place before a test body runs, because the listing and the model both
  // group by period within the same process and have to agree on it.
  void SetUp() override { zone_.emplace(GetParam()); }
  void TearDown() override { zone_.reset(); }
  // Optional, so that SetUp can create it from the parameter and TearDown can end it before the
  // next test.
  std::optional<testutil::ScopedZone> zone_;
};

// A range somewhere around the data: often cutting it, sometimes outside.
std::pair<std::uint32_t, std::uint32_t> RandomRange(std::mt19937& rng, const Model& m) {
  // An hour is added on both sides, so a range can begin or end outside the data, or miss it
  // altogether. It also keeps hi - lo above zero for the remainder below.
  const std::uint32_t lo = m.stored.front().timestamp - 3600;
  const std::uint32_t hi = m.stored.back().timestamp + 3600;
  std::uint32_t a = lo + rng() % (hi - lo);
  std::uint32_t b = lo + rng() % (hi - lo);
  // Random seconds seldom hit a measure exactly. One time in five a bound is put on one, to test
  // that bounds are inclusive; after the swap it may be either end.
  if (rng() % 5 == 0) a = m.stored[rng() % m.stored.size()].timestamp;  // on a measure
  if (a > b) std::swap(a, b);
  return {a, b};
}

TEST_P(RandomRangesTest, MeasuresMatchTheModel) {
  // A constant seed repeats the same series and ranges on each run. Adding or moving a draw
  // changes everything drawn after it.
  std::mt19937 rng(20261220);
  for (int round = 0; round < 12; ++round) {
    for (MetricType type : {MetricType::Instant, MetricType::Cumulative}) {
      FakePages pages;
      const Model model = RandomMetric(rng, type, pages);
      const std::uint32_t newest = model.stored.back().timestamp;
      for (int q = 0; q < 8; ++q) {
        auto [since, until] = RandomRange(rng, model);
        // Ranges that continue from memory need a start no later than the newest stored measure.
        since = std::min(since, newest);  // the database continues only into a range
        StreamSink sink;
        const std::string what = "round " + std::to_string(round) + " range " +
                                 std::to_string(since) + ".." + std::to_string(until);
        if (type == MetricType::Instant) {
          Status status;
          // Query 0 lists everything, the other even ones start from the last page, and the odd
          // ones search from the root.
          if (q == 0) {
            status = ListStored(pages, sink, All(type), DiskStart::kFromLastPage,
                                pages.lastPageNo(), 2);
            // The listing had no bounds, so the model gets the widest ones for the comparison
            // below.
            since = 0;
            until = UINT32_MAX;
          } else if (q % 2 == 0) {
            // A start from the last page needs an end no older than the newest stored measure;
            // otherwise the listing stops the process, as the death test shows.
            until = newest + 100;  // the range goes on into memory
            status = ListStored(pages, sink, Range(type, since, until), DiskStart::kFromLastPage,
                                pages.lastPageNo(), 2);
          } else {
            status = ListStored(pages, sink, Range(type, since, until), DiskStart::kFromRoot, 1, 2);
          }
          ASSERT_TRUE(status.has_value()) << status.error().message();
          ExpectNear(InstantRecords(sink), model.InstantRange(since, until), what);
        } else {
          // The oldest measure of memory waits for the stored ones for its total.
          const Measure pending{newest + 60, model.stored.back().value + 7};
          Status status;
          std::vector<CM> want;
          if (q == 0) {
            // The pending value is the newest stored one plus 7, so its total must come out as 7,
            // which needs a measure from the last stored page.
            status = ListWithMemory(pages, sink, All(type), {pending}, 2);
            want = model.CumulativeRange(0, UINT32_MAX, pending);
          } else if (q % 2 == 0) {
            // The end lies past the pending measure, so that one is in range. Nothing is newer, so
            // the model may use UINT32_MAX instead.
            status = ListWithMemory(pages, sink, Range(type, since, pending.timestamp + 100),
                                    {pending}, 2);
            want = model.CumulativeRange(since, UINT32_MAX, pending);
          } else {
            status = ListStored(pages, sink, Range(type, since, until), DiskStart::kFromRoot, 1, 2);
            want = model.CumulativeRange(since, until);
          }
          ASSERT_TRUE(status.has_value()) << status.error().message();
          ExpectNear(CumulativeRecords(sink), want, what);
        }
        // Checked after each query, so a page kept by one listing is reported with the range that
        // kept it.
        ASSERT_TRUE(pages.AllReleased()) << what;
      }
    }
  }
}

TEST_P(RandomRangesTest, PeriodsMatchTheModel) {
  std::mt19937 rng(7);
  struct Grouping {
    GroupBy by;
    int fhd;
    int ldm;
  } const kGroupings[] = {{GroupBy::GroupByHour, 0, 0},
                          {GroupBy::GroupByDay, 0, 0},
                          {GroupBy::GroupByDay, 5, 0},
                          {GroupBy::GroupByMonth, 0, 0},
                          {GroupBy::GroupByMonth, 6, 20}};
  for (int round = 0; round < 6; ++round) {
    for (MetricType type : {MetricType::Instant, MetricType::Cumulative}) {
      FakePages pages;
      const Model model = RandomMetric(rng, type, pages);
      for (const Grouping& g : kGroupings) {
        for (bool continuing : {false, true}) {
          auto [since, until] = RandomRange(rng, model);
          // Measures the database fed from memory before the stored ones.
          std::vector<Measure> memory;
          if (continuing) {
            const Measure last = model.stored.back();
            // Memory is newer than everything stored, so the range must reach back to the newest
            // stored measure for the disk part to have work.
            since = std::min(since, last.timestamp);
            // The two are an hour apart, so hourly grouping puts them into two periods. The older
            // one may share a period with the newest stored measure, so that a single period is
            // built from memory and disk together.
            memory = {{last.timestamp + 1800, last.value + 1},
                      {last.timestamp + 5400, last.value + 3}};
            // Ends exactly on the newest measure in memory, which must still be included.
            until = memory.back().timestamp;
          }
          const std::string what = "round " + std::to_string(round) + " groupBy " +
                                   std::to_string(static_cast<int>(g.by)) + " range " +
                                   std::to_string(since) + ".." + std::to_string(until);
          StreamSink sink;
          const ListingSpec shape = Periods(type, since, until, g.by, g.fhd, g.ldm);
          const Status status =
              continuing ? ListWithMemory(pages, sink, shape, memory, 2)
                         : ListStored(pages, sink, shape, DiskStart::kFromRoot, 1, 2);
          ASSERT_TRUE(status.has_value()) << status.error().message();
          if (type == MetricType::Instant) {
            ExpectNear(
                InstantPeriodRecords(sink),
                model.Periods<proto::InstantPeriod>(g.by, g.fhd, g.ldm, since, until, memory),
                what);
          } else {
            ExpectNear(
                CumulativePeriodRecords(sink),
                model.Periods<proto::CumulativePeriod>(g.by, g.fhd, g.ldm, since, until, memory),
                what);
          }
          ASSERT_TRUE(pages.AllReleased()) << what;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, RandomRangesTest, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // slash in the zone name can't be used. Comparing with a std::string
                           // compares the text and not the pointers.
                           return std::string(info.param == std::string("UTC") ? "Utc" : "Berlin");
                         });

// ---- Periods bit for bit ----

// The periods of feeding each stored measure in turn, newest first, decoded
// one at a time by a cursor (Prev): the plain path that the listing's block
// decoding and run folding must match exactly.
template <class Aggregator, class Period>
std::vector<Period> PlainPeriods(FakePages& pages, MetricType type, std::uint8_t digits,
                                 Aggregator agg) {
  // Starts on the last page; the cursor gets the page source as well, so that it can go on to
  // older pages.
  auto cursor =
      NewBackwardCursor({type, digits, pages.lastPageNo(),
                         *pages.FetchDataPage(pages.lastPageNo()), &pages});
  EXPECT_TRUE(cursor.has_value());
  std::vector<Period> out;
  Period p;
  for (;;) {
    const Result<CursorMeasure> m = cursor->Prev();
    EXPECT_TRUE(m.has_value());
    // The EXPECT above doesn't stop the function, so an error must leave the loop here as the end
    // does.
    if (!m || m->done) break;
    // Feed returns true when the measure it is given opens another period, and p then holds the
    // one just finished.
    if (agg.Feed(m->timestamp, m->value, &p)) out.push_back(p);
  }
  // No further measure comes to finish the oldest period, so it is filled by hand. With nothing
  // fed there is no period to add.
  if (agg.entries() > 0) {
    if constexpr (std::is_same_v<Period, proto::CumulativePeriod>) {
      agg.FillPeriod(0, 0, &p);
    } else {
      agg.FillPeriod(0, &p);
    }
    out.push_back(p);
  }
  return out;
}

TEST(PeriodListingTest, BlocksGiveThePeriodsOfFeedingEachMeasure) {
  testutil::ScopedZone zone("Europe/Berlin");
  std::mt19937 rng(11);
  // Minute series from a random second (pages and periods begin and end
  // anywhere), with gaps of up to a day and, for gauges, values that often
  // repeat (runs) and change sign; a single measure too.
  struct Case {
    MetricType type;
    std::uint8_t digits;
    int measures;
  } const kCases[] = {{MetricType::Instant, 0, 5000},    {MetricType::Instant, 2, 5000},
                      {MetricType::Instant, 5, 3000},    {MetricType::Instant, 2, 1},
                      {MetricType::Cumulative, 0, 4000}, {MetricType::Cumulative, 3, 4000},
                      {MetricType::Cumulative, 2, 1}};
  for (const Case& c : kCases) {
    std::vector<Measure> measures;
    std::uint32_t t = 1774300000 + rng() % 86400;  // around the spring clock change
    double v = 0;
    // The smallest step the stored digits can show: 1 for 0 digits, 0.01 for 2.
    const double unit = std::pow(10.0, -c.digits);
    for (int i = 0; i < c.measures; ++i) {
      // About one step in 500 is a gap of 60 to 86459 seconds, the others one minute.
      t += rng() % 500 == 0 ? 60 + rng() % 86400 : 60;
      if (c.type == MetricType::Cumulative) {
        v += static_cast<double>(rng() % 50) * unit;
      } else if (rng() % 3 != 0) {
        // Skipped about one time in three, so the value repeats and forms runs. Otherwise it is
        // -20 to 20 units moved up or down by 7: with 2 digits, 6.80 to 7.20 or the same below
        // zero.
        v = static_cast<double>(static_cast<int>(rng() % 41) - 20) * unit + (rng() % 2 ? 7 : -7);
      }
      measures.push_back({t, v});
    }
    FakePages pages;
    // 200 to 1699 measures per page, so the long series cover several pages while the single
    // measure has one page to itself.
    pages.AddMetric(c.type, c.digits, measures, 200 + rng() % 1500);
    for (GroupBy by : {GroupBy::GroupByHour, GroupBy::GroupByDay}) {
      SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(c.type) << " digits "
                                        << int{c.digits} << " measures " << c.measures
                                        << " groupBy " << static_cast<int>(by));
      StreamSink sink;
      const Status status =
          ListStored(pages, sink, Periods(c.type, 0, UINT32_MAX, by, 0, 0),
                     DiskStart::kFromLastPage, pages.lastPageNo(), c.digits);
      ASSERT_TRUE(status.has_value()) << status.error().message();
      if (c.type == MetricType::Instant) {
        // Compared with == and no margin. Both sides decode the same stored pages, so rounding at
        // storage can't make them differ; only another order or way of adding up could.
        EXPECT_EQ(InstantPeriodRecords(sink),
                  (PlainPeriods<InstantAggregator, proto::InstantPeriod>(
                      pages, c.type, c.digits, *NewInstantAggregator({by, 0, 0}))));
      } else {
        EXPECT_EQ(CumulativePeriodRecords(sink),
                  (PlainPeriods<CumulativeAggregator, proto::CumulativePeriod>(
                      pages, c.type, c.digits, *NewCumulativeAggregator({by, 0, 0}))));
      }
      // The cursor in PlainPeriods reads from the same pages, so this covers its pages as well as
      // those of the listing.
      EXPECT_TRUE(pages.AllReleased());
    }
  }
}

// ---- Every way out gives every page back ----

struct FailureCase {
  const char* name;
  MetricType type;
  // Breaks the pages or the sink after the pages are filled and before `run` lists them.
  std::function<void(FakePages&, StreamSink&)> arrange;
  std::function<Status(FakePages&, StreamSink&)> run;
  // The whole error text, compared exactly, so a change of wording in the listing or its page
  // source shows up here.
  const char* message;
};

Status RunInstantFind(FakePages& pages, StreamSink& sink) {
  return ListStored(pages, sink, Range(MetricType::Instant, 0, UINT32_MAX), DiskStart::kFromRoot,
                    1, 0);
}
// The newest stored page is 3; memory holds one newer measure.
Status RunCumulativeContinue(FakePages& pages, StreamSink& sink) {
  // UINT32_MAX is newer than any stored measure, as ListWithMemory requires.
  return ListWithMemory(pages, sink, Range(MetricType::Cumulative, 0, UINT32_MAX),
                        {{UINT32_MAX, 1e6}}, 0);
}
Status RunInstantPeriods(FakePages& pages, StreamSink& sink, GroupBy by) {
  return ListStored(pages, sink, Periods(MetricType::Instant, 0, UINT32_MAX, by, 0, 0),
                    DiskStart::kFromRoot, 1, 0);
}
Status RunCumulativeAll(FakePages& pages, StreamSink& sink) {
  return ListWithMemory(pages, sink, All(MetricType::Cumulative), {{UINT32_MAX, 1e6}}, 0);
}

TEST(ListingFailureTest, EveryPageIsGivenBack) {
  // Listings go newest first, so failing page 2 hits after page 3 was read, and failing page 3
  // hits at the first stored page. Letting one write through makes the sink fail in the middle of
  // the stream. Together they leave the listing at different points, with different pages in hand.
  const FailureCase cases[] = {
      {"older page unreadable", MetricType::Instant,
       [](FakePages& p, StreamSink&) { p.FailFetch(2); }, RunInstantFind,
       "atree.fetchDataPage(2): read 0 instead of 8192"},
      {"tree search fails", MetricType::Instant, [](FakePages& p, StreamSink&) { p.FailFind(); },
       RunInstantFind, "fetchIndexPage(1): read 0 instead of 1024"},
      {"last page unreadable", MetricType::Cumulative,
       [](FakePages& p, StreamSink&) { p.FailFetch(3); }, RunCumulativeContinue,
       "fetchDataPage(3): read 0 instead of 8192"},
      {"whole listing, first page unreadable", MetricType::Cumulative,
       [](FakePages& p, StreamSink&) { p.FailFetch(3); }, RunCumulativeAll,
       "read 0 instead of 8192"},
      {"client gone", MetricType::Cumulative, [](FakePages&, StreamSink& s) { s.FailFromWrite(0); },
       RunCumulativeContinue, "write tcp: connection reset by peer"},
      {"client gone after a chunk", MetricType::Instant,
       [](FakePages&, StreamSink& s) { s.FailFromWrite(1); }, RunInstantFind,
       "write tcp: connection reset by peer"},
      {"corrupted middle page", MetricType::Cumulative,
       [](FakePages& p, StreamSink&) {
         // Overwrites the two sizes kept near the end of the page: 8000 + 181 = 8181, the sum
         // named in the expected message.
         bin::PutUint16(p.page(2).data() + 8180, 8000);
         bin::PutUint16(p.page(2).data() + 8182, 181);
       },
       RunCumulativeAll, "corrupted data page 2: timestamps + values size 8181 gt payload size"},
      {"unknown groupBy", MetricType::Instant, [](FakePages&, StreamSink&) {},
       [](FakePages& p, StreamSink& s) { return RunInstantPeriods(p, s, static_cast<GroupBy>(4)); },
       "unknown groupBy 4 option"},
      {"periods, client gone", MetricType::Instant,
       [](FakePages&, StreamSink& s) { s.FailFromWrite(0); },
       [](FakePages& p, StreamSink& s) { return RunInstantPeriods(p, s, GroupBy::GroupByHour); },
       "write tcp: connection reset by peer"},
  };
  for (const FailureCase& c : cases) {
    FakePages pages;
    std::vector<Measure> measures;
    // Timestamps run from 1000 to 360400, ten minutes apart, and at 200 per page they fill exactly
    // three pages.
    for (std::uint32_t i = 0; i < 600; ++i) measures.push_back({1000 + i * 600, i * 1.0});
    pages.AddMetric(c.type, 0, measures, 200);  // pages 1, 2, 3
    StreamSink sink;
    // Must follow AddMetric, as a case may write into page 2, which exists only then.
    c.arrange(pages, sink);
    const Status status = c.run(pages, sink);
    // Stops the test on an unexpected success, since error() below needs a failed status.
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().message(), c.message) << c.name;
    EXPECT_TRUE(pages.AllReleased()) << c.name;
  }
}

TEST(ListingDeathTest, StoredMeasureNewerThanMemoryStopsTheProcess) {
  FakePages pages;
  // Page 2 holds the measure at 200, past the range's end of 150. Starting from that last page
  // claims that all stored measures are within the end, which is untrue here.
  pages.AddMetric(MetricType::Instant, 0, {{100, 1}, {200, 2}}, 1);
  EXPECT_DEATH(
      {
        StreamSink sink;
        (void)ListStored(pages, sink, Range(MetricType::Instant, 0, 150),
                         DiskStart::kFromLastPage, 2, 0);
      },
      "continue instant timestamp > req.Until");
  // EXPECT_DEATH runs its block in a child process, so the pages are as they were for this second
  // case. Only the type in the spec differs, and it selects the other message.
  EXPECT_DEATH(
      {
        StreamSink sink;
        (void)ListStored(pages, sink, Range(MetricType::Cumulative, 0, 150),
                         DiskStart::kFromLastPage, 2, 0);
      },
      "continue cumulative but timestamp > req.Until");
}

// ---- Through the real page store ----

// Appends `measures` as one data page of the metric, as the database does
// with a full in-memory page, and commits the report.
void AppendMeasuresPage(testing::Store& s, testing::Metric& m, MetricType type,
                        const std::vector<Measure>& measures) {
  // Both compressors get the measures in the same order, oldest first, so the nth timestamp and
  // the nth value belong together.
  chunkenc::ReverseTimeDeltaOfDeltaCompressor ts;
  auto values = chunkenc::NewValueCompressor(type, conbuf::ContinuousBuffer(), 0, 2);
  for (const Measure& x : measures) {
    ts.Append(x.timestamp);
    values->Append(x.value);
  }
  // The spans only point into the compressors' chunks, so `ts` and `values` must live until
  // AppendDataPage has returned.
  auto spans = [](const conbuf::ContinuousBuffer& buf) {
    std::vector<std::span<const std::uint8_t>> out;
    for (const auto& chunk : buf.Chunks()) out.emplace_back(chunk->data(), chunk->size());
    return out;
  };
  AppendDataPageReq req;
  req.metric_id = m.id;
  // One past the page's newest measure, while `since` below is its oldest. Both read an end of
  // `measures`, which therefore must not be empty.
  req.timestamp = measures.back().timestamp + 1;
  req.value = measures.back().value;
  req.since = measures.front().timestamp;
  req.root_page_no = m.root;
  req.prev_page_no = m.last;
  req.timestamps_chunks = spans(ts.Buffer());
  req.timestamps_size = static_cast<std::uint16_t>(ts.Size());
  req.values_chunks = spans(values->Buffer());
  req.values_size = static_cast<std::uint16_t>(values->Size());
  auto report = s.tree->AppendDataPage(req);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // The next append links to this page through prev_page_no, and listings start from it, so it
  // must be kept after each append. The root changes only when the report says so.
  m.last = report->data_page_no;
  if (report->is_root_changed) m.root = report->new_root_page_no;
}

class AtreeSelectTest : public ::testing::Test {
 protected:
  // 24 pages of 5 measures (each append waits for its pages to reach the
  // disk; the tree's own tests cover deeper trees).
  void SetUp() override {
    std::uint32_t t = 1767225600;
    for (int page = 0; page < 24; ++page) {
      std::vector<Measure> part;
      for (int i = 0; i < 5; ++i) {
        // Steps of 60 to 109 seconds: uneven, strictly increasing and the same on each run.
        t += 60 + (page * 7 + i) % 50;
        // Quarters from 0 to 49.75, which two digits hold exactly.
        part.push_back({t, static_cast<double>((page * 13 + i * 7) % 200) / 4});
      }
      model_.stored.insert(model_.stored.end(), part.begin(), part.end());
      AppendMeasuresPage(store_, metric_, MetricType::Instant, part);
    }
  }
  bool NoPageHeld() {
    for (std::uint32_t no = 1; no <= store_.tree->allocatedPagesQty(PageKind::kData); ++no) {
      // A page that is not in the cache has no count, and value_or(0) takes it as not held. Page
      // numbers start at 1.
      if (store_.tree->cachedReferenceCount(PageKind::kData, no).value_or(0) != 0) return false;
    }
    for (std::uint32_t no = 1; no <= store_.tree->allocatedPagesQty(PageKind::kIndex); ++no) {
      if (store_.tree->cachedReferenceCount(PageKind::kIndex, no).value_or(0) != 0) return false;
    }
    return true;
  }
  std::vector<proto::InstantMeasure> Find(std::uint32_t since, std::uint32_t until) {
    StreamSink sink;
    AtreeDataPages pages(*store_.tree);
    auto status = ListStored(pages, sink, Range(MetricType::Instant, since, until),
                             DiskStart::kFromRoot, metric_.root, 2);
    EXPECT_TRUE(status.has_value()) << status.error().message();
    return InstantRecords(sink);
  }
  Status ListAll(StreamSink& sink) {
    // Made for one listing over the shared tree; the references it took are checked afterwards
    // through NoPageHeld.
    AtreeDataPages pages(*store_.tree);
    return ListStored(pages, sink, All(MetricType::Instant), DiskStart::kFromLastPage,
                      metric_.last, 2);
  }

  testing::Store store_;
  // Root and last page number are kept here, outside the store, so they still name the right pages
  // after the store is opened again.
  testing::Metric metric_;
  Model model_{MetricType::Instant, {}};
};

TEST_F(AtreeSelectTest, RangesAcrossTheTreeGiveEveryPageBack) {
  std::mt19937 rng(3);
  for (int q = 0; q < 40; ++q) {
    auto [since, until] = RandomRange(rng, model_);
    ExpectNear(Find(since, until), model_.InstantRange(since, until),
               std::to_string(since) + ".." + std::to_string(until));
    ASSERT_TRUE(NoPageHeld());
  }
  // From disk: a fresh cache reads every page from the files.
  store_.Open();
  StreamSink sink;
  ASSERT_TRUE(ListAll(sink).has_value());
  ExpectNear(InstantRecords(sink), model_.InstantRange(0, UINT32_MAX), "all");
  EXPECT_TRUE(NoPageHeld());
}

TEST_F(AtreeSelectTest, DamagedPageOnDiskEndsTheListing) {
  // The tree is closed before its file is edited, so the later Open has to read the changed page
  // from disk.
  store_.tree.reset();
  {
    // Flip one byte of data page 17's values.
    auto file =
        fs::DefaultFileSystem().Open(store_.dir.file("test.data"), fs::kRead | fs::kWrite, 0);
    ASSERT_TRUE(file.has_value());
    std::uint8_t byte = 0;
    // Pages are 8192 bytes and counted from 1, so page 17 starts at 16 * 8192 = 131072 and the
    // byte is at 131092. Exclusive or with a nonzero mask surely changes it, whatever it was.
    ASSERT_TRUE((*file)->ReadAt(std::span(&byte, 1), 16 * 8192 + 20).has_value());
    byte ^= 0x40;
    ASSERT_TRUE((*file)->WriteAt(std::span(&byte, 1), 16 * 8192 + 20).has_value());
  }
  store_.Open();
  StreamSink sink;
  auto status = ListAll(sink);
  ASSERT_FALSE(status.has_value());
  // The listing runs from page 24 down, so seven pages are read before this one fails. Only the
  // start of the message is compared, as the checksums after it depend on the page's bytes.
  EXPECT_TRUE(status.error().message().starts_with("atree.fetchDataPage(17): calculatedCRC "))
      << status.error().message();
  // The failed page and the ones listed before it must all be given back.
  EXPECT_TRUE(NoPageHeld());
}

}  // namespace
}  // namespace quarvel::atree
