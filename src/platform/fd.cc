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

Error::Kind KindOfErrno(int errnum) {
  switch (errnum) {
    case ENOSPC:
    case EDQUOT:
      return Error::Kind::kNoSpace;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
      return Error::Kind::kLimit;
    case ENOENT:
      return Error::Kind::kNotFound;
    default:
      return Error::Kind::kOther;
  }
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  const Error::Kind kind = KindOfErrno(errnum);
  if (path.empty()) return Error(fmt::format("{}: {}", op, ErrnoText(errnum)), kind);
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)), kind);
}

}  // namespace quarvel
