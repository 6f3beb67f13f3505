// The byte sources of the chunk readers (internal to the compression
// library): how a reader gets at a chunk's bytes, in a ContinuousBuffer (an
// in-memory page) or in a plain array (a data page, log record or snapshot).
//
// Contract
// - A source borrows its bytes; they must outlive it and not change while a
//   reader uses it. Sources are small values, copied into the block loops.
// - Checked reads (byte, uint32At0, varint, reverseVarint, runLength) stop
//   the process on an address outside the chunk ("out of range" for arrays,
//   the buffer's own message for buffers): such reads only come from damaged
//   bytes.
// - window(i) gives contiguous bytes holding address i and the address of
//   their first byte, for the word-at-a-time entry reader.
// - groupSpan(a, scratch) gives the kGroupSpan bytes that end at address a,
//   addresses below 0 reading as 0, in place or put together in scratch
//   (kStitchSpan bytes).
// - With the vector decoder built (QUARVEL_HAS_VECTOR_GROUPS): noRunsAt(a)
//   and a GroupCursor giving the GroupBytes (group_avx512.h) at a flags byte,
//   false outside the chunk.
//
// Threads: none inside; a source serves the one thread of its reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "compression/conbuf.h"
#include "compression/entry_format.h"
#include "compression/group_avx512.h"
#include "compression/group_decoder.h"
#include "foundation/abort.h"
#include "foundation/bin.h"

namespace quarvel::detail {

// Byte access of the readers over a ContinuousBuffer: the general operations
// for the few entries that the readers do not take from a window, and the
// window itself, one 512-byte chunk.
class BufferSource {
 public:
  explicit BufferSource(const conbuf::ContinuousBuffer& buf) : buf_(&buf) {}
  std::uint8_t byte(int i) const {
    return buf_->GetByte(i);
  }  // stops the process outside the buffer
  std::uint32_t uint32At0() const { return buf_->GetUint32(0); }
  bin::VarintResult varint(int i) const { return buf_->GetVarUint64(i); }
  bin::VarintResult reverseVarint(int i) const { return buf_->ReverseGetVarUint64(i); }
  std::pair<std::uint16_t, int> runLength(int i) const { return buf_->DecodeRunLength(i); }
  // The chunk holding address i (which lies in the buffer): its bytes and
  // the address of its first byte.
  std::pair<const std::uint8_t*, int> window(int i) const {
    const int lo = i - i % conbuf::kChunkSize;
    const std::uint8_t* p = buf_->Window(lo, conbuf::kChunkSize);
    if (p == nullptr) (void)buf_->GetByte(i);  // out of range: stops the process
    return {p, lo};
  }
  // The kGroupSpan bytes that end at address a (which lies in the buffer),
  // addresses below 0 reading as 0: in place when they lie in one chunk,
  // else copied into scratch (kStitchSpan bytes).
  const std::uint8_t* groupSpan(int a, std::uint8_t* scratch) const {
    if (const std::uint8_t* p = buf_->Window(a - (kGroupSpan - 1), kGroupSpan)) return p;
    return stitch(*buf_, a, scratch);
  }

#if QUARVEL_HAS_VECTOR_GROUPS
  // Whether address a (a flags byte) lies in the buffer and holds 0, as the
  // flags byte of a group without runs does.
  bool noRunsAt(int a) const {
    const std::uint8_t* p = buf_->Window(a, 1);
    return p != nullptr && *p == 0;
  }

  // The group bytes at address a (see GroupBytes), false when a lies
  // outside the buffer; keeps the chunk of the last address asked about, as
  // the group loops move through a chunk before they leave it.
  class GroupCursor {
   public:
    explicit GroupCursor(const BufferSource& src) : buf_(src.buf_) {}
    bool operator()(int a, GroupBytes& g) {
      if (static_cast<unsigned>(a - lo_) >= static_cast<unsigned>(conbuf::kChunkSize)) {
        if (a < 0 || a >= buf_->Capacity()) return false;
        const auto& chunks = buf_->Chunks();
        const int c = a / conbuf::kChunkSize;
        lo_ = c * conbuf::kChunkSize;
        base_ = chunks[static_cast<std::size_t>(c)]->data();
        prevBase_ = c == 0 ? nullptr : chunks[static_cast<std::size_t>(c) - 1]->data();
      }
      const int off = a - lo_;
      g.cur = offsetAddress(base_, off - 64);
      if (off >= 64) [[likely]] {
        g.inCur = ~std::uint64_t{0};
        return true;
      }
      // The bytes below the chunk come from the tail of the previous one.
      g.inCur = off == 0 ? 0 : ~std::uint64_t{0} << (64 - off);
      g.prev =
          prevBase_ == nullptr ? nullptr : offsetAddress(prevBase_, conbuf::kChunkSize + off - 64);
      return true;
    }

