#include "platform/fd.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace quarvel {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // Linux closes the descriptor even when close reports EINTR, so no retry.
    (void)::close(fd_);
  }
  fd_ = fd;
}

Status Fd::Close(std::string_view path) {
  if (fd_ < 0) return Ok();
  int fd = release();
  if (::close(fd) != 0 && errno != EINTR) return Fail(SysError("close", path, errno));
  return Ok();
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  std::string s(text);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  if (path.empty()) return Error(fmt::format("{}: {}", op, ErrnoText(errnum)));
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

}  // namespace quarvel
