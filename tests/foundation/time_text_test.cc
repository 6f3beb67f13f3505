/*
 * Runs one table of texts through ParseTimeText, which reads either plain Unix seconds or an RFC
 * 3339 date-time and returns whole seconds or an error kind. Each row holds the text and one
 * expected outcome, and the loop checks the branch that the row selects. The table separates text
 * that is badly formed from text that is well formed but lies outside the accepted range, so a
 * change that moves a row between these kinds shows up here.
 */
#include "foundation/time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "testutil/calendar.h"

namespace quarvel::timeutil {
namespace {

using testutil::utc;

// The largest accepted time, 2^32 - 1 seconds, which is 2106-02-07T06:28:15Z; one second later is
// out of range.
constexpr std::int64_t kMax = 4294967295;

// Every accepted form, and the edges of each rule, with the expected seconds
// (worked out by the C library's timegm, not by the code under test) or the
// expected kind of failure.
TEST(TimeTextTest, ReadsUnixSecondsAndRfc3339) {
  struct Case {
    std::string text;
    // Holds either the seconds or the failure, so a row cannot ask for both.
    std::variant<std::int64_t, TimeTextError> want;
  };
  // Shared by the rows that spell one instant in different ways. The offset is subtracted and the
  // fraction dropped: 19:00:00.5+01:00 and 13:30:00-04:30 both give 18:00:00 UTC.
  const std::int64_t evening = utc(2026, 12, 20, 18, 0, 0);
  // Plain numbers are limited by value, not by digit count: leading zeros are accepted, and a
  // number too long for 64 bits is still out of range, not malformed. Dates are range-checked
  // after the zone is applied, so 1970-01-01T00:59:59+01:00 is -1 second and fails. Second 60
  // rolls over into the next minute, here into the new year.
  const Case cases[] = {
      // Unix seconds.
      {"0", std::int64_t{0}},
      {"1700000000", std::int64_t{1700000000}},
      {"4294967295", kMax},
      {"0004294967295", kMax},
      {"4294967296", TimeTextError::kOutOfRange},
      {"99999999999999999999999999", TimeTextError::kOutOfRange},
      {"", TimeTextError::kEmpty},
      {"-5", TimeTextError::kMalformed},
      {"+5", TimeTextError::kMalformed},
      {"1.5", TimeTextError::kMalformed},
      {"12a", TimeTextError::kMalformed},
      {" 100", TimeTextError::kMalformed},  // callers trim their own blanks
      {"100\r", TimeTextError::kMalformed},
      // RFC 3339: separators, zones, fractions.
      {"2026-12-20T18:00:00Z", evening},
      {"2026-12-20t18:00:00z", evening},
      {"2026-12-20 18:00:00Z", evening},
      {"2026-12-20T19:00:00.5+01:00", evening},
      {"2026-12-20T13:30:00-04:30", evening},
      {"2026-12-20T18:00:00.999999999Z", evening},
      {"2026-12-20T18:00:00+00:00", evening},
      {"2026-12-20T18:00:00-00:00", evening},
      // The calendar: leap days, impossible days, a leap second.
      {"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12, 0, 0)},
      {"2000-02-29T00:00:00Z", utc(2000, 2, 29, 0, 0, 0)},
      {"2023-02-29T12:00:00Z", TimeTextError::kMalformed},
      {"2100-02-29T12:00:00Z", TimeTextError::kMalformed},
      {"2026-02-30T00:00:00Z", TimeTextError::kMalformed},
      {"2026-04-31T00:00:00Z", TimeTextError::kMalformed},
      {"2026-12-00T00:00:00Z", TimeTextError::kMalformed},
      {"2026-00-10T00:00:00Z", TimeTextError::kMalformed},
      {"2026-13-01T00:00:00Z", TimeTextError::kMalformed},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0)},
      {"2026-12-20T24:00:00Z", TimeTextError::kMalformed},
      {"2026-12-20T18:60:00Z", TimeTextError::kMalformed},
      {"2026-12-20T18:00:61Z", TimeTextError::kMalformed},
      // The store's range.
      {"1970-01-01T00:00:00Z", std::int64_t{0}},
      {"2106-02-07T06:28:15Z", kMax},
      {"2106-02-07T06:28:16Z", TimeTextError::kOutOfRange},
      {"1969-12-31T23:59:59Z", TimeTextError::kOutOfRange},
      {"1970-01-01T00:59:59+01:00", TimeTextError::kOutOfRange},
      {"0000-01-01T00:00:00Z", TimeTextError::kOutOfRange},
      // Not a date-time.
      {"2026-12-20T18:00:00", TimeTextError::kMalformed},  // no zone
      {"2026-12-20T18:00:00.Z", TimeTextError::kMalformed},
      {"2026-12-20T18:00:00+01", TimeTextError::kMalformed},
      {"2026-12-20T18:00:00+0100", TimeTextError::kMalformed},
      {"2026-12-20T18:00:00+24:00", TimeTextError::kMalformed},
      {"2026-12-20T18:00:00+01:60", TimeTextError::kMalformed},
      {"2026-12-20T18:00:00Zjunk", TimeTextError::kMalformed},
      {"2026-12-20X18:00:00Z", TimeTextError::kMalformed},
      {"2026-12-20", TimeTextError::kMalformed},
      {"2026-1-20T18:00:00Z", TimeTextError::kMalformed},
      {"2026-12-20T18:00Z", TimeTextError::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseTimeText(c.text);
    // A null pointer means that the row expects a failure, which makes the std::get in the other
    // branch valid.
    if (const auto* seconds = std::get_if<std::int64_t>(&c.want)) {
      // The streamed part runs only when the assertion fails, so error() is read only if there is
      // no value; the cast makes the enum printable.
      ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error());
      EXPECT_EQ(*got, *seconds);
    } else {
      // Stops before error() is read, and prints the seconds that were wrongly accepted.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), std::get<TimeTextError>(c.want));
    }
  }
}

}  // namespace
}  // namespace quarvel::timeutil
