#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/rlimit.h"
#include "platform/sync.h"

namespace quarvel {
namespace {

std::size_t OwnStackSize() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  (void)::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

TEST(StartDetachedThread, RunsOnAStackOfTheAskedSize) {
  OneShot<std::size_t> size;
  ASSERT_TRUE(StartDetachedThread([&size] { size.set(OwnStackSize()); }, 256 * 1024));
  const std::size_t got = size.get();
  EXPECT_GE(got, 256u * 1024);
  // Far below the default of 8 MiB (a sanitizer's runtime adds some of its own).
  EXPECT_LT(got, 2u * 1024 * 1024);
}

// A stack larger than the address space can hold: the thread is not created,
// the function never runs, and the error says a limit was reached.
TEST(StartDetachedThread, AThreadTheSystemCannotCreateIsAnErrorNotAnException) {
  std::atomic<bool> ran{false};
  auto st = StartDetachedThread([&ran] { ran = true; }, std::size_t{1} << 46);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Error::Kind::kLimit)) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("pthread_create: ")) << st.error().message();
  EXPECT_FALSE(ran);
}

TEST(RaiseOpenFilesLimit, LiftsTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 128) {
    GTEST_SKIP() << "no finite hard limit to raise to";
  }
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto lim = RaiseOpenFilesLimit();
  ASSERT_TRUE(lim) << lim.error().message();
  EXPECT_EQ(lim->soft, before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &before);
}

// The slice request changes nothing else about the thread: a thread that
// runs at a lower priority (nice 5) keeps it.
TEST(RequestTimeSlice, KeepsTheThreadsNiceValue) {
  int before = -100;
  int after = -100;
  bool requested = false;
  std::thread([&] {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, 5), 0);
    before = ::getpriority(PRIO_PROCESS, tid);
    requested = static_cast<bool>(RequestTimeSlice(std::chrono::microseconds(500)));
    after = ::getpriority(PRIO_PROCESS, tid);
  }).join();
  ASSERT_TRUE(requested);
  EXPECT_EQ(before, 5);
  EXPECT_EQ(after, 5);
}

}  // namespace
}  // namespace quarvel
