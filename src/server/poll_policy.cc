#include "server/poll_policy.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace quarvel::database {

namespace {

// The budgets. The worker's is about one wake-up: a poll that finds nothing
// then costs what the sleep it replaces would have saved, and no more (a
// 250 us poll made the worker burn a quarter of a millisecond of processor
// time after every query of a client that sends one query at a time). The
// next-request poll covers a loopback round trip of a client that sends its
// requests one after another; at most kMaxPollingConns threads poll for one
// at once (the caller counts them). The answer poll covers the worker's try step of a short job.
constexpr std::chrono::microseconds kWorkerIdle{50};
constexpr std::chrono::microseconds kWorkerAnswer{60};
constexpr std::chrono::microseconds kNextRequest{150};
// Connection threads poll only while at most this many connections are open
// (and fewer than the usable processors).
constexpr int kMaxConnsForPolling = 8;
// How old the runnable count may be.
constexpr std::chrono::milliseconds kSampleInterval{20};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The runnable tasks in a /proc/loadavg line ("0.50 0.40 0.30 3/512 1234").
std::optional<long> runnableOf(std::string_view line) {
  std::size_t slash = line.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::size_t space = line.rfind(' ', slash);
  if (space == std::string_view::npos) return std::nullopt;
  long n = 0;
  auto [end, ec] = std::from_chars(line.data() + space + 1, line.data() + slash, n);
  if (ec != std::errc() || end != line.data() + slash) return std::nullopt;
  return n;
}

}  // namespace

std::optional<PollMode> ParsePollMode(std::string_view text) {
  if (text == "auto") return PollMode::kAuto;
  if (text == "on") return PollMode::kOn;
  if (text == "off") return PollMode::kOff;
  return std::nullopt;
}

namespace {

long affinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return ::sysconf(_SC_NPROCESSORS_ONLN);
  return CPU_COUNT(&set);
}

}  // namespace

PollPolicy::PollPolicy(PollMode mode, const char* loadavgPath, long usableProcessors)
    : mode_(mode), processors_(::sysconf(_SC_NPROCESSORS_ONLN)) {
  maxConnsForPolling_ = kMaxConnsForPolling;
  if (mode_ != PollMode::kAuto) return;
  if (usableProcessors <= 0) usableProcessors = affinityProcessors();
  // One processor is the worker's; each polling connection thread holds another.
  maxConnsForPolling_ =
      static_cast<int>(std::clamp<long>(usableProcessors - 1, 0, kMaxConnsForPolling));
  loadavg_.reset(::open(loadavgPath, O_RDONLY | O_CLOEXEC));
}

void PollPolicy::sample(std::int64_t now) {
  std::int64_t due = nextSampleNs_.load(std::memory_order_relaxed);
  if (now < due) return;
  // One thread samples; the others go on with the last sample.
  const std::int64_t next =
      now + std::chrono::duration_cast<std::chrono::nanoseconds>(kSampleInterval).count();
  if (!nextSampleNs_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
  std::array<char, 128> buf;
  // The file's text is made anew on every read from offset 0.
  ssize_t n = ::pread(loadavg_.get(), buf.data(), buf.size(), 0);
  if (n <= 0) return;
  std::optional<long> runnable = runnableOf(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  if (!runnable) return;
  contended_.store(*runnable > processors_, std::memory_order_relaxed);
}

bool PollPolicy::Contended() {
  if (mode_ != PollMode::kAuto || !loadavg_.valid()) return false;
  sample(nowNs());
  return contended_.load(std::memory_order_relaxed);
}

bool PollPolicy::pollingAllowed() {
  switch (mode_) {
    case PollMode::kOn:
      return true;
    case PollMode::kOff:
      return false;
    case PollMode::kAuto:
      return !Contended();
  }
  return false;
}

std::chrono::nanoseconds PollPolicy::WorkerIdle() {
  // With one usable processor, auto leaves it to the threads that bring jobs.
  if (maxConnsForPolling_ == 0 || !pollingAllowed()) return {};
  return kWorkerIdle;
}

std::chrono::nanoseconds PollPolicy::WorkerAnswer(int openConns) {
  if (openConns > maxConnsForPolling_ || !pollingAllowed()) return {};
  return kWorkerAnswer;
}

std::chrono::nanoseconds PollPolicy::NextRequest(int openConns) {
  if (openConns > maxConnsForPolling_ || !pollingAllowed()) return {};
  return kNextRequest;
}

}  // namespace quarvel::database
