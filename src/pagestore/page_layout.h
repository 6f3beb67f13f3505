// The byte layout of index and data pages: their sizes and the offsets of
// their fields (docs/format/pages.md). Every reader and writer of page bytes,
// and the in-memory page that must fit a data page, takes its numbers from
// here, so the layout is changed in one place or not at all.
//
// Index page (1024 bytes) with n entries: key i (the oldest timestamp under
// child i) at 4i, child i at 1013 - 4i, n at 1017 (u16), the child-kind flag
// at 1019 (1: the children are data pages), CRC-32 of bytes 0..1019 at 1020.
// At most 127 entries; keys ascend.
//
// Data page (8192 bytes): the timestamps chunk at 0 (T bytes), the values
// chunk at T (V bytes), zeros, T at 8180 (u16), V at 8182 (u16), the previous
// data page of the metric at 8184 (0 for its first), CRC-32 of bytes 0..8187
// at 8188.
//
// Constants only; the static_asserts tie the fields to each other.
#pragma once

#include <cstddef>

namespace quarvel::atree {

inline constexpr std::size_t DataPageSize = 8192;
inline constexpr std::size_t IndexPageSize = 1024;
// A page number, as stored in index entries and in a data page's footer.
inline constexpr std::size_t PageNoSize = 4;

// Index page fields.
inline constexpr int indexRecordsQtyIdx = 1017;
inline constexpr int indexFooterIdx = indexRecordsQtyIdx;
inline constexpr int isDataPageNumbersIdx = 1019;
inline constexpr int indexCRC32Idx = 1020;
// Bytes of one entry: its key (a timestamp) and its child's page number.
inline constexpr int pairSize = 8;
inline constexpr int timestampSize = 4;
inline constexpr int kMaxIndexEntries = 127;

// Data page fields.
inline constexpr int timestampsSizeIdx = 8180;
inline constexpr int dataFooterIdx = timestampsSizeIdx;
inline constexpr int valuesSizeIdx = 8182;
inline constexpr int prevPageIdx = 8184;
inline constexpr int dataCRC32Idx = 8188;
// Bytes of a data page that hold the two chunks: everything before the footer.
inline constexpr int DataPagePayloadSize = dataFooterIdx;

static_assert(indexCRC32Idx + 4 == static_cast<int>(IndexPageSize));
static_assert(isDataPageNumbersIdx == indexRecordsQtyIdx + 2);
static_assert(kMaxIndexEntries * pairSize <= indexFooterIdx);
static_assert(pairSize == timestampSize + static_cast<int>(PageNoSize));
static_assert(dataCRC32Idx + 4 == static_cast<int>(DataPageSize));
static_assert(valuesSizeIdx == timestampsSizeIdx + 2 && prevPageIdx == valuesSizeIdx + 2);
static_assert(dataCRC32Idx == prevPageIdx + static_cast<int>(PageNoSize));

}  // namespace quarvel::atree
