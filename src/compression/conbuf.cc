/*
 * Builds and grows a byte sequence held in fixed-size chunks, and carries out the operations that
 * may cross a chunk border. The header's inline accessors handle bytes lying in one existing chunk
 * and come here otherwise. Slow writers encode into a small stack array and hand it to the copy
 * routines, which append chunks as they go; slow readers collect one byte at a time. The raw
 * accessor does no range test, so each operation first checks or grows the range it touches.
 */
#include "compression/conbuf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "foundation/abort.h"

namespace quarvel::conbuf {

Error ErrOutOfRange() { return Error("out of range"); }

void ContinuousBuffer::outOfRange() { Panic("out of range"); }

ContinuousBuffer ContinuousBuffer::New(std::vector<ChunkPtr> chunks) {
  // Later accesses dereference the chunk pointers untested, so a null one has to be caught here.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!chunks[i]) Panic(fmt::format("wrong chunk #{} size {}", i, 0));
  }
  return ContinuousBuffer(std::move(chunks));
}

ContinuousBuffer ContinuousBuffer::NewFromBuffer(std::span<const std::uint8_t> data) {
  std::vector<ChunkPtr> chunks;
  // Rounds up: 513 bytes need (513 + 511) / 512 = 2 chunks.
  chunks.reserve((data.size() + kChunkSize - 1) / kChunkSize);
  for (std::size_t off = 0; off < data.size(); off += kChunkSize) {
    auto chunk = std::make_shared<Chunk>();  // value-initialised: zero-filled
    std::size_t n = std::min<std::size_t>(kChunkSize, data.size() - off);
    std::memcpy(chunk->data(), data.data() + off, n);
    chunks.push_back(std::move(chunk));
  }
  return ContinuousBuffer(std::move(chunks));
}

ContinuousBuffer ContinuousBuffer::Copy() const {
  std::vector<ChunkPtr> chunks;
  chunks.reserve(chunks_.size());
  for (const auto& c : chunks_) chunks.push_back(std::make_shared<Chunk>(*c));
  return ContinuousBuffer(std::move(chunks));
}

void ContinuousBuffer::appendChunk() {
  chunks_.push_back(std::make_shared<Chunk>());
  // Must change together with chunks_: the address checks look only at capacity_.
  capacity_ += kChunkSize;
}

void ContinuousBuffer::growSlow(int idx) {
  // Any address in the next chunk will do, not just its first: with two chunks, 1024 to 1535
  // append one and 1536 stops the process.
  if (idx < 0 || static_cast<unsigned>(idx) / kChunkSize != chunks_.size()) outOfRange();
  appendChunk();
}

std::uint32_t ContinuousBuffer::getUint32Slow(int pos) const {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(GetByte(pos + i)) << (8 * i);
  return v;
}

void ContinuousBuffer::putUint32Slow(int pos, std::uint32_t v) {
  std::uint8_t b[4];
  bin::PutUint32(b, v);
  CopyTo(pos, b);
}

int ContinuousBuffer::putVarUint64Slow(int pos, std::uint64_t n) {
  std::uint8_t b[bin::kMaxVarintLength];
  int len = bin::PutVarUint64(b, n);
  CopyTo(pos, std::span<const std::uint8_t>(b, len));
  return len;
}

int ContinuousBuffer::reversePutVarUint64Slow(int pos, std::uint64_t n) {
  std::uint8_t b[bin::kMaxVarintLength];
  int len = bin::PutVarUint64(b, n);
  ReverseCopyTo(pos, std::span<const std::uint8_t>(b, len));
  return len;
}

bin::VarintResult ContinuousBuffer::getVarUint64Slow(int idx) const {
  checkRead(idx);
  const int cap = Capacity();
  std::uint64_t v = 0;
  // A set high bit marks the last byte: 0x2C, 0x82 give 44 + (2 << 7) = 300, length 2. Eight bytes
  // carry 56 bits, so a ninth supplies the top 8 whole and needs no mark.
  for (int i = 0; i < 8; ++i) {
    if (idx + i >= cap) return {};
    std::uint8_t b = at(idx + i);
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b & 0x80) return {v, i + 1, true};
  }
  if (idx + 8 >= cap) return {};
  v |= static_cast<std::uint64_t>(at(idx + 8)) << 56;
  return {v, 9, true};
}

bin::SignedVarintResult ContinuousBuffer::GetVarInt64(int idx) const {
  bin::VarintResult r = GetVarUint64(idx);
  return {bin::DecodeZigZag(r.value), r.length, r.ok};
}

