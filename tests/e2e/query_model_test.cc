// The read path through the real server, against a straightforward model.
//
// Random single and batch appends on gauges and counters, random deletions of
// measures and of metrics, and every kind of query with random ranges; each
// answer is compared with what the model computes from the plain list of
// measures it keeps per metric. The model knows nothing of pages: a query that
// crosses from the in-memory page to the disk, or is answered from the tree
// alone, must give the same records as one that is not.
//
// The periods are checked in UTC and in Europe/Berlin (TZ set for the server
// and for this process), with the data placed over both daylight-saving
// changes. The model's calendar is deliberately naive: an instant's period is
// named by its local date fields, and a period's value is found by searching
// for the first instant whose fields name the same period.
//
// Default size: a few seconds. QUARVEL_QUERY_MODEL_SCALE (an integer) scales
// the data and the number of operations; QUARVEL_QUERY_MODEL_SEED picks
// another random sequence.
#include <gtest/gtest.h>
#include <quarvel/client.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/bin.h"
#include "platform/net.h"
#include "protocol/proto.h"
#include "testutil/scoped_env.h"
#include "testutil/server_process.h"

// Readable records in failure messages.
namespace quarvel::proto {
void PrintTo(const InstantMeasure& m, std::ostream* os) {
  *os << "{" << m.timestamp << ", " << m.value << "}";
}
void PrintTo(const CumulativeMeasure& m, std::ostream* os) {
  *os << "{" << m.timestamp << ", " << m.value << ", total " << m.total << "}";
}
void PrintTo(const InstantPeriod& p, std::ostream* os) {
  *os << "{period " << p.period << ", since " << p.since << ", until " << p.until << ", min "
      << p.min << ", max " << p.max << ", avg " << p.avg << "}";
}
void PrintTo(const CumulativePeriod& p, std::ostream* os) {
  *os << "{period " << p.period << ", since " << p.since << ", until " << p.until << ", end "
      << p.end_value << ", total " << p.total << "}";
}
void PrintTo(const CurrentValue& v, std::ostream* os) {
  *os << "{" << v.metric_id << ", " << v.timestamp << ", " << v.value << "}";
}
}  // namespace quarvel::proto

