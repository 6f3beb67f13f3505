// What a page append hands back, and what REDO files record per page.
//
// Report is the outcome of one AppendDataPage: the REDO file that guards the
// append and the facts the database needs to commit it once its log record is
// durable (the new last data page, a new root, the page numbers taken from the
// free lists). The transaction log carries these facts in its overflow record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pagestore/page_buf.h"

namespace quarvel::redo {

// Flags of an index-page record in a REDO file.
inline constexpr std::uint8_t FlagReused = 1;   // the page number came from a free list
inline constexpr std::uint8_t FlagNewRoot = 2;  // the page is the metric's new root

// One page and where it goes. The buffer is shared, not copied.
struct PageToWrite {
  std::uint32_t page_no = 0;
  atree::PageBuf data;
};

struct Report {
  std::string file_name;  // the REDO file, deleted once the log record is durable
  bool is_data_page_reused = false;
  std::uint32_t data_page_no = 0;
  bool is_root_changed = false;
  std::uint32_t new_root_page_no = 0;  // meaningful only when is_root_changed
  std::vector<std::uint32_t> reused_index_pages;
  bool operator==(const Report&) const = default;
};

}  // namespace quarvel::redo
