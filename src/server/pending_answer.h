// PendingAnswer: the answer of a connection's single append, once the
// connection thread has handed the append to the worker and gone back to
// waiting for its client.
//
// Why: a single append used to put its connection thread to sleep twice, in
// recv for the request and on the batch's completion for the answer. Here,
// once the worker has applied the batch holding the append's record, the
// answer stage (answer_stage.h) sends the one byte of the answer (a send that
// never blocks), and the connection thread sleeps only while it waits for the
// next request.
//
// Contract:
//  - One per connection, made by its thread (which owns the socket); shared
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
//  - A connection thread waiting in AwaitRequest is woken by the client's next
//    bytes, by the end of the stream, or, for a handed outcome, by a signal
//    (SIGURG) sent to it while the answer is still marked in progress, so the
//    thread cannot have ended yet. The signal is blocked on the server's
//    threads (BlockWakeSignal) except inside that wait, so it can neither be
//    lost between the check and the wait nor interrupt any other call.
//  - inFlight, when set, is the counter of change requests being answered
//    (database.h): lowered once the answer is out, by whoever ends it.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "server/jobs.h"

namespace quarvel::database {

class PendingAnswer {
 public:
  // fd: the connection's socket, owned by the calling thread, which must be
  // the connection thread (it receives the wake-up signal).
  explicit PendingAnswer(int fd);
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  // Blocks the wake-up signal on the calling thread (and so on the threads it
  // creates from now on) and installs its empty handler in the process; the
  // mask before, when previous is given. The server's threads all start with
  // it blocked, so that a stray one sent to the process can only end a
  // connection thread's wait (an interruption it expects), never another
  // thread's call.
  static void BlockWakeSignal(sigset_t* previous = nullptr);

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
  // Until the client's next bytes are readable (or the stream ended), or the
  // worker has ended the answer. Returns at once when nothing is pending.
  void AwaitRequest() const;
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
  // (then no signal is needed: the thread is not waiting in AwaitRequest).
  bool claim();
  // The final store; wakes a thread sleeping on state_ after it.
  void end(std::uint32_t final);

  const int fd_;
  const pthread_t owner_;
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
