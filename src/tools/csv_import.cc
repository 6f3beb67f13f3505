#include "tools/csv_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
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
  if (total >= 3600)
    return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
  return fmt::format("{}:{:02}", total / 60, total % 60);
}

class Progress {
 public:
  explicit Progress(const ImportOptions& opts) : opts_(opts), start_(Clock::now()), last_(start_) {}

  void Update(std::uint64_t bytes, std::uint64_t stored) {
    if (opts_.progress == nullptr) return;
    const auto now = Clock::now();
    const auto every =
        opts_.progress_is_terminal ? std::chrono::milliseconds(200) : opts_.progress_interval;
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

// A batch: consecutive lines of one metric.
struct Batch {
  MetricID metric = 0;
  std::vector<Measure> measures;
  std::vector<std::uint64_t> lines;  // the line of each measure, increasing
};

// What the senders and the reading thread share.
class Shared {
 public:
  static constexpr std::uint64_t kNoStop = std::numeric_limits<std::uint64_t>::max();

  // The line the import stops at; kNoStop while it goes on.
  std::uint64_t StopLine() const { return stopLine_.load(std::memory_order_acquire); }
  std::uint64_t Stored() const { return stored_.load(std::memory_order_relaxed); }
  void AddStored(std::uint64_t n) { stored_.fetch_add(n, std::memory_order_relaxed); }

  // Records a stop; the earliest line wins. A stop whose line is not known
  // counts from the first line of its batch.
  void Stop(const ImportOutcome& stop) {
    const std::uint64_t line = stop.line ? stop.line : stop.first_line;
    std::lock_guard lock(mu_);
    if (line >= stopLine_.load(std::memory_order_relaxed)) return;
    first_ = stop;
    stopLine_.store(line, std::memory_order_release);
  }

  // The earliest stop, if any. REQUIRES: the senders have ended.
  std::optional<ImportOutcome> FirstStop() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::atomic<std::uint64_t> stopLine_{kNoStop};
  std::atomic<std::uint64_t> stored_{0};
  std::mutex mu_;
  std::optional<ImportOutcome> first_;  // guarded by mu_
};

// One connection and the thread that sends its batches, in the order given.
class Sender {
 public:
  // A few batches queued per connection keep it busy while the file is read,
  // and bound the memory the import holds.
  static constexpr std::size_t kQueueDepth = 2;

  Sender(client::Connection conn, Shared& shared)
      : conn_(std::move(conn)), shared_(shared), thread_([this] { run(); }) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { Finish(); }

  // Blocks while the queue is full.
  void Push(Batch batch) {
    std::unique_lock lock(mu_);
    roomCv_.wait(lock, [&] { return queue_.size() < kQueueDepth; });
    queue_.push_back(std::move(batch));
    workCv_.notify_one();
  }

  // No more batches: sends what is queued and ends the thread.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      workCv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  bool Idle() {
    std::lock_guard lock(mu_);
    return queue_.empty() && !busy_;
  }

 private:
  void run() {
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mu_);
        workCv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        roomCv_.notify_one();
      }
      // Lines from the stop on are not sent; lines before it are, even
      // after another connection stopped the import.
      const std::uint64_t stop = shared_.StopLine();
      const auto keep = static_cast<std::size_t>(
          std::lower_bound(batch.lines.begin(), batch.lines.end(), stop) - batch.lines.begin());
      batch.measures.resize(keep);
      batch.lines.resize(keep);
      if (!batch.measures.empty()) send(batch);
      std::lock_guard lock(mu_);
      busy_ = false;
    }
  }

  void send(Batch& b) {
    auto known = newest_.find(b.metric);
    if (known == newest_.end()) {
      auto before = newestOf(b.metric);
      if (!before) return failed(b, before.error());
      known = newest_.emplace(b.metric, *before).first;
    }
    client::AppendMeasuresReq req{b.metric, std::move(b.measures)};
    auto st = conn_.AppendMeasures(req);
    b.measures = std::move(req.measures);
    if (st) {
      shared_.AddStored(b.measures.size());
      known->second = b.measures.back().timestamp;
      return;
    }
    if (!st.error().is_protocol()) return failed(b, st.error());
    refused(b, st.error(), known->second);
  }

  // The metric's newest timestamp; none for an unknown metric. (A metric
  // without measures reports timestamp 0.)
  client::Result<std::optional<Timestamp>> newestOf(MetricID id) {
    auto current = conn_.ListCurrentValues({id});
    if (!current) return std::unexpected(current.error());
    if (current->empty()) return std::optional<Timestamp>();
    return std::optional<Timestamp>(current->front().timestamp);
  }

  ImportOutcome stopAt(const Batch& b, const client::Error& err) {
    ImportOutcome out;
    out.error = err;
    out.message = err.Text();
    out.metric_id = b.metric;
    out.first_line = b.lines.front();
    out.last_line = b.lines.back();
    return out;
  }

  void failed(const Batch& b, const client::Error& err) {
    ImportOutcome out = stopAt(b, err);
    out.stop = ImportOutcome::Stop::kFailure;
    shared_.Stop(out);
  }

  void refused(const Batch& b, const client::Error& err, std::optional<Timestamp> before) {
    ImportOutcome out = stopAt(b, err);
    out.stop = ImportOutcome::Stop::kRefused;
    std::optional<std::size_t> kept;  // measures of the batch the server stored
    if (err.Is(proto::ErrorCode::NoMetric)) {
      kept = 0;
    } else if (auto after = newestOf(b.metric)) {
      out.newest = *after;
      if (*after == before) {
        kept = 0;
      } else if (*after) {
        auto it = std::find_if(b.measures.begin(), b.measures.end(),
                               [&](const Measure& m) { return m.timestamp == **after; });
        if (it != b.measures.end()) kept = static_cast<std::size_t>(it - b.measures.begin()) + 1;
      }
    }
    if (kept && *kept < b.measures.size()) {
      shared_.AddStored(*kept);
      out.line = b.lines[*kept];
    }
    shared_.Stop(out);
  }

  client::Connection conn_;  // sender thread only
  Shared& shared_;
  // The newest timestamp of each metric of this connection, as last read or
  // stored (none: an unknown metric). Sender thread only.
  std::unordered_map<MetricID, std::optional<Timestamp>> newest_;
  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable roomCv_;
  std::deque<Batch> queue_;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
  bool busy_ = false;        // guarded by mu_
  std::thread thread_;       // last: starts once the rest is built
};

}  // namespace

