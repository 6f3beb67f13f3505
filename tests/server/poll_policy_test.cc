// The polling switch and its contention rule, against load lines written to a
// file in place of /proc/loadavg, and the learning of where polls pay.
#include "server/poll_policy.h"

#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testutil/server_process.h"
#include "testutil/temp_dir.h"

namespace quarvel::database {
namespace {

TEST(PollPolicy, ParsesTheThreeModesOnly) {
  EXPECT_EQ(ParsePollMode("auto"), PollMode::kAuto);
  EXPECT_EQ(ParsePollMode("on"), PollMode::kOn);
  EXPECT_EQ(ParsePollMode("off"), PollMode::kOff);
  for (const char* bad : {"", "On", "yes", "auto "}) EXPECT_FALSE(ParsePollMode(bad)) << bad;
}

TEST(PollPolicy, PollsOnlyWhereTheModeAndTheLoadAllowIt) {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  struct Case {
    const char* name;
    PollMode mode;
    std::string loadavg;  // empty: no such file
    int openConns;
    bool workerPolls;
    bool connPolls;
    long usableProcessors = 16;  // the processors the server may run on
  };
  const std::string idle = "0.10 0.20 0.30 1/300 4242\n";
  const std::string full = fmt::format("9.00 9.00 9.00 {}/300 4242\n", cpus);
  const std::string over = fmt::format("40.00 30.00 20.00 {}/900 4242\n", cpus + 1);
  const Case cases[] = {
      {"on, idle machine", PollMode::kOn, idle, 1, true, true},
      {"on, more runnable than processors", PollMode::kOn, over, 1, true, true},
      {"on, many connections", PollMode::kOn, idle, 9, true, false},
      {"off", PollMode::kOff, idle, 1, false, false},
      {"auto, idle machine", PollMode::kAuto, idle, 1, true, true},
      {"auto, as many runnable as processors", PollMode::kAuto, full, 8, true, true},
      {"auto, more runnable than processors", PollMode::kAuto, over, 1, false, false},
      {"auto, many connections", PollMode::kAuto, idle, 9, true, false},
      {"auto, no load file", PollMode::kAuto, "", 1, true, true},
      {"auto, a line it cannot read", PollMode::kAuto, "busy\n", 1, true, true},
      // Beside the worker, each polling connection thread holds a processor.
      {"auto, three processors, two connections", PollMode::kAuto, idle, 2, true, true, 3},
      {"auto, three processors, three connections", PollMode::kAuto, idle, 3, true, false, 3},
      {"auto, two processors, one connection", PollMode::kAuto, idle, 1, true, true, 2},
      {"auto, one processor", PollMode::kAuto, idle, 1, false, false, 1},
      // on polls whatever the processors.
      {"on, one processor, eight connections", PollMode::kOn, idle, 8, true, true, 1},
  };
  testutil::TempDir dir("poll");
  for (const Case& c : cases) {
    const std::string path = dir.file("loadavg");
    ::unlink(path.c_str());
    if (!c.loadavg.empty()) testutil::WriteFile(path, c.loadavg);
    PollPolicy policy(c.mode, path.c_str(), c.usableProcessors);
    EXPECT_EQ(policy.WorkerIdle().count() > 0, c.workerPolls) << c.name;
    EXPECT_EQ(policy.WorkerAnswer(c.openConns).count() > 0, c.connPolls) << c.name;
    EXPECT_EQ(policy.NextRequest(c.openConns).count() > 0, c.connPolls) << c.name;
  }
}

TEST(PollPolicy, FollowsTheLoadAsItChanges) {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  testutil::TempDir dir("poll");
  const std::string path = dir.file("loadavg");
  testutil::WriteFile(path, fmt::format("1.0 1.0 1.0 {}/300 1\n", cpus + 4));
  PollPolicy policy(PollMode::kAuto, path.c_str());
  EXPECT_TRUE(policy.Contended());
  // The same open file, read again once the sample is old enough.
  testutil::WriteFile(path, "1.0 1.0 1.0 1/300 1\n");
  bool calm = false;
  for (int i = 0; i < 2000 && !calm; ++i) {  // a bound that only catches a hang
    ::usleep(1000);
    calm = !policy.Contended();
  }
  EXPECT_TRUE(calm);
}

// A place's polls against a stream of outcomes: each step asks for a budget and,
// when it got one, reports whether that poll found its event.
TEST(PollHistory, PollsWhileItsPollsFindTheirEventsAndBurstsOtherwise) {
  using std::chrono::microseconds;
  const microseconds budget{50};
  constexpr int kCycle = PollHistory::kSleepsBetweenBursts + PollHistory::kBurstLength;
  // Polls in a row that end empty until a new place stops polling.
  int toStop = 0;
  for (PollHistory h; h.polling() && toStop < 1000; ++toStop) {
    ASSERT_EQ(h.Budget(budget), budget);
    h.Polled(false);
  }
  EXPECT_GE(toStop, 10);  // a few empty polls do not stop it
  EXPECT_LE(toStop, 40);  // a place where polls never pay soon stops
  struct Case {
    const char* name;
    // One character per wait: 'f' a poll that finds its event, 'e' one that
    // ends empty (only reported when the wait got a budget).
    std::string outcomes;
    int wantPolled;  // waits that got the budget
    bool pollingAtTheEnd;
  };
  std::string alternating;
  for (int i = 0; i < 200; ++i) alternating += "fe";
  const Case cases[] = {
      {"every poll finds its event", std::string(300, 'f'), 300, true},
      // Stopped, it polls a burst after each stretch of sleeps.
      {"no poll finds its event", std::string(toStop + 2 * kCycle, 'e'),
       toStop + 2 * PollHistory::kBurstLength, false},
      {"an empty poll now and then changes nothing",
       std::string(20, 'f') + "eee" + std::string(20, 'f') + "eeeee" + std::string(20, 'f'), 68,
       true},
      // One poll in two finding its event is no rare find.
      {"half the polls find their events", alternating, 400, true},
      // A burst whose polls find their events resumes polling for good.
      {"events come close again",
       std::string(toStop + PollHistory::kSleepsBetweenBursts, 'e') + std::string(100, 'f'),
       toStop + 100, true},
  };
  for (const Case& c : cases) {
    PollHistory history;
    int polled = 0;
    for (char outcome : c.outcomes) {
      const auto b = history.Budget(budget);
      if (b.count() == 0) continue;
      EXPECT_EQ(b, budget) << c.name;
      ++polled;
      history.Polled(outcome == 'f');
    }
    EXPECT_EQ(polled, c.wantPolled) << c.name;
    EXPECT_EQ(history.polling(), c.pollingAtTheEnd) << c.name;
  }
}

TEST(PollHistory, WithoutLearningEveryWaitGetsTheBudget) {
  const std::chrono::microseconds budget{50};
  PollHistory history(false);
  for (int i = 0; i < 2 * PollHistory::kSleepsBetweenBursts; ++i) {
    ASSERT_EQ(history.Budget(budget), budget) << i;
    history.Polled(false);
  }
  EXPECT_TRUE(history.polling());
}

TEST(PollHistory, NeverPollsWhereThePolicyGivesNoBudget) {
  PollHistory history;
  for (int i = 0; i < 4 * PollHistory::kSleepsBetweenBursts; ++i) {
    EXPECT_EQ(history.Budget(std::chrono::nanoseconds{}).count(), 0);
  }
}

}  // namespace
}  // namespace quarvel::database
