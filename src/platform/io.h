// Byte sources and sinks.
//
// A socket and a file both implement these, so the codecs and the buffered
// reader work over either. The contract is the one of a plain read(2)/write(2)
// pair, with the error carried beside the count: a source may deliver bytes
// together with an error (end-of-stream included) and the caller decides what
// that means. A count is never larger than the span given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/error.h"

namespace quarvel {

struct IoResult {
  std::ptrdiff_t n = 0;       // bytes transferred
  std::optional<Error> err;   // set when the operation failed or the stream ended
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to buf.size() bytes. End of stream is Error::EndOfStream().
  virtual IoResult Read(std::span<std::uint8_t> buf) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes up to buf.size() bytes; a count below buf.size() comes with an error
  // unless the sink is one that may take part of a buffer.
  virtual IoResult Write(std::span<const std::uint8_t> buf) = 0;
};

}  // namespace quarvel
