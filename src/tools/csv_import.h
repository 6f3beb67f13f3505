// The CSV import of the quarvel tool: reads lines "metric,timestamp,value"
// (an optional header line first, blank lines skipped) and appends them
// through one or more client connections.
//
// Consecutive lines of one metric travel as one batch append, at most
// kImportBatch measures each, so a file sorted by metric and time costs about
// one request per 65535 measures. A server answers a batch only once it is
// durable, so one connection spends most of its time waiting; with several
// connections the batches of different metrics are sent side by side. Every
// metric is bound to one connection, whose own thread sends its batches in
// file order, so each metric's measures arrive in the file's order.
//
// The import stops at the first line that does not parse or that the server
// refuses. Every measure before that line is stored: the batches sent before
// the stop was known, batches of lines before it still queued (they are sent,
// cut short at the line), and the part of the refused batch the server
// accepted before the refused measure. The line and the lines after it of the
// same metric are not stored; with more than one connection, lines of other
// metrics after it may be (batches already sent when the refusal came back).
// With one connection nothing after the line is stored.
//
// Which line of a refused batch was refused: the server answers a batch with
// one code. Before the first batch of a metric the import reads the metric's
// newest timestamp, and keeps it up to date after every stored batch; after a
// refusal it reads it again. The server stores a batch's accepted prefix in
// order and stores nothing after the refused measure, so the new newest
// timestamp names the last stored measure and the refused one is the next.
// (This assumes no other client appends to the same metric meanwhile; if one
// does, the refused line is reported as somewhere within the batch.)
//
// Progress goes to the given stream while the import runs: on a terminal a
// bar with percentage, measures/s and ETA, redrawn a few times a second;
// otherwise a line every `progress_interval`.
//
// Threads: the calling thread reads and parses the file and writes the
// progress; each connection is used by a sender thread of its own, which
// ImportCsv starts and joins. Blocking.
#pragma once

#include <quarvel/client.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::cli {

// The most measures one request carries (its count has 16 bits).
inline constexpr std::size_t kImportBatch = 65535;

struct ImportOptions {
  std::FILE* progress = nullptr;  // nullptr: no progress output
  bool progress_is_terminal = false;
  std::chrono::milliseconds progress_interval{5000};
  std::uint64_t total_bytes = 0;  // 0: unknown (no percentage, no ETA)
  std::uint64_t first_line = 1;   // lines before it are skipped unread (and counted)
};

struct ImportOutcome {
  std::uint64_t stored = 0;  // measures stored by this import (all connections)
  std::uint64_t lines = 0;   // lines read, header and blank lines included
  std::chrono::nanoseconds elapsed{0};

  // Set when the import stopped early.
  enum class Stop { kNone, kParse, kRefused, kFailure, kRead } stop = Stop::kNone;
  std::uint64_t line = 0;  // the line that stopped it (1-based); 0 if not known
  std::uint64_t first_line = 0, last_line = 0;  // the batch's lines when `line` is not known
  MetricID metric_id = 0;
  std::string message;                 // parse error, read error or failure text
  std::optional<client::Error> error;  // the server's answer (kRefused, kFailure)
  std::optional<Timestamp> newest;     // the metric's newest timestamp after a refusal
};

// Reads `in` to its end or to the first bad line, sending through `conns`
// (at least one).
ImportOutcome ImportCsv(std::vector<client::Connection> conns, std::FILE* in,
                        const ImportOptions& opts);

}  // namespace quarvel::cli