namespace quarvel {
namespace {

namespace qc = quarvel::client;
using testutil::ServerProcess;

int Scale() {
  const char* s = std::getenv("QUARVEL_QUERY_MODEL_SCALE");
  return s ? std::max(1, std::atoi(s)) : 1;
}

std::uint64_t Seed(std::uint64_t fallback) {
  const char* s = std::getenv("QUARVEL_QUERY_MODEL_SEED");
  return s ? std::strtoull(s, nullptr, 10) : fallback;
}

// ---- the model's calendar ----

struct Grouping {
  int group_by = 1;  // 1 hour, 2 day, 3 month
  int fhd = 0;       // FirstHourOfDay
  int ldm = 0;       // LastDayOfMonth
};

int DaysIn(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A number that names the period of instant t and grows with time: the
// local date and hour (hour grouping); the local date, the day before when
// the hour is before FirstHourOfDay (days); that day's month, the next month
// when the day is after the month's last day LastDayOfMonth (months).
std::int64_t PeriodKey(const Grouping& g, std::int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm f;
  localtime_r(&tt, &f);
  int y = f.tm_year + 1900, mo = f.tm_mon + 1, d = f.tm_mday;
  const int h = f.tm_hour;
  if (g.group_by == 1) return ((y * 100LL + mo) * 100 + d) * 100 + h;
  const int firstHour = g.fhd > 0 ? g.fhd % 24 : 0;
  if (h < firstHour) {
    if (--d == 0) {
      if (--mo == 0) {
        mo = 12;
        --y;
      }
      d = DaysIn(y, mo);
    }
  }
  if (g.group_by == 2) return (y * 100LL + mo) * 100 + d;
  if (g.ldm > 0 && d > std::min(g.ldm, DaysIn(y, mo))) {
    if (++mo == 13) {
      mo = 1;
      ++y;
    }
  }
  return y * 100LL + mo;
}

// The first instant of t's period: binary search for the earliest instant
// with the same key (keys never decrease with time).
class PeriodStarts {
 public:
  explicit PeriodStarts(Grouping g) : g_(g) {}
  std::uint32_t Of(std::uint32_t t, std::int64_t key) {
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    const std::int64_t window = g_.group_by == 1   ? 3 * 3600
                                : g_.group_by == 2 ? 3 * 86400
                                                   : 70 * 86400;
    std::int64_t lo = std::int64_t{t} - window, hi = t;
    EXPECT_NE(PeriodKey(g_, lo), key) << "period longer than the search window";
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      (PeriodKey(g_, mid) == key ? hi : lo) = mid;
    }
    const auto start = static_cast<std::uint32_t>(std::max<std::int64_t>(hi, 0));
    cache_.emplace(key, start);
    return start;
  }

 private:
  Grouping g_;
  std::unordered_map<std::int64_t, std::uint32_t> cache_;
};

// ---- the model ----

struct ModelMetric {
  MetricType type = MetricType::Instant;
  int digits = 0;
  std::vector<Measure> ms;  // oldest first
};

// Indexes [lo, hi) of the measures with since <= t <= until.
std::pair<std::size_t, std::size_t> Range(const std::vector<Measure>& ms, std::uint32_t since,
                                          std::uint32_t until) {
  if (since > until) return {0, 0};
  auto lo = std::lower_bound(ms.begin(), ms.end(), since,
                             [](const Measure& m, std::uint32_t t) { return m.timestamp < t; });
  auto hi = std::upper_bound(ms.begin(), ms.end(), until,
                             [](std::uint32_t t, const Measure& m) { return t < m.timestamp; });
  if (hi < lo) hi = lo;
  return {static_cast<std::size_t>(lo - ms.begin()), static_cast<std::size_t>(hi - ms.begin())};
}

std::vector<qc::InstantMeasure> ExpectInstant(const ModelMetric& m, std::uint32_t since,
                                              std::uint32_t until) {
  auto [lo, hi] = Range(m.ms, since, until);
  std::vector<qc::InstantMeasure> out;
  for (std::size_t i = hi; i > lo; --i) out.push_back({m.ms[i - 1].timestamp, m.ms[i - 1].value});
  return out;
}

std::vector<qc::CumulativeMeasure> ExpectCumulative(const ModelMetric& m, std::uint32_t since,
                                                    std::uint32_t until) {
  auto [lo, hi] = Range(m.ms, since, until);
  std::vector<qc::CumulativeMeasure> out;
  for (std::size_t i = hi; i > lo; --i) {
    const Measure& x = m.ms[i - 1];
    out.push_back({x.timestamp, x.value, i >= 2 ? x.value - m.ms[i - 2].value : x.value});
  }
  return out;
}

// Groups [lo, hi) newest first into runs of one period: (first index, last
// index, period value) with first <= last.
struct Run {
  std::size_t a, b;
  std::uint32_t period;
};
std::vector<Run> Runs(const ModelMetric& m, std::uint32_t since, std::uint32_t until,
                      const Grouping& g) {
  auto [lo, hi] = Range(m.ms, since, until);
  PeriodStarts starts(g);
  std::vector<Run> runs;
  std::int64_t key = 0;
  for (std::size_t i = hi; i > lo; --i) {
    const std::uint32_t t = m.ms[i - 1].timestamp;
    const std::int64_t k = PeriodKey(g, t);
    if (runs.empty() || k != key) {
      runs.push_back({i - 1, i - 1, starts.Of(t, k)});
      key = k;
    } else {
      runs.back().a = i - 1;
    }
  }
  return runs;
}

std::vector<qc::InstantPeriod> ExpectInstantPeriods(const ModelMetric& m, std::uint32_t since,
                                                    std::uint32_t until, const Grouping& g) {
  std::vector<qc::InstantPeriod> out;
  for (const Run& r : Runs(m, since, until, g)) {
    qc::InstantPeriod p;
    p.period = r.period;
    p.until = m.ms[r.b].timestamp;
    p.since = r.a > 0 ? m.ms[r.a - 1].timestamp : m.ms[r.a].timestamp;
    p.min = p.max = m.ms[r.b].value;
    double total = 0;
    for (std::size_t i = r.b + 1; i > r.a; --i) {  // newest first, as the server adds
      const double v = m.ms[i - 1].value;
      p.min = std::min(p.min, v);
      p.max = std::max(p.max, v);
      total += v;
    }
    p.avg = total / static_cast<double>(r.b - r.a + 1);
    out.push_back(p);
  }
  return out;
}

std::vector<qc::CumulativePeriod> ExpectCumulativePeriods(const ModelMetric& m, std::uint32_t since,
                                                          std::uint32_t until, const Grouping& g) {
  std::vector<qc::CumulativePeriod> out;
  for (const Run& r : Runs(m, since, until, g)) {
    qc::CumulativePeriod p;
    p.period = r.period;
    p.until = m.ms[r.b].timestamp;
    p.end_value = m.ms[r.b].value;
    const Measure& base = r.a > 0 ? m.ms[r.a - 1] : m.ms[r.a];
    p.since = base.timestamp;
    p.total = p.end_value - base.value;
    out.push_back(p);
  }
  return out;
}

// ---- comparing answers ----

bool Near(double want, double got) {
  return std::fabs(want - got) <= 1e-9 * std::max(1.0, std::fabs(want));
}

// Compares record lists; reports the first difference only.
// Answers compared so far, and their records.
int comparedAnswers = 0;
long comparedRecords = 0;

template <class T, class Same>
void Compare(const std::vector<T>& want, const std::vector<T>& got, const std::string& what,
             Same same) {
  ++comparedAnswers;
  comparedRecords += static_cast<long>(want.size());
  if (want.size() != got.size()) {
    ADD_FAILURE() << what << ": " << got.size() << " records, want " << want.size();
    return;
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!same(want[i], got[i])) {
      ADD_FAILURE() << what << ": record " << i << " of " << want.size() << " is "
                    << ::testing::PrintToString(got[i]) << ", want "
                    << ::testing::PrintToString(want[i]);
      return;
    }
  }
}

bool SameInstant(const qc::InstantMeasure& a, const qc::InstantMeasure& b) {
  return a.timestamp == b.timestamp && Near(a.value, b.value);
}
// A total is a difference of two decoded values, so its error is that of the
// values.
bool NearTotal(double want, double got, double value) {
  return std::fabs(want - got) <= 1e-9 * std::max({1.0, std::fabs(want), std::fabs(value)});
}
bool SameCumulative(const qc::CumulativeMeasure& a, const qc::CumulativeMeasure& b) {
  return a.timestamp == b.timestamp && Near(a.value, b.value) &&
         NearTotal(a.total, b.total, a.value);
}

// ---- the driver ----

struct MetricPlan {
  MetricType type;
  int digits;
  int measures;  // appended in the fill phase (times the scale)
  std::uint32_t start;
  int maxStep;    // most steps are 1..maxStep seconds
  int jumps = 0;  // per 10,000 steps: this many of 2 to 40 days, ten times as many of hours
};

class ModelRun {
 public:
  ModelRun(ServerProcess& server, std::uint64_t seed) : rng_(seed) {
    auto c = qc::Connection::Connect(server.addr());
    EXPECT_TRUE(c) << c.error().Text();
    conn_.emplace(std::move(*c));
    auto s = net::Dial(server.addr());
    EXPECT_TRUE(s) << s.error().message();
    single_ = std::move(*s);
  }

