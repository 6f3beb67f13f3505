// Meeting points of the server's threads.
//
// Signal     a wake-up slot of capacity 1: notify() never blocks and several
//            notifications before a wait() coalesce into one wake-up.
// WaitHandle closed once, waited on by many; waiting on a closed handle returns
//            at once. It closes as a success or, with closeFailed, a failure. It can also notify
//            Signals when it closes, so a thread can wait for "wake-up or exit" on its one Signal.
// Waiter     one thread's place in a WaitHandle's queue of waiters (Enlist): a
//            thread can have another one (the worker) enlist it, then wait.
// WaitGroup  a counter one can wait on until it reaches zero.
// OneShot<T> a result slot written once and read once.
// PollFor   polls a condition for a bounded time (Signal::wait_spinning and
//            OneShot::get_spinning poll before they sleep).
//
// All are safe for use from any number of threads; none is copyable or
// movable (share them by reference or std::shared_ptr). A waiter may destroy
// the object as soon as its wait returns (a OneShot on the waiting thread's
// stack is fine): a wake-up after the store the waiter sees touches only the
// address, through the kernel.
//
// Why futexes instead of a mutex and a condition variable: waking a thread is
// the cost that bounds the server under many connections (about 15 us a wake
// on a VM), and a condition variable notified under its mutex makes the woken
// thread block once more on that mutex. Signal, OneShot and Waiter keep their
// state in one 32-bit word and call the kernel only when a thread sleeps on it.
// Closing a WaitHandle wakes only its first queued waiter; each woken waiter
// wakes the next two (2i+1 and 2i+2), so the wake-ups of a batch's threads
// spread over those threads instead of all falling on the closing one.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quarvel {

namespace sync_internal {

using Word = std::atomic<std::uint32_t>;
static_assert(sizeof(Word) == sizeof(std::uint32_t) && Word::is_always_lock_free);

// Sleeps while *word == expected (or until the relative timeout, or spuriously).
inline void FutexWait(Word* word, std::uint32_t expected, const timespec* timeout = nullptr) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
            timeout, nullptr, 0);
}
inline void FutexWakeAll(Word* word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

// What is left of the time until deadline; false when it has passed.
inline bool Remaining(std::chrono::steady_clock::time_point deadline, timespec* out) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  out->tv_sec = static_cast<time_t>(ns / 1000000000);
  out->tv_nsec = static_cast<long>(ns % 1000000000);
  return true;
}

template <class Rep, class Period>
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::duration<Rep, Period> timeout) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

// Calls ready() until it returns true (then true) or budget has passed (then
// false). Polling beats sleeping when the event is microseconds away: the
// poller keeps its processor and its warm caches instead of waiting some 15 us
// or more for the kernel to bring it back. The loop has no PAUSE on purpose:
// in a KVM guest a run of PAUSEs looks like a spin on a lock whose holder was
// preempted, and the host deschedules the virtual processor (pause-loop
// exiting), which costs more than the wake-up the poll saves.
template <class Ready>
bool PollFor(std::chrono::nanoseconds budget, Ready&& ready) {
  if (budget <= std::chrono::nanoseconds::zero()) return ready();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

// A flag set once: post() stores it and wakes the sleepers, wait() sleeps
// until it is set.
class Baton {
 public:
  void post() {
    if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping) FutexWakeAll(&state_);
  }
  void wait() {
    std::uint32_t s = state_.load(std::memory_order_acquire);
    while (s != kSet) {
      if (s == kEmpty &&
          !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) {
        continue;
      }
      FutexWait(&state_, kSleeping);
      s = state_.load(std::memory_order_acquire);
    }
  }
  // True when set by deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::uint32_t s = state_.load(std::memory_order_acquire);
    while (s != kSet) {
      if (s == kEmpty &&
          !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) {
        continue;
      }
      timespec left;
      if (!Remaining(deadline, &left)) return false;
      FutexWait(&state_, kSleeping, &left);
      s = state_.load(std::memory_order_acquire);
    }
    return true;
  }
  bool ready() const { return state_.load(std::memory_order_acquire) == kSet; }
  // Polls for up to budget; true when set.
  bool spin_for(std::chrono::nanoseconds budget) const {
    return PollFor(budget, [this] { return ready(); });
  }

 private:
  static constexpr std::uint32_t kEmpty = 0, kSleeping = 1, kSet = 2;
  Word state_{kEmpty};
};

}  // namespace sync_internal

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify() {
    if (state_.exchange(kPending, std::memory_order_acq_rel) == kSleeping) {
      sync_internal::FutexWakeAll(&state_);
    }
  }
  // Blocks until a wake-up is pending and consumes it.
  void wait() {
    std::uint32_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (s == kPending) {
        if (state_.compare_exchange_weak(s, kIdle, std::memory_order_acquire)) return;
        continue;
      }
      if (s == kIdle && !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) {
        continue;
      }
      sync_internal::FutexWait(&state_, kSleeping);
      s = state_.load(std::memory_order_acquire);
    }
  }
  // As wait(), polling for up to spin before sleeping: for a thread that is
  // usually notified again soon, which then finds the wake-up without the
  // kernel (the notifier skips the futex call too, as nobody sleeps).
  // Returns whether the wake-up came within spin (no sleep was needed).
  bool wait_spinning(std::chrono::nanoseconds spin) {
    if (sync_internal::PollFor(spin, [this] { return try_wait(); })) return true;
    wait();
    return false;
  }
  // As wait(), giving up after timeout; true when a wake-up was consumed.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = sync_internal::DeadlineAfter(timeout);
    std::uint32_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (s == kPending) {
        if (state_.compare_exchange_weak(s, kIdle, std::memory_order_acquire)) return true;
        continue;
      }
      if (s == kIdle && !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) {
        continue;
      }
      timespec left;
      if (!sync_internal::Remaining(deadline, &left)) return false;
      sync_internal::FutexWait(&state_, kSleeping, &left);
      s = state_.load(std::memory_order_acquire);
    }
  }
  // Consumes a pending wake-up without blocking; true if there was one.
  bool try_wait() {
    std::uint32_t s = state_.load(std::memory_order_acquire);
    while (s == kPending) {
      if (state_.compare_exchange_weak(s, kIdle, std::memory_order_acquire)) return true;
    }
    return false;
  }

 private:
  // kSleeping: no wake-up pending and a thread may sleep on the word.
  static constexpr std::uint32_t kIdle = 0, kPending = 1, kSleeping = 2;
  sync_internal::Word state_{kIdle};
};

