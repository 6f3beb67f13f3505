// The random query generator of pummel.
//
// A generator is made once from the metrics list and the probabilities and is
// then only read; every connection thread draws its queries from it at once.
// The random numbers come from the SharedRandom it was given, which must
// outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/quarvel.h"
#include "platform/error.h"
#include "tools/metrics_info.h"
#include "tools/shared_random.h"

namespace quarvel::pummel {

enum class Method : std::uint8_t {
  listCumulativeMeasures = 0,
  listCumulativePeriods = 1,
  listInstantMeasures = 2,
  listInstantPeriods = 3,
  listCurrentValues = 4,
};
inline constexpr int kMethodsQty = 5;  // methodsQty

enum class RangeCode : std::uint8_t {
  dayRange = 0,
  weekRange = 1,
  monthRange = 2,
  randomTimeRange = 3,
};
inline constexpr int kTimeRangesQty = 4;  // timeRangesQty

inline constexpr std::int64_t kSecondsPerDay = 86400;  // secondsPerDay

std::string_view methodCodeToName(Method method);
std::string_view rangeCodeToName(RangeCode range);

struct RandomQueryGeneratorOptions {
  std::vector<MetricInfo> metrics;
  int list_current_values_probability = 0;                     // percent
  int list_periods_probability = 0;                            // percent
  std::array<int, kTimeRangesQty> time_range_probabilities{};  // percents, adding up to 100
};

// The probabilities the program runs with.
inline constexpr int kListCurrentValuesProbability = 50;
inline constexpr int kListPeriodsProbability = 80;
inline constexpr std::array<int, kTimeRangesQty> kTimeRangeProbabilities = {82, 12, 3, 3};

struct QueryRecipe {
  MetricID metric_id = 0;
  std::vector<MetricID> metric_ids;  // listCurrentValues only
  Method method = Method::listCurrentValues;
  RangeCode range_code = RangeCode::dayRange;  // not for listCurrentValues
  Timestamp since = 0;
  Timestamp until = 0;
  std::optional<GroupBy> group_by;  // periods methods only
};

class RandomQueryGenerator {
 public:
  RandomQueryGenerator(const RandomQueryGenerator&) = delete;
  RandomQueryGenerator& operator=(const RandomQueryGenerator&) = delete;
  RandomQueryGenerator(RandomQueryGenerator&&) = default;

  // Fails with "wrong ListCurrentValuesProbability: %d", "wrong
  // ListPeriodsProbability: %d" or "total time range probabilities != 100: %d";
  // these are programming errors and the program stops on them. The metrics
  // list must not be empty.
  [[nodiscard]] static Result<RandomQueryGenerator> NewRandomQueryGenerator(
      RandomQueryGeneratorOptions options, SharedRandom& random);

  // Safe to call from many threads at once.
  QueryRecipe GetQueryRecipe() const;
  // The same into recipe, every field overwritten; reusing one recipe per
  // thread keeps its identifier array's memory from query to query.
  void GetQueryRecipe(QueryRecipe& recipe) const;

 private:
  struct TimeRange {
    RangeCode code;
    std::int64_t since;
    std::int64_t until;
  };

  RandomQueryGenerator(RandomQueryGeneratorOptions options, SharedRandom& random);
  TimeRange getRandomTimeRange(std::int64_t start, std::int64_t end, std::int64_t minDays,
                               std::int64_t maxDays) const;

  static constexpr std::array<GroupBy, 3> kGroupByOptions = {
      GroupBy::GroupByHour, GroupBy::GroupByDay, GroupBy::GroupByMonth};

  std::vector<MetricInfo> metrics_;
  int listCurrentValuesProbability_;
  int listPeriodsProbability_;
  std::array<int, kTimeRangesQty> timeRangeProbDistribution_;  // running sums
  SharedRandom* random_;                                       // not owned; safe for concurrent use
};

}  // namespace quarvel::pummel
