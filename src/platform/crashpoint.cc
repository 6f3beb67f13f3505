/*
 * Parses the setting once into one shared target, then counts reached names that match it until
 * the nth kills the process.
 */
#include "platform/crashpoint.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quarvel::crashpoint {
namespace {

struct Target {
  std::string name;  // empty: no crash point armed
  long nth = 1;
  std::atomic<long> hits{0};
};

Target& Armed() {
  // name and nth change only in this once-run initialiser, so threads read them without a lock.
  static Target* target = [] {
    auto* t = new Target;  // never freed: points may be reached during exit
    const char* env = std::getenv("QUARVEL_CRASH_AT");
    if (env == nullptr) return t;
    std::string setting(env);
    std::size_t colon = setting.rfind(':');
    if (colon != std::string::npos) {
      char* end = nullptr;
      long n = std::strtol(setting.c_str() + colon + 1, &end, 10);
      // "a:3" gives a and 3; with "a:0" or "a:x" the suffix stays in the name and nth stays 1.
      if (end != setting.c_str() + colon + 1 && *end == '\0' && n >= 1) {
        t->nth = n;
        setting.resize(colon);
      }
    }
    t->name = setting;
    return t;
  }();
  return *target;
}

}  // namespace

void Reached(const char* name) {
  Target& t = Armed();
  if (t.name.empty() || t.name != name) return;
  // fetch_add returns the count before this hit, so just one thread can match nth.
  if (t.hits.fetch_add(1, std::memory_order_relaxed) + 1 == t.nth) {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);  // not reached: SIGKILL cannot be caught
  }
}

}  // namespace quarvel::crashpoint
