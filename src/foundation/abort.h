// Abort: the one way the server stops itself when an invariant breaks or a
// page or log write fails. The message and a line break go to standard output
// in one write; the process then exits with the code at once, running no
// clean-up at all (no destructors, no atexit handlers, no final snapshot).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace quarvel {

// The exit status of each reason to stop; scripts that watch the server tell
// the reasons apart by it.
enum class AbortCode : std::uint8_t {
  WrongPrevPageNo = 1,
  WriteToAtreeFailed = 2,
  MaxAtreeSizeExceeded = 3,
  FailedWriteToTxLog = 4,
  ReferenceCountBug = 5,
  WrongResultCodeBug = 6,
  RemoveREDOFileFailed = 7,
  FailedAtreeRequest = 8,
  UnknownTxLogRecordTypeBug = 11,
  HasTimestampNoValueBug = 12,
  NoMetricBug = 13,
  NoLockEntryBug = 14,
  NoXLockBug = 15,
  MetricAddedBug = 16,
  NoRLockBug = 17,
  XLockBug = 18,
  FailedFreeListSerialize = 19,
  UnknownWorkerQueueItemBug = 20,
  UnknownMetricWaitQueueItemBug = 21,
  GetRecoveryRecipeFailed = 26,
  LoadSnapshotFailed = 27,
  ReplayChangesFailed = 28,
  CreateChangesWriterFailed = 29,
  RemoveRecipeFileFailed = 30,
  DumpSnapshotFailed = 31,
  SearchREDOFilesFailed = 32,
  ReplayREDOFileFailed = 33,
  DeletePrevChangesFileFailed = 34,
  DeletePrevSnapshotFileFailed = 35,
};

// The process's exit status for the code.
constexpr int ExitCodeOf(AbortCode code) { return static_cast<int>(code); }

[[noreturn]] void Abort(AbortCode code, const Error& err);
[[noreturn]] void Abort(AbortCode code, std::string_view message);

// Stops the process on a broken internal consistency check (a programming
// error, not an outside fault): the message and a line break go to standard
// error in one write, then std::abort(). Used where no abort code applies,
// e.g. deep inside the codecs.
[[noreturn]] void Panic(std::string_view message);

}  // namespace quarvel
