// The acceptance rules of single and batch appends, through the real server:
// answers, what is stored (log and page files), and that a finished batch
// always leaves its metric unlocked.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarvel/client.h>

#include "durability/metric.h"
#include "server/append_testing.h"
#include "testutil/server_process.h"
#include "testutil/shared_server.h"

namespace quarvel::database {
namespace {

using testing::AppendOne;
using testing::ExpectStored;
using testing::StoredMeasures;
using testutil::ServerProcess;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Stands for success both in what batch() returns and in the codes AppendOne is compared with, so
// one expected column can hold acceptance and refusal alike.
constexpr std::uint16_t kOK = 0;

// Tests use two connections to the same server: raw_ carries the single appends, conn_ carries
// batches, metric creation and listings. Since the server outlives a test, each case works on a
// fresh metric from newMetric and expects the full contents of that metric, not a difference.
class AppendTest : public testutil::SharedServerTest<AppendTest> {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests may use conn_ and raw_
  // without checking them.
  void SetUp() override {
    ASSERT_TRUE(server_);
    auto c = client::Connection::Connect(server_->addr());
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::make_unique<client::Connection>(std::move(*c));
    auto raw = net::Dial(server_->addr());
    ASSERT_TRUE(raw) << raw.error().message();
    raw_ = std::move(*raw);
  }

  // Ids come from a static counter because gtest builds a new fixture object for each test; a
  // per-object counter would hand out 100 again on the shared server. Failure is reported with
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  MetricID newMetric(MetricType type, std::uint8_t digits = 0) {
    MetricID id = nextID_++;
    auto st = conn_->AddMetric({id, type, digits});
    EXPECT_TRUE(st) << st.error().Text();
    return id;
  }
  // Turns a batch's result into a code comparable with a table entry. An error that is not a
  // protocol answer, such as a broken connection, fails the test here instead of passing for a
  // refusal.
  std::uint16_t batch(MetricID id, std::vector<Measure> ms) {
    auto st = conn_->AppendMeasures({id, std::move(ms)});
    if (st) return kOK;
    EXPECT_TRUE(st.error().is_protocol()) << st.error().Text();
    return st.error().code();
  }
  // The digits have to match those the metric was created with; the default 0 suits metrics made
  // with newMetric's default.
  testing::Stored stored(MetricID id, MetricType type, std::uint8_t digits = 0) {
    return StoredMeasures(server_->dir(), "test", id, type, digits);
  }
  // Measures with irregular steps and values, so that a page holds few hundred.
  static std::vector<Measure> irregular(std::uint32_t from, std::size_t n) {
    std::vector<Measure> ms;
    std::uint32_t t = from;
    for (std::size_t i = 0; i < n; ++i) {
      // The step lies between 1 and 977, so timestamps strictly increase. The product wraps modulo
      // 2^32, which is well defined for unsigned: from 1000000 it gives 3624032704, whose
      // remainder by 977 is 685, so the first timestamp is 1000686.
      t += 1 + (t * 7919u) % 977u;
      ms.push_back({t, static_cast<double>((t * 104729u) % 1000003u)});
    }
    return ms;
  }
  // How many of ms (from the first) fit into one page.
  static std::size_t perPage(MetricType type, const std::vector<Measure>& ms) {
    PageBuffers page = PageBuffers::Empty(type, 0);
    std::size_t n = 0;
    // Fit is tested before appending, so the count excludes the measure that would open the next
    // page. A result equal to ms.size() means the input ran out, not that the page is full.
    while (n < ms.size() && page.Fits(ms[n].timestamp, ms[n].value)) {
      page.Append(ms[n].timestamp, ms[n].value);
      ++n;
    }
    return n;
  }

