// AnswerStage (answer_stage.h): lanes that end the pending answers of applied
// batches.
#include "server/answer_stage.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "server/pending_answer.h"

namespace quarvel::database {

namespace {

// A batch is split only into parts of at least this many answers: below it,
// another lane's wake-up costs more than the sends it takes over.
constexpr std::size_t kMinPart = 16;

}  // namespace

int AnswerStage::LanesFor(long processors) {
  // Half the processors, for the connection threads, the worker and the log
  // writer keep the rest busy under this load; a few lanes are enough.
  return static_cast<int>(std::clamp<long>(processors / 2, 1, 4));
}

int AnswerStage::LanesForThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
    return LanesFor(::sysconf(_SC_NPROCESSORS_ONLN));
  }
  return LanesFor(CPU_COUNT(&set));
}

AnswerStage::~AnswerStage() { Stop(); }

Status AnswerStage::Start(int lanes) {
  for (int i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<Lane>();
    try {
      lane->thread = std::thread([l = lane.get()] {
        ::pthread_setname_np(::pthread_self(), "answers");
        run(*l);
      });
    } catch (const std::system_error& e) {
      Stop();
      return Failf("answer thread: {}", e.what());
    }
    lanes_.push_back(std::move(lane));
  }
  return Ok();
}

void AnswerStage::Answer(std::vector<std::shared_ptr<PendingAnswer>> answers, bool failed) {
  if (answers.empty()) return;
  if (lanes_.empty()) {  // not started: the caller's thread ends them
    Work work{std::move(answers), failed};
    end(work);
    return;
  }
  const std::size_t parts =
      std::min(lanes_.size(), (answers.size() + kMinPart - 1) / kMinPart);
  const std::size_t per = (answers.size() + parts - 1) / parts;
  for (std::size_t from = 0; from < answers.size(); from += per) {
    const std::size_t to = std::min(answers.size(), from + per);
    Work work{{}, failed};
    if (from == 0 && to == answers.size()) {
      work.answers = std::move(answers);
    } else {
      work.answers.assign(std::make_move_iterator(answers.begin() + from),
                          std::make_move_iterator(answers.begin() + to));
    }
    Lane& lane = *lanes_[next_];
    next_ = (next_ + 1) % lanes_.size();
    {
      std::lock_guard lock(lane.mu);
      lane.queue.push_back(std::move(work));
    }
    lane.wake.notify_one();
    if (to == answers.size()) break;
  }
}

void AnswerStage::Stop() {
  for (auto& lane : lanes_) {
    {
      std::lock_guard lock(lane->mu);
      lane->stopping = true;
    }
    lane->wake.notify_one();
  }
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
  lanes_.clear();
}

void AnswerStage::run(Lane& lane) {
  std::vector<Work> taken;
  for (;;) {
    {
      std::unique_lock lock(lane.mu);
      lane.wake.wait(lock, [&] { return !lane.queue.empty() || lane.stopping; });
      if (lane.queue.empty()) return;  // stopping, and nothing left
      taken.swap(lane.queue);
    }
    for (Work& work : taken) end(work);
    taken.clear();
  }
}

void AnswerStage::end(Work& work) {
  for (const std::shared_ptr<PendingAnswer>& answer : work.answers) {
    if (work.failed) {
      tryAppendMeasureResult r;
      r.result_code = LogFailed;
      answer->Hand(std::move(r));
    } else {
      answer->Sent();
    }
  }
}

}  // namespace quarvel::database
