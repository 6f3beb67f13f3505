// Progress reports of long loads (contract in progress.h).
#include "tools/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace quarvel::tools {

namespace {

constexpr int kBarWidth = 30;

// "42 s", "3 min 05 s", "2 h 07 min": coarse enough to read at a glance.
std::string formatDuration(double seconds) {
  if (seconds < 60) return fmt::format("{:.1f} s", seconds);
  // Rounding to whole seconds before splitting carries over properly: 119.6 becomes "2 min 00 s",
  // not 1 min 60 s.
  const auto s = static_cast<std::int64_t>(std::llround(seconds));
  if (s < 3600) return fmt::format("{} min {:02} s", s / 60, s % 60);
  return fmt::format("{} h {:02} min", s / 3600, (s % 3600) / 60);
}

// Repeats after a short write, since a pipe or terminal may take just part of the text. On an
// error the rest of the report is dropped.
void writeAll(int fd, const std::string& text) {
  for (std::size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;  // a report must never stop the load
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string FormatProgress(const std::string& label, const std::string& unit, std::uint64_t done,
                           std::uint64_t total, double seconds, bool bar) {
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  const bool known = total > 0;
  // Capped at 1 so that a count past the total cannot overfill the bar.
  const double share = known ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
  std::string eta = "ETA n/a";
  // Must come before the ETA branch: there total - done is unsigned and would wrap if done were
  // larger.
  if (known && done >= total) {
    eta = "done";
  } else if (known && rate > 0) {
    // For example, 5500000 measures left at 1500000/s give "ETA 3.7 s".
    eta = "ETA " + formatDuration(static_cast<double>(total - done) / rate);
  }
  if (bar) {
    std::string cells(kBarWidth, '.');
    // The cell count is cut down, not rounded: 45% of 30 is 13.5 and fills 13 cells, so the last
    // cell fills when the total is reached.
    std::fill_n(cells.begin(), static_cast<std::size_t>(share * kBarWidth), '#');
    if (!known) return fmt::format("{} {} {}  {:.0f}/s", label, done, unit, rate);
    return fmt::format("{} [{}] {:5.1f}%  {}/{} {}  {:.0f}/s  {}", label, cells, share * 100, done,
                       total, unit, rate, eta);
  }
  if (!known) return fmt::format("{}: {} {}, {:.0f} {}/s", label, done, unit, rate, unit);
  return fmt::format("{}: {} of {} {} ({:.1f}%), {:.0f} {}/s, {}", label, done, total, unit,
                     share * 100, rate, unit, eta);
}

Progress::Progress(ProgressOptions options, std::function<std::uint64_t()> done)
    : options_(std::move(options)), done_(std::move(done)), start_(std::chrono::steady_clock::now()) {
  using Style = ProgressOptions::Style;
  bar_ = options_.style == Style::kBar ||
         (options_.style == Style::kAuto && ::isatty(options_.fd) == 1);
  // Started last, because run uses the other members as soon as it begins.
  thread_ = std::thread(&Progress::run, this);
}

Progress::~Progress() { Stop(); }

void Progress::Stop() {
  {
    std::lock_guard lock(mu_);
    // Makes a repeated call harmless, such as the destructor's after an explicit Stop; a second
    // join would fail.
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Joining before the last report keeps the two threads from writing at once and makes the final
  // report the last one. That report calls done_ on the stopping thread.
  thread_.join();
  report(true);
}

void Progress::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // True means stopping, false that the interval passed; the predicate absorbs spurious wakeups.
    // It is also checked before waiting, so a stop set during a report is noticed at once. The
    // first report comes after one full interval.
    if (cv_.wait_for(lock, options_.every, [this] { return stopping_; })) return;
    lock.unlock();  // no lock held across the write
    report(false);
    lock.lock();
  }
}

// Needs no lock: the options, bar_ and start_ stay unchanged once the thread runs.
void Progress::report(bool last) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string text =
      FormatProgress(options_.label, options_.unit, done_(), options_.total, seconds, bar_);
  if (bar_) {
    // Clear the rest of the line: a shorter report must not leave old characters.
    text = "\r" + text + "\x1b[K" + (last ? "\n" : "");
  } else {
    text += "\n";
  }
  writeAll(options_.fd, text);
}

}  // namespace quarvel::tools
