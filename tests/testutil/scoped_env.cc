/*
 * Sets environment variables for an object's lifetime and restores them in its destructor.
 */
#include "testutil/scoped_env.h"

#include <stdlib.h>
#include <time.h>

#include <utility>

namespace quarvel::testutil {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the string getenv points to.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedZone::ScopedZone(const std::string& zone) {
  tz_.emplace("TZ", zone);
  ::tzset();
}

ScopedZone::~ScopedZone() {
  // Reset here because members are destroyed only after this body, and tzset must see the restored
  // TZ.
  tz_.reset();
  ::tzset();
}

}  // namespace quarvel::testutil
