// AnswerStage: the threads that send the answers of single appends once the
// worker has applied their batch.
//
// Why a stage of its own: a send on a TCP connection also runs the receiving
// side's processing and wakes the client, several microseconds per answer on
// a virtual machine. On the worker, whose one thread grants and applies every
// change, those sends would cap the rate of single appends and delay the next
// batch; spread over a few threads here, they run beside it.
//
// Contract:
//  - Answer is called by the worker only, with the pending answers of one
//    applied batch (or of a batch whose log write failed). The worker's part
//    ends with the hand-over: one wake-up per lane used, none per answer.
//  - Each answer is ended exactly once, on one lane (PendingAnswer::Sent, or
//    Hand with LogFailed); their order across connections is free, since a
//    connection has at most one answer pending.
//  - A lane holds its lock only to take or add queued work, never across a
//    send.
//  - Stop ends every answer still queued, then joins the lanes. Called once
//    nothing can be queued any more (after the worker has stopped); the
//    destructor calls it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace quarvel::database {

class PendingAnswer;

class AnswerStage {
 public:
  // Lanes (threads) for a server on this many usable processors; without an
  // argument, those of the calling thread's affinity mask.
  static int LanesFor(long processors);
  static int LanesForThisProcess();

  AnswerStage() = default;
  AnswerStage(const AnswerStage&) = delete;
  AnswerStage& operator=(const AnswerStage&) = delete;
  ~AnswerStage();

  // Starts the lanes; fails when a thread cannot be created (none left then).
  [[nodiscard]] Status Start(int lanes);
  // Worker thread. failed: the batch's log write failed.
  void Answer(std::vector<std::shared_ptr<PendingAnswer>> answers, bool failed);
  // Idempotent.
  void Stop();

 private:
  struct Work {
    std::vector<std::shared_ptr<PendingAnswer>> answers;
    bool failed = false;
  };
  struct Lane {
    std::mutex mu;
    std::condition_variable wake;
    std::vector<Work> queue;  // guarded by mu
    bool stopping = false;    // guarded by mu
    std::thread thread;
  };
  static void run(Lane& lane);
  static void end(Work& work);

  std::vector<std::unique_ptr<Lane>> lanes_;  // set by Start
  std::size_t next_ = 0;                      // worker thread only
};

}  // namespace quarvel::database
