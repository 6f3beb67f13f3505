// ContinuousBuffer: a growing byte sequence made of fixed 512-byte chunks.
//
// Contract
// - Byte address a (0 based) lives in chunk a / 512 at offset a % 512. The
//   buffer grows by appending zero-filled chunks at the end and never moves,
//   merges or frees a chunk, so a byte keeps its address (and its chunk its
//   memory) for the buffer's life.
// - The buffer does not know how many of its bytes are in use; its owner (a
//   compressor) keeps that size. Bytes past it are whatever was written last.
// - Growth rule of every writing operation: writing at the first address past
//   the last chunk appends one chunk; writing further out is a programming
//   error. Reading at or past the capacity is a programming error too. Such
//   errors stop the process with "out of range" (Panic), they are not results.
// - Varint reads that run off the end (forward) or below address 0 (backward)
//   before the number is complete report end-of-stream (`ok == false`); the
//   codecs treat that as damaged data.
// - Chunks() hands out the chunk list itself. Holders of the shared chunks
//   (a full page on its way to disk) read them only while nobody appends, i.e.
//   under the metric's exclusive lock; the shared_ptr only keeps the memory
//   alive, it does not make concurrent writes safe.
//
// Threads: no lock inside. A buffer belongs to one metric's in-memory page and
// is changed only under that metric's exclusive lock, read under its shared
// lock. Copy() gives an independent buffer for work that must not change the
// original (batch appends).
//
// The type is move-only; copies are always explicit (Copy()).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "foundation/bin.h"
#include "platform/error.h"

namespace quarvel::conbuf {

inline constexpr int kChunkSize = 512;  // chunkSize

using Chunk = std::array<std::uint8_t, kChunkSize>;
using ChunkPtr = std::shared_ptr<Chunk>;

// "out of range"
Error ErrOutOfRange();

class ContinuousBuffer {
 public:
  // An empty buffer, no chunks (how every new metric's buffers begin).
  ContinuousBuffer() = default;

  // A buffer moved from is empty.
  ContinuousBuffer(ContinuousBuffer&& other) noexcept
      : chunks_(std::move(other.chunks_)), capacity_(std::exchange(other.capacity_, 0)) {
    other.chunks_.clear();
  }
  ContinuousBuffer& operator=(ContinuousBuffer&& other) noexcept {
    if (this != &other) {
      chunks_ = std::move(other.chunks_);
      capacity_ = std::exchange(other.capacity_, 0);
      other.chunks_.clear();
    }
    return *this;
  }
  ContinuousBuffer(const ContinuousBuffer&) = delete;
  ContinuousBuffer& operator=(const ContinuousBuffer&) = delete;

  // A buffer over exactly these chunks (shared, not copied). Every chunk is
  // 512 bytes by type; a missing (null) chunk stops the process with
  // "wrong chunk #%d size 0".
  static ContinuousBuffer New(std::vector<ChunkPtr> chunks);
  // A buffer holding a copy of `data`, cut into zero-padded 512-byte chunks.
  // Empty data gives a buffer without chunks.
  static ContinuousBuffer NewFromBuffer(std::span<const std::uint8_t> data);

  // A new buffer with a copy of every chunk.
  [[nodiscard]] ContinuousBuffer Copy() const;
  // The chunk list itself (shared).
  const std::vector<ChunkPtr>& Chunks() const { return chunks_; }
  int NumChunks() const { return static_cast<int>(chunks_.size()); }
  int Capacity() const { return static_cast<int>(capacity_); }

  // Byte access.
  std::uint8_t GetByte(int idx) const {
    checkRead(idx);
    return at(idx);
  }
  void SetByte(int idx, std::uint8_t b) {
    grow(idx);
    at(idx) = b;
  }
  void SetFlag(int idx, std::uint8_t flag) {
    grow(idx);
    at(idx) |= flag;
  }
  std::uint32_t GetUint32(int pos) const {
    if (const std::uint8_t* p = Window(pos, 4)) return bin::GetUint32(p);
    return getUint32Slow(pos);
  }
  void PutUint32(int pos, std::uint32_t v) {
    if (std::uint8_t* p = Window(pos, 4)) return bin::PutUint32(p, v);
    putUint32Slow(pos, v);
  }

  // Forward varints at pos; they return the length written.
  int PutVarUint64(int pos, std::uint64_t n) {
    if (std::uint8_t* p = Window(pos, bin::kMaxVarintLength)) return bin::PutVarUint64(p, n);
    return putVarUint64Slow(pos, n);
  }
  int PutVarInt64(int pos, std::int64_t n) { return PutVarUint64(pos, bin::EncodeZigZag(n)); }
  bin::VarintResult GetVarUint64(int idx) const {
    if (const std::uint8_t* p = Window(idx, bin::kMaxVarintLength)) {
      return bin::DecodeVarUint64(std::span<const std::uint8_t>(p, bin::kMaxVarintLength));
    }
    return getVarUint64Slow(idx);
  }
  bin::SignedVarintResult GetVarInt64(int idx) const;

