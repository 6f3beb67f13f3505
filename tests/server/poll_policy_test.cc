// The polling switch and its contention rule, against load lines written to a
// file in place of /proc/loadavg.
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
  };
  testutil::TempDir dir("poll");
  for (const Case& c : cases) {
    const std::string path = dir.file("loadavg");
    ::unlink(path.c_str());
    if (!c.loadavg.empty()) testutil::WriteFile(path, c.loadavg);
    PollPolicy policy(c.mode, path.c_str());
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

}  // namespace
}  // namespace quarvel::database