  void add(std::uint32_t id, MetricType type, int digits) {
    ASSERT_TRUE(conn_->AddMetric({id, type, static_cast<std::uint8_t>(digits)}));
    model_[id] = ModelMetric{type, digits, {}};
  }

  // The next measure of a metric: a step mostly within maxStep seconds, now
  // and then hours or days; gauges jump around, counters grow.
  Measure next(std::uint32_t id, int maxStep) {
    ModelMetric& m = model_[id];
    std::uint32_t last = m.ms.empty() ? lastBase_[id] : m.ms.back().timestamp;
    auto step = static_cast<std::uint32_t>(pick(1, maxStep));
    const int r = pick(0, 9999);
    if (r < jumps_[id] * 10) step = pickU(3600, 2 * 86400);
    if (r < jumps_[id]) step = pickU(2 * 86400, 40 * 86400);
    const double coef = std::pow(10.0, m.digits);
    double v;
    if (m.type == MetricType::Instant) {
      v = static_cast<double>(pickSigned(-10'000'000, 10'000'000)) / coef;
    } else {
      const double prev = m.ms.empty() ? 0.0 : m.ms.back().value;
      v = (std::round(prev * coef) + pick(0, 50'000)) / coef;
    }
    return {last + step, v};
  }

  void fill(std::uint32_t id, const MetricPlan& p) {
    lastBase_[id] = p.start;
    jumps_[id] = p.jumps;
    int left = p.measures;
    while (left > 0) {
      const int n = std::min(left, 65535);
      appendBatch(id, n, p.maxStep);
      left -= n;
    }
  }

  void appendBatch(std::uint32_t id, int n, int maxStep) {
    std::vector<Measure> batch;
    for (int i = 0; i < n; ++i) {
      Measure x = next(id, maxStep);
      batch.push_back(x);
      model_[id].ms.push_back(x);  // next() builds on the model's last one
    }
    auto st = conn_->AppendMeasures({id, batch});
    ASSERT_TRUE(st) << st.error().Text();
  }

  // A single append through the raw protocol (the client library only
  // batches); the answer's error code, 0 for success.
  std::uint16_t appendOne(std::uint32_t id, std::uint32_t t, double v) {
    auto req = proto::EncodeAppendMeasureReq({id, t, v});
    EXPECT_TRUE(single_.WriteAll(req));
    std::uint8_t code = 0;
    if (!readFull(std::span(&code, 1))) return 0xFFFF;
    if (code == proto::ByteOf(proto::ResponseCode::Success)) return 0;
    EXPECT_EQ(code, proto::ByteOf(proto::ResponseCode::Error));
    std::uint8_t e[2];
    if (!readFull(std::span(e, 2))) return 0xFFFF;
    return static_cast<std::uint16_t>(e[0] | e[1] << 8);
  }

  void singles(std::uint32_t id) {
    ModelMetric& m = model_[id];
    const int n = pick(1, 30);
    for (int i = 0; i < n; ++i) {
      if (!m.ms.empty() && pick(0, 9) == 0) {  // a rejected one
        const Measure& last = m.ms.back();
        if (m.type == MetricType::Cumulative && pick(0, 1) == 0 && last.value > 0) {
          EXPECT_EQ(appendOne(id, last.timestamp + 1, last.value / 2), proto::ErrNonMonotonicValue);
        } else {
          EXPECT_EQ(appendOne(id, last.timestamp - pickU(0, 1), last.value),
                    proto::ErrExpiredMeasure);
        }
        continue;
      }
      Measure x = next(id, 120);
      ASSERT_EQ(appendOne(id, x.timestamp, x.value), 0);
      m.ms.push_back(x);
    }
  }

  void deleteMeasures(std::uint32_t id) {
    const std::uint32_t since = pick(0, 1) ? 0u : 4000000000u;  // any Since deletes everything
    ASSERT_TRUE(conn_->DeleteMeasures({id, since}));
    ModelMetric& m = model_[id];
    lastBase_[id] = m.ms.empty() ? lastBase_[id] : m.ms.back().timestamp - pickU(0, 86400 * 30);
    m.ms.clear();
  }

  void replaceMetric(std::uint32_t id) {
    ASSERT_TRUE(conn_->DeleteMetric(id));
    const ModelMetric old = model_[id];
    model_.erase(id);
    auto got = conn_->GetMetric(id);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    add(id, old.type == MetricType::Instant ? MetricType::Cumulative : MetricType::Instant,
        pick(0, 4));
    lastBase_[id] = old.ms.empty() ? lastBase_[id] : old.ms.front().timestamp;
  }

  // A range of interest for a metric: around its measures, its ends, or
  // outside them; narrow or wide.
  std::pair<std::uint32_t, std::uint32_t> range(const ModelMetric& m) {
    if (m.ms.empty() || pick(0, 19) == 0) {
      return {pickU(0, 2000000000u), pickU(2000000000u, 4000000000u)};
    }
    auto at = [&](std::size_t i) { return m.ms[std::min(i, m.ms.size() - 1)].timestamp; };
    const std::size_t n = m.ms.size();
    std::size_t i = static_cast<std::size_t>(pick(0, static_cast<int>(n - 1)));
    // Widths from one measure to all of them, evenly on a log scale.
    const double logw = std::uniform_real_distribution<double>(0, std::log(double(n)))(rng_);
    std::size_t j = std::min(n - 1, i + static_cast<std::size_t>(std::exp(logw)));
    std::uint32_t since = at(i), until = at(j);
    switch (pick(0, 5)) {
      case 0:
        since -= pickU(1, 100);
        break;  // between measures, or before all of them
      case 1:
        until += pickU(1, 100);
        break;
      case 2:
        since = 0;
        break;
      case 3:
        until = 4000000000u;
        break;
      default:
        break;  // exactly on measures
    }
    return {since, until};
  }

  void query(std::uint32_t id) {
    const ModelMetric& m = model_[id];
    const bool inst = m.type == MetricType::Instant;
    const std::string ctx =
        "metric " + std::to_string(id) + " with " + std::to_string(m.ms.size()) + " measures";
    switch (pick(0, 9)) {
      case 0: {
        if (m.ms.size() > 50'000 && pick(0, 9) != 0) break;  // big listings now and then
        if (inst) {
          auto got = conn_->ListAllInstantMeasures(id);
          ASSERT_TRUE(got) << got.error().Text();
          Compare(ExpectInstant(m, 0, UINT32_MAX), *got, "all instant, " + ctx, SameInstant);
        } else {
          auto got = conn_->ListAllCumulativeMeasures(id);
          ASSERT_TRUE(got) << got.error().Text();
          Compare(ExpectCumulative(m, 0, UINT32_MAX), *got, "all cumulative, " + ctx,
                  SameCumulative);
        }
        break;
      }
      case 1:
      case 2:
      case 3: {
        auto [since, until] = range(m);
        if (inst) {
          const int fhd = pick(0, 3) == 0 ? pick(1, 23) : 0;
          if (since > until) {
            auto got = conn_->ListInstantMeasures({id, since, until, fhd});
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code(), proto::ErrInvalidRange);
            break;
          }
          // The range listed is moved later by FirstHourOfDay hours.
          const std::uint32_t shift = static_cast<std::uint32_t>(fhd) * 3600;
          if (until > UINT32_MAX - shift) until = UINT32_MAX - shift;
          since = std::min(since, until);
          auto got = conn_->ListInstantMeasures({id, since, until, fhd});
          ASSERT_TRUE(got) << got.error().Text();
          Compare(ExpectInstant(m, since + shift, until + shift), *got,
                  "instant range " + std::to_string(since) + ".." + std::to_string(until) +
                      " fhd " + std::to_string(fhd) + ", " + ctx,
                  SameInstant);
        } else {
          auto got = conn_->ListCumulativeMeasures({id, since, until, pick(0, 5)});
          ASSERT_TRUE(got) << got.error().Text();
          Compare(ExpectCumulative(m, since, until), *got,
                  "cumulative range " + std::to_string(since) + ".." + std::to_string(until) +
                      ", " + ctx,
                  SameCumulative);
        }
        break;
      }
      case 4:
      case 5:
      case 6:
      case 7: {
        auto [since, until] = range(m);
        Grouping g;
        g.group_by = pick(1, 3);
        if (pick(0, 1)) g.fhd = pick(0, 23);
        if (g.group_by == 3 && pick(0, 1)) g.ldm = pick(1, 31);
        if (pick(0, 40) == 0) g.group_by = pick(0, 1) ? 0 : 4;  // no such grouping
        const std::string what = "periods by " + std::to_string(g.group_by) + " fhd " +
                                 std::to_string(g.fhd) + " ldm " + std::to_string(g.ldm) +
                                 " over " + std::to_string(since) + ".." + std::to_string(until) +
                                 ", " + ctx;
        if (inst) {
          const auto funcs = static_cast<std::uint8_t>(pick(0, 15));
          auto got = conn_->ListInstantPeriods(
              {id, since, until, static_cast<GroupBy>(g.group_by), funcs, g.fhd, g.ldm});
          if (g.group_by < 1 || g.group_by > 3) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code(), proto::ErrUnexpected);
            break;
          }
          ASSERT_TRUE(got) << got.error().Text();
          Compare(ExpectInstantPeriods(m, since, until, g), *got, what,
                  [funcs](const qc::InstantPeriod& a, const qc::InstantPeriod& b) {
                    return a.period == b.period && a.since == b.since && a.until == b.until &&
                           (!(funcs & AggregateMin) || Near(a.min, b.min)) &&
                           (!(funcs & AggregateMax) || Near(a.max, b.max)) &&
                           (!(funcs & AggregateAvg) || Near(a.avg, b.avg));
                  });
        } else {
          auto got = conn_->ListCumulativePeriods(
              {id, since, until, static_cast<GroupBy>(g.group_by), g.fhd, g.ldm});
          if (g.group_by < 1 || g.group_by > 3) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code(), proto::ErrUnexpected);
            break;
          }
          ASSERT_TRUE(got) << got.error().Text();
          Compare(ExpectCumulativePeriods(m, since, until, g), *got, what,
                  [](const qc::CumulativePeriod& a, const qc::CumulativePeriod& b) {
                    return a.period == b.period && a.since == b.since && a.until == b.until &&
                           Near(a.end_value, b.end_value) &&
                           NearTotal(a.total, b.total, a.end_value);
                  });
        }
        break;
      }
      case 8: {  // the other type's listing
        if (inst) {
          auto got = conn_->ListCumulativeMeasures({id, 0, UINT32_MAX, 0});
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().code(), proto::ErrWrongMetricType);
        } else {
          auto got = conn_->ListInstantPeriods({id, 0, UINT32_MAX, GroupBy::GroupByDay, 7, 0, 0});
          ASSERT_FALSE(got);
          EXPECT_EQ(got.error().code(), proto::ErrWrongMetricType);
        }
        break;
      }
      default:
        currentValues();
    }
  }

  void currentValues() {
    std::vector<MetricID> ids;
    const int n = pick(0, 8);
    for (int i = 0; i < n; ++i) ids.push_back(static_cast<MetricID>(pick(1, 9)));
    std::vector<qc::CurrentValue> want;
    for (MetricID id : ids) {
      auto it = model_.find(id);
      if (it == model_.end()) continue;
      const auto& ms = it->second.ms;
      want.push_back(ms.empty() ? qc::CurrentValue{id, 0, 0}
                                : qc::CurrentValue{id, ms.back().timestamp, ms.back().value});
    }
    auto got = conn_->ListCurrentValues(ids);
    ASSERT_TRUE(got) << got.error().Text();
    Compare(want, *got, "current values", [](const qc::CurrentValue& a, const qc::CurrentValue& b) {
      return a.metric_id == b.metric_id && a.timestamp == b.timestamp && Near(a.value, b.value);
    });
  }

  void unknownMetric() {
    auto got = conn_->ListAllInstantMeasures(999);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), proto::ErrNoMetric);
    EXPECT_EQ(appendOne(999, 1, 1), proto::ErrNoMetric);
    auto del = conn_->DeleteMeasures({999, 0});
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().code(), proto::ErrNoMetric);
  }

  // Random operations; the metrics are those added so far.
  void operate(int ops) {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, m] : model_) ids.push_back(id);
    for (int op = 0; op < ops && !::testing::Test::HasFailure(); ++op) {
      const std::uint32_t id = ids[static_cast<std::size_t>(pick(0, int(ids.size()) - 1))];
      const int r = pick(0, 99);
      if (r < 10) {
        singles(id);
      } else if (r < 18) {
        appendBatch(id, pick(1, 3000), pick(1, 600));
      } else if (r < 20) {
        deleteMeasures(id);
      } else if (r < 21) {
        replaceMetric(id);
      } else if (r < 22) {
        unknownMetric();
      } else {
        query(id);
      }
    }
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::uint32_t pickU(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
  }
  std::int64_t pickSigned(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }

  std::map<std::uint32_t, ModelMetric>& model() { return model_; }

 private:
  bool readFull(std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
      IoResult r = single_.Read(buf.subspan(got));
      got += static_cast<std::size_t>(r.n);
      if (r.err && got < buf.size()) {
        ADD_FAILURE() << "single append: " << r.err->message();
        return false;
      }
    }
    return true;
  }

  std::mt19937_64 rng_;
  std::optional<qc::Connection> conn_;
  net::Socket single_;
  std::map<std::uint32_t, ModelMetric> model_;
  std::map<std::uint32_t, std::uint32_t> lastBase_;  // where a metric's series starts
  std::map<std::uint32_t, int> jumps_;
};

