// The bound the worker uses for granted single appends (worker.h, invariant 6):
// no measure grows a page by more than kMaxMeasureSpace, however far its
// timestamp and value jump.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "durability/metric.h"
#include "server/worker.h"

namespace quarvel::database {
namespace {

TEST(AppendSpace, NoMeasureGrowsAPageByMoreThanTheBound) {
  for (MetricType type : {MetricType::Instant, MetricType::Cumulative}) {
    for (std::uint8_t digits : {std::uint8_t{0}, std::uint8_t{7}}) {
      SCOPED_TRACE(static_cast<int>(type) * 10 + digits);
      std::mt19937_64 rng(digits + 1);
      PageBuffers page = PageBuffers::Empty(type, digits);
      // Steps from 1 s to almost the whole 32-bit range, values swinging as
      // far as the codec stores them (7 digits: about 4.6e11 either way).
      const double range = digits == 0 ? 4e18 : 4e11;
      std::uint32_t t = 1;
      double v = type == MetricType::Cumulative ? 0 : -range / 2;
      int largest = 0;
      int appended = 0;
      for (int i = 0; i < 20000 && t < 4000000000u; ++i, ++appended) {
        const std::uint32_t step = static_cast<std::uint32_t>(
            i % 3 == 0 ? 1 : (i % 50 == 0 ? rng() % 100000000u : rng() % 100000u) + 1);
        t += step;
        const double jump = static_cast<double>(rng() % 1000) / 1000.0 * range / 1000;
        v = type == MetricType::Cumulative ? v + jump : (i % 2 == 0 ? range / 2 : -range / 2) - jump;
        if (!page.CanStore(v) || !page.Fits(t, v)) {
          page = PageBuffers::Empty(type, digits);
          ASSERT_TRUE(page.CanStore(v)) << v;
        }
        const int before = page.Size();
        page.Append(t, v);
        largest = std::max(largest, page.Size() - before);
        ASSERT_LE(page.Size() - before, kMaxMeasureSpace) << i;
      }
      EXPECT_GT(appended, 2000);
      EXPECT_GT(largest, kMaxMeasureSpace / 2);  // the jumps were real
    }
  }
}

}  // namespace
}  // namespace quarvel::database
