// The entry readers (internal to the compression library): walk a chunk's
// entry area from the newest entry to the oldest, one entry or, where they
// can, one whole group at a time.
//
// Contract
// - start(src, size) reads the count and flags bytes at the end of a chunk
//   of size bytes; first() then gives the newest entry's number, next() each
//   older one until it returns false at the bound (where the entry area
//   starts; the chunk reader sets it). `length` holds the repeats still to
//   produce from the current entry's run; the chunk readers count it down.
// - group<kBitOps>(src, room, nums, runs) reads the next eight entries at
//   once when they form a whole group that the group decoder takes (the
//   portable one, or with kBitOps the BMI2 one: the caller picks it from its
//   GroupDecoder); otherwise it reads nothing and the caller uses next().
//   Both ways give the same numbers and run lengths.
// - atGroup, groupPos and setGroupPos let the vector decoder move the reader
//   past the groups it read itself.
// - Numbers that cannot be decoded stop the process with the read error.
// - EntryReader<Source> is the faster reader for a source: the word-at-a-time
//   window reader over a buffer, the byte reader over an array.
//
// Threads: none inside.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "compression/byte_sources.h"
#include "compression/entry_format.h"
#include "compression/group_bmi2.h"
#include "compression/group_portable.h"
#include "foundation/abort.h"
#include "foundation/bin.h"
#include "foundation/quarvel.h"

namespace quarvel::detail {

// What a group read gave: nothing (values 0), or the numbers of its eight
// entries and the values they stand for, with run lengths when flagged.
struct GroupRead {
  int values = 0;
  bool flagged = false;
  std::uint64_t all = ~std::uint64_t{0};  // without runs: the numbers ORed (or all bits)
};

// Reads the group whose flags byte is at pos, above the bound, when it can
// be read whole (see decodePlainGroup and decodeRunGroup) and, if it has
// runs, its values and kRunStores - 1 more fit room; moves pos below it.
template <bool kBitOps, class Source>
[[gnu::always_inline]] inline GroupRead readGroup(const Source& src, int& pos, int bound, int room,
                                                  std::uint64_t* nums, std::uint32_t* runs) {
  if (pos <= bound) return {};
  std::uint8_t scratch[kStitchSpan];
  const std::uint8_t* q = src.groupSpan(pos, scratch);
  const unsigned flags = q[kGroupSpan - 1];
  if (flags == 0) [[likely]] {
    std::uint64_t all;
    const int used = kBitOps ? plainGroupWithBitOps(q, pos - 1 - bound, nums, all)
                             : plainGroup(q, pos - 1 - bound, nums, all);
    if (used < 0) return {};
    pos -= used + 1;
    return {kGroupSize, false, all};
  }
  int values = 0;
  const int used = kBitOps ? runGroupWithBitOps(q, flags, pos - 1 - bound, nums, runs, values)
                           : runGroup(q, flags, pos - 1 - bound, nums, runs, values);
  if (used < 0 || values + kRunStores - 1 > room) return {};
  pos -= used + 1;
  return {values, true};
}

// Walks the entry area of a chunk in a ContinuousBuffer from the newest
// entry to the oldest.
//
// Entries are read from a window of contiguous bytes (the whole array, or
// the 512-byte chunk of a buffer that holds them) with one unaligned 8-byte
// load: the number's length is where its end mark sits (the varint's other
// bytes have their top bit clear), and its 7-bit groups are gathered with
// word operations instead of a branch per byte, whose exits the branch
// predictor cannot follow when entries vary in length. The few entries within
// ten bytes above the start of the window (so possibly crossing a chunk
// border), nine-byte numbers and the newest entry take the general path,
// which reads byte by byte through the Source and moves the window.
template <class Source>
class WindowEntryReader {
 public:
  int bound = 0;             // the entry area starts here
  std::uint16_t length = 0;  // repeats still to produce from the current run

  // Reads the count and flags bytes at the end of a chunk of `size` bytes.
  void start(const Source& src, int size) {
    const unsigned c = src.byte(size - 1);
    const unsigned s8 = src.byte(size - 2);
    pos_ = size - 3;
    // A count byte outside 1..8 (damaged bytes) flags nothing, and no flags
    // byte of an older group is read after it.
    flags_ = (c >= 1 && c <= kGroupSize) ? (s8 | kStopBit) >> (kGroupSize - c) : 0;
    fastLo_ = kNoWindow;
  }