ImportOutcome ImportCsv(std::vector<client::Connection> conns, std::FILE* in,
                        const ImportOptions& opts) {
  ImportOutcome out;
  Progress progress(opts);
  Shared shared;
  std::vector<std::unique_ptr<Sender>> senders;
  for (auto& c : conns) senders.push_back(std::make_unique<Sender>(std::move(c), shared));
  // Each metric is bound to one sender, the next one in turn when first met.
  std::unordered_map<MetricID, std::size_t> senderOf;
  Batch batch;
  auto dispatch = [&] {
    if (batch.measures.empty()) return;
    auto [it, added] = senderOf.try_emplace(batch.metric, senderOf.size() % senders.size());
    senders[it->second]->Push(std::move(batch));
    batch = Batch();
  };
  char* buf = nullptr;
  std::size_t cap = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    if (shared.StopLine() != Shared::kNoStop) break;
    errno = 0;
    const ssize_t n = ::getline(&buf, &cap, in);
    if (n < 0) {
      if (std::ferror(in)) {
        ImportOutcome stop;
        stop.stop = ImportOutcome::Stop::kRead;
        stop.message = fmt::format("read: {}", std::strerror(errno));
        stop.line = out.lines + 1;
        dispatch();
        shared.Stop(stop);
      }
      break;
    }
    bytes += static_cast<std::uint64_t>(n);
    ++out.lines;
    std::string_view line(buf, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (out.lines < opts.first_line || IsBlankLine(line) || (out.lines == 1 && IsCsvHeader(line))) {
      continue;
    }
    auto m = ParseCsvLine(line);
    if (!m) {
      // The lines before it are sent, as a refused batch leaves them stored.
      ImportOutcome stop;
      stop.stop = ImportOutcome::Stop::kParse;
      stop.line = out.lines;
      stop.message = m.error();
      dispatch();
      shared.Stop(stop);
      break;
    }
    if (!batch.measures.empty() &&
        (m->metric_id != batch.metric || batch.measures.size() == kImportBatch)) {
      dispatch();
    }
    batch.metric = m->metric_id;
    batch.measures.push_back({m->timestamp, m->value});
    batch.lines.push_back(out.lines);
    if ((out.lines & 0xFFFF) == 0) progress.Update(bytes, shared.Stored());
  }
  dispatch();
  std::free(buf);
  // Wait for the queued batches, keeping the progress alive meanwhile.
  while (!std::all_of(senders.begin(), senders.end(), [](auto& s) { return s->Idle(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    progress.Update(bytes, shared.Stored());
  }
  for (auto& s : senders) s->Finish();
  progress.Finish();
  const std::uint64_t lines = out.lines;
  if (auto stop = shared.FirstStop()) out = *stop;
  out.lines = lines;
  out.stored = shared.Stored();
  out.elapsed = progress.Elapsed();
  return out;
}

}  // namespace quarvel::cli
