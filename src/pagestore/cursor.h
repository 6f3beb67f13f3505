// BackwardCursor: one metric's stored measures, newest first.
//
// The cursor starts at a data page and walks towards older pages through the
// previous-page link of each page, decoding the page's timestamp and value
// chunks from their ends. It owns exactly one page reference at a time: the one
// it was given, and then each page it fetched; crossing to an older page gives
// the newer one back before the older one is fetched. Close (and destruction)
// gives back the page held, once.
//
// Threads: a cursor belongs to the connection thread that made it.
// REQUIRES: the metric's shared lock, so that no page of its tree is added or
// freed while the cursor walks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "compression/enc.h"
#include "foundation/quarvel.h"
#include "platform/error.h"

namespace quarvel::atree {

// One held reference to a data page. The bytes stay valid while it is held;
// dropping `reference` (release, destruction) gives the reference back, once.
struct HeldDataPage {
  PageNo pageNo = 0;
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<void> reference;

  bool held() const { return reference != nullptr; }
  void release() {
    reference.reset();
    bytes = {};
  }
};

// The page cache as the read path uses it. Callable from any thread.
class DataPageSource {
 public:
  virtual ~DataPageSource() = default;
  [[nodiscard]] virtual Result<HeldDataPage> FetchDataPage(PageNo pageNo) = 0;
  // The data page that holds timestamp t in the tree under rootPageNo: the one
  // with the greatest first timestamp not above t, or the first page.
  [[nodiscard]] virtual Result<HeldDataPage> FindDataPage(PageNo rootPageNo, std::uint32_t t) = 0;
};

struct BackwardCursorOptions {
  // Any value is taken; one that names no type fails the cursor's creation.
  quarvel::MetricType MetricType = quarvel::MetricType{0};
  std::uint8_t FracDigits = 0;
  quarvel::PageNo PageNo = 0;
  HeldDataPage PageData;  // the page PageNo, its reference already held
  DataPageSource* Atree = nullptr;
};

struct CursorMeasure {
  std::uint32_t timestamp = 0;
  double value = 0;
  bool done = false;  // the metric's first data page is exhausted
};

class BackwardCursor {
 public:
  BackwardCursor(BackwardCursor&& other) noexcept;
  BackwardCursor& operator=(BackwardCursor&&) = delete;
  BackwardCursor(const BackwardCursor&) = delete;
  BackwardCursor& operator=(const BackwardCursor&) = delete;
  ~BackwardCursor() { Close(); }

  // The next older measure, or done. After an error the cursor must only be
  // closed.
  [[nodiscard]] Result<CursorMeasure> Prev() {
    if (timestamps_) {
      const auto [t, tsDone] = timestamps_->NextValue();
      if (!tsDone) {
        const auto [v, valuesDone] = NextPageValue();
        if (valuesDone) return NoValueError();
        return CursorMeasure{t, v, false};
      }
    }
    return PrevPage();
  }

  // Up to `max` next older measures into ts[] and vs[], newest first, decoded
  // in one loop per page; 0 when the metric's first data page is exhausted.
  // The same measures as calls of Prev, in the same order, and the same
  // errors after the measures before them; a cursor is read by one of the
  // two. After an error the cursor must only be closed.
  [[nodiscard]] Result<int> PrevBlock(std::uint32_t* ts, double* vs, int max);

  // Gives back the page held, if any; later calls do nothing.
  void Close();

 private:
  friend Result<BackwardCursor> NewBackwardCursor(BackwardCursorOptions opts);
  explicit BackwardCursor(BackwardCursorOptions&& opts);

  [[nodiscard]] Status MakeDecompressors();
  std::pair<double, bool> NextPageValue() {
    if (instantValues_) return instantValues_->NextValue();
    if (cumulativeValues_) return cumulativeValues_->NextValue();
    return {0, true};  // an empty value chunk
  }
  [[nodiscard]] Result<CursorMeasure> PrevPage();
  [[nodiscard]] Result<CursorMeasure> NoValueError() const;
  // Decodes up to max measures of the current page; sets noValue_ when a
  // timestamp has no value.
  template <class Values>
  int DecodeBlock(Values& values, std::uint32_t* ts, double* vs, int max);

  MetricType metricType_;
  std::uint8_t fracDigits_;
  DataPageSource* atree_;
  PageNo pageNo_;
  bool noValue_ = false;   // PrevBlock met a timestamp without a value
  HeldDataPage pageData_;  // not held once given back
  std::optional<enc::ReverseTimeDeltaOfDeltaDecompressor> timestamps_;
  std::optional<enc::ReverseInstantDeltaDecompressor> instantValues_;
  std::optional<enc::ReverseCumulativeDeltaDecompressor> cumulativeValues_;
};

// Fails, in this order, with "MetricType option has wrong value: %d",
// "FracDigits option is required", "Atree option is required", "PageNo option
// is required", "PageData option is required", or a corrupted page. The cursor
// takes over the page reference; on failure the reference is given back.
[[nodiscard]] Result<BackwardCursor> NewBackwardCursor(BackwardCursorOptions opts);

}  // namespace quarvel::atree
