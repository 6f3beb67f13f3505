// Builders for expected byte strings in the little-endian wire and file
// formats, so that a test can spell a message or record field by field:
//
//   Bytes want = cat({{255}, u32(2), u32(100), f64(1.5)});
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quarvel::testutil {

using Bytes = std::vector<std::uint8_t>;

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

inline Bytes u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

inline Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The IEEE-754 bits of d, low byte first.
inline Bytes f64(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

}  // namespace quarvel::testutil
