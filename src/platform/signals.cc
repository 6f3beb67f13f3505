/*
 * Blocks the termination signals and later collects them synchronously. Both functions use the
 * same set, because sigwait needs its signals to be blocked beforehand.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace quarvel {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    std::fputs("signals: cannot block SIGINT and SIGTERM\n", stderr);
    std::abort();
  }
  ::signal(SIGPIPE, SIG_IGN);
}

int WaitForTerminationSignal() {
  sigset_t set = TerminationSet();
  // sigwait reports failure through its return value; the loop then waits again.
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) == 0) return sig;
  }
}

}  // namespace quarvel
