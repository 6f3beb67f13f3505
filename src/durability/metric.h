// A metric's in-memory state: its fixed attributes, the page numbers that tie
// it to its tree on disk, and its newest measures compressed into two growing
// buffers (the in-memory page).
//
// Owner: the worker thread. Nothing else reads or writes a _metric, except
// start-up recovery before any connection is served. A record never moves once
// created (the metric table holds it by pointer), because the compressors point
// into its buffers and a FilledPage shares the buffers' chunks.
//
// Invariants kept by the worker's operations:
//  (1) Since == 0 exactly when the page is empty, and then the metric has no
//      measure: RootPageNo, LastPageNo, Until and both values are 0.
//  (2) Until/UntilValue is the newest measure, and it is in the page; every
//      measure on disk is older than Since.
//  (3) Timestamps.Size() + Values.Size() <= atree::DataPagePayloadSize (8180).
//  (4) LastPageNo != 0 implies RootPageNo != 0.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "compression/conbuf.h"
#include "compression/timestamp_codec.h"
#include "compression/value_codec.h"
#include "durability/txlog_records.h"
#include "foundation/quarvel.h"
#include "pagestore/page_layout.h"

namespace quarvel::database {

// A full in-memory page on its way to disk. The chunks are shared with the
// metric's buffers; they stay valid while the metric's exclusive lock is held.
struct FilledPage {
  std::uint32_t since = 0;
  std::uint32_t root_page_no = 0;
  std::uint32_t prev_page_no = 0;
  std::vector<conbuf::ChunkPtr> timestamps_chunks;
  std::uint16_t timestamps_size = 0;
  std::vector<conbuf::ChunkPtr> values_chunks;
  std::uint16_t values_size = 0;
};

// The two compressors of a page, each owning its buffer: the in-memory page,
// or a working copy of it that a batch append fills on its connection thread.
struct PageBuffers {
  chunkenc::ReverseTimeDeltaOfDeltaCompressor timestamps;
  std::unique_ptr<chunkenc::ValueChunkCompressor> values;

  // An empty page for a metric of this type and digits.
  static PageBuffers Empty(MetricType type, std::uint8_t fracDigits);
  // Independent copies of both buffers and compressors.
  PageBuffers Copy() const;

  // The fit rule: appending (t, v) keeps the page within the payload size.
  // REQUIRES: CanStore(v).
  bool Fits(std::uint32_t t, double v) const;
  // Whether the value chunk can hold v at all (not NaN or infinite, scaled
  // value and difference from the chunk's first value within the codec's range).
  bool CanStore(double v) const { return values->CanAppend(v); }
  // Whether v can start a new page of a metric of this type and digits.
  static bool CanStartPage(MetricType type, std::uint8_t fracDigits, double v);
  void Append(std::uint32_t t, double v);
  // CanStore, Fits and Append in one pass, for a batch: appends (t, v) when v
  // can be stored and the page stays within the payload size, else changes
  // nothing. kUnstorable takes precedence over kNoRoom.
  // REQUIRES: t after the page's newest timestamp.
  chunkenc::AppendOutcome TryAppend(std::uint32_t t, double v) {
    const int room = atree::DataPagePayloadSize - Size() - timestamps.CalcRequiredSpace(t);
    const chunkenc::AppendOutcome out = values->TryAppend(v, room);
    if (out == chunkenc::AppendOutcome::kAppended) timestamps.Append(t);
    return out;
  }
  int Size() const { return timestamps.Size() + values->Size(); }
  const conbuf::ContinuousBuffer& timestampsBuf() const { return timestamps.Buffer(); }
  const conbuf::ContinuousBuffer& valuesBuf() const { return values->Buffer(); }
};

// A batch's working copy of the page handed to the worker with the batch's
// record: the page as it is after the record's measures, which the worker
// takes over in place of appending them again (AppendPrepared). The
// connection thread gives up the copy when it logs the record; it may still
// read the chunks of a full page it shares (FilledPage) until the page is
// written, as nobody writes to them under the exclusive lock.
struct PreparedPage final : txlog::PreparedState {
  explicit PreparedPage(PageBuffers p) : page(std::move(p)) {}
  PageBuffers page;
};

class _metric {
 public:
  // A new, empty metric.
  _metric(MetricType type, std::uint8_t fracDigits);

  _metric(const _metric&) = delete;
  _metric& operator=(const _metric&) = delete;

  MetricType metricType() const { return metric_type_; }
  std::uint8_t fracDigits() const { return frac_digits_; }

  // Starts a new in-memory page holding just this measure. Page numbers are
  // left for the caller.
  void ReinitBy(std::uint32_t t, double v);
  // Makes the metric empty (invariant 1).
  void DeleteMeasures();
  // Appends a measure that was accepted before; no checks here.
  void AppendMeasure(std::uint32_t t, double v);
  // The same as AppendMeasure for each of measures, oldest first, with the
  // page those appends give already built: page replaces the in-memory page.
  // REQUIRES: measures not empty, page = this page with them appended.
  void AppendPrepared(std::span<const Measure> measures, PageBuffers page);
  // The fit rule against the page as applied. REQUIRES: CanStore(v).
  bool Fits(std::uint32_t t, double v) const { return page_.Fits(t, v); }
  bool CanStore(double v) const { return page_.CanStore(v); }
  bool CanStartPage(double v) const {
    return PageBuffers::CanStartPage(metric_type_, frac_digits_, v);
  }
  // Shares the page's chunks. REQUIRES: the exclusive lock until the page is
  // replaced.
  FilledPage ExtractFilledPage() const;
  // Copies of the page that a batch append fills; the metric is unchanged.
  PageBuffers WorkingCopies() const;
  // Calls visit(t, v) for every measure of the page, newest first, until it
  // returns false. Aborts with HasTimestampNoValueBug when the page runs out of
  // values before timestamps.
  template <class Visit>
  void ReverseWalk(Visit&& visit) const;

  const PageBuffers& page() const { return page_; }
  // Replaces the page with one rebuilt from stored bytes (snapshots, replay).
  void RestorePage(PageBuffers page) { page_ = std::move(page); }

  // Fields of the record, in the order the snapshot stores them.
  std::uint32_t root_page_no = 0;
  std::uint32_t last_page_no = 0;
  double since_value = 0;
  std::uint32_t since = 0;  // 0: the page is empty
  double until_value = 0;
  std::uint32_t until = 0;

 private:
  [[noreturn]] static void abortNoValue();

  MetricType metric_type_;
  std::uint8_t frac_digits_;
  PageBuffers page_;
};

template <class Visit>
void _metric::ReverseWalk(Visit&& visit) const {
  if (since == 0) return;  // an empty value chunk is never decoded
  chunkenc::ReverseTimeDeltaOfDeltaDecompressor ts(page_.timestampsBuf(), page_.timestamps.Size());
  std::unique_ptr<ValueDecompressor> vs = chunkenc::NewValueDecompressor(
      metric_type_, page_.valuesBuf(), page_.values->Size(), frac_digits_);
  for (;;) {
    auto [t, tsDone] = ts.NextValue();
    if (tsDone) return;
    auto [v, vsDone] = vs->NextValue();
    if (vsDone) abortNoValue();
    if (!visit(t, v)) return;
  }
}

}  // namespace quarvel::database
