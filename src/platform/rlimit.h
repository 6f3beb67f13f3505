// The process's open-files limit.
//
// A server that holds one descriptor per client raises its soft limit to the
// hard limit at start: the soft limit is often 1024 for compatibility with
// select(), while the hard limit the administrator allows is far higher.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace quarvel {

struct OpenFilesLimit {
  std::uint64_t soft = 0;  // the limit in force after the call
  std::uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit (when the hard limit is
// unlimited, to the most the kernel allows one process). Returns the limits in
// force afterwards; when raising fails the soft limit stays as it was and is
// returned all the same, so the caller can still size its use to it.
[[nodiscard]] Result<OpenFilesLimit> RaiseOpenFilesLimit();

}  // namespace quarvel
