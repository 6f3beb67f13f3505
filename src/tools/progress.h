// Progress of a long load, on standard error.
//
// A Progress reporter samples a counter of work done every few seconds from a
// thread of its own and writes one report of it: how much of the total is
// done, the rate since the start and the time left at that rate. On a
// terminal the report is a bar that rewrites its own line; otherwise (a log
// file, a pipe) each report is a line of its own. The counter belongs to the
// caller: the reporter only reads it through the function it was given, which
// must therefore be safe to call from another thread (an atomic load).
//
// Stop() writes a last report, ends a terminal's line and joins the thread;
// the destructor stops a reporter still running. Nothing the program writes
// to standard output passes through here, so fixed report texts stay as they
// are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quarvel::tools {

struct ProgressOptions {
  std::string label;                 // "ingest", "pummel-fill"
  std::string unit = "measures";     // what is counted
  std::uint64_t total = 0;           // 0: unknown (no share, bar or ETA)
  std::chrono::milliseconds every{3000};
  int fd = 2;                        // where reports go
  // Draw a bar that rewrites its line; by default when fd is a terminal.
  enum class Style { kAuto, kLines, kBar } style = Style::kAuto;
};

// One report as text, without the line break or carriage return:
//   lines: "ingest: 4500000 of 10000000 measures (45.0%), 1502331 measures/s, ETA 3.6 s"
//   bar:   "ingest [#########...........]  45.0%  4500000/10000000 measures  1502331/s  ETA 3.6 s"
std::string FormatProgress(const std::string& label, const std::string& unit, std::uint64_t done,
                           std::uint64_t total, double seconds, bool bar);

class Progress {
 public:
  Progress(ProgressOptions options, std::function<std::uint64_t()> done);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Stop();

 private:
  void run();
  void report(bool last);

  ProgressOptions options_;
  std::function<std::uint64_t()> done_;
  bool bar_ = false;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;     // joined by Stop
};

}  // namespace quarvel::tools
