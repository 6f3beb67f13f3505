/*
 * Draws random query descriptions from a fixed metrics list and set of percentages. The factory
 * checks the options before the private constructor turns the time range percentages into running
 * sums. Each recipe then starts with one metric and a choice between a current-values query over
 * many metrics and a listing of that metric, whose type and time range follow from further draws.
 * The generator itself stays unchanged while drawing; the shared state is in the SharedRandom it
 * points to.
 */
#include "tools/query_generator.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace quarvel::pummel {

std::string_view methodCodeToName(Method method) {
  switch (method) {
    case Method::listCumulativeMeasures:
      return "listCumulativeMeasures";
    case Method::listCumulativePeriods:
      return "listCumulativePeriods";
    case Method::listInstantMeasures:
      return "listInstantMeasures";
    case Method::listInstantPeriods:
      return "listInstantPeriods";
    case Method::listCurrentValues:
      return "listCurrentValues";
  }
  return "";
}

std::string_view rangeCodeToName(RangeCode range) {
  switch (range) {
    case RangeCode::dayRange:
      return "last day";
    case RangeCode::weekRange:
      return "last week";
    case RangeCode::monthRange:
      return "last month";
    case RangeCode::randomTimeRange:
      return "random time range";
  }
  return "";
}

Result<RandomQueryGenerator> RandomQueryGenerator::NewRandomQueryGenerator(
    RandomQueryGeneratorOptions options, SharedRandom& random) {
  if (options.list_current_values_probability >= 100) {
    return Failf("wrong ListCurrentValuesProbability: {}", options.list_current_values_probability);
  }
  if (options.list_periods_probability >= 100) {
    return Failf("wrong ListPeriodsProbability: {}", options.list_periods_probability);
  }
  int total = std::accumulate(options.time_range_probabilities.begin(),
                              options.time_range_probabilities.end(), 0);
  // A sum of exactly 100 makes the last running sum 100, so a draw from 0 to 99 falls below at
  // least one entry.
  if (total != 100) return Failf("total time range probabilities != 100: {}", total);
  // Every recipe draws an index below the number of metrics, and Intn needs a bound above zero.
  if (options.metrics.empty()) return Fail("no metrics to query");
  return RandomQueryGenerator(std::move(options), random);
}

RandomQueryGenerator::RandomQueryGenerator(RandomQueryGeneratorOptions options,
                                           SharedRandom& random)
    : metrics_(std::move(options.metrics)),
      listCurrentValuesProbability_(options.list_current_values_probability),
      listPeriodsProbability_(options.list_periods_probability),
      random_(&random) {
  // Only the metrics were moved out of options, so the percentages are still intact here. For
  // example, 82, 12, 3, 3 becomes 82, 94, 97, 100.
  std::partial_sum(options.time_range_probabilities.begin(), options.time_range_probabilities.end(),
                   timeRangeProbDistribution_.begin());
}

QueryRecipe RandomQueryGenerator::GetQueryRecipe() const {
  QueryRecipe recipe;
  GetQueryRecipe(recipe);
  return recipe;
}

void RandomQueryGenerator::GetQueryRecipe(QueryRecipe& recipe) const {
  const int metricsQty = static_cast<int>(metrics_.size());
  const MetricInfo& metric = metrics_[random_->Intn(metricsQty)];
  // Reset before any branch, because the current-values path returns early and a reused recipe
  // would otherwise keep the range, grouping or identifiers of the previous query.
  recipe.metric_id = 0;
  recipe.metric_ids.clear();
  recipe.range_code = RangeCode::dayRange;
  recipe.since = 0;
  recipe.until = 0;
  recipe.group_by.reset();

  if (random_->Intn(100) < listCurrentValuesProbability_) {
    recipe.method = Method::listCurrentValues;
    // Asks for 5 to 104 metrics. Sample cuts this to the list size, so a list of 3 gives all three
    // in random order.
    int count = 5 + random_->Intn(100);
    thread_local std::vector<int> picked;
    random_->Sample(metricsQty, count, picked);
    for (int i : picked) recipe.metric_ids.push_back(metrics_[i].metric_id);
    return;
  }

  // This percentage applies only to queries that got past the current-values choice: with 50 and
  // 80, about 40% of all queries list periods and 10% list measures.
  bool periods = random_->Intn(100) < listPeriodsProbability_;
  if (metric.metric_type == MetricType::Cumulative) {
    recipe.method = periods ? Method::listCumulativePeriods : Method::listCumulativeMeasures;
  } else {
    recipe.method = periods ? Method::listInstantPeriods : Method::listInstantMeasures;
  }

  TimeRange range;
  if (periods) {
    GroupBy groupBy = kGroupByOptions[random_->Intn(kGroupByOptions.size())];
    // The upper bound is exclusive in the random range, so hourly grouping spans 1 to 6 days and
    // the other groupings 1 to 29, before the cut at the metric's end.
    std::int64_t maxDays = groupBy == GroupBy::GroupByHour ? 7 : 30;
    range = getRandomTimeRange(metric.since, metric.until, 1, maxDays);
    recipe.group_by = groupBy;
  } else {
    range = getRandomTimeRange(metric.since, metric.until, 1, 3);
  }
  recipe.metric_id = metric.metric_id;
  recipe.range_code = range.code;
  // Ranges that reach before the epoch wrap, as a 32-bit cut does.
  recipe.since = static_cast<Timestamp>(range.since);
  recipe.until = static_cast<Timestamp>(range.until);
}

RandomQueryGenerator::TimeRange RandomQueryGenerator::getRandomTimeRange(
    std::int64_t start, std::int64_t end, std::int64_t minDays, std::int64_t maxDays) const {
  int n = random_->Intn(100);
  int code = kTimeRangesQty - 1;
  // Picks the first range whose running sum exceeds the draw. With sums 82, 94, 97, 100, a draw of
  // 81 gives the day range, 82 the week range and 95 the month range.
  for (int i = 0; i < kTimeRangesQty; i++) {
    if (n < timeRangeProbDistribution_[i]) {
      code = i;
      break;
    }
  }
  switch (static_cast<RangeCode>(code)) {
    case RangeCode::dayRange:
      return {RangeCode::dayRange, end - kSecondsPerDay, end};
    case RangeCode::weekRange:
      return {RangeCode::weekRange, end - 7 * kSecondsPerDay, end};
    case RangeCode::monthRange:
      return {RangeCode::monthRange, end - 30 * kSecondsPerDay, end};
    case RangeCode::randomTimeRange:
      break;
  }
  // Entries with start > end are refused when the metrics file is read.
  if (start >= end) return {RangeCode::randomTimeRange, start, end};
  // The start falls anywhere in [start, end); the check above keeps the bound positive, as Int63n
  // requires. The length is a whole number of days, and the end is cut so that the range never
  // passes the metric's last time.
  std::int64_t since = start + random_->Int63n(end - start);
  std::int64_t length = (minDays + random_->Int63n(maxDays - minDays)) * kSecondsPerDay;
  return {RangeCode::randomTimeRange, since, std::min(end, since + length)};
}

}  // namespace quarvel::pummel
