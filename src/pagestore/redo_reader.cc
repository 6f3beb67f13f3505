/*
 * Turns the bytes of a REDO file back into its fields and pages, rejecting a file whose trailing
 * CRC-32 does not match before any field is decoded. The parse then moves forward once through a
 * fixed header, one data page and equal-sized index-page records. Page sizes come from the
 * request, since the file does not store them.
 */
#include "pagestore/redo_reader.h"

#include <memory>

#include "foundation/bin.h"
#include "pagestore/redo_writer.h"
#include "platform/crc32.h"

namespace quarvel::redo {

Result<REDOFile> ReadREDOFile(const ReadREDOFileReq& req) {
  auto read = req.file_system->ReadFile(req.file_name);
  if (!read) return Fail(read.error());
  // The vector is not resized after this, so `bytes` stays valid. Each view shares ownership of
  // it, so one page kept by a caller keeps the whole image in memory.
  auto image = std::make_shared<std::vector<std::uint8_t>>(std::move(*read));
  std::uint8_t* bytes = image->data();
  const std::size_t size = image->size();

  // Too short for a header, any page byte and the checksum.
  if (size < kHeaderSize + 1 + kChecksumSize) return Fail(Error::EndOfStream());
  const std::size_t body = size - kChecksumSize;
  const std::uint32_t written = bin::GetUint32(bytes + body);
  const std::uint32_t calculated = Crc32({bytes, body});
  if (written != calculated) {
    // The checksum is written last and synced with the rest: the file was
    // being written when the process stopped (or was damaged since).
    return Fail(fmt::format("written checksum {} not equal calculated checksum {}", written,
                            calculated),
                Error::Kind::kIncomplete);
  }
  if (size < kHeaderSize + req.data_page_size + kChecksumSize) return Fail(Error::EndOfStream());

  REDOFile f;
  f.metric_id = bin::GetUint32(bytes + 0);
  f.timestamp = bin::GetUint32(bytes + 4);
  f.value = bin::GetFloat64(bytes + 8);
  f.is_data_page_reused = bytes[16] == 1;
  f.data_page.page_no = bin::GetUint32(bytes + 17);
  f.data_page.data = atree::PageBuf::View(image, bytes + kHeaderSize, req.data_page_size);

  // With 1024-byte index pages a record is 1029 bytes. Two records after an 8192-byte data page
  // put pos at 8213, 9242 and then 10271, which equals body. The length check in the loop stops
  // pos from stepping past body.
  const std::size_t record_size = kRecordHeadSize + req.index_page_size;
  for (std::size_t pos = kHeaderSize + req.data_page_size; pos != body; pos += record_size) {
    if (body - pos < record_size) return Fail(Error::EndOfStream());
    const std::uint8_t flags = bytes[pos];
    const std::uint32_t page_no = bin::GetUint32(bytes + pos + 1);
    f.index_pages.push_back(PageToWrite{
        page_no, atree::PageBuf::View(image, bytes + pos + kRecordHeadSize, req.index_page_size)});
    if (flags & FlagReused) f.reused_index_pages.push_back(page_no);
    if (flags & FlagNewRoot) {
      f.is_root_changed = true;
      f.root_page_no = page_no;
    }
  }
  return f;
}

}  // namespace quarvel::redo
