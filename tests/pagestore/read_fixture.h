// Test fixture of the read path: data pages built with the real compressors,
// held by a page source that counts references and can be told to fail.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compression/timestamp_codec.h"
#include "compression/value_codec.h"
#include "foundation/bin.h"
#include "foundation/quarvel.h"
#include "pagestore/cursor.h"

namespace quarvel::atree::testing {

using Page = std::vector<std::uint8_t>;

// A data page holding `measures` (oldest first), linked to prevPageNo.
inline Page BuildDataPage(MetricType type, std::uint8_t fracDigits,
                          const std::vector<Measure>& measures, PageNo prevPageNo) {
  chunkenc::ReverseTimeDeltaOfDeltaCompressor ts;
  auto values = chunkenc::NewValueCompressor(type, conbuf::ContinuousBuffer(), 0, fracDigits);
  for (const Measure& m : measures) {
    ts.Append(m.timestamp);
    values->Append(m.value);
  }
  Page page(8192, 0);
  const int tsSize = ts.Size();
  const int valuesSize = values->Size();
  EXPECT_LE(tsSize + valuesSize, 8180);
  for (int i = 0; i < tsSize; ++i) page[i] = ts.Buffer().GetByte(i);
  for (int i = 0; i < valuesSize; ++i) page[tsSize + i] = values->Buffer().GetByte(i);
  bin::PutUint16(page.data() + 8180, static_cast<std::uint16_t>(tsSize));
  bin::PutUint16(page.data() + 8182, static_cast<std::uint16_t>(valuesSize));
  bin::PutUint32(page.data() + 8184, prevPageNo);
  return page;
}

// Pages of one metric and their reference counts. Pages are numbered from
// firstPageNo in time order, each linked to the one before.
class FakePages final : public DataPageSource {
 public:
  // Cuts `measures` (oldest first) into pages of at most perPage measures.
  void AddMetric(MetricType type, std::uint8_t fracDigits, const std::vector<Measure>& measures,
                 std::size_t perPage, PageNo firstPageNo = 1) {
    PageNo prev = 0;
    PageNo no = firstPageNo;
    for (std::size_t i = 0; i < measures.size(); i += perPage, ++no) {
      std::vector<Measure> part(measures.begin() + i,
                                measures.begin() + std::min(measures.size(), i + perPage));
      pages_[no] = std::make_shared<Page>(BuildDataPage(type, fracDigits, part, prev));
      firstTimestamp_[no] = part.front().timestamp;
      prev = no;
    }
    lastPageNo_ = prev;
  }
  PageNo lastPageNo() const { return lastPageNo_; }
  Page& page(PageNo no) { return *pages_.at(no); }

  Result<HeldDataPage> FetchDataPage(PageNo no) override {
    log_.push_back("fetch " + std::to_string(no));
    if (failing_.count(no) != 0 || pages_.count(no) == 0) return Fail("read 0 instead of 8192");
    ++refs_[no];
    Page* page = pages_.at(no).get();
    // The reference goes back when the last copy of it is dropped.
    std::shared_ptr<void> reference(page, [this, no](void*) { Release(no); });
    return HeldDataPage{no, std::span<const std::uint8_t>(*page), std::move(reference)};
  }
  void Release(PageNo no) {
    log_.push_back("release " + std::to_string(no));
    EXPECT_GT(refs_[no], 0) << "page " << no << " released more often than fetched";
    --refs_[no];
  }
  // The page whose first timestamp is the greatest not above t, else the
  // first page: what the tree search gives.
  Result<HeldDataPage> FindDataPage(PageNo root, std::uint32_t t) override {
    if (failFind_)
      return Fail("fetchIndexPage(" + std::to_string(root) + "): read 0 instead of 1024");
    PageNo found = firstTimestamp_.begin()->first;
    for (const auto& [no, first] : firstTimestamp_) {
      if (first <= t) found = no;
    }
    return FetchDataPage(found);
  }

  void FailFetch(PageNo no) { failing_.insert(no); }
  void FailFind() { failFind_ = true; }
  // Every reference taken has been given back.
  bool AllReleased() const {
    return std::all_of(refs_.begin(), refs_.end(), [](const auto& r) { return r.second == 0; });
  }
  int Refs(PageNo no) const {
    auto it = refs_.find(no);
    return it == refs_.end() ? 0 : it->second;
  }
  const std::vector<std::string>& log() const { return log_; }
  void ClearLog() { log_.clear(); }

 private:
  std::map<PageNo, std::shared_ptr<Page>> pages_;
  std::map<PageNo, std::uint32_t> firstTimestamp_;
  std::map<PageNo, int> refs_;
  std::set<PageNo> failing_;
  bool failFind_ = false;
  std::vector<std::string> log_;
  PageNo lastPageNo_ = 0;
};

}  // namespace quarvel::atree::testing
