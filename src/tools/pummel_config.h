// The configuration of pummel, from the default section of its INI file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace quarvel::pummel {

struct Config {
  std::string database_addr;           // "databaseAddr": host:port; missing reads as empty
  std::string metrics_info;            // "metricsInfo": the metrics-information file
  std::int64_t connections = 0;        // "connections": required
  std::int64_t requests_per_conn = 0;  // "requestsPerConn": required
};

// A file that cannot be read gives the reader's error unchanged; a missing or
// non-integer count gives "'connections' option is required in config file"
// (or the same for requestsPerConn); a negative one is refused as well, since
// no number of threads or queries can be negative.
[[nodiscard]] Result<Config> loadConfig(const std::string& path);

}  // namespace quarvel::pummel
