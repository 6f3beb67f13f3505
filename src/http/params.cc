/*
 * Turns text from requests into checked numbers, times and identifier lists. The numeric parsers
 * require the conversion to consume the whole text, so trailing characters fail rather than being
 * ignored. Identifier lists are built from the single-number parser, and errors come back as
 * messages quoting the text or the number read.
 */
#include "http/params.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/time_text.h"

namespace quarvel::http {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Result<std::int64_t> ParseInt(std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Failf("'{}' is not an integer", text);
  }
  if (v < min || v > max) return Failf("{} is outside {}..{}", v, min, max);
  return v;
}

Result<std::uint32_t> ParseUint32(std::string_view text) {
  // Tested first so that "-3" is reported as negative rather than as outside 0..4294967295; "-0"
  // is refused here too.
  if (!text.empty() && text.front() == '-') return Failf("'{}' is negative", text);
  auto v = ParseInt(text, 0, std::numeric_limits<std::uint32_t>::max());
  if (!v) return Fail(v.error());
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint32_t> ParseTime(std::string_view text) {
  auto t = timeutil::ParseTimeText(text);
  if (t) return *t;
  switch (t.error()) {
    case timeutil::TimeTextError::kEmpty:
      return Fail("empty time");
    case timeutil::TimeTextError::kMalformed:
      return Failf("'{}' is neither Unix seconds nor an RFC 3339 time", text);
    case timeutil::TimeTextError::kOutOfRange:
      break;
  }
  return Failf("'{}' is outside the store's time range", text);
}

Result<double> ParseValue(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also accepts "inf" and "nan", which only the isfinite test keeps out.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(v)) {
    return Failf("'{}' is not a finite number", text);
  }
  return v;
}

Result<std::vector<std::uint32_t>> ParseIDList(std::string_view text) {
  std::vector<std::uint32_t> ids;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // Blanks around an identifier are dropped, so "1, 2" gives 1 and 2, while the empty piece in
    // "1,,2" fails the whole list.
    auto id = ParseUint32(Trim(text.substr(0, comma)));
    if (!id) return Fail(id.error());
    ids.push_back(*id);
    // Needed to end the loop: npos + 1 wraps to 0, which would remove nothing and parse the last
    // identifier again.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (ids.empty()) return Fail("no metric identifiers");
  return ids;
}

}  // namespace quarvel::http
