#include "server/connections.h"

namespace quarvel::database {

bool ConnectionSet::Reserve() {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  ++reserved_;
  return true;
}

void ConnectionSet::Release() {
  // Notified under the lock: the waiter may destroy the set as soon as it
  // sees zero, which it can only do once this thread has let go of the mutex.
  std::lock_guard lock(mu_);
  if (--reserved_ == 0) idle_.notify_all();
}

bool ConnectionSet::Track(net::Socket* conn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  conns_.insert(conn);
  return true;
}

void ConnectionSet::Untrack(net::Socket* conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

bool ConnectionSet::stopping() const { return stopping_.load(std::memory_order_acquire); }

void ConnectionSet::Stop() {
  std::lock_guard lock(mu_);
  stopping_.store(true, std::memory_order_release);
  for (net::Socket* conn : conns_) conn->ShutdownRead();
}

void ConnectionSet::ShutdownAll() {
  std::lock_guard lock(mu_);
  for (net::Socket* conn : conns_) conn->Shutdown();
}

bool ConnectionSet::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return reserved_ == 0; });
}

void ConnectionSet::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return reserved_ == 0; });
}

}  // namespace quarvel::database
