// PendingAnswer: the answer of a connection's single append, once the thread
// serving the connection (the connection thread, for the length of its turn)
// has handed the append to the worker and parked the connection to wait for
// its client (conn_pool.h).
//
// Why: a single append would otherwise keep a thread waiting on the batch's
// completion for the answer. Here, once the worker has applied the batch
// holding the append's record, the answer stage (answer_stage.h) sends the
// one byte of the answer (a send that never blocks), and the connection waits
// only for the next request, without a thread of its own.
//
// Contract:
//  - One per connection, made with it (it owns the socket); shared
//    with the worker and the answer stage through the append's job, so that
//    the sender's last touch (the store that ends the answer, and the wake-up
//    after it) never reaches freed memory.
//  - At most one append of a connection is pending at a time. The connection
//    thread settles it (Settle) before it reads or answers anything else, and
//    before it closes the socket: answers leave in request order, every
//    request after the append sees it applied, and nobody sends on a
//    descriptor that has been closed (and maybe reused), because the socket
//    is closed only after Settle saw the sender's final store, which follows
//    its send.
//  - The worker or the answer stage (the sender) ends a pending answer
//    exactly once, with Sent (after the batch is durable and applied) or Hand
//    (any other outcome: a refusal, a page append that the connection thread
//    must do, a failed log, or a send that would block or failed, which the
//    connection thread then repeats with its ordinary blocking write, so no
//    byte is lost or written twice).
//  - A connection parked with its answer pending (conn_pool.h) is given a
//    turn by the client's next bytes, by the end of the stream, or, for a
//    handed outcome, by a Wake the sender makes while the answer is still
//    marked in progress, so the connection cannot have ended yet. An answer
//    sent whole wakes nobody: the client's next request does.
//  - inFlight, when set, is the counter of change requests being answered
//    (database.h): lowered once the answer is out, by whoever ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "server/jobs.h"

namespace quarvel::database {

class PooledConn;

class PendingAnswer {
 public:
  // fd: the connection's socket; conn: the connection, woken for a handed
  // outcome. Both outlive every pending answer (the contract above).
  PendingAnswer(int fd, PooledConn* conn);
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  // ---- connection thread ----
  // Marks the append (metricID, timestamp, value) handed to the worker.
  // REQUIRES: !pending().
  void Begin(std::atomic<int>* inFlight, std::uint32_t metricID, std::uint32_t timestamp,
             double value);
  // The append last begun.
  std::uint32_t metricID() const { return metricID_; }
  std::uint32_t timestamp() const { return timestamp_; }
  double value() const { return value_; }
  bool pending() const { return state_.load(std::memory_order_acquire) != kIdle; }
  // Whether the append is still with the worker, untouched by a sender: the
  // only state in which the connection may park. Once a sender has taken it
  // up, its end follows without blocking, and a wake it makes may come before
  // that end, so the connection settles instead of parking again.
  bool queued() const;
  // Until the worker has ended the answer. None when nothing was pending or
  // the worker sent the answer; otherwise the outcome the connection thread
  // must finish and answer (it then lowers inFlight itself: inFlight()).
  std::optional<tryAppendMeasureResult> Settle();
  // The counter of the append last settled with an outcome.
  std::atomic<int>* settledInFlight() const { return settledInFlight_; }

  // ---- the sender (worker or answer stage) ----
  // The append is durable and applied: sends its answer, or hands it back to
  // the connection thread when the send would block or fails.
  void Sent();
  // Any outcome for the connection thread to finish.
  void Hand(tryAppendMeasureResult result);

 private:
  // kQueued: with the worker. kSending: the sender is ending it right now (the
  // connection thread spins briefly before it sleeps). kAnswered, kHanded:
  // ended. kWaiter is set by a connection thread sleeping on state_ for the
  // end.
  enum : std::uint32_t {
    kIdle = 0,
    kQueued = 1,
    kSending = 2,
    kAnswered = 3,
    kHanded = 4,
    kWaiter = 8,
  };
  // Moves kQueued to kSending, keeping kWaiter; returns whether a waiter sleeps
  // (then no wake is needed: a thread serving the connection waits in Settle).
  bool claim();
  // The final store; wakes a thread sleeping on state_ after it.
  void end(std::uint32_t final);

  const int fd_;
  PooledConn* const conn_;
  std::atomic<std::uint32_t> state_{kIdle};
  // Written by the worker before its final store, read by the connection
  // thread after it: the store orders them.
  std::optional<tryAppendMeasureResult> result_;
  std::atomic<int>* inFlight_ = nullptr;  // set with Begin, read by the worker after
  // Connection thread only.
  std::atomic<int>* settledInFlight_ = nullptr;
  std::uint32_t metricID_ = 0;
  std::uint32_t timestamp_ = 0;
  double value_ = 0;
};

}  // namespace quarvel::database
