// Transport: cpp-httplib's server with a connection loop of this process's own.
//
// Contract
// - Routes, handlers, limits and timeouts are set on it as on any
//   httplib::Server; request parsing, routing and response writing are the
//   library's (Server::process_request), so every route, status, header and
//   body is what the library makes of the handlers.
// - Each accepted connection is served by the loop below instead of the
//   library's: it waits for the next request in one poll bounded by the
//   keep-alive timeout (the library polls in 10 ms steps with 1 ms sleeps in
//   between), reads through one buffer, and gathers a response's head and body
//   into one send (the library sends them apart, so a client wakes twice per
//   answer and a small body waits on the client's delayed ACK without
//   TCP_NODELAY). Pending output is sent before the loop waits on the client,
//   so "100 Continue" reaches a client before its body is read.
// - A client silent for the read timeout within a request, not reading for the
//   write timeout, or idle for the keep-alive timeout between requests is
//   disconnected.
// - StopServing() makes the listener stop accepting and every connection end
//   at its next wait on the client (or once its handler returns); a
//   connection the library hands over after it is closed at once. The caller
//   waits for the connection threads through its task queue's shutdown().
// - setup_request, when set, may change each request after its headers are
//   read and before it is routed (on the connection's thread).
// - close_after_first, when set, is asked once per connection on the
//   connection's thread; true ends the connection after its first request.
// - After an answer, a connection polls its socket for the next request for
//   up to next_request_budget() (asked on the connection's thread; zero: no
//   poll) before it sleeps, when fewer than kMaxPolling connections poll at
//   that moment: a client that sends one request after another then
//   finds its connection's thread still running instead of waiting for it to
//   be woken and scheduled. A connection whose polls keep ending empty (a
//   client that pauses between requests) stops polling and probes now and
//   then (database::PollHistory), unless learn_next_request is false.
//
// Threads: listen() runs on the caller's thread; each connection on the thread
// the task queue gives it. StopServing() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include <httplib.h>

#include "platform/fd.h"

namespace quarvel::http {

class Transport final : public httplib::Server {
 public:
  // stopFd: an eventfd (readable once stopping), owned by the transport.
  explicit Transport(Fd stopFd) : stop_fd_(std::move(stopFd)) {}

  void StopServing();

  static constexpr int kMaxPolling = 2;

  std::function<bool()> close_after_first;
  std::function<void(httplib::Request&)> setup_request;
  std::function<std::chrono::nanoseconds()> next_request_budget;
  // Whether a connection stops polling while its polls keep ending empty.
  bool learn_next_request = true;

 private:
  bool process_and_close_socket(socket_t sock) override;

  Fd stop_fd_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> polling_{0};
};

}  // namespace quarvel::http
