// Invariants of a REDO file:
// (1) No page of an append is queued for the page files before its REDO file,
//     checksum included, is durable: Close syncs the file and then the REDO
//     directory, so the entry that recovery looks for survives a power cut too.
// (2) The last four bytes are the CRC-32 of every byte before them; a file
//     without a matching checksum was never completed, and none of its pages
//     was queued.
// (3) A new file replaces any stale one of the same metric entirely (it is
//     truncated on open), so no bytes of an older append trail the new one.
#include "pagestore/redo_writer.h"

#include <fmt/format.h>

#include <array>
#include <bit>

#include "foundation/bin.h"
#include "platform/crashpoint.h"
#include "platform/crc32.h"

namespace quarvel::redo {

std::string JoinREDOFileName(std::string_view dir, std::uint32_t metric_id) {
  return fs::JoinPath(dir, fmt::format("m{}.redo", metric_id));
}

Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> NewWriter(const WriterOptions& options) {
  if (options.dir.empty()) return Fail("Dir option is required");
  if (options.metric_id == 0) return Fail("MetricID option is required");
  if (options.data_page_no == 0) return Fail("DataPageNo option is required");

  std::unique_ptr<Writer> w(new Writer());
  w->dir_ = options.dir;
  w->file_name_ = JoinREDOFileName(options.dir, options.metric_id);
  w->fs_ = options.file_system;
  w->is_data_page_reused_ = options.is_data_page_reused;
  w->data_page_no_ = options.data_page_no;

  auto file = w->fs_->Open(w->file_name_, fs::kWrite | fs::kCreate | fs::kTruncate, 0770);
  if (!file) return Fail(file.error());
  w->file_ = std::move(*file);

  std::array<std::uint8_t, kHeaderSize> head{};
  bin::PutUint32(head.data() + 0, options.metric_id);
  bin::PutUint32(head.data() + 4, options.timestamp);
  bin::PutUint64(head.data() + 8, std::bit_cast<std::uint64_t>(options.value));
  head[16] = options.is_data_page_reused ? 1 : 0;
  bin::PutUint32(head.data() + 17, options.data_page_no);
  if (auto st = w->write(head); !st) return Fail(st.error());
  if (auto st = w->write(options.page.span()); !st) return Fail(st.error());
  return w;
}

Status Writer::write(std::span<const std::uint8_t> bytes) {
  if (auto st = file_->WriteAt(bytes, offset_); !st) return st;
  hasher_ = Crc32Update(hasher_, bytes);
  offset_ += bytes.size();
  return Ok();
}

Status Writer::AppendIndexPage(std::uint32_t page_no, atree::PageBuf page, std::uint8_t flags) {
  std::array<std::uint8_t, kRecordHeadSize> head{};
  head[0] = flags;
  bin::PutUint32(head.data() + 1, page_no);
  if (auto st = write(head); !st) return st;
  if (auto st = write(page.span()); !st) return st;
  QUARVEL_CRASH_POINT("redo.after-record");
  index_pages_.push_back(page_no);
  if (flags & FlagReused) reused_index_pages_.push_back(page_no);
  if (flags & FlagNewRoot) {
    is_root_changed_ = true;
    new_root_page_no_ = page_no;
  }
  index_pages_to_write_.push_back(PageToWrite{page_no, std::move(page)});
  return Ok();
}

Status Writer::Close() {
  std::array<std::uint8_t, kChecksumSize> sum{};
  bin::PutUint32(sum.data(), hasher_);
  if (auto st = file_->WriteAt(sum, offset_); !st) return st;
  offset_ += sum.size();
  if (auto st = file_->Sync(); !st) return st;
  if (auto st = file_->Close(); !st) return st;
  return fs_->SyncDir(dir_);
}

Report Writer::GetReport() const {
  return Report{file_name_,       is_data_page_reused_, data_page_no_,
                is_root_changed_, new_root_page_no_,    reused_index_pages_};
}

}  // namespace quarvel::redo
