// CsvImporter: the streamed CSV import of POST /api/v1/import.
//
// Contract
// - The body is fed in pieces of any size (Feed), then Finish. Each line is
//   "metric,timestamp,value" (blanks around fields allowed, "\r\n" endings
//   too, empty lines skipped); a first line whose first field is not a number
//   is a header and skipped. Timestamps are Unix seconds or RFC 3339.
// - Consecutive lines of one metric gather into a batch of at most maxBatch
//   measures, appended through the append function (the database's batch
//   append) when the metric changes, the batch is full, or the body ends. At
//   most one batch and one line are held, whatever the body's size.
// - A line that does not parse, is longer than kMaxLine, names an unknown
//   metric or is refused by the store is counted as refused; the first one is
//   kept with its line number (from 1, the header included) and reason. The
//   measures before a refused one stay stored, and the import goes on with the
//   next line (every line of an unknown metric's run is refused).
// - One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

  explicit CsvImporter(Append append, std::size_t maxBatch = kDefaultMaxBatch);

  void Feed(std::string_view piece);
  void Finish();

  std::uint64_t stored() const { return stored_; }
  std::uint64_t refused() const { return refused_; }
  std::uint64_t lines() const { return line_; }
  const std::optional<Refusal>& firstRefusal() const { return first_; }

 private:
  void line(std::string_view text);
  void refuse(std::uint64_t line, std::string error, std::uint16_t code, std::string message);
  void flush();

  Append append_;
  std::size_t maxBatch_;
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
