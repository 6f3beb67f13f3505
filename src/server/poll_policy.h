// PollPolicy: where the server's threads poll instead of sleeping, for how
// long, and when they do not poll at all. Every polling budget of the server
// is here, with the reason it pays, and one switch turns them off.
//
// Why poll at all: waking a sleeping thread costs the waker and the woken
// thread some 15-40 us on a virtual machine (futex wake, a context switch, the
// caches refilled), more than many requests take. A thread that expects an
// event within a few microseconds keeps its processor by polling for it
// instead, bounded by a budget near that wake-up cost, so that a poll that
// finds nothing costs about what the sleep it replaces would have saved.
//
// The polls (budgets in poll_policy.cc):
//   - the worker, for its next job after a pass (WorkerIdle): under a stream
//     of requests the next job is usually microseconds away;
//   - a connection thread, for the worker's answer to a short job
//     (WorkerAnswer) and for its client's next request (NextRequest), only
//     while few connections are open; with many, the processors are better
//     spent serving them. Few is at most kMaxConnsForPolling, and with auto
//     also fewer than the processors the server may run on (its affinity
//     mask: a server pinned to three processors polls for at most two
//     connections), since beside the worker each polling thread holds a
//     processor of its own. On one processor auto polls nowhere: a poll there
//     only delays the thread that would bring the event.
//
// The switch, the INI key `polling`:
//   on    poll within the budgets above, at most kMaxConnsForPolling
//         connections open, wherever a thread waits;
//   off   never poll: every wait sleeps at once;
//   auto  (the default) as on, but only where polls pay: for fewer
//         connections than the usable processors, and at each place only
//         while its polls have been finding their events (PollHistory);
//         and not at all while the machine is contended: when more tasks
//         are runnable than there are processors, a polling thread only
//         keeps a processor from a thread with work, so every budget is
//         zero. The runnable count is the kernel's (the fourth field of
//         /proc/loadavg, all processes), sampled at most once per
//         kSampleInterval by whichever thread asks first; without the file
//         the machine counts as not contended.
//
// Learning where a poll pays (PollHistory): a budget is only worth spending
// where the event usually comes within it. The worker's poll for its next job
// finds one under a stream of requests, but with one client that sends a
// query, reads the answer and sends the next, the next job is a whole round
// trip away (100 us and more): the poll then always ends empty and only adds
// its budget to every query's processor time. So each polling place keeps the
// outcome of its recent polls and polls only while most of them found their
// event; otherwise it sleeps at once and polls again only now and then (a
// short burst of polls), to notice when the events come closer again.
//
// Threads: any; the budgets are read with relaxed atomics and the sample is
// refreshed by one thread at a time without a lock (a compare-exchange on the
// next sample's time), never while another lock is held. A PollHistory belongs
// to the one thread that waits at its place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/fd.h"

namespace quarvel::database {

enum class PollMode : std::uint8_t { kAuto, kOn, kOff };

// At most this many connection threads poll for their next request at once.
inline constexpr int kMaxPollingConns = 2;

// "auto", "on", "off"; nothing for another text.
std::optional<PollMode> ParsePollMode(std::string_view text);

// The recent polls of one waiting place, and the budget of its next wait.
class PollHistory {
 public:
  // learns false (polling = on): every wait gets the policy's budget.
  explicit PollHistory(bool learns = true) : learns_(learns) {}

  // Found events per kOne, as a running average of recent polls that weighs
  // each new poll by 1/16: from polling, some twenty polls in a row that end
  // empty stop it, and a share of found events well above kPollAbove keeps
  // it polling through runs of empty ones.
  static constexpr int kOne = 1024;
  // Polling stops below this share of polls that found their event: where
  // polls rarely find one. A poll that ends empty costs its whole budget and
  // saves nothing; one that finds its event costs about what the sleep and
  // wake-up it replaces would have. With one client sending short requests
  // back to back, polling that found three events in four even took less
  // processor time per request than sleeping (a thread that stays on its
  // processor finds it warm, and the next event comes sooner), so polling
  // goes on through a fair share of empty polls.
  static constexpr int kPollAbove = kOne / 4;
  // Once stopped, a place sleeps this many waits, then polls a burst of
  // kBurstLength waits in a row and goes on polling if most of them found
  // their events. A burst rather than single probes: how soon the next event
  // comes can depend on whether this place polls. With one client sending
  // short queries, the worker's next job came within its budget while it
  // polled, and single probes of a worker that slept otherwise almost never
  // found one; only a run of polls shows what polling would find. Where polls
  // never pay, the bursts cost kBurstLength budgets per
  // kSleepsBetweenBursts + kBurstLength waits.
  static constexpr int kSleepsBetweenBursts = 256;
  static constexpr int kBurstLength = 16;

  // The budget of the next wait: the policy's (policyBudget) while polls here
  // have been finding their events, and in a burst; otherwise zero.
  std::chrono::nanoseconds Budget(std::chrono::nanoseconds policyBudget) {
    if (policyBudget.count() <= 0) return {};
    if (burstLeft_ > 0) {
      --burstLeft_;
      return policyBudget;
    }
    if (!learns_ || found_ >= kPollAbove) return policyBudget;
    if (++slept_ <= kSleepsBetweenBursts) return {};
    slept_ = 0;
    burstLeft_ = kBurstLength - 1;
    found_ = 2 * kPollAbove;  // the burst judges afresh
    return policyBudget;
  }
  // The outcome of a wait that polled (Budget gave it a budget).
  void Polled(bool found) {
    found_ += found ? (kOne - found_) / 16 : -(found_ / 16) - (found_ > 0 ? 1 : 0);
    if (found_ < 0) found_ = 0;
  }

  bool polling() const { return !learns_ || found_ >= kPollAbove || burstLeft_ > 0; }

 private:
  bool learns_;
  int found_ = kOne;  // a new place polls until its polls show otherwise
  int slept_ = 0;     // waits slept since polling stopped or the last burst
  int burstLeft_ = 0;
};

class PollPolicy {
 public:
  // With kAuto, opens /proc/loadavg once (loadavgPath in tests).
  // usableProcessors: the processors the server may run on; 0: from its
  // affinity mask (tests give their own).
  explicit PollPolicy(PollMode mode, const char* loadavgPath = "/proc/loadavg",
                      long usableProcessors = 0);

  PollPolicy(const PollPolicy&) = delete;
  PollPolicy& operator=(const PollPolicy&) = delete;

  PollMode mode() const { return mode_; }
  // Whether each polling place learns where its polls pay (auto).
  bool Learns() const { return mode_ == PollMode::kAuto; }

  // The worker's poll for its next job before it sleeps.
  std::chrono::nanoseconds WorkerIdle();
  // A connection thread's poll for the worker's answer to a short job, with
  // openConns connections open.
  std::chrono::nanoseconds WorkerAnswer(int openConns);
  // A connection thread's poll for its client's next request.
  std::chrono::nanoseconds NextRequest(int openConns);

  // Whether polling is off for contention now (kAuto only; false otherwise).
  bool Contended();

 private:
  bool pollingAllowed();
  void sample(std::int64_t nowNs);

  const PollMode mode_;
  const long processors_;   // online, for the machine-wide runnable count
  int maxConnsForPolling_;  // connections that may poll (auto: from the usable processors)
  Fd loadavg_;
  std::atomic<std::int64_t> nextSampleNs_{0};
  std::atomic<bool> contended_{false};
};

}  // namespace quarvel::database