  // The newest entry's number (right after start).
  std::uint64_t first(const Source& src) {
    Slow s = slowNext(*this, src, false);
    *this = s.r;
    return s.value;
  }

  // The next older entry's number; false when none is left.
  [[gnu::always_inline]] bool next(const Source& src, std::uint64_t& value) {
    if (pos_ >= fastLo_) [[likely]] {  // also above the bound
      const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(origin_ + pos_);
      if (flags_ == 1) {  // the group is done: its older neighbour's flags byte
        flags_ = *p | kStopBit;
        --p;
        --pos_;
      }
      const std::uint64_t x = __builtin_bswap64(bin::GetUint64(p - 7));  // byte 0 is at p
      const std::uint64_t marks = x & 0x8080808080808080ull;
      if (marks != 0) [[likely]] {
        int len = 1;
        // One-byte numbers (small steps of a regular series) skip the gathering.
        if ((x & 0x80) != 0) {
          value = x & 0x7F;
        } else {
          len = (std::countr_zero(marks) >> 3) + 1;
          // Keep the bytes up to the lowest end mark, without the mark itself.
          value = gatherGroups(x & ((marks ^ (marks - 1)) >> 1), len);
        }
        pos_ -= len;
        const bool flagged = flags_ & 1;
        flags_ >>= 1;
        if (flagged) {
          const std::uint8_t b1 = p[-len];
          if ((b1 & 0x80) == 0) {
            length = static_cast<std::uint16_t>(b1 + 2);
            pos_ -= 1;
          } else {
            length = static_cast<std::uint16_t>(((b1 & 0x7F) | (p[-len - 1] << 7)) + 2);
            pos_ -= 2;
          }
        }
        return true;
      }
      Slow s = slowNext(*this, src, false);  // a nine-byte number
      *this = s.r;
      value = s.value;
      return true;
    }
    if (pos_ < bound) return false;
    Slow s = slowNext(*this, src, true);
    *this = s.r;
    value = s.value;
    return true;
  }

  // When the next entries form a whole group that can be read at once (see
  // readGroup): reads it into nums
  // and runs, newest first. Otherwise reads nothing (use next).
  template <bool kBitOps>
  [[gnu::always_inline]] GroupRead group(const Source& src, int room, std::uint64_t* nums,
                                         std::uint32_t* runs) {
    if (flags_ != 1) return {};
    return readGroup<kBitOps>(src, pos_, bound, room, nums, runs);
  }

  // Whether the next entry starts a group, whose flags byte is then at
  // groupPos(); the vector group loops move it with setGroupPos past the
  // groups they read.
  bool atGroup() const { return flags_ == 1; }
  int groupPos() const { return pos_; }
  void setGroupPos(int pos) { pos_ = pos; }

 private:
  static constexpr unsigned kStopBit = 1u << kGroupSize;
  static constexpr int kNoWindow = 1 << 30;
  // Bytes an entry may take below its first address pos: a flags byte, an
  // eight-byte number and a two-byte run-length field.
  static constexpr int kReach = 1 + 8 + 2 - 1;

  // The 7-bit groups of a number of len bytes, the least significant in byte
  // 0 of x, every top bit clear and the bytes above len zero.
  static std::uint64_t gatherGroups(std::uint64_t x, int len) {
    x = (x & 0x007F007F007F007Full) | ((x >> 1) & 0x3F803F803F803F80ull);
    if (len > 2) {
      x = (x & 0x00003FFF00003FFFull) | ((x >> 2) & 0x0FFFC0000FFFC000ull);
      if (len > 4) x = (x & 0x0FFFFFFFull) | ((x >> 4) & 0x00FFFFFFF0000000ull);
    }
    return x;
  }

