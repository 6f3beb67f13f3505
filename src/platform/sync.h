// Meeting points of the server's threads.
//
// Signal     a wake-up slot of capacity 1: notify() never blocks and several
//            notifications before a wait() coalesce into one wake-up.
// WaitHandle closed once, waited on by many; waiting on a closed handle returns
//            at once. It can also notify Signals when it closes, so a thread
//            can wait for "wake-up or exit" on its one Signal.
// WaitGroup  a counter one can wait on until it reaches zero.
// OneShot<T> a result slot written once and read once.
//
// All are safe for use from any number of threads; none is copyable or
// movable (share them by reference or std::shared_ptr). Notifications are sent
// while the lock is held, so a waiter may destroy the object as soon as its
// wait returns (a OneShot on the waiting thread's stack is fine).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quarvel {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void notify() {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
    cv_.notify_one();
  }
  // Blocks until a wake-up is pending and consumes it.
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return pending_; });
    pending_ = false;
  }
  // As wait(), giving up after timeout; true when a wake-up was consumed.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return pending_; })) return false;
    pending_ = false;
    return true;
  }
  // Consumes a pending wake-up without blocking; true if there was one.
  bool try_wait() {
    std::lock_guard<std::mutex> lock(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

class WaitHandle {
 public:
  WaitHandle() = default;
  WaitHandle(const WaitHandle&) = delete;
  WaitHandle& operator=(const WaitHandle&) = delete;

  // Idempotent: the first call wakes every waiter and every subscribed Signal.
  void close() {
    std::vector<std::shared_ptr<Signal>> observers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      observers.swap(observers_);
      cv_.notify_all();
    }
    for (auto& s : observers) s->notify();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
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
    std::lock_guard<std::mutex> lock(mu_);
    if (set_) {
      std::fputs("sync: OneShot set twice\n", stderr);
      std::abort();
    }
    set_ = true;
    value_.emplace(std::move(value));
    cv_.notify_all();
  }
  // Blocks until set, then moves the result out (read it once).
  T get() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    T out = std::move(*value_);
    value_.reset();
    return out;
  }
  // As get(), giving up after timeout.
  template <class Rep, class Period>
  std::optional<T> get_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return value_.has_value(); })) return std::nullopt;
    std::optional<T> out(std::move(value_));
    value_.reset();
    return out;
  }
  bool ready() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;        // guarded by mu_
  std::optional<T> value_;  // guarded by mu_
};

}  // namespace quarvel
