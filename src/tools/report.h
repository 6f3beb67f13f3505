// The report that pummel prints at the end of a run.
//
// A method or time range without calls, and a run without any query, have no
// average: their "AVG request time" reads "n/a", and a share of nothing reads
// 0.0%, so a metrics file without cumulative metrics still gives a full report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/worker_stat.h"

namespace quarvel::pummel {

// total: every connection's WorkerStat added up; testingTime: from starting
// the first connection to the end of the last, connection set-up included.
std::string FormatReport(std::int64_t connections, std::int64_t requestsPerConn,
                         const WorkerStat& total, std::chrono::nanoseconds testingTime);

}  // namespace quarvel::pummel
