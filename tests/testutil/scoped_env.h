// Environment changes that last while an object lives.
//
// ScopedEnv sets one variable and afterwards puts back what was there before,
// or removes the variable when there was none. ScopedZone does that for TZ and
// calls tzset() after each change, so that the local-time functions follow
// the zone at once:
//
//   testutil::ScopedZone zone("Europe/Berlin");   // localtime_r now in Berlin
//
// The environment is the process's: use these from one thread at a time.
#pragma once

#include <optional>
#include <string>

namespace quarvel::testutil {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;  // nothing: the variable was not set
};

class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

}  // namespace quarvel::testutil
