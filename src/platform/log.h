// The logger.
//
// Every line starts with the local date and time and one blank,
// "2026/12/20 09:05:07 database started"; a message that does not end with a
// line break gets one, a message that ends with one gets no second. Each line
// is handed to the descriptor or sink in one write call, under the logger's
// mutex, so lines from different threads never interleave. Write errors are
// ignored: a log line must never stop the caller.
//
// Fatal and Fatalf write such a line to standard error and end the process
// with status 1 (after flushing stdio, without running destructors: other
// threads may still be running).
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/io.h"

namespace quarvel {

// "YYYY/MM/DD HH:MM:SS " in the local time zone.
std::string LogPrefix(std::time_t t);
// LogPrefix(t) + msg, with the line break rule above.
std::string LogLine(std::time_t t, std::string_view msg);

class Logger {
 public:
  // Writes to fd, which the logger does not own.
  explicit Logger(int fd) : fd_(fd) {}
  // Writes to sink, which must outlive the logger.
  explicit Logger(ByteSink& sink) : sink_(&sink) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Print(std::string_view msg);
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;  // serialises the writes
  int fd_ = -1;
  ByteSink* sink_ = nullptr;  // used when set, else fd_
};

[[noreturn]] void Fatal(std::string_view msg);
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quarvel