std::string BerlinZone() {
  // The rule itself where the zone database is missing.
  return std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")
             ? "Europe/Berlin"
             : "CET-1CEST,M3.5.0,M10.5.0/3";
}

std::uintmax_t PagesOf(const std::string& path, std::uintmax_t pageSize) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size / pageSize;
}

void RunModel(const std::string& tz, const std::vector<MetricPlan>& plans, int ops,
              std::uint64_t seed, std::uintmax_t minDataPages) {
  testutil::ScopedZone zone(tz);  // TZ for this process while the test runs
  comparedAnswers = 0;
  comparedRecords = 0;
  ServerProcess::Options opts;
  opts.env = {{"TZ", tz}};
  auto server = ServerProcess::Start(opts);
  ASSERT_TRUE(server) << ServerProcess::LastError();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", TZ " + tz);
  ModelRun run(*server, seed);
  const int scale = Scale();
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    run.add(id, plans[i].type, plans[i].digits);
    MetricPlan p = plans[i];
    p.measures *= scale;
    run.fill(id, p);
    ASSERT_FALSE(::testing::Test::HasFailure());
  }
  // The data is spread as intended: hundreds of data pages.
  EXPECT_GE(PagesOf(server->dir() + "/test.data", 8192), minDataPages);

  run.operate(ops * scale);
  std::printf("%d answers with %ld records compared\n", comparedAnswers, comparedRecords);
  EXPECT_EQ(server->Stop(), 0) << server->Stdout();
}

