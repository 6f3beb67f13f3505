/*
 * Wraps the inline codecs of bin.h for callers that need errors or streams. The array forms turn a
 * decoder's failed result into end-of-stream; the stream forms pass bytes through a small local
 * array and encode or decode there. Fixed-width reads make one read call, while varints and byte
 * runs go through ReadNInto, which tolerates short and empty reads. Writes make one call and treat
 * a short count as failure.
 */
#include "foundation/bin.h"

namespace quarvel::bin {

Error ErrIncompleteWrite() { return Error("incomplete write"); }
Error ErrReadOverflow() { return Error("bin: reader returned 'n' > bufsize"); }
Error ErrNegativeReadCount() { return Error("bin: reader returned negative 'n'"); }

Result<VarintResult> GetVarUint64(std::span<const std::uint8_t> a) {
  VarintResult r = DecodeVarUint64(a);
  if (!r.ok) return Fail(Error::EndOfStream());
  return r;
}

Result<SignedVarintResult> GetVarInt64(std::span<const std::uint8_t> a) {
  VarintResult r = DecodeVarUint64(a);
  if (!r.ok) return Fail(Error::EndOfStream());
  // The varint holds a zigzag number, mapped back to signed here: the byte 0x83 decodes to 3,
  // which becomes -2.
  return SignedVarintResult{DecodeZigZag(r.value), r.length, true};
}

Result<VarintResult> ReverseGetVarUint64(std::span<const std::uint8_t> a) {
  VarintResult r = ReverseDecodeVarUint64(a);
  if (!r.ok) return Fail(Error::EndOfStream());
  return r;
}

Result<SignedVarintResult> ReverseGetVarInt64(std::span<const std::uint8_t> a) {
  VarintResult r = ReverseDecodeVarUint64(a);
  if (!r.ok) return Fail(Error::EndOfStream());
  return SignedVarintResult{DecodeZigZag(r.value), r.length, true};
}

namespace {

// One read call for exactly sizeof(buf) bytes.
Status readFixed(ByteSource& r, std::span<std::uint8_t> buf) {
  IoResult res = r.Read(buf);
  // An error wins even when the buffer was filled, unlike in ReadNInto.
  if (res.err) return Fail(*res.err);
  if (res.n != static_cast<std::ptrdiff_t>(buf.size())) return Failf("read {} bytes only", res.n);
  return Ok();
}

Status writeAll(ByteSink& w, std::span<const std::uint8_t> buf) {
  IoResult res = w.Write(buf);
  if (res.err) return Fail(*res.err);
  // The rest is not retried, so after this failure the sink may already hold part of the field.
  if (res.n != static_cast<std::ptrdiff_t>(buf.size())) return Fail(ErrIncompleteWrite());
  return Ok();
}

}  // namespace

Result<std::uint16_t> ReadUint16(ByteSource& r) {
  std::uint8_t b[2];
  if (auto st = readFixed(r, b); !st) return Fail(st.error());
  return GetUint16(b);
}

Result<std::uint32_t> ReadUint32(ByteSource& r) {
  std::uint8_t b[4];
  if (auto st = readFixed(r, b); !st) return Fail(st.error());
  return GetUint32(b);
}

Result<double> ReadFloat64(ByteSource& r) {
  std::uint8_t b[8];
  if (auto st = readFixed(r, b); !st) return Fail(st.error());
  return GetFloat64(b);
}

StreamVarint ReadVarUint64(ByteSource& r) {
  StreamVarint out;
  for (int i = 0; i < kMaxVarintLength; ++i) {
    std::uint8_t b = 0;
    // The length shows only at the last byte, so reading one at a time keeps the source positioned
    // right after the varint.
    if (auto st = ReadNInto(r, std::span<std::uint8_t>(&b, 1)); !st) {
      out.err = st.error();
      return out;
    }
    ++out.consumed;
    if (i == 8) {
      out.value |= static_cast<std::uint64_t>(b) << 56;
      return out;
    }
    // For 300 the bytes are 0x2C and 0x82: 44, then 2 << 7 = 256, and the top bit of the second
    // ends the loop.
    out.value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b & 0x80) return out;
  }
  return out;
}

Result<std::vector<std::uint8_t>> ReadN(ByteSource& r, std::int64_t n) {
  if (n < 0) return Failf("wrong n={}", n);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(n));
  if (auto st = ReadNInto(r, buf); !st) return Fail(st.error());
  return buf;
}

Status ReadNInto(ByteSource& r, std::span<std::uint8_t> a) {
  if (a.empty()) return Ok();
  std::size_t filled = 0;
  int emptyReads = 0;
  while (emptyReads < kMaxReadAttempts) {
    const std::size_t missing = a.size() - filled;
    IoResult res = r.Read(a.subspan(filled));
    // Tested before the error, so a source that delivers the last bytes together with
    // end-of-stream still succeeds.
    if (res.n == static_cast<std::ptrdiff_t>(missing)) return Ok();
    if (res.err) return Fail(*res.err);
    if (res.n > static_cast<std::ptrdiff_t>(missing)) return Fail(ErrReadOverflow());
    // Empty reads add up over the whole call and progress does not reset the count; the fifth ends
    // it with no-progress.
    if (res.n == 0) ++emptyReads;
    if (res.n < 0) return Fail(ErrNegativeReadCount());
    filled += static_cast<std::size_t>(res.n);
  }
  return Fail(Error::NoProgress());
}

Status WriteUint32(ByteSink& w, std::uint32_t v) {
  std::uint8_t b[4];
  PutUint32(b, v);
  return writeAll(w, b);
}

Status WriteFloat64(ByteSink& w, double v) {
  std::uint8_t b[8];
  PutFloat64(b, v);
  return writeAll(w, b);
}

Result<int> WriteVarUint64(ByteSink& w, std::uint64_t n) {
  std::uint8_t b[kMaxVarintLength];
  int len = PutVarUint64(b, n);
  IoResult res = w.Write(std::span<const std::uint8_t>(b, static_cast<std::size_t>(len)));
  if (res.err) return Fail(*res.err);
  if (res.n != len) return Fail(ErrIncompleteWrite());
  return len;
}

}  // namespace quarvel::bin
