// The exercise of the requests program: every request of the database once,
// against the two fixed metrics, with what comes back printed to standard
// output. Any failed request ends the program through the fatal log.
#pragma once

#include <quarvel/client.h>

namespace quarvel::requests {

inline constexpr MetricID kInstantMetricID = 10000;
inline constexpr MetricID kCumulativeMetricID = 10001;
inline constexpr int kDays = 62;
inline constexpr double kInstantBaseValue = 220;

void sendRequests(client::Connection& conn);

}  // namespace quarvel::requests
