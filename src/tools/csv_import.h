// The CSV import of the quarvel tool: reads lines "metric,timestamp,value"
// (an optional header line first, blank lines skipped) and appends them
// through one client connection.
//
// Consecutive lines of one metric travel as one batch append, at most
// kImportBatch measures each, so a file sorted by metric and time costs about
// one request (and one durable log write) per 65535 measures. The import stops
// at the first line that does not parse or that the server refuses: every
// measure before it is stored (batches sent earlier, and the part of the
// refused batch the server accepted before the refused measure), the line
// and everything after it are not.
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
// otherwise a line every `progress_interval`. One thread; blocking.
#pragma once

#include <quarvel/client.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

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
  std::uint64_t stored = 0;  // measures stored by this import
  std::uint64_t lines = 0;   // lines read, header and blank lines included
  std::chrono::nanoseconds elapsed{0};

  // Set when the import stopped early.
  enum class Stop { kNone, kParse, kRefused, kFailure, kRead } stop = Stop::kNone;
  std::uint64_t line = 0;      // the line that stopped it (1-based); 0 if not known
  std::uint64_t first_line = 0, last_line = 0;  // the batch's lines when `line` is not known
  MetricID metric_id = 0;
  std::string message;                  // parse error, read error or failure text
  std::optional<client::Error> error;   // the server's answer (kRefused, kFailure)
  std::optional<Timestamp> newest;      // the metric's newest timestamp after a refusal
};

// Reads `in` to its end or to the first bad line.
ImportOutcome ImportCsv(client::Connection& conn, std::FILE* in, const ImportOptions& opts);

}  // namespace quarvel::cli
