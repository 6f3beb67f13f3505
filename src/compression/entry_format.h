// The entry area shared by the timestamp and value chunks: its format
// constants (internal to the compression library).
//
// Contract
// - An entry is an optional run-length field followed by one number written
//   as a reverse varint (its end mark, the byte with the top bit set, at the
//   lowest address). Entries form groups of eight; every group is followed by
//   its flags byte (bit 8-k set when the entry in place k has a run length),
//   and the last group additionally by the count byte, so the chunk always
//   ends with "flags, count" of its newest group and decodes from its end.
// - A run-length field holds L - 2 (L = 2..kMaxRunLength repeats): in one
//   byte below 128, from kWideRunLength on in two bytes, the one next to the
//   number with its top bit set and the low 7 bits, the one below it the rest.
// - The numbers are the already encoded unsigned forms (zig-zag for signed
//   quantities), so equal numbers are equal encodings.
// - The group decoders read a full group from the kGroupSpan bytes that end
//   with its flags byte; the constants below fix where they look.
//
// Everything in namespace detail is an implementation aid of chunkenc and
// enc; use the codec classes instead. Threads: constants only.
#pragma once

#include <bit>
#include <cstdint>

namespace quarvel::detail {

inline constexpr int kMaxRunLength = 1 << 15;  // runs are tested as signed 16-bit numbers
inline constexpr int kWideRunLength = 130;     // from here the field takes two bytes
inline constexpr int kGroupSize = 8;

// The flag bit of the entry in place c (1..8) of its group; a count byte
// outside 1..8 only comes from damaged bytes and then flags nothing.
inline std::uint8_t flagBit(unsigned c) {
  return (c >= 1 && c <= kGroupSize) ? static_cast<std::uint8_t>(1u << (kGroupSize - c)) : 0;
}

// bin::CalcVarUint64Length by table: the number's bit length gives its count
// of 7-bit groups (nine bytes from 57 bits on).
inline int varintLength(std::uint64_t n) {
  static constexpr std::uint8_t kGroups[65] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3,
                                               3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5,
                                               5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 8,
                                               8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  return kGroups[64 - std::countl_zero(n | 1)];  // 0 and 1 both take one byte
}

// Group decoding: the eight entries of a full group, read together from the
// kGroupSpan bytes q[0..kGroupSpan-1] that end with the group's flags byte
// (the entries lie below it, the newest first): room for eight entries of
// eight-byte numbers with two-byte run-length fields. End marks are taken
// from the 64 bytes below the flags byte.
inline constexpr int kGroupSpan = 1 + kGroupSize * (8 + 2);
inline constexpr int kMarksAt = kGroupSpan - 1 - 64;  // q[kMarksAt..] is bit 0.. of the marks
inline constexpr int kFirstLoad = kGroupSpan - 9;     // the 8 bytes ending at the newest entry

// The scratch bytes a source may need to put a group's bytes together.
inline constexpr int kStitchSpan = 2 * kGroupSpan - 1;

// Values a group with runs takes from the block beyond its own: its last
// entry stores that many copies, whatever its run (see the block loops).
inline constexpr int kRunStores = 4;

}  // namespace quarvel::detail
