// ConnectionSet: the binary protocol's connection threads as the server's stop
// sees them.
//
// Connection threads are detached threads on a small stack (kConnThreadStackSize,
// platform/thread.h): tens of thousands of them fit in the address space, and
// none has to be reaped while the server runs. Instead of joining them, the
// server counts them here and waits for the count to reach zero:
//  - the listener calls Reserve() before it starts a connection's thread, and
//    Release() itself when the thread could not be started;
//  - the thread calls Track() with its socket before it reads a request, and
//    Untrack() before it closes that socket; its very last touch of the server
//    is Release(), after which it uses nothing the server owns.
// Stop() marks the set stopping and shuts the receiving side of every tracked
// socket down, so a thread blocked waiting for a request sees the end of the
// stream, while a request in progress still sends its answer. ShutdownAll()
// cuts both directions of the sockets still tracked (a client that takes no
// answer). WaitIdle() returns once every Reserve has had its Release.
//
// Every method may be called from any thread. One mutex guards the set; it is
// held while Stop and ShutdownAll call shutdown(2) on the tracked sockets,
// which never blocks, so that a socket cannot be closed (and its descriptor
// reused) while it is being shut down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "platform/net.h"

namespace quarvel::database {

class ConnectionSet {
 public:
  ConnectionSet() = default;
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // A place for one more connection thread; false once Stop began (the
  // caller then closes the connection instead).
  [[nodiscard]] bool Reserve();
  // Gives back one Reserve. For a connection thread, the last call it makes
  // on anything of the server.
  void Release();

  // The connection thread's socket, shut down by Stop and ShutdownAll from
  // now on. False once Stop began: the thread then ends without serving.
  [[nodiscard]] bool Track(net::Socket* conn);
  // Before the socket is closed.
  void Untrack(net::Socket* conn);

  // Whether Stop began; a connection thread ends between two requests once
  // it is true.
  bool stopping() const;

  // Refuses further Reserve and Track, and ends the receiving side of every
  // tracked socket. Idempotent.
  void Stop();
  // Ends both directions of every socket still tracked.
  void ShutdownAll();
  // Until every Reserve has had its Release, or the deadline passed; true
  // when none is left.
  [[nodiscard]] bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  void WaitIdle();

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  // Written under mu_; read without it between requests.
  std::atomic<bool> stopping_{false};
  int reserved_ = 0;                       // guarded by mu_
  std::unordered_set<net::Socket*> conns_;  // guarded by mu_
};

}  // namespace quarvel::database
