// Start-up recovery: the file steps Database::recovery() (server/recovery.cc) is made of.
//
// Recovery rebuilds the in-memory state from the database directory and the
// REDO directory before the first connection is accepted: it removes leftover
// temporary snapshot files, asks the recovery advisor for its recipe, loads the
// recipe's snapshot, replays its changes files record by record (writing the
// complete snapshot before the last one when the recipe falls back to an older
// pair), starts the log writer on the recipe's log number, replays the REDO
// files of page appends whose log record never became durable, and removes the
// files the recipe names. Every failure stops the process with its abort code.
//
// Invariants:
//  (1) Only what a crash can leave behind is repaired, and only in the newest
//      changes file: a torn tail (txlog_reader.h) is cut back to the last whole
//      packet, its bytes kept beside the file under TornTailFileName (which the
//      advisor ignores) and one log line says how many bytes were dropped. No
//      record of a torn tail was acknowledged: clients hear back only after the
//      sync. Any other damage, in any changes file, stops the start with
//      ReplayChangesFailed, after a log line naming the file and the offset
//      where its whole packets end.
//  (1a) Every changes file but the newest was synced whole before the next one
//      was created, and only a file that holds packets is ever switched away
//      from. So an older file that is empty, or that does not join the next
//      one (the next file's first packet continues the LSNs of the run that
//      wrote both, unless it is 1: the run ended before writing to it), lost
//      acknowledged records: the start stops with ReplayChangesFailed. These
//      checks run before the complete snapshot of a fallback is written, since
//      writing it deletes the older files.
//  (1b) After replay and REDO replay every metric's tree must end at the data
//      page the recovered state knows as the metric's last (checkTrees).
//      A tree one page ahead whose last page holds exactly the metric's
//      in-memory page is an append whose REDO file was lost before its record
//      became durable: nothing of it was acknowledged beyond what memory
//      holds, so its entry is taken out of the index page that received it
//      and the start goes on. A tree further ahead, or one page ahead with
//      other contents, holds acknowledged changes the log lost: the start
//      stops with ReplayChangesFailed. A tree whose index pages fail their
//      check, or that does not hold the state's last page, costs only its
//      metric: it is marked damaged (damaged_metrics.h).
//  (2) The kept copy of a torn tail is durable before the file is cut, so the
//      bytes are never lost, and a crash in between finds the same tail again.
//  (3) A REDO file that fails its checksum or is cut short was never complete,
//      so the append it guards wrote none of its pages and logged nothing: it
//      is logged and deleted, and recovery goes on. (A complete file damaged
//      since looks the same; the pages it guarded may have been written, which
//      the tree check of (1b) finds and settles.) A complete REDO file of a
//      metric that the replayed state does not know still stops the start with
//      ReplayREDOFileFailed, as does one that cannot be read.
//  (4) A complete REDO file whose measure is newer than its metric's last one
//      is replayed as its append would have finished: its pages are written
//      again through the page writer, then its overflow record is logged
//      through the log writer and applied by the worker. The worker applies an
//      overflow record only for the holder of the metric's exclusive lock, so
//      recovery takes that lock on the replay's behalf first
//      (lockForREDOReplayReq) and the record's apply releases it, exactly as
//      for an append of a connection.
//  (5) The snapshot invariant at the next shut-down holds even though the
//      writer appends to a changes file that already holds the replayed
//      records: the writer counts the bytes found in the file as written
//      (txlog_writer.h), so shut-down switches to the next number.
//
// Threads: everything here runs on the thread that runs Database::Start, before
// any connection is served. Until the log writer starts, the table and the free
// lists are changed directly (the worker runs but has no jobs); from then on
// only through the log writer and the worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "durability/snapshot.h"
#include "durability/txlog_reader.h"
#include "durability/txlog_records.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace quarvel::database {

// Applies one record of a changes file to the table and the free lists, with
// no checks and no lock bookkeeping: the log holds only changes that were
// accepted and applied before.
void replayChangesRecord(const txlog::LogRecord& record, const SnapshotState& state);

// What replaying one changes file met: counts for the log line, the LSNs of
// its first and last packets (for the check that consecutive files join), and
// where its whole packets end (where a failure was met).
struct ReplayStats {
  std::uint64_t packets = 0;
  std::uint64_t records = 0;
  std::uint64_t offset = 0;  // bytes of whole, valid packets
  std::uint32_t first_lsn = 0;
  std::uint32_t last_lsn = 0;
};

// Replays every record of one changes file through a 1 MiB buffer. With
// allowTornTail (the newest file only) a torn tail ends the file and is
// returned; the caller cuts it. Errors: the reader's, unchanged. stats, when
// given, is filled on success and on failure.
[[nodiscard]] Result<std::optional<txlog::TornTail>> replayChanges(fs::FileSystem& fsys,
                                                                   const std::string& path,
                                                                   bool allowTornTail,
                                                                   const SnapshotState& state,
                                                                   ReplayStats* stats = nullptr);

// The LSN of the first packet of a changes file, none when it holds no whole
// packet. Errors: the reader's.
[[nodiscard]] Result<std::optional<std::uint32_t>> firstPacketLSN(fs::FileSystem& fsys,
                                                                  const std::string& path,
                                                                  bool allowTornTail);

// Whether bytes [from, from + size) of the file are all zero.
[[nodiscard]] Result<bool> allZeroBytes(fs::FileSystem& fsys, const std::string& path,
                                        std::uint64_t from, std::uint64_t size);

// Copies the torn tail of changes file logNumber (at path, in dir) to
// TornTailFileName, makes the copy durable, then cuts the file back to the
// tail's offset and syncs it. Returns the path of the copy.
[[nodiscard]] Result<std::string> cutTornTail(fs::FileSystem& fsys, const std::string& dir,
                                              const std::string& path, std::int64_t logNumber,
                                              const txlog::TornTail& tail);

// Removes every "snapshot-<n>.tmp" of dir (a snapshot whose writing was cut
// short) and syncs dir when it removed any. Returns the names removed.
[[nodiscard]] Result<std::vector<std::string>> removeTempSnapshotFiles(fs::FileSystem& fsys,
                                                                       const std::string& dir);

// The paths of the regular files "m<digits>.redo" of redoDir, in name order.
[[nodiscard]] Result<std::vector<std::string>> searchREDOFiles(fs::FileSystem& fsys,
                                                               const std::string& redoDir);

// Whether a ReadREDOFile error means the file was never completed (cut short,
// or its checksum does not match) rather than that it could not be read.
bool IsIncompleteREDOFile(const Error& err);

}  // namespace quarvel::database
