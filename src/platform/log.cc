/*
 * Builds a timestamped line and pushes it to a descriptor or a sink. Print formats the line before
 * it takes the mutex, so the lock covers only the output. Fatal shares the formatting and the
 * descriptor loop but uses no logger and no lock.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>

namespace quarvel {
namespace {

// A short write resumes at the first unsent byte and an interrupted one is retried; another error
// drops the rest of the line.
void WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string LogPrefix(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LogLine(std::time_t t, std::string_view msg) {
  std::string line = LogPrefix(t);
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::Print(std::string_view msg) {
  std::string line = LogLine(std::time(nullptr), msg);
  std::lock_guard<std::mutex> lock(mu_);
  if (sink_ != nullptr) {
    (void)sink_->Write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  } else {
    WriteAllFd(fd_, line);
  }
}

void Fatal(std::string_view msg) {
  std::fflush(nullptr);  // what the program printed before must not be lost
  WriteAllFd(STDERR_FILENO, LogLine(std::time(nullptr), msg));
  ::_exit(1);
}

}  // namespace quarvel
