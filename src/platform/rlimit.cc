/*
 * Reads the process's descriptor limit, lifts the soft value where there is room and reports both
 * values. An unlimited value is replaced by a number, so a caller can calculate with the result.
 */
#include "platform/rlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

#include "platform/fd.h"

namespace quarvel {
namespace {

// /proc/sys/fs/nr_open: the most descriptors a process may have; 1048576
// unless changed.
std::uint64_t KernelOpenFilesMax() {
  std::uint64_t max = 1048576;
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1 && v > 0) max = v;
    std::fclose(f);
  }
  return max;
}

}  // namespace

Result<OpenFilesLimit> RaiseOpenFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(SysError("getrlimit", "", errno));
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) target = static_cast<rlim_t>(KernelOpenFilesMax());
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
    rlimit raised = lim;
    raised.rlim_cur = target;
    // The local copy changes only once the kernel accepts: with soft 1024 and hard 4096, success
    // reports 4096 and a refusal 1024.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = target;
  }
  OpenFilesLimit out;
  out.soft = lim.rlim_cur == RLIM_INFINITY ? KernelOpenFilesMax() : lim.rlim_cur;
  out.hard = lim.rlim_max == RLIM_INFINITY ? out.soft : lim.rlim_max;
  return out;
}

}  // namespace quarvel
