// The generated data and the time texts of the requests program.
//
// Everything here is in the process's local time zone (TZ honoured). Single
// threaded: the generators draw from the engine they are given.
#pragma once

#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "foundation/quarvel.h"

namespace quarvel::requests {

// `days` x 24 hours of measures at minutes 14, 29, 44 and 59 of every local
// hour, starting `days` calendar days before now, oldest first. Timestamps
// strictly increase: on the night the clocks go back the repeated local hour is
// taken at both of its real occurrences, so the server accepts the whole batch.
// Instant values are uniform in [0.9 x baseValue, 1.1 x baseValue).
std::vector<Measure> GenerateInstantMeasures(int days, double baseValue, std::time_t now,
                                             std::mt19937_64& random);
// A running total from 0 that grows by a uniform [0, 1) after each measure.
std::vector<Measure> GenerateCumulativeMeasures(int days, std::time_t now, std::mt19937_64& random);

// The same local time of day, `days` calendar days later (earlier if negative).
std::time_t AddDays(std::time_t t, int days);

std::string formatTime(Timestamp t);         // 2024-03-07 09:05:00
std::string formatHourPeriod(Timestamp t);   // 2024-03-07 09:00 - 09:59
std::string formatDayPeriod(Timestamp t);    // 2024-03-07
std::string formatMonthPeriod(Timestamp t);  // 2024-03

}  // namespace quarvel::requests
