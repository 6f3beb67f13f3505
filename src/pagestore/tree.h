// The functions that read and fill index and data pages (layout in
// page_layout.h, docs/format/pages.md). An index page's CRC-32 is set by the
// page writer; a data page's when the page is built.
//
// Pure functions on caller-held buffers; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pagestore/page_layout.h"

namespace quarvel::atree {

struct chunksToDataPageReq {
  std::uint32_t prev_page_no = 0;
  std::span<const std::span<const std::uint8_t>> timestamps_chunks;
  std::uint16_t timestamps_size = 0;
  std::span<const std::span<const std::uint8_t>> values_chunks;
  std::uint16_t values_size = 0;
};

// Fills a zero-filled data page buffer, checksum included.
// REQUIRES: timestamps_size + values_size <= DataPagePayloadSize.
void chunksToDataPage(std::span<std::uint8_t> buf, const chunksToDataPageReq& req);

// Whether appendPair would find room for one more entry.
bool hasRoomForPair(std::span<const std::uint8_t> buf);
// Adds (timestamp, page_no) after the last entry; false, changing nothing,
// when the page already holds 127 entries.
bool appendPair(std::span<std::uint8_t> buf, std::uint32_t timestamp, std::uint32_t page_no);

// The child to descend into for timestamp: the one with the greatest key not
// above it, or the first child when every key is above it.
std::uint32_t findPageNo(std::span<const std::uint8_t> buf, std::uint32_t timestamp);

class Comparator {
 public:
  // -1, 0 or 1 as the value searched for is below, at or above entry i.
  virtual int CompareTo(int i) const = 0;

 protected:
  ~Comparator() = default;
};

class ValueAtComparator final : public Comparator {
 public:
  ValueAtComparator(std::span<const std::uint8_t> buf, std::uint32_t timestamp)
      : buf_(buf), timestamp_(timestamp) {}
  int CompareTo(int i) const override;

 private:
  std::span<const std::uint8_t> buf_;
  std::uint32_t timestamp_;
};

// Over qty ascending entries: (i, true) when entry i equals the value,
// otherwise (the greatest entry below the value, false), or (0, false) when
// every entry is above it or qty is 0.
std::pair<int, bool> BinarySearch(int qty, const Comparator& cmp);

int entriesQty(std::span<const std::uint8_t> buf);
bool isDataPageNumbers(std::span<const std::uint8_t> buf);
std::uint32_t getKey(std::span<const std::uint8_t> buf, int i);
std::uint32_t getPageNo(std::span<const std::uint8_t> buf, int i);
std::uint32_t getLastPageNo(std::span<const std::uint8_t> buf);
std::uint32_t getSince(std::span<const std::uint8_t> buf);
std::vector<std::uint32_t> listPageNumbers(std::span<const std::uint8_t> buf);

}  // namespace quarvel::atree
