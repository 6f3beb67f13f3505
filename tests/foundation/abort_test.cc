#include "foundation/abort.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace quarvel {
namespace {

struct ChildResult {
  std::string out;  // everything the child wrote to standard output
  int status = 0;   // as waitpid reports it
};

// Runs body in a child process with standard output on a pipe.
ChildResult runChild(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(100);  // body must not return
  }
  close(fds[1]);
  ChildResult r;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

TEST(Abort, WritesTheMessageAndExitsWithTheCode) {
  ChildResult r = runChild([] {
    // Neither exit handlers nor buffered standard output may run or appear.
    std::atexit([] { std::fputs("clean-up ran\n", stdout); });
    std::fputs("buffered, never flushed ", stdout);
    Abort(AbortCode::LoadSnapshotFailed, Error("load snapshot: bad checksum"));
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 27);
  EXPECT_EQ(r.out, "load snapshot: bad checksum\n");
}

TEST(Abort, MessageFormOfTheSameCall) {
  ChildResult r = runChild([] { Abort(AbortCode::ReplayREDOFileFailed, "replay: EOF"); });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 33);
  EXPECT_EQ(r.out, "replay: EOF\n");
}

TEST(PanicDeathTest, WritesTheMessageToStandardErrorAndAborts) {
  EXPECT_DEATH(Panic("since >= until"), "^since >= until\n$");
}

}  // namespace
}  // namespace quarvel
