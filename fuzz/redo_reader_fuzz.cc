// The REDO-file reader over an arbitrary file. The first byte's bit 0 makes
// the last four bytes the right checksum of the rest, so that the layout
// checks behind it are reached. A file either reads, with every page of its
// size, or fails with an error. (A file without index pages reads too: no
// writer makes one, and replaying it would write the data page alone.)
#define QUARVEL_FUZZ_UNWINDING_PANIC
#include <vector>

#include "foundation/bin.h"
#include "fuzz_util.h"
#include "pagestore/atree.h"
#include "pagestore/redo_reader.h"
#include "platform/crc32.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::vector<std::uint8_t> file = fuzz::FileWithOptionalChecksum(data, size);
  const std::string path = fuzz::WriteScratchFile("m1.redo", file);
  redo::ReadREDOFileReq req;
  req.file_name = path;
  req.data_page_size = atree::DataPageSize;
  req.index_page_size = atree::IndexPageSize;
  try {
    auto got = redo::ReadREDOFile(req);
    if (!got) return 0;
    if (got->data_page.data.size() != atree::DataPageSize) __builtin_trap();
    for (const auto& p : got->index_pages) {
      if (p.data.size() != atree::IndexPageSize) __builtin_trap();
    }
  } catch (const fuzz::Panicked&) {
  }
  return 0;
}
