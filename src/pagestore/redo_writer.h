// The REDO file of one page append: every page the append will write, in full,
// before any of them reaches the page files.
//
// An append changes a data page and one or more index pages; a crash between
// those writes would leave a torn tree. The append therefore first writes this
// file, forces it and its directory entry to disk, and only then queues the
// pages. Recovery that finds the file and sees the append uncommitted writes
// the pages again (writing the same bytes twice is harmless). The byte format
// is in docs/format/redo.md.
//
// Calling order: NewWriter, AppendIndexPage once per index page (lowest level
// first, a new root last), Close, then IndexPagesToWrite and GetReport. One
// writer belongs to one thread: the connection thread doing the append, while
// it holds the metric's exclusive lock, so at most one REDO file exists per
// metric.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pagestore/page_buf.h"
#include "pagestore/redo_report.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace quarvel::redo {

inline constexpr std::size_t kHeaderSize = 21;     // metric, timestamp, value, reused, page no
inline constexpr std::size_t kRecordHeadSize = 5;  // flags, page no
inline constexpr std::size_t kChecksumSize = 4;

// dir joined with "m<metric id>.redo".
std::string JoinREDOFileName(std::string_view dir, std::uint32_t metric_id);

struct WriterOptions {
  std::string dir;  // the REDO directory
  std::uint32_t metric_id = 0;
  double value = 0;
  std::uint32_t timestamp = 0;
  bool is_data_page_reused = false;
  std::uint32_t data_page_no = 0;
  atree::PageBuf page;  // the complete new data page
  fs::FileSystem* file_system = &fs::DefaultFileSystem();
};

class Writer {
 public:
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // Records an index page with its flags (FlagReused, FlagNewRoot).
  [[nodiscard]] Status AppendIndexPage(std::uint32_t page_no, atree::PageBuf page,
                                       std::uint8_t flags);
  // Writes the checksum and makes the file and its directory entry durable.
  [[nodiscard]] Status Close();

  const std::vector<PageToWrite>& IndexPagesToWrite() const { return index_pages_to_write_; }
  Report GetReport() const;

 private:
  friend Result<std::unique_ptr<Writer>> NewWriter(const WriterOptions& options);
  Writer() = default;
  [[nodiscard]] Status write(std::span<const std::uint8_t> bytes);

  std::string dir_;
  std::string file_name_;
  fs::FileSystem* fs_ = nullptr;
  std::unique_ptr<fs::File> file_;
  std::uint32_t hasher_ = 0;  // running CRC-32 of every byte written so far
  std::uint64_t offset_ = 0;  // bytes written so far
  bool is_data_page_reused_ = false;
  std::uint32_t data_page_no_ = 0;
  bool is_root_changed_ = false;
  std::uint32_t new_root_page_no_ = 0;
  std::vector<std::uint32_t> index_pages_;
  std::vector<std::uint32_t> reused_index_pages_;
  std::vector<PageToWrite> index_pages_to_write_;
};

// Checks the options ("Dir option is required", "MetricID option is required",
// "DataPageNo option is required"), creates the file (replacing any stale one)
// and writes the header and the data page.
[[nodiscard]] Result<std::unique_ptr<Writer>> NewWriter(const WriterOptions& options);

}  // namespace quarvel::redo
