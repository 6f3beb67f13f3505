// FdSink: a byte sink over a descriptor it does not own (the log on standard
// output). It keeps no state of its own: writes from two threads may interleave,
// which the logger, its user, prevents with its lock.
#pragma once

#include <cstdint>
#include <span>

#include "platform/io.h"

namespace quarvel::database {

// A sink over a descriptor the sink does not own (standard output for the
// log). Writes everything, retrying partial writes and interrupted calls.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  IoResult Write(std::span<const std::uint8_t> buf) override;

 private:
  int fd_;
};

}  // namespace quarvel::database
