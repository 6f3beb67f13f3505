#include "tools/requests_data.h"

#include <array>

namespace quarvel::requests {

namespace {

constexpr std::array<int, 4> kMinutes = {14, 29, 44, 59};

std::tm localFields(std::time_t t) {
  std::tm fields{};
  localtime_r(&t, &fields);
  return fields;
}

std::string formatLocal(Timestamp t, const char* layout) {
  std::tm fields = localFields(static_cast<std::time_t>(t));
  char text[64];
  size_t n = std::strftime(text, sizeof text, layout, &fields);
  return std::string(text, n);
}

// Calls add(timestamp) for every measure time, oldest first.
template <class Add>
void forEachMeasureTime(int days, std::time_t now, Add add) {
  std::time_t start = AddDays(now, -days);
  std::int64_t previous = -1;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(days) * 24; i++) {
    std::time_t t = start + i * 3600;
    std::tm fields = localFields(t);
    // The start of t's local hour, found from t itself rather than rebuilt from
    // the calendar fields, which name two instants in the hour the clocks go back.
    std::int64_t hourStart = t - fields.tm_min * 60 - fields.tm_sec;
    for (int minute : kMinutes) {
      std::int64_t ts = hourStart + minute * 60;
      // An odd zone whose offset moves by less than an hour could still make an
      // hour overlap the one before; keep the order strict.
      if (ts <= previous) continue;
      previous = ts;
      add(static_cast<Timestamp>(ts));
    }
  }
}

}  // namespace

std::time_t AddDays(std::time_t t, int days) {
  std::tm fields = localFields(t);
  fields.tm_mday += days;
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

std::vector<Measure> GenerateInstantMeasures(int days, double baseValue, std::time_t now,
                                             std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Measure> measures;
  forEachMeasureTime(days, now, [&](Timestamp ts) {
    double u = unit(random);
    measures.push_back({ts, (0.1 * baseValue) * (2 * u - 1) + baseValue});
  });
  return measures;
}

std::vector<Measure> GenerateCumulativeMeasures(int days, std::time_t now,
                                                std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Measure> measures;
  double total = 0;
  forEachMeasureTime(days, now, [&](Timestamp ts) {
    measures.push_back({ts, total});
    total += unit(random);
  });
  return measures;
}

std::string formatTime(Timestamp t) { return formatLocal(t, "%Y-%m-%d %H:%M:%S"); }
std::string formatHourPeriod(Timestamp t) { return formatLocal(t, "%Y-%m-%d %H:00 - %H:59"); }
std::string formatDayPeriod(Timestamp t) { return formatLocal(t, "%Y-%m-%d"); }
std::string formatMonthPeriod(Timestamp t) { return formatLocal(t, "%Y-%m"); }

}  // namespace quarvel::requests
