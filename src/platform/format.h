// Text forms shared by every program.
//
// Quote is Go's %q for strings: double quotes around the text; `"` and `\`
// escaped with a backslash; \a \b \f \n \r \t \v for those controls; any other
// byte below 0x20, and 0x7F, as \x and two lower-case hex digits; the C1
// control characters U+0080..U+009F as \u00XX; every other valid UTF-8
// sequence unchanged; each byte that is not part of valid UTF-8 as \xNN.
//
// FormatDuration is Go's Duration.String: "0s"; below one second the largest
// of ns, µs, ms that keeps the value at least 1, with the decimals needed
// ("1.5µs", "999.999999ms"); from one second on hours, minutes and seconds with
// leading zero units left out ("1m30.2s", "1h0m0s", "72h3m0.5s"); negative
// values with a leading '-'.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quarvel {

std::string Quote(std::string_view s);

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quarvel
