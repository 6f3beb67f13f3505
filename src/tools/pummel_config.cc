/*
 * Turns the INI file at the given path into a Config, returning at the first problem. The two
 * texts are taken as read, while both counts pass through one checking loop.
 */
#include "tools/pummel_config.h"

#include "platform/ini.h"

namespace quarvel::pummel {

Result<Config> loadConfig(const std::string& path) {
  auto ini = ReadIniFile(path);
  if (!ini) return std::unexpected(ini.error());
  Config config;
  config.database_addr = ini->GetString("databaseAddr");
  config.metrics_info = ini->GetString("metricsInfo");
  struct Count {
    const char* key;
    std::int64_t* field;
  };
  // Checked in this order, so when both counts are missing the error names connections. Zero is
  // accepted.
  for (Count count : {Count{"connections", &config.connections},
                      Count{"requestsPerConn", &config.requests_per_conn}}) {
    auto n = ini->LookupInt(count.key);
    if (!n) return Failf("'{}' option is required in config file", count.key);
    if (*n < 0) return Failf("'{}' option must not be negative: {}", count.key, *n);
    *count.field = *n;
  }
  return config;
}

}  // namespace quarvel::pummel
