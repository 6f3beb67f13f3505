// Reading a REDO file back, for start-up recovery.
//
// ReadREDOFile parses the whole file (docs/format/redo.md). Its errors:
//   the file system's error when the file cannot be read;
//   end-of-stream ("EOF") when the file is too short to hold a header, a data
//     page and a checksum, or ends inside an index-page record;
//   "written checksum %d not equal calculated checksum %d" (stored, computed)
//     when the file was never completed.
// The page buffers it returns are views into one shared image of the file.
// Any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pagestore/redo_report.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace quarvel::redo {

struct ReadREDOFileReq {
  std::string file_name;
  std::size_t data_page_size = 0;
  std::size_t index_page_size = 0;
  fs::FileSystem* file_system = &fs::DefaultFileSystem();
};

struct REDOFile {
  std::uint32_t metric_id = 0;
  std::uint32_t timestamp = 0;
  double value = 0;
  bool is_data_page_reused = false;
  PageToWrite data_page;
  bool is_root_changed = false;
  std::uint32_t root_page_no = 0;
  std::vector<std::uint32_t> reused_index_pages;
  std::vector<PageToWrite> index_pages;  // in file order
};

[[nodiscard]] Result<REDOFile> ReadREDOFile(const ReadREDOFileReq& req);

}  // namespace quarvel::redo
