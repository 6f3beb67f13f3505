/*
 * Checks a macro that kills the process at a named point picked by QUARVEL_CRASH_AT. With
 * QUARVEL_CRASH_POINTS defined, death tests run the points in child processes, so neither the kill
 * nor the changed variable reaches the test process; without it, one test checks that the macro
 * does nothing.
 */
#include "platform/crashpoint.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace quarvel {
namespace {

#ifdef QUARVEL_CRASH_POINTS

// Each statement runs in a child process, which reads the variable afresh.
TEST(CrashPointDeathTest, KillsAtTheNamedPoint) {
  EXPECT_EXIT(
      {
        ::setenv("QUARVEL_CRASH_AT", "txlog.after-write", 1);
        QUARVEL_CRASH_POINT("redo.before-sync");
        QUARVEL_CRASH_POINT("txlog.after-write");
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
}

TEST(CrashPointDeathTest, KillsOnTheNthTime) {
  // The count after the colon is 1-based: two hits pass, the text reaches stderr, and the third
  // hit kills.
  EXPECT_EXIT(
      {
        ::setenv("QUARVEL_CRASH_AT", "page.write:3", 1);
        QUARVEL_CRASH_POINT("page.write");
        QUARVEL_CRASH_POINT("page.write");
        std::fputs("survived two\n", stderr);
        QUARVEL_CRASH_POINT("page.write");
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "survived two");
}

TEST(CrashPointDeathTest, OtherNamesAndNoVariableDoNothing) {
  // Names match whole: neither the longer "a.bc" nor the prefix "a" sets off "a.b".
  EXPECT_EXIT(
      {
        ::setenv("QUARVEL_CRASH_AT", "a.b", 1);
        QUARVEL_CRASH_POINT("a.bc");
        QUARVEL_CRASH_POINT("a");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        ::unsetenv("QUARVEL_CRASH_AT");
        QUARVEL_CRASH_POINT("a.b");
        std::exit(4);
      },
      ::testing::ExitedWithCode(4), "");
}

#else

TEST(CrashPoint, CompiledOutIsANoOp) {
  ::setenv("QUARVEL_CRASH_AT", "x", 1);
  QUARVEL_CRASH_POINT("x");
  SUCCEED();
}

#endif

}  // namespace
}  // namespace quarvel
