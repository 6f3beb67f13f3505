#include "http/csv_import.h"

#include <fmt/format.h>

#include "http/params.h"
#include "protocol/proto.h"

namespace quarvel::http {

CsvImporter::CsvImporter(Append append, std::size_t maxBatch)
    : append_(std::move(append)), maxBatch_(maxBatch) {
  batch_.reserve(maxBatch_);
  batchLines_.reserve(maxBatch_);
}

void CsvImporter::Feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      if (!skipping_) {
        carry_.append(piece);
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

void CsvImporter::Finish() {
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
}

void CsvImporter::line(std::string_view text) {
  ++line_;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (Trim(text).empty()) return;
  if (text.size() > kMaxLine) {
    refuse(line_, "BadLine", 0, fmt::format("longer than {} bytes", kMaxLine));
    return;
  }
  const std::size_t c1 = text.find(',');
  const std::size_t c2 = c1 == std::string_view::npos ? c1 : text.find(',', c1 + 1);
  const std::string_view first = Trim(text.substr(0, c1));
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
  if (*metric != metric_ || batch_.size() >= maxBatch_) flush();
  metric_ = *metric;
  batch_.push_back({*ts, *value});
  batchLines_.push_back(line_);
}

void CsvImporter::refuse(std::uint64_t line, std::string error, std::uint16_t code,
                         std::string message) {
  ++refused_;
  if (!first_) first_ = Refusal{line, std::move(error), code, std::move(message)};
}

void CsvImporter::flush() {
  std::size_t i = 0;
  while (i < batch_.size()) {
    std::size_t stored = 0;
    const std::uint16_t code =
        append_(metric_, std::span<const Measure>(batch_).subspan(i), &stored);
    stored_ += stored;
    if (code == 0) break;
    const std::size_t at = i + stored;
    const std::string name(proto::ErrorCodeToText(code));
    if (code == proto::ErrNoMetric) {
      refuse(batchLines_[at], name, code, fmt::format("metric {} does not exist", metric_));
      refused_ += batch_.size() - at - 1;
      break;
    }
    refuse(batchLines_[at], name, code,
           fmt::format("metric {}, timestamp {}: refused by the store", metric_, batch_[at].timestamp));
    i = at + 1;
  }
  batch_.clear();
  batchLines_.clear();
}

}  // namespace quarvel::http
