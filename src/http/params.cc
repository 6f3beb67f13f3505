#include "http/params.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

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
  if (!text.empty() && text.front() == '-') return Failf("'{}' is negative", text);
  auto v = ParseInt(text, 0, std::numeric_limits<std::uint32_t>::max());
  if (!v) return Fail(v.error());
  return static_cast<std::uint32_t>(*v);
}

namespace {

// Reads exactly n digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

Result<std::uint32_t> parseRFC3339(std::string_view text) {
  auto bad = [&] { return Failf("'{}' is neither Unix seconds nor an RFC 3339 time", text); };
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return bad();
  }
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return bad();
  }
  std::int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (text[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::int64_t t = static_cast<std::int64_t>(::timegm(&tm)) - offset;
  if (t < 0 || t > std::numeric_limits<std::uint32_t>::max()) {
    return Failf("'{}' is outside the store's time range", text);
  }
  return static_cast<std::uint32_t>(t);
}

}  // namespace

Result<std::uint32_t> ParseTime(std::string_view text) {
  if (text.empty()) return Fail("empty time");
  bool allDigits = true;
  for (char c : text) allDigits = allDigits && c >= '0' && c <= '9';
  if (allDigits) {
    auto v = ParseUint32(text);
    if (!v) return Failf("'{}' is outside the store's time range", text);
    return v;
  }
  return parseRFC3339(text);
}

Result<double> ParseValue(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(v)) {
    return Failf("'{}' is not a finite number", text);
  }
  return v;
}

Result<std::vector<std::uint32_t>> ParseIDList(std::string_view text) {
  std::vector<std::uint32_t> ids;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    auto id = ParseUint32(Trim(text.substr(0, comma)));
    if (!id) return Fail(id.error());
    ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (ids.empty()) return Fail("no metric identifiers");
  return ids;
}

}  // namespace quarvel::http