bin::VarintResult ContinuousBuffer::reverseGetVarUint64Slow(int idx) const {
  checkRead(idx);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    // Addresses only fall from the checked idx, so the lower end is the only one left to test.
    if (idx - i < 0) return {};
    std::uint8_t b = at(idx - i);
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b & 0x80) return {v, i + 1, true};
  }
  if (idx - 8 < 0) return {};
  v |= static_cast<std::uint64_t>(at(idx - 8)) << 56;
  return {v, 9, true};
}

bin::SignedVarintResult ContinuousBuffer::ReverseGetVarInt64(int idx) const {
  bin::VarintResult r = ReverseGetVarUint64(idx);
  return {bin::DecodeZigZag(r.value), r.length, r.ok};
}

void ContinuousBuffer::CopyTo(int idx, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  grow(idx);
  std::size_t done = 0;
  int a = idx;
  while (true) {
    unsigned ci = static_cast<unsigned>(a) / kChunkSize;
    unsigned off = static_cast<unsigned>(a) % kChunkSize;
    std::size_t n = std::min<std::size_t>(kChunkSize - off, data.size() - done);
    std::memcpy(chunks_[ci]->data() + off, data.data() + done, n);
    done += n;
    a += static_cast<int>(n);
    if (done == data.size()) return;
    // Reached only while bytes remain. With one chunk, 600 bytes at 500 are copied as 12, 512 and
    // 76, appending two chunks.
    if (static_cast<unsigned>(a) / kChunkSize == chunks_.size()) appendChunk();
  }
}

void ContinuousBuffer::ReverseCopyTo(int idx, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  grow(idx);
  const int n = static_cast<int>(data.size());
  unsigned off = static_cast<unsigned>(idx) % kChunkSize;
  if (off + data.size() <= kChunkSize) {
    std::uint8_t* p = &at(idx);
    for (int i = 0; i < n; ++i) p[i] = data[n - 1 - i];
    return;
  }
  for (int i = 0; i < n; ++i) {
    int a = idx + i;
    if (static_cast<unsigned>(a) / kChunkSize == chunks_.size()) appendChunk();
    at(a) = data[n - 1 - i];
  }
}

std::vector<std::uint8_t> ContinuousBuffer::Slice(int since, int until) const {
  if (since >= until) return {};
  checkRead(since);
  // until is exclusive, so it may equal the capacity; with since checked too, every address
  // between is valid.
  if (until > Capacity()) outOfRange();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(until - since));
  int a = since;
  std::size_t done = 0;
  while (done < out.size()) {
    unsigned off = static_cast<unsigned>(a) % kChunkSize;
    std::size_t n = std::min<std::size_t>(kChunkSize - off, out.size() - done);
    std::memcpy(out.data() + done, &at(a), n);
    done += n;
    a += static_cast<int>(n);
  }
  return out;
}

void ContinuousBuffer::CopyPrefix(int size, std::uint8_t* dst) const {
  if (size < 0 || size > Capacity()) outOfRange();
  for (int a = 0; a < size; a += kChunkSize) {
    std::memcpy(dst + a, chunks_[static_cast<unsigned>(a) / kChunkSize]->data(),
                static_cast<std::size_t>(std::min(kChunkSize, size - a)));
  }
}

void ContinuousBuffer::ShiftOnePosToRight(int since, int until) {
  if (since < 0) Panic("since < 0");
  if (since >= until) Panic("since >= until");
  // The byte at until - 1 moves to until, so that address must exist as well.
  grow(until);
  unsigned first = static_cast<unsigned>(since) / kChunkSize;
  unsigned last = static_cast<unsigned>(until) / kChunkSize;
  if (first == last) {
    std::uint8_t* c = chunks_[first]->data();
    unsigned off = static_cast<unsigned>(since) % kChunkSize;
    std::memmove(c + off + 1, c + off, static_cast<std::size_t>(until - since));
    return;
  }
  // Goes from the top down so that each byte is read before it is overwritten; going up would
  // spread the byte at since over the whole range.
  for (int a = until; a > since; --a) at(a) = at(a - 1);
}

std::pair<std::uint16_t, int> ContinuousBuffer::DecodeRunLength(int pos) const {
  std::uint8_t b1 = GetByte(pos);
  // The field stores the length minus 2, and the high bit announces a second byte with the upper
  // bits. 0x05 gives 7; 0x85 with 0x01 below it gives (5 | 128) + 2 = 135. The largest result,
  // 32769, still fits 16 bits.
  if ((b1 & 0x80) == 0) return {static_cast<std::uint16_t>(b1 + 2), 1};
  std::uint8_t b2 = GetByte(pos - 1);
  return {static_cast<std::uint16_t>(((b1 & 0x7F) | (b2 << 7)) + 2), 2};
}

}  // namespace quarvel::conbuf
