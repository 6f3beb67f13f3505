// Snapshot files: the whole in-memory state at one point of the log.
//
// A snapshot "<K>.snapshot" in the database directory holds every metric's
// record with its in-memory page and the two free-page lists
// (docs/format/snapshot.md). Together with changes file K it rebuilds the
// state at start-up without replaying older log files.
//
// Invariants:
//  (1) Snapshot K holds the state after every record of the changes files
//      numbered below K and before the first record of changes file K. The
//      worker writes it between two jobs, right after the batch that made the
//      log writer switch to file K (or the final batch at shut-down), so no
//      record is half in it.
//  (2) A file named "<K>.snapshot" is complete and durable. It is written
//      under "snapshot-<K>.tmp" (a name the recovery advisor never takes for
//      a log file), synced, renamed into place and its directory synced; a
//      crash before the rename leaves at most a temporary file, which start-up
//      recovery removes, and the older pair stays usable. Renaming over an
//      existing "<K>.snapshot" (shut-down without changes) replaces it
//      atomically.
//  (3) Changes file K-1 and snapshot K-1 are deleted only after (2) holds for
//      snapshot K.
//  (4) The last 4 bytes are the CRC-32 (IEEE) of every byte before them; the
//      CRC is computed while streaming, both ways, and the file is never held
//      in memory as a whole.
//  (5) Pages a free list has reserved but whose reuse is not committed yet are
//      stored as free (freelist::FreeList::Serialize); replaying the append's
//      record takes them out again.
//
// Loading decodes nothing before the checksum has been checked: the chunks are
// copied into their buffers while reading, and the compressors, which trust
// their bytes, are built over them only once the checksum holds. So a damaged
// file fails with the checksum message instead of stopping the process inside
// a codec.
//
// Threads: dumpSnapshotFile runs on the worker thread (or on the start-up
// thread before any connection is served), the only thread that changes the
// metric table, so it reads the table without a lock; the free lists take
// their own lock while serialised. loadSnapshotFile and verifySnapshotFile run
// during start-up only.
//
// Crash points (test builds): "snapshot.after-metrics" (temporary file holds
// the count and every metric entry, nothing after), "snapshot.after-rename"
// (snapshot K in place, files K-1 not yet deleted).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "durability/metric.h"
#include "pagestore/freelist.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/io.h"

namespace quarvel::database {

inline constexpr int metricHeaderSize = 42;
// The largest timestamp or value chunk a snapshot entry may declare.
inline constexpr int kMaxSnapshotChunkSize = 8192;
// The buffer snapshots are written and read through.
inline constexpr int kSnapshotBufferSize = 1 << 20;

using MetricTable = std::unordered_map<std::uint32_t, std::unique_ptr<_metric>>;

// "<dir>/<logNumber>.snapshot"
std::string JoinSnapshotFileName(std::string_view dir, std::int64_t logNumber);

// One free list as a varint byte count and the Serialize bytes. A failing
// Serialize aborts with FailedFreeListSerialize; write errors are returned.
[[nodiscard]] Status freeListWriteTo(const freelist::FreeList& list, ByteSink& dst);
// Reads a varint byte count and that many bytes and restores the list from
// them. Read and Restore errors are returned as they are.
[[nodiscard]] Status restoreFreeList(freelist::FreeList& list, ByteSource& src);

struct SnapshotState {
  MetricTable* metrics = nullptr;
  freelist::FreeList* data_free_list = nullptr;
  freelist::FreeList* index_free_list = nullptr;
};

// Writes snapshot logNumber of the state into dir, then deletes changes file
// and snapshot logNumber-1 if they exist. Write, sync, close, rename and
// directory sync errors are returned (the temporary file is removed, the
// previous files kept). A failed existence check of a previous file is
// returned; a failed removal aborts with DeletePrevChangesFileFailed or
// DeletePrevSnapshotFileFailed.
[[nodiscard]] Status dumpSnapshotFile(fs::FileSystem& fsys, const std::string& dir,
                                      std::int64_t logNumber, const SnapshotState& state);

// Reads a snapshot into the state; the metric table must be empty and is
// filled only when the whole file, checksum included, is sound. Errors:
// the open or read error; "malformed snapshot: ..." for an entry no writer
// produces (a chunk above 8192 bytes, an unknown metric type, too many
// fractional digits); "restore dataFreeList: %s", "restore indexFreeList: %s";
// "calculated checksum %d not equal written checksum %d".
[[nodiscard]] Status loadSnapshotFile(fs::FileSystem& fsys, const std::string& fileName,
                                      const SnapshotState& state);

// Verified, or not verified for a file of 0 to 4 bytes, or an error: the file
// system's, or "strored CRC %d not equal calculated CRC %d" on a mismatch.
[[nodiscard]] Result<bool> verifySnapshotFile(fs::FileSystem& fsys, const std::string& fileName);

}  // namespace quarvel::database
