// The writer of the entry area (internal to the compression library).
//
// Contract
// - EntryWriter appends entries at the end of a chunk held in a
//   ContinuousBuffer, in the format of entry_format.h, and keeps what it needs
//   of the newest entry (its number, run length and place) to extend its run
//   or start the next entry without reading older bytes.
// - add(n) appends n, or lengthens the newest entry's run when n equals its
//   number (a run beyond kMaxRunLength starts a new entry). It never rewrites
//   older entries: at most the newest entry and its two trailing bytes move
//   up by one byte.
// - space(n) is exactly the growth of pos that add(n) would cause.
// - restore() rebuilds the state from the chunk's bytes, so that appending
//   continues with the bytes an uninterrupted writer would have written.
//
// Threads: none inside; the owner of the compressor serialises its calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "compression/conbuf.h"
#include "compression/entry_format.h"
#include "foundation/abort.h"
#include "foundation/bin.h"
#include "foundation/quarvel.h"

namespace quarvel::detail {

// Writes entries at the end of a chunk held in a ContinuousBuffer.
struct EntryWriter {
  int pos = 0;               // chunk size; where the next byte goes
  std::uint64_t last = 0;    // encoded number of the newest entry
  std::uint16_t length = 0;  // run length of the newest entry, 0 when it has no field
  int numIdx = 0;            // address of the first byte of the newest entry's varint

  // encodeNewDeltaOfDelta / encodeNewDelta: a new entry, then flags f and count c.
  void encodeNew(conbuf::ContinuousBuffer& buf, std::uint64_t n, std::uint8_t f, std::uint8_t c) {
    last = n;
    numIdx = pos;
    pos += buf.ReversePutVarUint64(pos, n);
    buf.SetByte(pos, f);
    buf.SetByte(pos + 1, c);
    pos += 2;
  }

  // appendNewDeltaOfDelta / appendNewDelta.
  [[gnu::always_inline]] void appendNew(conbuf::ContinuousBuffer& buf, std::uint64_t n) {
    length = 0;
    // Fast path: the old flags and count bytes and the new entry with its two
    // trailing bytes (at most 2 + 9 + 2 bytes) lie in one chunk.
    std::uint8_t* p = buf.Window(pos - 2, 2 + bin::kMaxVarintLength + 2);
    if (p == nullptr || n >= (std::uint64_t{1} << 56)) [[unlikely]] {
      appendNewSlow(buf, n);
      return;
    }
    std::uint8_t f = p[0];
    std::uint8_t c = p[1];
    std::uint8_t* entry = p;
    if (c == kGroupSize) {
      // The last group is full: its flags byte stays, the count byte goes.
      entry = p + 1;
      f = 0;
      c = 1;
    } else {
      c = static_cast<std::uint8_t>(c + 1);
    }
    numIdx = pos - 2 + static_cast<int>(entry - p);
    last = n;
    // The groups from the least significant (highest address) down to the
    // one with the end mark (lowest address).
    int len = varintLength(n);
    for (int i = len - 1; i > 0; --i) {
      entry[i] = static_cast<std::uint8_t>(n & 0x7F);
      n >>= 7;
    }
    entry[0] = static_cast<std::uint8_t>(n | 0x80);
    entry[len] = f;
    entry[len + 1] = c;
    pos = numIdx + len + 2;
  }

  [[gnu::noinline]] void appendNewSlow(conbuf::ContinuousBuffer& buf, std::uint64_t n) {
    std::uint8_t f = buf.GetByte(pos - 2);
    std::uint8_t c = buf.GetByte(pos - 1);
    if (c == kGroupSize) {
      pos -= 1;
      encodeNew(buf, n, 0, 1);
    } else {
      pos -= 2;
      encodeNew(buf, n, f, static_cast<std::uint8_t>(c + 1));
    }
  }

  void encode2bLength(conbuf::ContinuousBuffer& buf) const {
    unsigned v = static_cast<unsigned>(length) - 2;
    if (std::uint8_t* p = buf.Window(numIdx - 2, 2)) {
      p[0] = static_cast<std::uint8_t>(v >> 7);
      p[1] = static_cast<std::uint8_t>((v & 0x7F) | 0x80);
      return;
    }
    buf.SetByte(numIdx - 1, static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    buf.SetByte(numIdx - 2, static_cast<std::uint8_t>(v >> 7));
  }

  // The number equals the newest entry's: extend its run.
  void extend(conbuf::ContinuousBuffer& buf) {
    if (length == 0) {
      // Make room for a one-byte run-length field in front of the varint:
      // the newest entry's varint and its flags and count bytes move up.
      length = 2;
      const int moved = pos - numIdx;  // at most 9 + 2 bytes
      if (std::uint8_t* p = buf.Window(numIdx, moved + 1)) {
        for (int i = moved; i > 0; --i) p[i] = p[i - 1];
        p[0] = 0;
        p[moved - 1] |= flagBit(p[moved]);
        pos += 1;
        numIdx += 1;
        return;
      }
      buf.ShiftOnePosToRight(numIdx, pos);
      pos += 1;
      buf.SetByte(numIdx, 0);
      numIdx += 1;
      buf.SetFlag(pos - 2, flagBit(buf.GetByte(pos - 1)));
      return;
    }
    int run = length + 1;
    if (run < kWideRunLength) {
      length = static_cast<std::uint16_t>(run);
      buf.SetByte(numIdx - 1, static_cast<std::uint8_t>(run - 2));
    } else if (run == kWideRunLength) {
      length = static_cast<std::uint16_t>(run);
      buf.ShiftOnePosToRight(numIdx, pos);
      pos += 1;
      numIdx += 1;
      encode2bLength(buf);
    } else if (run <= kMaxRunLength) {
      length = static_cast<std::uint16_t>(run);
      encode2bLength(buf);
    } else {
      appendNew(buf, last);
    }
  }

  void add(conbuf::ContinuousBuffer& buf, std::uint64_t n) {
    if (n != last) {
      appendNew(buf, n);
    } else {
      extend(buf);
    }
  }

  // Growth of pos that add(n) would cause.
  int space(const conbuf::ContinuousBuffer& buf, std::uint64_t n) const {
    if (n == last) {
      if (length == 0) return 1;
      int run = length + 1;
      if (run < kWideRunLength) return 0;
      if (run == kWideRunLength) return 1;
      if (run <= kMaxRunLength) return 0;
    }
    return varintLength(n) + (buf.GetByte(pos - 1) == kGroupSize ? 1 : 0);
  }

  // Rebuilds last, numIdx and length from the newest entry of a chunk of pos
  // bytes. A newest number that cannot be decoded stops the process with
  // errPrefix followed by the read error.
  void restore(const conbuf::ContinuousBuffer& buf, std::string_view errPrefix) {
    std::uint8_t c = buf.GetByte(pos - 1);
    std::uint8_t f = buf.GetByte(pos - 2);
    bin::VarintResult r = buf.ReverseGetVarUint64(pos - 3);
    if (!r.ok) Panic(std::string(errPrefix) + Error::EndOfStream().message());
    last = r.value;
    numIdx = pos - r.length - 2;
    length = 0;
    if (f & flagBit(c)) length = buf.DecodeRunLength(pos - r.length - 3).first;
  }
};

}  // namespace quarvel::detail
