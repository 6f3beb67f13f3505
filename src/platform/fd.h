// File descriptors and system error texts.
//
// Fd owns one descriptor and closes it exactly once: on reset(), on
// destruction, or never if release() hands it on. It is move-only. An Fd is
// not safe for concurrent mutation; reading get() from several threads while
// nobody resets it is fine.
//
// SysError builds the error texts of the whole platform layer in one style:
// "OP PATH: reason" with the system's reason in lower case, e.g.
// "open database.ini: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace quarvel {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any, ignoring close's error) and takes fd.
  void reset(int fd = -1);
  // Closes the descriptor and reports close(2)'s failure; the Fd is invalid
  // afterwards either way (a failed close must not be retried on Linux).
  [[nodiscard]] Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// The system's text for errnum with a lower-case first letter
// ("no such file or directory").
std::string ErrnoText(int errnum);

// The kind an errno value stands for: ENOSPC is kNoSpace, EMFILE kLimit, ...
Error::Kind KindOfErrno(int errnum);

// "op path: reason", or "op: reason" when path is empty, of the errno's kind.
Error SysError(std::string_view op, std::string_view path, int errnum);

}  // namespace quarvel