  static MetricID nextID_;
  std::unique_ptr<client::Connection> conn_;
  net::Socket raw_;
};
MetricID AppendTest::nextID_ = 100;

// Steps of a case run in order against one metric, so each expected answer depends on the steps
// accepted before it.
struct Step {
  Timestamp t;
  double v;
  std::uint16_t want;
};

// Several cases retry a timestamp right after its refusal, as with 102 after NaN and both
// infinities: the retry is accepted only if the refused append did not advance the metric.
TEST_F(AppendTest, SingleAppendRules) {
  struct Case {
    const char* name;
    MetricType type;
    std::uint8_t digits;
    std::vector<Step> steps;
  } cases[] = {
      {"instant",
       MetricType::Instant,
       0,
       {{0, 1, proto::ErrExpiredMeasure},  // Until of an empty metric is 0
        {100, 5, kOK},
        {100, 6, proto::ErrExpiredMeasure},  // equal timestamps are expired
        {99, 6, proto::ErrExpiredMeasure},
        {101, -3, kOK},  // any value order
        {102, kNaN, proto::ErrUnexpected},
        {102, kInf, proto::ErrUnexpected},
        {102, -kInf, proto::ErrUnexpected},
        {102, 4, kOK}}},
      {"cumulative",
       MetricType::Cumulative,
       0,
       {{10, -1, proto::ErrNonMonotonicValue},  // below the empty metric's 0
        {0, 1, proto::ErrExpiredMeasure},
        {10, 0, kOK},
        {11, 0, kOK},  // an equal value is accepted
        {12, -0.5, proto::ErrNonMonotonicValue},
        {12, kNaN, proto::ErrUnexpected},
        {12, kInf, proto::ErrUnexpected},
        {12, 7, kOK}}},
      // Scaled by 10^7 these leave the codec's integer range.
      {"instant out of range",
       MetricType::Instant,
       7,
       {{10, 1e12, proto::ErrUnexpected}, {10, -1e12, proto::ErrUnexpected}, {10, 1.5, kOK}}},
      {"cumulative out of range",
       MetricType::Cumulative,
       7,
       {{10, 2e12, proto::ErrUnexpected}, {10, 1.5, kOK}, {11, 2e12, proto::ErrUnexpected}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricID id = newMetric(c.type, c.digits);
    std::vector<Measure> accepted;
    for (const Step& s : c.steps) {
      EXPECT_EQ(AppendOne(raw_, id, s.t, s.v), s.want) << s.t << " " << s.v;
      // The list is built from the expected codes, not the received ones, so the check of the log
      // stays independent of what the server answered.
      if (s.want == kOK) accepted.push_back({s.t, s.v});
    }
    EXPECT_EQ(stored(id, c.type, c.digits).logged, accepted);
  }
  EXPECT_EQ(AppendOne(raw_, 999999, 10, 1), proto::ErrNoMetric);
}

// A batch is not all or nothing: measures before the first refused one stay, and everything after
// it is dropped. With timestamps 10, 12, 11, 13 the third is refused, so 10 and 12 are kept, and
// 13 is not stored although it is newer than 12.
TEST_F(AppendTest, BatchRules) {
  struct Case {
    const char* name;
    MetricType type;
    std::vector<Measure> before;  // single appends first
    std::vector<Measure> batch;
    std::uint16_t want;
    std::size_t kept;  // measures of the batch stored
  } cases[] = {
      {"empty batch", MetricType::Instant, {}, {}, kOK, 0},
      {"all accepted", MetricType::Instant, {{5, 1}}, {{6, 3}, {7, 2}, {9, 2}}, kOK, 3},
      {"third older than second", MetricType::Instant, {}, {{10, 1}, {12, 2}, {11, 3}, {13, 4}},
       proto::ErrExpiredMeasure, 2},
      {"first at timestamp 0 on an empty metric", MetricType::Instant, {}, {{0, 1}, {5, 1}},
       proto::ErrExpiredMeasure, 0},
      {"first not newer than the metric", MetricType::Instant, {{50, 1}}, {{50, 2}},
       proto::ErrExpiredMeasure, 0},
      {"negative first value on an empty cumulative metric", MetricType::Cumulative, {},
       {{10, -1}, {11, 5}}, proto::ErrNonMonotonicValue, 0},
      {"decreasing cumulative value", MetricType::Cumulative, {}, {{10, 1}, {11, 1}, {12, 0.5}},
       proto::ErrNonMonotonicValue, 2},
      {"NaN after two", MetricType::Cumulative, {}, {{10, 1}, {11, 2}, {12, kNaN}, {13, 3}},
       proto::ErrUnexpected, 2},
      {"infinity first", MetricType::Instant, {}, {{10, kInf}, {11, 2}}, proto::ErrUnexpected,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricID id = newMetric(c.type);
    for (const Measure& m : c.before) ASSERT_EQ(AppendOne(raw_, id, m.timestamp, m.value), kOK);
    EXPECT_EQ(batch(id, c.batch), c.want);
    std::vector<Measure> want = c.before;
    want.insert(want.end(), c.batch.begin(), c.batch.begin() + static_cast<long>(c.kept));
    EXPECT_EQ(stored(id, c.type).logged, want);
    EXPECT_EQ(testing::ListAll(*conn_, id, c.type), want);
    // The metric is unlocked: a single append and a batch are served.
    Timestamp next = 1000;
    // Timestamp 1000 and value 10 exceed everything the cases store, so neither the timestamp nor
    // the cumulative rule can refuse these appends.
    EXPECT_EQ(AppendOne(raw_, id, next, 10), kOK);
    EXPECT_EQ(batch(id, {{next + 1, 11}}), kOK);
  }
  EXPECT_EQ(batch(999999, {{10, 1}}), proto::ErrNoMetric);
  // An empty batch succeeds on an existing metric, but an unknown id is still reported.
  EXPECT_EQ(batch(999999, {}), proto::ErrNoMetric);
}

TEST_F(AppendTest, BatchFillingAPageAndAHalf) {
  for (MetricType type : {MetricType::Instant, MetricType::Cumulative}) {
    SCOPED_TRACE(static_cast<int>(type));
    MetricID id = newMetric(type);
    std::vector<Measure> ms = irregular(1'000'000, 4000);
    if (type == MetricType::Cumulative) {
      double sum = 0;
      // The generated values are never negative, so their running sum never decreases, as a
      // cumulative metric demands. This must precede perPage, since what fits depends on the
      // values.
      for (Measure& m : ms) m.value = sum += m.value;
    }
    const std::size_t one = perPage(type, ms);
    ASSERT_GT(one, 50u);
    // Besides leaving enough measures for the resize, this shows that perPage stopped at a full
    // page and not at the end of the input.
    ASSERT_LT(one * 3 / 2, ms.size());
    ms.resize(one * 3 / 2);
    EXPECT_EQ(batch(id, ms), kOK);
    testing::Stored s = stored(id, type);
    ExpectStored(s, ms);
    EXPECT_EQ(s.overflows, 1u);
    // If a page held 300 measures, the batch would have 450: 300 in the data page and 150 in
    // memory, whose first has index 300.
    EXPECT_EQ(s.on_disk.size(), one);
    EXPECT_EQ(s.page_start, one);
    // The listing joins the data page and the in-memory page, newest first.
    EXPECT_EQ(testing::ListAll(*conn_, id, type), ms);
  }
}

TEST_F(AppendTest, BatchesEndingAtOrRefusedRightAfterAnOverflow) {
  std::vector<Measure> ms = irregular(2'000'000, 8000);
  const std::size_t one = perPage(MetricType::Instant, ms);
  // The second page is measured from ms[one], the measure that did not fit into the first.
  const std::size_t two =
      perPage(MetricType::Instant, std::vector<Measure>(ms.begin() + static_cast<long>(one), ms.end()));
  auto slice = [&](std::size_t from, std::size_t to) {
    return std::vector<Measure>(ms.begin() + static_cast<long>(from),
                                ms.begin() + static_cast<long>(to));
  };
  MetricID id = newMetric(MetricType::Instant);
  // The batch's last measure starts the second page: that record releases the lock.
  EXPECT_EQ(batch(id, slice(0, one + 1)), kOK);
  // Fills the second page, starts the third, then is refused with nothing
  // pending after an overflow record that kept the lock: the lock is handed
  // back without a record.
  std::vector<Measure> refused = slice(one + 1, one + two + 1);
  // With one = 300 and two = 280, the first batch stored indexes 0 to 300 and this one brings 301
  // to 580, where 580 opens the third page. Repeating the timestamp of 580 is then refused, and
  // 581 behind it is dropped.
  refused.push_back({ms[one + two].timestamp, 1});
  refused.push_back(ms[one + two + 1]);
  EXPECT_EQ(batch(id, refused), proto::ErrExpiredMeasure);
  const Measure after = ms[one + two + 1];
  // Acceptance also proves that the refused batch did not store this measure, since an equal
  // timestamp would be expired.
  EXPECT_EQ(AppendOne(raw_, id, after.timestamp, after.value), kOK);

  std::vector<Measure> want = slice(0, one + two + 2);
  testing::Stored s = stored(id, MetricType::Instant);
  ExpectStored(s, want);
  EXPECT_EQ(testing::ListAll(*conn_, id, MetricType::Instant), want);
  EXPECT_EQ(s.overflows, 2u);
  EXPECT_EQ(s.page_start, one + two);
}

TEST_F(AppendTest, SingleAppendsOverflowIntoTheTree) {
  MetricID id = newMetric(MetricType::Instant);
  std::vector<Measure> ms = irregular(3'000'000, 8000);
  ms.resize(perPage(MetricType::Instant, ms) * 2 + 20);
  for (const Measure& m : ms) ASSERT_EQ(AppendOne(raw_, id, m.timestamp, m.value), kOK);
  testing::Stored s = stored(id, MetricType::Instant);
  ExpectStored(s, ms);
  // Each page was filled as far as the fit rule allows.
  std::size_t start = 0, overflows = 0;
  // Replays the page split locally. Pages of 300 and 290 in 620 measures move start to 300 and
  // then 590; the last 30 fit, so the loop ends with two overflows. A last page that is exactly
  // full adds none, because only a further measure would overflow it.
  for (;;) {
    std::size_t n = perPage(MetricType::Instant,
                            std::vector<Measure>(ms.begin() + static_cast<long>(start), ms.end()));
    if (start + n == ms.size()) break;
    start += n;
    ++overflows;
  }
  EXPECT_GE(overflows, 2u);
  EXPECT_EQ(s.overflows, overflows);
  EXPECT_EQ(s.page_start, start);
}

}  // namespace
}  // namespace quarvel::database
