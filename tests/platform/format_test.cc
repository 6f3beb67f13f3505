/*
 * Checks that string quoting and duration formatting give the same text as Go, using tables of
 * inputs and exact expected strings.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace quarvel {
namespace {

using std::chrono::nanoseconds;

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"test", R"("test")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // é passes unchanged
      {"\xe2\x82\xac 5", "\"\xe2\x82\xac 5\""},       // € passes unchanged
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // an emoji passes unchanged
      {"\xff", R"("\xff")"},                          // never valid UTF-8
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated 3-byte form
      {"\xc2\x85", R"("\u0085")"},                    // a C1 control
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatDuration, MatchesGoDurationString) {
  using namespace std::chrono_literals;
  // Below one second a single unit is used, with trailing zeros dropped: 1500ns is 1.5µs. From a
  // minute up, the smaller units are written even when zero, as in 1h0m0s. The int64 minimum has
  // no positive counterpart in its type, so negating it directly would overflow.
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {750ns, "750ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {1250us, "1.25ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {90200ms, "1m30.2s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {72h + 3min + 500ms, "72h3m0.5s"},
      {-1500ns, "-1.5µs"},
      {-2500ms, "-2.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

}  // namespace
}  // namespace quarvel
