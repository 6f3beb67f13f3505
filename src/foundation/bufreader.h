// The buffered reader over a connection.
//
// The server reads every request through one (kConnReadBufSize bytes per
// connection). Small reads are served from
// the buffer, which refills only through ReadByte; a read larger than what is
// buffered takes the buffered bytes and then reads straight into the caller's
// array. Bytes that a source delivers together with end-of-stream are kept; the
// end is reported by the next read. One thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace quarvel::bufreader {

inline constexpr int kMaxReadAttempts = 5;    // maxReadAttempts
inline constexpr int kDefaultBufSize = 1024;  // defaultBufSize

Error ErrReadOverflow();       // "bufreader: reader returned 'n' > bufsize"
Error ErrNegativeReadCount();  // "bufreader: reader returned negative 'n'"

class BufferedReader final : public ByteSource {
 public:
  // A size of 0 or less means the default size.
  BufferedReader(ByteSource& r, int bufSize);

  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  [[nodiscard]] Result<std::uint8_t> ReadByte();
  // Fills the whole array unless an error stops it.
  IoResult Read(std::span<std::uint8_t> p) override;
  [[nodiscard]] Result<std::vector<std::uint8_t>> ReadN(int size);
  std::int64_t TotalRead() const { return totalRead_; }
  // Bytes buffered and not yet handed out: a Read of at most this many is
  // served without calling the source.
  std::size_t Buffered() const { return end_ - idx_; }

 private:
  IoResult safeRead(std::span<std::uint8_t> p);
  Status fill();

  ByteSource& r_;
  std::vector<std::uint8_t> buf_;
  std::size_t idx_ = 0;
  std::size_t end_ = 0;
  std::int64_t totalRead_ = 0;
};

}  // namespace quarvel::bufreader