  struct Slow {
    WindowEntryReader r;
    std::uint64_t value;
  };
  // The general path, byte by byte; it then places the window over the
  // address of the next entry. Reader and source go in and out by value, so
  // that no address of the decompressor escapes and its hot state can stay in
  // registers. A number that cannot be decoded stops the process with the
  // read error.
  [[gnu::noinline]] static Slow slowNext(WindowEntryReader r, Source src, bool readFlags) {
    if (readFlags && r.flags_ == 1) {
      r.flags_ = src.byte(r.pos_) | kStopBit;
      r.pos_ -= 1;
    }
    const bool flagged = r.flags_ & 1;
    r.flags_ >>= 1;
    bin::VarintResult v = src.reverseVarint(r.pos_);
    if (!v.ok) Panic(Error::EndOfStream().message());
    r.pos_ -= v.length;
    if (flagged) {
      auto [run, used] = src.runLength(r.pos_);
      r.length = run;
      r.pos_ -= used;
    }
    r.fastLo_ = kNoWindow;
    if (r.pos_ >= r.bound) {
      auto [base, lo] = src.window(r.pos_);
      r.origin_ = reinterpret_cast<std::uintptr_t>(base) - static_cast<std::uintptr_t>(lo);
      r.fastLo_ = std::max(lo + kReach, r.bound);
    }
    return {r, v.value};
  }

  int pos_ = 0;                // next address to read, moving downwards
  unsigned flags_ = 0;         // flag bits of the group being read, the next entry's at
                               // bit 0, a stop bit above the group's oldest entry
  int fastLo_ = kNoWindow;     // entries at pos_ >= fastLo_ are read from the window
  std::uintptr_t origin_ = 0;  // where address 0 would lie if the window reached it
};

// Walks the entry area of a chunk in a plain array from the newest entry to
// the oldest, byte by byte through the Source's checked reads. Over an array
// this measured faster than the word-at-a-time window reader above, whose
// gain lies in leaving the buffer's chunk borders out of the hot path.
template <class Source>
class ByteEntryReader {
 public:
  int bound = 0;             // the entry area starts here
  std::uint16_t length = 0;  // repeats still to produce from the current run

  // Reads the count and flags bytes at the end of a chunk of `size` bytes.
  void start(const Source& src, int size) {
    idxOf8_ = (kGroupSize - src.byte(size - 1)) & 0xFF;
    s8_ = src.byte(size - 2);
    pos_ = size - 3;
  }

  // The newest entry's number (right after start).
  std::uint64_t first(const Source& src) { return readVar(src); }

  // The next older entry's number; false when none is left.
  bool next(const Source& src, std::uint64_t& value) {
    if (pos_ < bound) return false;
    if (idxOf8_ == 0) {
      s8_ = src.byte(pos_);
      pos_ -= 1;
    }
    value = readVar(src);
    return true;
  }

  // As WindowEntryReader::group.
  template <bool kBitOps>
  [[gnu::always_inline]] GroupRead group(const Source& src, int room, std::uint64_t* nums,
                                         std::uint32_t* runs) {
    if (idxOf8_ != 0) return {};
    return readGroup<kBitOps>(src, pos_, bound, room, nums, runs);
  }

  // As WindowEntryReader's.
  bool atGroup() const { return idxOf8_ == 0; }
  int groupPos() const { return pos_; }
  void setGroupPos(int pos) { pos_ = pos; }

 private:
  // readVar: the number of the entry ending at pos, and its run length; a
  // number that cannot be decoded stops the process with the read error.
  std::uint64_t readVar(const Source& src) {
    bin::VarintResult r = src.reverseVarint(pos_);
    if (!r.ok) Panic(Error::EndOfStream().message());
    pos_ -= r.length;
    if (idxOf8_ < kGroupSize && ((s8_ >> idxOf8_) & 1)) {
      auto [run, used] = src.runLength(pos_);
      length = run;
      pos_ -= used;
    }
    idxOf8_ = idxOf8_ == kGroupSize - 1 ? 0 : idxOf8_ + 1;
    return r.value;
  }

  int pos_ = 0;          // next address to read, moving downwards
  unsigned idxOf8_ = 0;  // flag bit of the entry read next
  std::uint8_t s8_ = 0;  // flags byte of the group being read
};

template <class Source>
using EntryReader = std::conditional_t<std::is_same_v<Source, ArraySource>, ByteEntryReader<Source>,
                                       WindowEntryReader<Source>>;

}  // namespace quarvel::detail
