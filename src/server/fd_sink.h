// Small helpers of the server.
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
