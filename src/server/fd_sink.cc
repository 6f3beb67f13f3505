// FdSink (fd_sink.h): every byte written, or the write error.
#include "server/fd_sink.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

namespace quarvel::database {

IoResult FdSink::Write(std::span<const std::uint8_t> buf) {
  IoResult r;
  while (static_cast<std::size_t>(r.n) < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + r.n, buf.size() - r.n);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = Error(fmt::format("write: {}", std::strerror(errno)));
      return r;
    }
    r.n += n;
  }
  return r;
}

}  // namespace quarvel::database
