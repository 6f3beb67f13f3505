// CsvImporter: the streamed CSV import of POST /api/v1/import.
//
// Contract
// - The body is fed in pieces of any size (Feed), then Finish. Each line is
//   "metric,timestamp,value" (blanks around fields allowed, "\r\n" endings
//   too, empty lines skipped); a first line whose first field is not a number
//   is a header and skipped. Timestamps are Unix seconds or RFC 3339.
// - Consecutive lines of one metric gather into a batch of at most maxBatch
//   measures, appended through the append function (the database's batch
//   append) when the metric changes, the batch is full, or the body ends.
//   With pipelined set, batches are appended on helper threads while the
//   body is parsed on: up to kMaxInFlight batches at once, of different
//   metrics (a metric's next batch waits for its previous one, so each
//   metric's measures arrive in the body's order); the append function must
//   then be callable from other threads. At most kMaxInFlight + 1 batches and
//   one line are held, whatever the body's size.
// - A line that does not parse, is longer than kMaxLine, names an unknown
//   metric or is refused by the store is counted as refused; the first one is
//   kept with its line number (from 1, the header included) and reason. The
//   measures before a refused one stay stored, and the import goes on with the
//   next line (every line of an unknown metric's run is refused).
// - The counts are final after Finish. Finish(false) drops an unfinished last
//   line (a body that broke off). The destructor waits for the batches in
//   flight.
// - One thread calls the importer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/quarvel.h"

namespace quarvel::http {

class CsvImporter {
 public:
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kDefaultMaxBatch = 16384;
  static constexpr std::size_t kMaxInFlight = 4;

  // Appends measures (oldest first) to a metric; returns 0 or the protocol's
  // error code, and sets *stored to how many of them (a prefix) were stored.
  using Append = std::function<std::uint16_t(std::uint32_t metricID,
                                             std::span<const Measure> measures,
                                             std::size_t* stored)>;

  struct Refusal {
    std::uint64_t line = 0;
    std::string error;       // the error's name ("BadLine", "NoMetric", ...)
    std::uint16_t code = 0;  // the protocol's code, 0 for a line that does not parse
    std::string message;
  };

  explicit CsvImporter(Append append, std::size_t maxBatch = kDefaultMaxBatch,
                       bool pipelined = false);
  ~CsvImporter();
  CsvImporter(const CsvImporter&) = delete;
  CsvImporter& operator=(const CsvImporter&) = delete;

  void Feed(std::string_view piece);
  void Finish(bool lastLine = true);

  std::uint64_t stored() const { return stored_; }
  std::uint64_t refused() const { return refused_; }
  std::uint64_t lines() const { return line_; }
  const std::optional<Refusal>& firstRefusal() const { return first_; }

 private:
  void line(std::string_view text);
  // What appending one batch came to.
  struct BatchResult {
    std::uint64_t stored = 0;
    std::uint64_t refused = 0;
    std::optional<Refusal> first;
  };
  static BatchResult appendBatch(const Append& append, std::uint32_t metric,
                                 const std::vector<Measure>& batch,
                                 const std::vector<std::uint64_t>& lines);
  void refuse(std::uint64_t line, std::string error, std::uint16_t code, std::string message);
  // Hands the batch on (waiting first for room and for the metric's previous
  // batch).
  void flush();
  // Waits for the oldest batch in flight and adds its result.
  void collectOldest();
  void merge(BatchResult r);

  Append append_;
  std::size_t maxBatch_;
  bool pipelined_;
  struct InFlight {
    std::uint32_t metric;
    std::future<BatchResult> result;
  };
  std::deque<InFlight> inFlight_;
  std::string carry_;         // the start of a line split between pieces
  bool skipping_ = false;     // inside a line that grew beyond kMaxLine
  std::uint64_t line_ = 0;    // lines seen so far
  std::uint32_t metric_ = 0;  // the batch's metric
  std::vector<Measure> batch_;
  std::vector<std::uint64_t> batchLines_;
  std::uint64_t stored_ = 0;
  std::uint64_t refused_ = 0;
  std::optional<Refusal> first_;
};

}  // namespace quarvel::http
