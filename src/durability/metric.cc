/*
 * Keeps a metric's newest measures compressed in one page, with the oldest and newest of them
 * noted beside it. Appends check nothing, so callers ask CanStore and then Fits first. When a page
 * is full, ExtractFilledPage shares its chunks for writing, and ReinitBy starts the next page. A
 * batch instead fills the result of WorkingCopies and returns it through AppendPrepared.
 */
#include "durability/metric.h"

#include "foundation/abort.h"

namespace quarvel::database {

PageBuffers PageBuffers::Empty(MetricType type, std::uint8_t fracDigits) {
  PageBuffers p;
  p.values = chunkenc::NewValueCompressor(type, conbuf::ContinuousBuffer(), 0, fracDigits);
  return p;
}

PageBuffers PageBuffers::Copy() const {
  PageBuffers p;
  p.timestamps = timestamps.Copy();
  p.values = values->Copy();
  return p;
}

bool PageBuffers::Fits(std::uint32_t t, double v) const {
  // The limit is inclusive: with 8170 of 8180 bytes used, a measure needing 10 more fits, one
  // needing 11 does not.
  return timestamps.Size() + values->Size() + timestamps.CalcRequiredSpace(t) +
             values->CalcRequiredSpace(v) <=
         atree::DataPagePayloadSize;
}

bool PageBuffers::CanStartPage(MetricType type, std::uint8_t fracDigits, double v) {
  return Empty(type, fracDigits).CanStore(v);
}

void PageBuffers::Append(std::uint32_t t, double v) {
  timestamps.Append(t);
  values->Append(v);
}

_metric::_metric(MetricType type, std::uint8_t fracDigits)
    : metric_type_(type), frac_digits_(fracDigits), page_(PageBuffers::Empty(type, fracDigits)) {}

void _metric::ReinitBy(std::uint32_t t, double v) {
  page_ = PageBuffers::Empty(metric_type_, frac_digits_);
  page_.Append(t, v);
  since = until = t;
  since_value = until_value = v;
}

void _metric::DeleteMeasures() {
  page_ = PageBuffers::Empty(metric_type_, frac_digits_);
  root_page_no = last_page_no = since = until = 0;
  since_value = until_value = 0;
}

void _metric::AppendMeasure(std::uint32_t t, double v) {
  // A since of 0 marks the empty page, so the first measure sets both ends and later ones move
  // only until.
  if (since == 0) {
    since = t;
    since_value = v;
  }
  page_.Append(t, v);
  until = t;
  until_value = v;
}

void _metric::AppendPrepared(std::span<const Measure> measures, PageBuffers page) {
  if (since == 0) {
    since = measures.front().timestamp;
    since_value = measures.front().value;
  }
  // The new page already holds these measures; appending them here would store them twice.
  page_ = std::move(page);
  until = measures.back().timestamp;
  until_value = measures.back().value;
}

FilledPage _metric::ExtractFilledPage() const {
  FilledPage p;
  p.since = since;
  p.root_page_no = root_page_no;
  p.prev_page_no = last_page_no;
  p.timestamps_chunks = page_.timestampsBuf().Chunks();
  // The narrowing loses nothing while both buffers together stay within 8180 bytes.
  p.timestamps_size = static_cast<std::uint16_t>(page_.timestamps.Size());
  p.values_chunks = page_.valuesBuf().Chunks();
  p.values_size = static_cast<std::uint16_t>(page_.values->Size());
  return p;
}

PageBuffers _metric::WorkingCopies() const {
  if (since == 0) return PageBuffers::Empty(metric_type_, frac_digits_);
  return page_.Copy();
}

void _metric::abortNoValue() {
  Abort(AbortCode::HasTimestampNoValueBug, "has timestamp but no value");
}

}  // namespace quarvel::database