  // Reverse varints: the number occupies pos .. pos+n-1, the byte with the
  // end mark at pos and the least significant group at pos+n-1.
  int ReversePutVarUint64(int pos, std::uint64_t n) {
    if (std::uint8_t* p = Window(pos, bin::kMaxVarintLength)) {
      // Emit the groups downwards from the end of the number's bytes.
      int len = bin::CalcVarUint64Length(n);
      return bin::ReversePutVarUint64(p + len, n);
    }
    return reversePutVarUint64Slow(pos, n);
  }
  int ReversePutVarInt64(int pos, std::int64_t n) {
    return ReversePutVarUint64(pos, bin::EncodeZigZag(n));
  }
  // Decodes the reverse varint whose last byte (least significant group) is
  // at idx, reading towards lower addresses.
  bin::VarintResult ReverseGetVarUint64(int idx) const {
    if (const std::uint8_t* p = Window(idx - (bin::kMaxVarintLength - 1), bin::kMaxVarintLength)) {
      return bin::ReverseDecodeVarUint64(std::span<const std::uint8_t>(p, bin::kMaxVarintLength));
    }
    return reverseGetVarUint64Slow(idx);
  }
  bin::SignedVarintResult ReverseGetVarInt64(int idx) const;

  // Writes data forward from idx, growing as needed (a copy that ends exactly
  // at a chunk border appends no empty chunk).
  void CopyTo(int idx, std::span<const std::uint8_t> data);
  // Writes data reversed from idx upwards: its last byte at idx.
  void ReverseCopyTo(int idx, std::span<const std::uint8_t> data);
  // A copy of bytes since .. until-1; empty if since >= until. until may be
  // the capacity itself (a buffer filled to its last byte).
  [[nodiscard]] std::vector<std::uint8_t> Slice(int since, int until) const;
  // Copies the first `size` bytes to dst (size <= Capacity()); how a page
  // builder or a log record takes the used bytes without a temporary.
  void CopyPrefix(int size, std::uint8_t* dst) const;

  // Moves bytes since .. until-1 one address up; the byte at since keeps its
  // old content. Stops the process with "since < 0" or "since >= until".
  void ShiftOnePosToRight(int since, int until);

  // The address of bytes idx .. idx+n-1 when they all lie in one existing
  // chunk, else null: for fast paths that touch several neighbouring bytes
  // (they fall back to the addressed operations when it is null). The pointer
  // stays valid as long as the buffer, since chunks never move.
  std::uint8_t* Window(int idx, int n) const {
    unsigned u = static_cast<unsigned>(idx);  // a negative idx fails the chunk test
    if (u >= capacity_ || u % kChunkSize + static_cast<unsigned>(n) > kChunkSize) {
      return nullptr;
    }
    return chunks_[u / kChunkSize]->data() + u % kChunkSize;
  }

  // The run-length field whose first byte is at pos and whose optional second
  // byte is at pos-1: (run length L, bytes used 1 or 2).
  std::pair<std::uint16_t, int> DecodeRunLength(int pos) const;

 private:
  explicit ContinuousBuffer(std::vector<ChunkPtr> chunks)
      : chunks_(std::move(chunks)), capacity_(static_cast<unsigned>(chunks_.size()) * kChunkSize) {}

  std::uint8_t& at(int idx) const {
    return (
        *chunks_[static_cast<unsigned>(idx) / kChunkSize])[static_cast<unsigned>(idx) % kChunkSize];
  }
  // Reading rule: idx must lie inside an existing chunk. As unsigned, a
  // negative idx lies beyond any buffer (more than 4 million chunks out).
  void checkRead(int idx) const {
    if (static_cast<unsigned>(idx) >= capacity_) outOfRange();
  }
  // Growth rule for a write at idx.
  void grow(int idx) {
    if (static_cast<unsigned>(idx) < capacity_) return;
    growSlow(idx);
  }
  std::uint32_t getUint32Slow(int pos) const;
  void putUint32Slow(int pos, std::uint32_t v);
  int putVarUint64Slow(int pos, std::uint64_t n);
  int reversePutVarUint64Slow(int pos, std::uint64_t n);
  bin::VarintResult getVarUint64Slow(int idx) const;
  bin::VarintResult reverseGetVarUint64Slow(int idx) const;
  void growSlow(int idx);
  void appendChunk();
  [[noreturn]] static void outOfRange();

  std::vector<ChunkPtr> chunks_;
  unsigned capacity_ = 0;  // 512 times the number of chunks, kept for the address checks
};

}  // namespace quarvel::conbuf
