// The bytes of index and data pages, and the functions that read and fill
// them (docs/format/pages.md).
//
// Index page (1024 bytes) with n entries: key i (the oldest timestamp under
// child i) at 4i, child i at 1013 - 4i, n at 1017 (u16), the child-kind flag
// at 1019 (1: the children are data pages), CRC-32 of bytes 0..1019 at 1020,
// set by the page writer. At most 127 entries; keys ascend.
//
// Data page (8192 bytes): the timestamps chunk at 0 (T bytes), the values
// chunk at T (V bytes), zeros, T at 8180 (u16), V at 8182 (u16), the previous
// data page of the metric at 8184 (0 for its first), CRC-32 of bytes 0..8187
// at 8188, set when the page is built.
//
// Pure functions on caller-held buffers; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quarvel::atree {

inline constexpr int indexRecordsQtyIdx = 1017;
inline constexpr int indexFooterIdx = indexRecordsQtyIdx;
inline constexpr int isDataPageNumbersIdx = 1019;
inline constexpr int indexCRC32Idx = 1020;
inline constexpr int timestampsSizeIdx = 8180;
inline constexpr int dataFooterIdx = timestampsSizeIdx;
inline constexpr int valuesSizeIdx = 8182;
inline constexpr int prevPageIdx = 8184;
inline constexpr int dataCRC32Idx = 8188;
inline constexpr int DataPagePayloadSize = 8180;
inline constexpr int pairSize = 8;
inline constexpr int timestampSize = 4;
inline constexpr int kMaxIndexEntries = 127;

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