   private:
    const conbuf::ContinuousBuffer* buf_;
    int lo_ = -conbuf::kChunkSize;  // no chunk yet
    const std::uint8_t* base_ = nullptr;
    const std::uint8_t* prevBase_ = nullptr;
  };
#endif

 private:
  [[gnu::noinline]] static const std::uint8_t* stitch(const conbuf::ContinuousBuffer& buf, int a,
                                                      std::uint8_t* scratch) {
    (void)buf.GetByte(a);                       // out of range: stops the process
    const int lo = a - a % conbuf::kChunkSize;  // a's chunk starts here
    if (a - (kGroupSpan - 1) >= 0) {
      // The tail of the previous chunk and the head of a's chunk, copied
      // whole (fixed sizes, no loop): scratch[i] is address lo - (kGroupSpan - 1) + i.
      std::memcpy(scratch, buf.Window(lo - (kGroupSpan - 1), kGroupSpan - 1), kGroupSpan - 1);
      std::memcpy(scratch + kGroupSpan - 1, buf.Window(lo, kGroupSpan), kGroupSpan);
      return scratch + (a - lo);
    }
    int i = 0;
    for (int addr = a - (kGroupSpan - 1); addr < 0; ++addr) scratch[i++] = 0;
    while (i < kGroupSpan) {
      // The rest of this address's chunk, up to a.
      const int addr = a - (kGroupSpan - 1) + i;
      const int n = std::min(a + 1 - addr, conbuf::kChunkSize - addr % conbuf::kChunkSize);
      std::memcpy(scratch + i, buf.Window(addr, n), static_cast<std::size_t>(n));
      i += n;
    }
    return scratch;
  }

  const conbuf::ContinuousBuffer* buf_;
};

// Byte access of the readers over a plain array holding exactly one chunk.
// Reads outside the array stop the process ("out of range"), as they can only
// come from damaged bytes.
class ArraySource {
 public:
  explicit ArraySource(std::span<const std::uint8_t> a) : a_(a) {}
  std::uint8_t byte(int i) const {
    check(i);
    return a_[static_cast<std::size_t>(i)];
  }
  std::uint32_t uint32At0() const {
    check(3);
    return bin::GetUint32(a_.data());
  }
  bin::VarintResult varint(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) > a_.size()) outOfRange();
    return bin::DecodeVarUint64(a_.subspan(static_cast<std::size_t>(i)));
  }
  // The array cut after i.
  bin::VarintResult reverseVarint(int i) const {
    if (i < 0) return {};
    check(i);
    return bin::ReverseDecodeVarUint64(a_.first(static_cast<std::size_t>(i) + 1));
  }
  std::pair<std::uint16_t, int> runLength(int i) const {
    std::uint8_t b1 = byte(i);
    if ((b1 & 0x80) == 0) return {static_cast<std::uint16_t>(b1 + 2), 1};
    std::uint8_t b2 = byte(i - 1);
    return {static_cast<std::uint16_t>(((b1 & 0x7F) | (b2 << 7)) + 2), 2};
  }
  // The whole array is one window.
  std::pair<const std::uint8_t*, int> window(int i) const {
    check(i);
    return {a_.data(), 0};
  }
  // The kGroupSpan bytes that end at address a, addresses below 0 reading as
  // 0: in place, or near the array's start copied into scratch.
  const std::uint8_t* groupSpan(int a, std::uint8_t* scratch) const {
    check(a);
    if (a >= kGroupSpan - 1) return a_.data() + (a - (kGroupSpan - 1));
    const std::size_t zeros = static_cast<std::size_t>(kGroupSpan - 1 - a);
    std::memset(scratch, 0, zeros);
    std::memcpy(scratch + zeros, a_.data(), static_cast<std::size_t>(a) + 1);
    return scratch;
  }

#if QUARVEL_HAS_VECTOR_GROUPS
  // As BufferSource's.
  bool noRunsAt(int a) const {
    return a >= 0 && static_cast<std::size_t>(a) < a_.size() &&
           a_[static_cast<std::size_t>(a)] == 0;
  }

  // The group bytes at address a (see GroupBytes), false outside the array.
  class GroupCursor {
   public:
    explicit GroupCursor(const ArraySource& src) : a_(src.a_) {}
    bool operator()(int a, GroupBytes& g) const {
      if (a < 0 || static_cast<std::size_t>(a) >= a_.size()) return false;
      g.cur = offsetAddress(a_.data(), a - 64);
      g.inCur = a >= 64 ? ~std::uint64_t{0} : a == 0 ? 0 : ~std::uint64_t{0} << (64 - a);
      return true;
    }

   private:
    std::span<const std::uint8_t> a_;
  };
#endif

 private:
  void check(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= a_.size()) outOfRange();
  }
  [[noreturn]] static void outOfRange() { Panic("out of range"); }

  std::span<const std::uint8_t> a_;
};

}  // namespace quarvel::detail
