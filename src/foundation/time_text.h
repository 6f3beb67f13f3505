// The one reader of a point in time written as text, for every interface that
// takes one (the HTTP parameters and CSV import, the command-line tool).
//
// Contract
// - Accepted: Unix seconds (decimal digits only, leading zeros allowed) or an
//   RFC 3339 date-time YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|(+|-)HH:MM):
//   the zone is required, the date must exist (no 30 February), second 60 (a
//   leap second) is the next minute's first second, and a fraction of a second
//   is dropped. Nothing else, not even surrounding blanks: callers trim what
//   their own format allows around a field.
// - The result must fit a Timestamp, the store's unsigned 32-bit seconds
//   (1970-01-01T00:00:00Z to 2106-02-07T06:28:15Z); beyond it is kOutOfRange.
// - The failure is a kind, not a text: each interface words its own message.
// - Pure; any thread. The calendar is proleptic Gregorian in UTC; the local
//   time zone is never consulted.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace quarvel::timeutil {

enum class TimeTextError : std::uint8_t {
  kEmpty,       // the text is empty
  kMalformed,   // neither all digits nor an RFC 3339 date-time
  kOutOfRange,  // well formed, but before 1970 or after 2106-02-07T06:28:15Z
};

[[nodiscard]] std::expected<std::uint32_t, TimeTextError> ParseTimeText(std::string_view text);

}  // namespace quarvel::timeutil
