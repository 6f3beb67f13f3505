// The BMI2 group decoder (internal to the compression library): the places
// of a group's entries from its end marks at once, by bit deposits, and
// their numbers by bit extracts, so that no entry waits for the one before.
//
// Contract
// - plainGroupWithBitOps and runGroupWithBitOps have the contract of
//   plainGroup and runGroup (group_portable.h) and give the same results for
//   the same bytes; plainGroupWithBitOps also ORs the numbers into `all`.
// - They are compiled for QUARVEL_BIT_OPS_TARGET (group_decoder.h): only
//   code that the start-up choice or a test selected for a processor that
//   CanRunGroupDecoder(kBmi2) accepts may call them. bitops' instructions are
//   written out, as the compiler's intrinsics would need the whole call chain
//   compiled for these processors; elsewhere they are plain C++ and never
//   called.
//
// Threads: pure functions.
#pragma once

#include <bit>
#include <cstdint>

#include "compression/entry_format.h"
#include "compression/group_decoder.h"
#include "compression/group_portable.h"
#include "foundation/bin.h"

namespace quarvel::detail {

// Single instructions of the variant compiled for fast bit operations
// (only it reaches them): bit deposit and extract, high bits zeroed from an
// index on. Written out, as the compiler's intrinsics would need the whole
// call chain compiled for these processors.
namespace bitops {
#if defined(__x86_64__) && defined(__GNUC__)
inline std::uint64_t pdep(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t r;
  asm("pdep %2, %1, %0" : "=r"(r) : "r"(x), "r"(mask));
  return r;
}
inline std::uint64_t pext(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t r;
  asm("pext %2, %1, %0" : "=r"(r) : "r"(x), "r"(mask));
  return r;
}
inline std::uint64_t bzhi(std::uint64_t x, std::uint64_t index) {
  std::uint64_t r;
  asm("bzhi %2, %1, %0" : "=r"(r) : "r"(x), "r"(index));
  return r;
}
#else
// Never called (no processor but x86-64 runs the BMI2 decoder); plain forms
// for completeness.
inline std::uint64_t pdep(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t r = 0;
  for (std::uint64_t bit = 1; mask != 0; bit <<= 1, mask &= mask - 1) {
    if (x & bit) r |= mask & (0 - mask);
  }
  return r;
}
inline std::uint64_t pext(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t r = 0;
  for (std::uint64_t bit = 1; mask != 0; bit <<= 1, mask &= mask - 1) {
    if (x & mask & (0 - mask)) r |= bit;
  }
  return r;
}
inline std::uint64_t bzhi(std::uint64_t x, std::uint64_t index) {
  return index >= 64 ? x : x & ((std::uint64_t{1} << index) - 1);
}
#endif
}  // namespace bitops

// The number of an entry of len bytes (at most 8) whose first byte (least
// significant group) is at e[7]: its bytes, the end mark's with them, and
// one extract of their 7-bit groups.
[[gnu::always_inline]] inline std::uint64_t entryNumberByExtract(const std::uint8_t* e,
                                                                 std::uint64_t len) {
  const std::uint64_t x = __builtin_bswap64(bin::GetUint64(e));
  return bitops::pext(bitops::bzhi(x, 8 * len), 0x7F7F7F7F7F7F7F7Full);
}

// The places of a group's entries from its end marks m (bit i for byte
// q[kMarksAt + i]), found independently of each other: p[k + 1] is the bit
// of entry k's end mark, the k-th highest set bit of m, and p[0] = 64. With
// fewer than eight marks, false.
[[gnu::always_inline]] inline bool markPlaces(std::uint64_t m, std::uint64_t* p) {
  const int marks = std::popcount(m);
  if (marks < kGroupSize) [[unlikely]]
    return false;
  const std::uint64_t newest = std::uint64_t{1} << (marks - 1);
  p[0] = 64;
  for (int k = 0; k < kGroupSize; ++k) {
    p[k + 1] = static_cast<std::uint64_t>(std::countr_zero(bitops::pdep(newest >> k, m)));
  }
  return true;
}

// decodePlainGroup with the bit operations: the places of all entries come
// from their end marks at once (a bit deposit selects the k-th mark), so no
// entry waits for the one before it. Also ORs the numbers into `all`.
[[gnu::always_inline]] inline int decodePlainGroupByMarks(const std::uint8_t* q, int room,
                                                          std::uint64_t* nums, std::uint64_t& all) {
  std::uint64_t p[kGroupSize + 1];
  if (!markPlaces(endMarks(q + kMarksAt), p)) return -1;
  std::uint64_t lengths = 0;  // the bits of every entry's length minus one
  std::uint64_t any = 0;
  for (int k = 0; k < kGroupSize; ++k) {
    const std::uint64_t len = p[k] - p[k + 1];
    lengths |= len - 1;
    nums[k] = entryNumberByExtract(q + kMarksAt + p[k] - 8, len);
    any |= nums[k];
  }
  // The oldest entry starts 64 - p[7] bytes below the newest one's start.
  if (lengths >= 8 || 64 - p[kGroupSize - 1] > static_cast<std::uint64_t>(room)) [[unlikely]]
    return -1;
  all = any;
  return static_cast<int>(64 - p[kGroupSize]);
}

// decodeRunGroup with the bit operations, as decodePlainGroupByMarks: a
// one-byte run-length field has no end mark; it lies between its entry's
// mark and the next entry's first byte.
[[gnu::always_inline]] inline int decodeRunGroupByMarks(const std::uint8_t* q, unsigned flags,
                                                        int room, std::uint64_t* nums,
                                                        std::uint32_t* runs, int& values) {
  std::uint64_t p[kGroupSize + 1];
  if (!markPlaces(endMarks(q + kMarksAt), p)) return -1;
  std::uint64_t lengths = 0;
  unsigned wide = 0;  // the run-length fields together
  int total = 0;
  std::uint64_t above = 64;  // one past the entry's first byte
  std::uint64_t lowestTop = 0;
  for (int k = 0; k < kGroupSize; ++k) {
    if (k == kGroupSize - 1) lowestTop = above;
    const std::uint64_t len = above - p[k + 1];
    lengths |= len - 1;  // a two-byte field's mark makes some length 0
    nums[k] = entryNumberByExtract(q + kMarksAt + above - 8, len);
    const std::uint64_t flagged = (flags >> k) & 1;
    // The field's byte is q[kMarksAt + p[k + 1] - 1], inside q also for p 0.
    const unsigned field = q[kMarksAt + p[k + 1] - 1] & (0u - static_cast<unsigned>(flagged));
    wide |= field;
    runs[k] = field + 1 + static_cast<unsigned>(flagged);  // L = field + 2
    total += static_cast<int>(runs[k]);
    above = p[k + 1] - flagged;
  }
  if (lengths >= 8 || (wide & 0x80) != 0 || 64 - lowestTop > static_cast<std::uint64_t>(room))
      [[unlikely]]
    return -1;
  values = total;
  return static_cast<int>(64 - above);
}

// As plainGroup and runGroup: functions of their own.
[[gnu::noinline]] QUARVEL_BIT_OPS_TARGET inline int plainGroupWithBitOps(const std::uint8_t* q,
                                                                         int room,
                                                                         std::uint64_t* nums,
                                                                         std::uint64_t& all) {
  return decodePlainGroupByMarks(q, room, nums, all);
}
[[gnu::noinline]] QUARVEL_BIT_OPS_TARGET inline int runGroupWithBitOps(const std::uint8_t* q,
                                                                       unsigned flags, int room,
                                                                       std::uint64_t* nums,
                                                                       std::uint32_t* runs,
                                                                       int& values) {
  return decodeRunGroupByMarks(q, flags, room, nums, runs, values);
}

}  // namespace quarvel::detail
