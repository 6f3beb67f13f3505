// PendingAnswer (pending_answer.h): the worker's send of a single append's
// answer, and the connection thread's wait for it.
#include "server/pending_answer.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "foundation/abort.h"
#include "foundation/stats.h"
#include "protocol/proto.h"

namespace quarvel::database {

namespace {

// Unused elsewhere in the server; with no urgent-data owner set on any socket
// the kernel never raises it on its own.
constexpr int kWakeSignal = SIGURG;

void onWakeSignal(int) {}

// Settle's polls of an answer being sent before it sleeps; the second half
// yields the processor to the sender.
constexpr int kSpins = 128;

}  // namespace

PendingAnswer::PendingAnswer(int fd) : fd_(fd), owner_(::pthread_self()) {}

void PendingAnswer::BlockWakeSignal(sigset_t* previous) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa = {};
    sa.sa_handler = onWakeSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait must return
    if (::sigaction(kWakeSignal, &sa, nullptr) != 0) {
      Panic("sigaction: cannot install the connection threads' wake-up handler");
    }
  });
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kWakeSignal);
  if (::pthread_sigmask(SIG_BLOCK, &set, previous) != 0) {
    Panic("pthread_sigmask: cannot block the connection threads' wake-up signal");
  }
}

void PendingAnswer::Begin(std::atomic<int>* inFlight, std::uint32_t metricID,
                          std::uint32_t timestamp, double value) {
  metricID_ = metricID;
  timestamp_ = timestamp;
  value_ = value;
  inFlight_ = inFlight;
  result_.reset();
  state_.store(kQueued, std::memory_order_release);
}

void PendingAnswer::AwaitRequest() const {
  sigset_t waitMask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
  sigdelset(&waitMask, kWakeSignal);
  for (;;) {
    // Only kQueued goes on waiting: the worker has not touched the answer
    // yet, and will signal before it hands anything back.
    if ((state_.load(std::memory_order_acquire) & ~kWaiter) != kQueued) return;
    pollfd p{fd_, POLLIN, 0};
    const int n = ::ppoll(&p, 1, nullptr, &waitMask);
    if (n > 0) return;  // bytes, the end of the stream or an error: Settle next
    if (n < 0 && errno != EINTR) return;
    // Interrupted: a wake-up, or one left over from an earlier answer.
  }
}

std::optional<tryAppendMeasureResult> PendingAnswer::Settle() {
  for (int spins = 0;;) {
    std::uint32_t s = state_.load(std::memory_order_acquire);
    switch (s & ~kWaiter) {
      case kIdle:
        return std::nullopt;
      case kAnswered:
        state_.store(kIdle, std::memory_order_relaxed);
        return std::nullopt;
      case kHanded: {
        state_.store(kIdle, std::memory_order_relaxed);
        settledInFlight_ = inFlight_;
        std::optional<tryAppendMeasureResult> r = std::move(result_);
        result_.reset();
        return r;
      }
      case kSending:
        // Between the claim and the final store, which never blocks: a short
        // spin is cheaper than a sleep and a wake-up, unless the sender lost
        // its processor meanwhile.
        if (++spins <= kSpins) {
          if (spins > kSpins / 2) std::this_thread::yield();
          continue;
        }
        [[fallthrough]];
      default:  // kQueued: the batch is not applied yet
        if ((s & kWaiter) == 0 &&
            !state_.compare_exchange_weak(s, s | kWaiter, std::memory_order_acq_rel)) {
          continue;
        }
        state_.wait(s | kWaiter, std::memory_order_acquire);
        continue;
    }
  }
}

bool PendingAnswer::claim() {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s & ~kWaiter) != kQueued) Panic("bug: a pending answer ended twice");
    const std::uint32_t claimed = kSending | (s & kWaiter);
    if (state_.compare_exchange_weak(s, claimed, std::memory_order_acq_rel)) {
      return (s & kWaiter) != 0;
    }
  }
}

void PendingAnswer::end(std::uint32_t final) {
  // Once this store is seen the connection may close its socket and end; the
  // object itself lives on through the sender's reference.
  const std::uint32_t was = state_.exchange(final, std::memory_order_acq_rel);
  if ((was & kWaiter) != 0) state_.notify_one();
}

void PendingAnswer::Sent() {
  const bool waiter = claim();
  constexpr auto& kAnswer = proto::kSuccessResponse;
  ssize_t n;
  do {
    n = ::send(fd_, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(kAnswer.size())) {
    // The client's buffer is full or the connection broke: nothing was sent
    // (one byte goes whole or not at all), the connection thread's blocking
    // write takes over, with its time limit and its error handling.
    tryAppendMeasureResult r;
    r.result_code = CanAppend;
    result_ = std::move(r);
    if (!waiter) ::pthread_kill(owner_, kWakeSignal);
    end(kHanded);
    return;
  }
  stats::Inc(stats::Global().measures_appended);
  if (inFlight_ != nullptr) inFlight_->fetch_sub(1, std::memory_order_acq_rel);
  end(kAnswered);
}

void PendingAnswer::Hand(tryAppendMeasureResult result) {
  const bool waiter = claim();
  result_ = std::move(result);
  // Sent while the answer is still marked in progress: the thread cannot
  // have seen the end and gone.
  if (!waiter) ::pthread_kill(owner_, kWakeSignal);
  end(kHanded);
}

}  // namespace quarvel::database
