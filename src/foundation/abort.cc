#include "foundation/abort.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quarvel {

void Abort(AbortCode code, std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  // One write, so the line is not interleaved with other threads' output.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // The system call itself: a sanitizer's _exit runs its own clean-up first,
  // and ThreadSanitizer's flushes the standard streams.
  ::syscall(SYS_exit_group, ExitCodeOf(code));
  __builtin_unreachable();
}

void Abort(AbortCode code, const Error& err) { Abort(code, err.message()); }

void Panic(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::abort();
}

}  // namespace quarvel
