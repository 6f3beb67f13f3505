/*
 * Cuts the body into lines, parses them and gathers each run of one metric into a batch for the
 * append function. Feed joins split lines through carry_, line() fills the batch, and flush()
 * appends it at once or on a helper thread. Helpers touch no counters: they return a BatchResult,
 * which the calling thread merges, so the totals need no lock. Finish comes last, as it sends the
 * remaining batch and collects what is still in flight.
 */
#include "http/csv_import.h"

#include <fmt/format.h>

#include "http/params.h"
#include "protocol/proto.h"

namespace quarvel::http {

CsvImporter::CsvImporter(Append append, std::size_t maxBatch, bool pipelined)
    : append_(std::move(append)), maxBatch_(maxBatch), pipelined_(pipelined) {
  batch_.reserve(maxBatch_);
  batchLines_.reserve(maxBatch_);
}

// Helper threads reach append_ through this object, so they must be done before it goes.
CsvImporter::~CsvImporter() {
  for (InFlight& f : inFlight_) f.result.wait();
}

void CsvImporter::Feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      if (!skipping_) {
        carry_.append(piece);
        // The text is dropped as soon as it passes the limit, which bounds memory; the line is
        // counted and refused once its newline or the end of the body arrives.
        if (carry_.size() > kMaxLine) {
          skipping_ = true;
          carry_.clear();
        }
      }
      return;
    }
    if (skipping_) {
      skipping_ = false;
      ++line_;
      refuse(line_, "BadLine", 0, fmt::format("longer than {} bytes", kMaxLine));
    } else if (carry_.empty()) {
      line(piece.substr(0, nl));
    } else {
      carry_.append(piece.substr(0, nl));
      std::string whole = std::move(carry_);
      carry_.clear();
      line(whole);
    }
    piece.remove_prefix(nl + 1);
  }
}

void CsvImporter::Finish(bool lastLine) {
  if (!lastLine) {
    skipping_ = false;
    carry_.clear();
  }
  if (skipping_) {
    skipping_ = false;
    ++line_;
    refuse(line_, "BadLine", 0, fmt::format("longer than {} bytes", kMaxLine));
  } else if (!carry_.empty()) {
    std::string last = std::move(carry_);
    carry_.clear();
    line(last);
  }
  flush();
  while (!inFlight_.empty()) collectOldest();
}

void CsvImporter::line(std::string_view text) {
  ++line_;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (Trim(text).empty()) return;
  // Feed limits only the text it carries over; a line whole within one piece, or completed by its
  // last part, is measured here.
  if (text.size() > kMaxLine) {
    refuse(line_, "BadLine", 0, fmt::format("longer than {} bytes", kMaxLine));
    return;
  }
  const std::size_t c1 = text.find(',');
  const std::size_t c2 = c1 == std::string_view::npos ? c1 : text.find(',', c1 + 1);
  const std::string_view first = Trim(text.substr(0, c1));
  // An empty first field is no header, so such a line goes on and is refused.
  if (line_ == 1 && !first.empty() && !(first[0] >= '0' && first[0] <= '9')) return;  // header
  if (c2 == std::string_view::npos || text.find(',', c2 + 1) != std::string_view::npos) {
    refuse(line_, "BadLine", 0, "want three fields: metric,timestamp,value");
    return;
  }
  auto metric = ParseUint32(first);
  if (!metric) return refuse(line_, "BadLine", 0, "metric: " + metric.error().message());
  auto ts = ParseTime(Trim(text.substr(c1 + 1, c2 - c1 - 1)));
  if (!ts) return refuse(line_, "BadLine", 0, "timestamp: " + ts.error().message());
  auto value = ParseValue(Trim(text.substr(c2 + 1)));
  if (!value) return refuse(line_, "BadLine", 0, "value: " + value.error().message());
  // The flush must precede the change of metric_, under which it sends the gathered batch.
  if (*metric != metric_ || batch_.size() >= maxBatch_) flush();
  metric_ = *metric;
  batch_.push_back({*ts, *value});
  batchLines_.push_back(line_);
}

void CsvImporter::refuse(std::uint64_t line, std::string error, std::uint16_t code,
                         std::string message) {
  // A batch in flight may refuse an earlier line later: the first is the
  // lowest line number.
  ++refused_;
  if (!first_ || line < first_->line) {
    first_ = Refusal{line, std::move(error), code, std::move(message)};
  }
}

void CsvImporter::merge(BatchResult r) {
  stored_ += r.stored;
  refused_ += r.refused;
  if (r.first && (!first_ || r.first->line < first_->line)) first_ = std::move(r.first);
}

CsvImporter::BatchResult CsvImporter::appendBatch(const Append& append, std::uint32_t metric,
                                                  const std::vector<Measure>& batch,
                                                  const std::vector<std::uint64_t>& lines) {
  BatchResult r;
  auto refuse = [&r](std::uint64_t line, std::uint16_t code, std::string message) {
    if (!r.first) r.first = Refusal{line, std::string(proto::ErrorCodeToText(code)), code, std::move(message)};
  };
  std::size_t i = 0;
  while (i < batch.size()) {
    std::size_t stored = 0;
    const std::uint16_t code = append(metric, std::span<const Measure>(batch).subspan(i), &stored);
    r.stored += stored;
    if (code == 0) break;
    // The stored measures are a prefix of what was passed, so the next one is the refused one.
    // With i = 0 and 2 of 5 stored, measure 2 is refused and the next call starts at 3.
    const std::size_t at = i + stored;
    if (code == proto::ErrNoMetric) {
      refuse(lines[at], code, fmt::format("metric {} does not exist", metric));
      // No later measure of this batch can succeed either, so the rest is counted without another
      // call.
      r.refused += batch.size() - at;
      break;
    }
    refuse(lines[at], code,
           fmt::format("metric {}, timestamp {}: refused by the store", metric, batch[at].timestamp));
    ++r.refused;
    i = at + 1;
  }
  return r;
}

void CsvImporter::collectOldest() {
  merge(inFlight_.front().result.get());
  inFlight_.pop_front();
}

void CsvImporter::flush() {
  if (batch_.empty()) return;
  // Results are taken strictly from the front, so waiting for this metric's earlier batch also
  // collects those queued before it.
  auto sameMetric = [this] {
    for (const InFlight& f : inFlight_) {
      if (f.metric == metric_) return true;
    }
    return false;
  };
  while (!inFlight_.empty() && (inFlight_.size() >= kMaxInFlight || sameMetric())) collectOldest();
  if (!pipelined_) {
    merge(appendBatch(append_, metric_, batch_, batchLines_));
    batch_.clear();
    batchLines_.clear();
    return;
  }
  // The metric is captured by value and the vectors are moved, because the calling thread goes on
  // to fill the next batch while the helper runs.
  inFlight_.push_back({metric_, std::async(std::launch::async,
                                           [this, metric = metric_, batch = std::move(batch_),
                                            lines = std::move(batchLines_)] {
                                             return appendBatch(append_, metric, batch, lines);
                                           })});
  // The moved-from vectors are replaced by empty ones, whose space is reserved anew.
  batch_ = {};
  batchLines_ = {};
  batch_.reserve(maxBatch_);
  batchLines_.reserve(maxBatch_);
}

}  // namespace quarvel::http
