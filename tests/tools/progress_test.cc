/*
 * Checks progress reporting in two parts: the text built from a count, a total and elapsed
 * seconds, and the live reporter that writes such text to a descriptor. The live test hands the
 * reporter a pipe and a callback reading an atomic counter, so changing the counter changes later
 * reports. The counter is declared outside the reporter's block and so outlives it.
 */
#include "tools/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace quarvel::tools {
namespace {

TEST(ProgressTest, ReportsShareRateAndTimeLeft) {
  struct Case {
    std::uint64_t done, total;
    double seconds;
    bool bar;
    std::string want;
  };
  // With 450 of 1000 done in 3 s the rate is 150/s, and the remaining 550 take 550 / 150 = 3.7 s.
  // A rate of zero gives no ETA, and a total of 0 drops both share and ETA.
  const Case cases[] = {
      {450, 1000, 3, false, "ingest: 450 of 1000 measures (45.0%), 150 measures/s, ETA 3.7 s"},
      {0, 1000, 3, false, "ingest: 0 of 1000 measures (0.0%), 0 measures/s, ETA n/a"},
      {1000, 1000, 4, false, "ingest: 1000 of 1000 measures (100.0%), 250 measures/s, done"},
      {10, 100000, 1, false, "ingest: 10 of 100000 measures (0.0%), 10 measures/s, ETA 2 h 46 min"},
      {100, 1000, 10, false, "ingest: 100 of 1000 measures (10.0%), 10 measures/s, ETA 1 min 30 s"},
      {77, 0, 7, false, "ingest: 77 measures, 11 measures/s"},
      {500, 1000, 2, true,
       "ingest [###############...............]  50.0%  500/1000 measures  250/s  ETA 2.0 s"},
      {1000, 1000, 2, true,
       "ingest [##############################] 100.0%  1000/1000 measures  500/s  done"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatProgress("ingest", "measures", c.done, c.total, c.seconds, c.bar), c.want);
  }
}

// Reports keep coming while the work runs, and Stop writes the final count.
TEST(ProgressTest, ReportsWhileRunningAndOnceMoreAtTheEnd) {
  int fds[2];
  // Non-blocking reads let the polling loop go on when the pipe is empty, and let the final drain
  // end while the write end is still open.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::atomic<std::uint64_t> done{0};
  {
    Progress p({.label = "fill", .total = 10, .every = std::chrono::milliseconds(5), .fd = fds[1],
                .style = ProgressOptions::Style::kLines},
               [&] { return done.load(); });
    done = 4;
    // Wait for a report of the 4 (generous bound, only catches a hang).
    std::string seen;
    // At most 2000 rounds of 5 ms, about 10 s. Text accumulates because one read may return only
    // part of a report.
    for (int i = 0; i < 2000 && seen.find("fill: 4 of 10") == std::string::npos; ++i) {
      char buf[512];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
      ::usleep(5000);
    }
    EXPECT_NE(seen.find("fill: 4 of 10 measures (40.0%)"), std::string::npos) << seen;
    done = 10;
    p.Stop();
  }
  std::string rest;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
  // The last line is the final count, whatever reports came before it.
  EXPECT_TRUE(rest.ends_with("\n")) << rest;
  // Searching from size - 2 skips the closing newline, so the match is the end of the line before;
  // with a single line, npos + 1 gives 0.
  const std::string last = rest.substr(rest.rfind('\n', rest.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("fill: 10 of 10 measures (100.0%), ")) << rest;
  EXPECT_TRUE(last.ends_with(", done\n")) << rest;
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quarvel::tools