constexpr std::uint32_t kJan2026 = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr std::uint32_t kMar27 = 1774569600;    // 2026-03-27 00:00:00 UTC
constexpr std::uint32_t kOct23 = 1792713600;    // 2026-10-23 00:00:00 UTC

TEST(QueryModel, UTC) {
  // The other metrics fill fewer than 40 data pages, so the first one has
  // well over the 127 pages that one leaf of its tree can point to.
  const std::vector<MetricPlan> plans = {
      {MetricType::Instant, 3, 260'000, kJan2026, 120, 3},
      {MetricType::Cumulative, 0, 40'000, kJan2026, 300, 10},
      {MetricType::Instant, 1, 8'000, kMar27, 60, 0},
      {MetricType::Cumulative, 2, 3'000, kOct23, 600, 0},
      {MetricType::Instant, 0, 300, kJan2026, 60, 0},  // in memory only
      {MetricType::Cumulative, 4, 0, kJan2026, 60, 0},
  };
  RunModel("UTC", plans, 800, Seed(1), 200);
}

TEST(QueryModel, EuropeBerlin) {
  const std::vector<MetricPlan> plans = {
      {MetricType::Instant, 2, 20'000, kMar27, 40, 0},       // dense over the spring change
      {MetricType::Cumulative, 1, 20'000, kOct23, 40, 0},    // and the autumn one
      {MetricType::Instant, 0, 10'000, kJan2026, 1800, 20},  // months
      {MetricType::Cumulative, 3, 10'000, kJan2026, 1800, 20},
      {MetricType::Instant, 1, 0, kMar27, 60, 0},
  };
  RunModel(BerlinZone(), plans, 800, Seed(2), 0);
}

}  // namespace
}  // namespace quarvel
