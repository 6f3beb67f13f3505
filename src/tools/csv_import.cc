#include "tools/csv_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/cli_parse.h"

namespace quarvel::cli {

namespace {

using Clock = std::chrono::steady_clock;

// "1.2 M", "950 k", "12"
std::string humanCount(double n) {
  if (n >= 1e6) return fmt::format("{:.1f} M", n / 1e6);
  if (n >= 1e4) return fmt::format("{:.0f} k", n / 1e3);
  return fmt::format("{:.0f}", n);
}

std::string humanSeconds(double s) {
  const auto total = static_cast<long long>(s + 0.5);
  if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
  return fmt::format("{}:{:02}", total / 60, total % 60);
}

class Progress {
 public:
  explicit Progress(const ImportOptions& opts) : opts_(opts), start_(Clock::now()), last_(start_) {}

  void Update(std::uint64_t bytes, std::uint64_t stored) {
    if (opts_.progress == nullptr) return;
    const auto now = Clock::now();
    const auto every = opts_.progress_is_terminal ? std::chrono::milliseconds(200)
                                                  : opts_.progress_interval;
    if (now - last_ < every) return;
    last_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    const double rate = secs > 0 ? stored / secs : 0;
    std::string eta = "?";
    double fraction = -1;
    if (opts_.total_bytes > 0 && bytes > 0) {
      fraction = std::min(1.0, static_cast<double>(bytes) / opts_.total_bytes);
      eta = humanSeconds(secs * (1 - fraction) / fraction);
    }
    if (opts_.progress_is_terminal) {
      std::string bar;
      if (fraction >= 0) {
        constexpr int kWidth = 30;
        const int filled = static_cast<int>(fraction * kWidth);
        bar = fmt::format("[{}{}] {:3.0f}%  ", std::string(filled, '#'),
                          std::string(kWidth - filled, '-'), fraction * 100);
      }
      fmt::print(opts_.progress, "\r{}{} measures  {} measures/s  ETA {}\x1b[K", bar,
                 humanCount(stored), humanCount(rate), eta);
      drawn_ = true;
    } else {
      const std::string pct = fraction >= 0 ? fmt::format("{:.0f}%, ", fraction * 100) : "";
      fmt::print(opts_.progress, "import: {}{} measures stored, {:.0f} measures/s, ETA {}\n", pct,
                 stored, rate, eta);
    }
    std::fflush(opts_.progress);
  }

  // Clears the bar so that the summary starts on a clean line.
  void Finish() {
    if (drawn_) {
      fmt::print(opts_.progress, "\r\x1b[K");
      std::fflush(opts_.progress);
    }
  }

  std::chrono::nanoseconds Elapsed() const { return Clock::now() - start_; }

 private:
  const ImportOptions& opts_;
  Clock::time_point start_;
  Clock::time_point last_;
  bool drawn_ = false;
};

class Importer {
 public:
  Importer(client::Connection& conn, ImportOutcome& out) : conn_(conn), out_(out) {}

  // Adds one parsed line; sends the batch first when the metric changes or the
  // batch is full. False once the import has stopped.
  bool Add(const CsvMeasure& m, std::uint64_t line) {
    if (!measures_.empty() && (m.metric_id != metric_ || measures_.size() == kImportBatch)) {
      if (!Flush()) return false;
    }
    metric_ = m.metric_id;
    measures_.push_back({m.timestamp, m.value});
    lines_.push_back(line);
    return true;
  }

  // Sends what is pending; false (with the outcome filled in) on a refusal.
  bool Flush() {
    if (measures_.empty()) return true;
    auto known = newest_.find(metric_);
    if (known == newest_.end()) {
      auto before = newestOf(metric_);
      if (!before) return fail(before.error());
      known = newest_.emplace(metric_, *before).first;
    }
    client::AppendMeasuresReq req{metric_, std::move(measures_)};
    auto st = conn_.AppendMeasures(req);
    measures_ = std::move(req.measures);
    if (st) {
      out_.stored += measures_.size();
      known->second = measures_.back().timestamp;
      measures_.clear();
      lines_.clear();
      return true;
    }
    if (!st.error().is_protocol()) return fail(st.error());
    return refused(st.error(), known->second);
  }

