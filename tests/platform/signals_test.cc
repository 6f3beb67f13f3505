#include "platform/signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quarvel {
namespace {

// Each statement runs in a child process of its own.
TEST(SignalsDeathTest, TerminationSignalsWaitForSigwait) {
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          BlockTerminationSignals();
          ::kill(::getpid(), sig);  // stays pending instead of ending the process
          ::kill(::getpid(), sig);  // a second one is swallowed, not fatal
          std::exit(WaitForTerminationSignal());
        },
        ::testing::ExitedWithCode(sig), "");
  }
}

TEST(SignalsDeathTest, SigpipeIsIgnored) {
  EXPECT_EXIT(
      {
        BlockTerminationSignals();
        int fds[2];
        if (::pipe(fds) != 0) std::exit(1);
        ::close(fds[0]);
        char c = 'x';
        std::exit(::write(fds[1], &c, 1) < 0 && errno == EPIPE ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace quarvel
