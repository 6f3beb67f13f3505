// Byte order, fixed-width fields and the variable-length integer.
//
// Every multi-byte number in every file and wire format is little-endian; a
// float64 travels as its IEEE 754 bit pattern. The varint cuts a number into
// 7-bit groups, least significant first, and marks the *last* byte with the top
// bit (the reverse of the common convention). Eight groups cover 56 bits; a
// larger number takes a ninth byte holding bits 56..63 whole. The reverse form
// stores the same bytes in the opposite order so that chunks decode from their
// end.
//
// The array functions allocate nothing and check nothing beyond what their
// results say; callers pass arrays long enough for the field. The stream
// functions are safe for any ByteSource/ByteSink and keep no state.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace quarvel::bin {

inline constexpr int kMaxReadAttempts = 5;  // maxReadAttempts
inline constexpr int kMaxVarintLength = 9;

// Fixed error texts.
Error ErrIncompleteWrite();    // "incomplete write"
Error ErrReadOverflow();       // "bin: reader returned 'n' > bufsize"
Error ErrNegativeReadCount();  // "bin: reader returned negative 'n'"

static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

inline std::uint16_t GetUint16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t GetUint32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t GetUint64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline double GetFloat64(const std::uint8_t* p) { return std::bit_cast<double>(GetUint64(p)); }
inline int GetUint16AsInt(const std::uint8_t* p) { return GetUint16(p); }

inline void PutUint16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void PutUint32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void PutUint64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }
inline void PutFloat64(std::uint8_t* p, double v) { PutUint64(p, std::bit_cast<std::uint64_t>(v)); }
// Cuts the integer to its low 16 bits.
inline void PutIntAsUint16(std::uint8_t* p, int v) { PutUint16(p, static_cast<std::uint16_t>(v)); }

inline std::uint64_t EncodeZigZag(std::int64_t x) {
  return (static_cast<std::uint64_t>(x) << 1) ^ static_cast<std::uint64_t>(x >> 63);
}
inline std::int64_t DecodeZigZag(std::uint64_t u) {
  return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
}

inline int CalcVarUint64Length(std::uint64_t n) {
  // One byte per started 7-bit group, eight groups at most, then a whole ninth byte.
  if (n >= (std::uint64_t{1} << 56)) return 9;
  int bits = 64 - std::countl_zero(n | 1);
  return (bits + 6) / 7;
}
inline int CalcVarInt64Length(std::int64_t x) { return CalcVarUint64Length(EncodeZigZag(x)); }

// Writes the varint of n at p (room for 9 bytes) and returns its length.
inline int PutVarUint64(std::uint8_t* p, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) {
    if (n < 128) {
      p[i] = static_cast<std::uint8_t>(n | 0x80);
      return i + 1;
    }
    p[i] = static_cast<std::uint8_t>(n & 0x7f);
    n >>= 7;
  }
  p[8] = static_cast<std::uint8_t>(n);
  return 9;
}
// Writes the reverse varint of n so that it ends just before `end` and returns
// its length; the bytes occupy [end - length, end).
inline int ReversePutVarUint64(std::uint8_t* end, std::uint64_t n) {
  std::uint8_t tmp[kMaxVarintLength];
  int len = PutVarUint64(tmp, n);
  for (int i = 0; i < len; ++i) end[-1 - i] = tmp[i];
  return len;
}

struct VarintResult {
  std::uint64_t value = 0;
  int length = 0;    // bytes used; 0 when the array ended first
  bool ok = false;   // false means end-of-stream
};
struct SignedVarintResult {
  std::int64_t value = 0;
  int length = 0;
  bool ok = false;
};

// Decodes a varint from the start of the array.
inline VarintResult DecodeVarUint64(std::span<const std::uint8_t> a) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (static_cast<std::size_t>(i) >= a.size()) return {};
    std::uint8_t b = a[i];
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b & 0x80) return {v, i + 1, true};
  }
  if (a.size() < 9) return {};
  v |= static_cast<std::uint64_t>(a[8]) << 56;
  return {v, 9, true};
}
// Decodes a reverse varint whose last byte is the last byte of the array.
inline VarintResult ReverseDecodeVarUint64(std::span<const std::uint8_t> a) {
  std::uint64_t v = 0;
  const std::size_t n = a.size();
  for (int i = 0; i < 8; ++i) {
    if (static_cast<std::size_t>(i) >= n) return {};
    std::uint8_t b = a[n - 1 - i];
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b & 0x80) return {v, i + 1, true};
  }
  if (n < 9) return {};
  v |= static_cast<std::uint64_t>(a[n - 9]) << 56;
  return {v, 9, true};
}

// The error-returning forms: end-of-stream when the array ends first.
Result<VarintResult> GetVarUint64(std::span<const std::uint8_t> a);
Result<SignedVarintResult> GetVarInt64(std::span<const std::uint8_t> a);
Result<VarintResult> ReverseGetVarUint64(std::span<const std::uint8_t> a);
Result<SignedVarintResult> ReverseGetVarInt64(std::span<const std::uint8_t> a);

// Stream readers and writers. ReadUint16/32/Float64 make one read call; an
// error from the source is returned as it is, a short read without error gives
// "read %d bytes only".
Result<std::uint16_t> ReadUint16(ByteSource& r);
Result<std::uint32_t> ReadUint32(ByteSource& r);
Result<double> ReadFloat64(ByteSource& r);

struct StreamVarint {
  std::uint64_t value = 0;
  int consumed = 0;
  std::optional<Error> err;
};
// One byte per read call until the end mark or nine bytes.
StreamVarint ReadVarUint64(ByteSource& r);

// n below 0 gives "wrong n=%d".
Result<std::vector<std::uint8_t>> ReadN(ByteSource& r, std::int64_t n);
// Fills the whole array or fails; see the rules on attempts in bin.cc.
Status ReadNInto(ByteSource& r, std::span<std::uint8_t> a);

Status WriteUint32(ByteSink& w, std::uint32_t v);
Status WriteFloat64(ByteSink& w, double v);
Result<int> WriteVarUint64(ByteSink& w, std::uint64_t n);

// Compares the key sought with the element at an index: negative when the key
// is smaller, zero when equal, positive when larger.
class KeyComparator {
 public:
  virtual ~KeyComparator() = default;
  virtual int CompareTo(int index) const = 0;
};

}  // namespace quarvel::bin
