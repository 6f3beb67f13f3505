#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>

#include "platform/fd.h"

namespace quarvel {
namespace {

void* RunThread(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// Owns a pthread_attr_t for the length of one StartDetachedThread.
class ThreadAttr {
 public:
  ThreadAttr() : rc_(::pthread_attr_init(&attr_)) {}
  ~ThreadAttr() {
    if (rc_ == 0) ::pthread_attr_destroy(&attr_);
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;
  int init_error() const { return rc_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  int rc_;
};

std::size_t RoundStackSize(std::size_t size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
  return (size + pageSize - 1) / pageSize * pageSize;
}

}  // namespace

Status StartDetachedThread(std::function<void()> fn, std::size_t stackSize) {
  ThreadAttr attr;
  if (attr.init_error() != 0) return Fail(SysError("pthread_attr_init", "", attr.init_error()));
  if (int rc = ::pthread_attr_setdetachstate(attr.get(), PTHREAD_CREATE_DETACHED); rc != 0) {
    return Fail(SysError("pthread_attr_setdetachstate", "", rc));
  }
  if (stackSize != 0) {
    if (int rc = ::pthread_attr_setstacksize(attr.get(), RoundStackSize(stackSize)); rc != 0) {
      return Fail(SysError("pthread_attr_setstacksize", "", rc));
    }
  }
  // The allocation itself may fail when memory is what ran out.
  std::unique_ptr<std::function<void()>> arg;
  try {
    arg = std::make_unique<std::function<void()>>(std::move(fn));
  } catch (const std::bad_alloc&) {
    return Fail(SysError("pthread_create", "", ENOMEM));
  }
  pthread_t thread;
  if (int rc = ::pthread_create(&thread, attr.get(), RunThread, arg.get()); rc != 0) {
    return Fail(SysError("pthread_create", "", rc));
  }
  (void)arg.release();  // the thread owns it now
  return Ok();
}

namespace {

// The kernel's struct sched_attr (its first version, 56 bytes, which every
// kernel with these calls takes); glibc declares it only from 2.41 on.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};
constexpr std::uint64_t kSchedFlagResetOnFork = 0x01;

}  // namespace

Status RequestTimeSlice(std::chrono::microseconds slice) {
  // glibc wraps neither call: the system calls themselves, on this thread (0).
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) {
    return Fail(SysError("sched_getattr", "", errno));
  }
  // A fair policy's sched_runtime is its requested slice, in nanoseconds.
  attr.size = sizeof attr;
  attr.sched_runtime = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count());
  attr.sched_flags &= ~kSchedFlagResetOnFork;
  if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0) {
    return Fail(SysError("sched_setattr", "", errno));
  }
  return Ok();
}

}  // namespace quarvel
