// Params: the parsers of the HTTP interface's query parameters and CSV fields.
//
// Contract
// - Every parser takes the text as sent and returns the value or an error
//   whose message says what was wrong with the text (the caller names the
//   field). Nothing here allocates beyond the error message.
// - Times are Unix seconds (digits only) or RFC 3339 date-times
//   ("2026-12-20T18:00:00Z", "2026-12-20T19:00:00.5+01:00"; a space may stand
//   for the "T", a fraction of a second is cut off). Either must fit the
//   store's unsigned 32-bit seconds.
// - Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quarvel::http {

[[nodiscard]] Result<std::uint32_t> ParseUint32(std::string_view text);
[[nodiscard]] Result<std::int64_t> ParseInt(std::string_view text, std::int64_t min,
                                            std::int64_t max);
[[nodiscard]] Result<std::uint32_t> ParseTime(std::string_view text);
// A finite decimal number ("12.5", "-3", "1e3").
[[nodiscard]] Result<double> ParseValue(std::string_view text);
// "1,2,3": metric identifiers, at least one.
[[nodiscard]] Result<std::vector<std::uint32_t>> ParseIDList(std::string_view text);

// Leading and trailing blanks and tabs removed.
std::string_view Trim(std::string_view text);

}  // namespace quarvel::http