class WaitHandle;

// Single use. Once enlisted in a WaitHandle, wait() returns when the handle has
// closed, after waking this waiter's successors in the handle's queue; wake()
// releases a waiter that was not enlisted (an answer that needs no batch).
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void wait() {
    baton_.wait();
    if (!queue_) return;
    const std::vector<Waiter*>& all = *queue_;
    for (std::size_t next : {2 * index_ + 1, 2 * index_ + 2}) {
      if (next >= all.size()) break;
      all[next]->queue_ = queue_;
      all[next]->baton_.post();
    }
  }
  void wake() { baton_.post(); }

 private:
  friend class WaitHandle;
  sync_internal::Baton baton_;
  // Set by whoever wakes an enlisted waiter, before the wake-up.
  std::shared_ptr<const std::vector<Waiter*>> queue_;
  std::size_t index_ = 0;  // the place in the queue; set when enlisted
};

class WaitHandle {
 public:
  WaitHandle() = default;
  WaitHandle(const WaitHandle&) = delete;
  WaitHandle& operator=(const WaitHandle&) = delete;

  // Idempotent: the first call wakes every waiter and every subscribed Signal
  // (the enlisted waiters through one another, see the top of this file).
  void close() { closeAs(false); }
  // As close(), for what the handle stood for failing: failed() is then true
  // for everyone woken. Only the first close or closeFailed counts.
  void closeFailed() { closeAs(true); }
  // Closed by closeFailed. Meaningful once the handle is closed.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  void closeAs(bool failed) {
    std::vector<std::shared_ptr<Signal>> observers;
    std::shared_ptr<std::vector<Waiter*>> queue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      failed_.store(failed, std::memory_order_release);
      observers.swap(observers_);
      if (!waiters_.empty()) queue = std::make_shared<std::vector<Waiter*>>(std::move(waiters_));
      cv_.notify_all();  // the timed waits
    }
    for (auto& s : observers) s->notify();
    if (queue) {
      Waiter* first = (*queue)[0];
      first->queue_ = std::move(queue);
      first->baton_.post();
    }
  }

 public:
  void wait() {
    Waiter w;
    Enlist(w);
    w.wait();
  }
  // True when closed within timeout.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Queues w (any thread may do it for the thread that will call w.wait());
  // w is woken at once if the handle already is closed. w must stay alive
  // until its wait() returns.
  void Enlist(Waiter& w) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_) {
        w.index_ = waiters_.size();
        waiters_.push_back(&w);
        return;
      }
    }
    w.wake();
  }
  // s is notified once when the handle closes (at once if it already is).
  void NotifyOnClose(std::shared_ptr<Signal> s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_) {
        observers_.push_back(std::move(s));
        return;
      }
    }
    s->notify();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                             // guarded by mu_
  std::atomic<bool> failed_{false};                 // set before closed_, under mu_
  std::vector<Waiter*> waiters_;                    // guarded by mu_; until closed
  std::vector<std::shared_ptr<Signal>> observers_;  // guarded by mu_
};

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // n may be negative; a counter below zero is a bug and ends the process.
  void add(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    if (count_ < 0) {
      std::fputs("sync: negative WaitGroup counter\n", stderr);
      std::abort();
    }
    if (count_ == 0) cv_.notify_all();
  }
  void done() { add(-1); }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;  // guarded by mu_
};

template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Stores the result and wakes the reader. A second set is a bug and ends
  // the process: two writers would otherwise race for one reader.
  void set(T value) {
    if (claimed_.exchange(true, std::memory_order_relaxed)) {
      std::fputs("sync: OneShot set twice\n", stderr);
      std::abort();
    }
    value_.emplace(std::move(value));
    baton_.post();
  }
  // Blocks until set, then moves the result out (read it once).
  T get() {
    baton_.wait();
    T out = std::move(*value_);
    value_.reset();
    return out;
  }
  // As get(), polling for up to spin before sleeping: for a result that
  // usually comes within microseconds, on a path where latency counts.
  T get_spinning(std::chrono::nanoseconds spin) {
    (void)baton_.spin_for(spin);
    return get();
  }
  // As get(), giving up after timeout.
  template <class Rep, class Period>
  std::optional<T> get_for(std::chrono::duration<Rep, Period> timeout) {
    if (!baton_.wait_until(sync_internal::DeadlineAfter(timeout))) return std::nullopt;
    std::optional<T> out(std::move(value_));
    value_.reset();
    return out;
  }
  // The reading thread only: set and not yet read.
  bool ready() const { return baton_.ready() && value_.has_value(); }

 private:
  sync_internal::Baton baton_;
  std::atomic<bool> claimed_{false};
  std::optional<T> value_;  // written by the setter before baton_ is posted
};

}  // namespace quarvel
