// Calendar times written out in tests, as the Unix seconds they stand for.
#pragma once

#include <time.h>

#include <cstdint>

namespace quarvel::testutil {

// The Unix time of a UTC calendar time; mo and d count from 1.
inline std::int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm f {};
  f.tm_year = y - 1900;
  f.tm_mon = mo - 1;
  f.tm_mday = d;
  f.tm_hour = h;
  f.tm_min = mi;
  f.tm_sec = s;
  return timegm(&f);
}

}  // namespace quarvel::testutil