 private:
  // The metric's newest timestamp; none for an unknown metric. (A metric
  // without measures reports timestamp 0.)
  client::Result<std::optional<Timestamp>> newestOf(MetricID id) {
    auto current = conn_.ListCurrentValues({id});
    if (!current) return std::unexpected(current.error());
    if (current->empty()) return std::optional<Timestamp>();
    return std::optional<Timestamp>(current->front().timestamp);
  }

  bool fail(const client::Error& err) {
    out_.stop = ImportOutcome::Stop::kFailure;
    out_.error = err;
    out_.message = err.Text();
    out_.metric_id = metric_;
    out_.first_line = lines_.front();
    out_.last_line = lines_.back();
    return false;
  }

  bool refused(const client::Error& err, std::optional<Timestamp> before) {
    out_.stop = ImportOutcome::Stop::kRefused;
    out_.error = err;
    out_.metric_id = metric_;
    out_.first_line = lines_.front();
    out_.last_line = lines_.back();
    std::optional<std::size_t> kept;  // measures of the batch the server stored
    if (err.code() == proto::ErrNoMetric) {
      kept = 0;
    } else {
      auto after = newestOf(metric_);
      if (after) {
        out_.newest = *after;
        if (*after == before) {
          kept = 0;
        } else if (*after) {
          auto it = std::find_if(measures_.begin(), measures_.end(),
                                 [&](const Measure& m) { return m.timestamp == **after; });
          if (it != measures_.end()) kept = static_cast<std::size_t>(it - measures_.begin()) + 1;
        }
      }
    }
    if (kept && *kept < measures_.size()) {
      out_.stored += *kept;
      out_.line = lines_[*kept];
    }
    return false;
  }

  client::Connection& conn_;
  ImportOutcome& out_;
  MetricID metric_ = 0;
  std::vector<Measure> measures_;
  std::vector<std::uint64_t> lines_;  // the line of each pending measure
  // The newest timestamp of each metric this import has met, as last read or
  // stored (none: an unknown metric).
  std::unordered_map<MetricID, std::optional<Timestamp>> newest_;
};

}  // namespace

ImportOutcome ImportCsv(client::Connection& conn, std::FILE* in, const ImportOptions& opts) {
  ImportOutcome out;
  Progress progress(opts);
  Importer importer(conn, out);
  char* buf = nullptr;
  std::size_t cap = 0;
  std::uint64_t bytes = 0;
  bool stopped = false;
  for (;;) {
    errno = 0;
    const ssize_t n = ::getline(&buf, &cap, in);
    if (n < 0) {
      if (std::ferror(in)) {
        const int readErrno = errno;
        if (importer.Flush()) {
          out.stop = ImportOutcome::Stop::kRead;
          out.message = fmt::format("read: {}", std::strerror(readErrno));
          out.line = out.lines + 1;
        }
        stopped = true;
      }
      break;
    }
    bytes += static_cast<std::uint64_t>(n);
    ++out.lines;
    std::string_view line(buf, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (out.lines < opts.first_line || IsBlankLine(line) ||
        (out.lines == 1 && IsCsvHeader(line))) {
      continue;
    }
    auto m = ParseCsvLine(line);
    if (!m) {
      // The lines before it are stored, as a refused batch leaves them.
      if (importer.Flush()) {
        out.stop = ImportOutcome::Stop::kParse;
        out.line = out.lines;
        out.message = m.error();
      }
      stopped = true;
      break;
    }
    if (!importer.Add(*m, out.lines)) {
      stopped = true;
      break;
    }
    if ((out.lines & 0xFFFF) == 0) progress.Update(bytes, out.stored);
  }
  if (!stopped) importer.Flush();
  std::free(buf);
  progress.Finish();
  out.elapsed = progress.Elapsed();
  return out;
}

}  // namespace quarvel::cli
