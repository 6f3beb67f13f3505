/*
 * Serves reads from a private buffer in front of a ByteSource. ReadByte refills it through fill
 * once it is empty, while Read drains it and lets the source write the rest straight into the
 * caller's array. Both reach the source through safeRead, which checks the returned counts, and
 * both advance totalRead_ by the bytes handed out, not by those fetched.
 */
#include "foundation/bufreader.h"

#include <algorithm>
#include <cstring>

namespace quarvel::bufreader {

Error ErrReadOverflow() { return Error("bufreader: reader returned 'n' > bufsize"); }
Error ErrNegativeReadCount() { return Error("bufreader: reader returned negative 'n'"); }

BufferedReader::BufferedReader(ByteSource& r, int bufSize)
    : r_(r), buf_(static_cast<std::size_t>(bufSize > 0 ? bufSize : kDefaultBufSize)) {}

// The only place where the source is called.
IoResult BufferedReader::safeRead(std::span<std::uint8_t> p) {
  for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
    IoResult res = r_.Read(p);
    if (res.n > 0) {
      if (res.n > static_cast<std::ptrdiff_t>(p.size())) return {0, ErrReadOverflow()};
      // Keep bytes that came with end-of-stream; the next read reports the end.
      if (res.err && res.err->IsEndOfStream()) return {res.n, std::nullopt};
      return res;
    }
    if (res.n < 0) return {0, ErrNegativeReadCount()};
    // A read of nothing without an error is tried again, five calls in all before no-progress; an
    // error ends the attempts at once.
    if (res.err) return {0, res.err};
  }
  return {0, Error::NoProgress()};
}

// Overwrites the buffer from its start, so the old bytes must be used up first.
Status BufferedReader::fill() {
  IoResult res = safeRead(buf_);
  idx_ = 0;
  end_ = static_cast<std::size_t>(res.n);
  if (res.err) return Fail(*res.err);
  return Ok();
}

Result<std::uint8_t> BufferedReader::ReadByte() {
  if (idx_ == end_) {
    if (auto st = fill(); !st) return Fail(st.error());
  }
  std::uint8_t b = buf_[idx_++];
  ++totalRead_;
  return b;
}

IoResult BufferedReader::Read(std::span<std::uint8_t> p) {
  const std::size_t buffered = end_ - idx_;
  if (buffered >= p.size()) {
    if (!p.empty()) std::memcpy(p.data(), buf_.data() + idx_, p.size());
    idx_ += p.size();
    totalRead_ += static_cast<std::int64_t>(p.size());
    return {static_cast<std::ptrdiff_t>(p.size()), std::nullopt};
  }
  std::size_t count = buffered;
  if (buffered > 0) std::memcpy(p.data(), buf_.data() + idx_, buffered);
  // With 10 bytes buffered and 30 asked for, 10 have been copied and the loop fetches the other 20
  // past the now empty buffer.
  idx_ = end_ = 0;
  std::optional<Error> err;
  while (count < p.size()) {
    IoResult res = safeRead(p.subspan(count));
    count += static_cast<std::size_t>(std::max<std::ptrdiff_t>(res.n, 0));
    if (res.err) {
      if (res.err->IsEndOfStream() && count == p.size()) break;
      err = res.err;
      break;
    }
  }
  totalRead_ += static_cast<std::int64_t>(count);
  return {static_cast<std::ptrdiff_t>(count), err};
}

Result<std::vector<std::uint8_t>> BufferedReader::ReadN(int size) {
  if (size < 0) return Failf("wrong n={}", size);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  IoResult res = Read(out);
  // On an error the bytes already read are dropped, though they stay consumed and counted in
  // totalRead_.
  if (res.err) return Fail(*res.err);
  return out;
}

}  // namespace quarvel::bufreader
