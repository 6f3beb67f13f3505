// Threads started without exceptions, on a stack of a chosen size.
//
// std::thread throws std::system_error when the system cannot create a thread
// (too many threads, no memory for the stack) and always gives the thread the
// default stack of the process (8 MiB of address space with the usual ulimit).
// A server with a thread per connection needs both the other way round: a
// failure it can answer by refusing one connection, and a stack small enough
// that tens of thousands of threads fit in the address space.
//
// StartDetachedThread runs fn on a new detached thread. On failure fn is not
// run, and the error ("pthread_create: resource temporarily unavailable") is
// of kind kLimit when the system ran out of threads or memory. Any thread may
// call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/error.h"

namespace quarvel {

// The stack of a thread that runs one client connection: its deepest path
// (decoding a page while writing a listing) uses well under a tenth of it.
// Sanitizers keep their own data on the stack, so their builds get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kConnThreadStackSize = 1024 * 1024;
#else
inline constexpr std::size_t kConnThreadStackSize = 256 * 1024;
#endif

// stackSize 0 keeps the process's default; any other size is rounded up to
// the system's minimum and page size.
[[nodiscard]] Status StartDetachedThread(std::function<void()> fn, std::size_t stackSize = 0);

// Asks the kernel to give the calling thread, and every thread it creates from
// then on, time slices of `slice` instead of the scheduler's default (a few
// milliseconds). A shorter slice is a latency hint, not a priority: the
// thread's share of a busy processor stays what its nice value gives, but a
// thread woken while other programs keep the processors busy is run sooner
// instead of waiting for a running program's slice to end. Kernels from 6.12
// on honour it (between 100 us and 100 ms); older ones accept and ignore it.
// The thread's policy, nice value and other attributes are kept.
[[nodiscard]] Status RequestTimeSlice(std::chrono::microseconds slice);

}  // namespace quarvel
