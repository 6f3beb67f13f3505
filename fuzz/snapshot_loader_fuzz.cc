// The snapshot loader over an arbitrary file. The first byte's bit 0 makes
// the last four bytes the right checksum of the rest, so that the entry
// checks and the restore of the chunks and free lists behind it are reached.
// A load either fails, leaving the metric table empty, or gives a state that
// writes a snapshot which loads again and writes the same bytes.
#define QUARVEL_FUZZ_UNWINDING_PANIC
#include <bit>
#include <vector>

#include "durability/snapshot.h"
#include "foundation/bin.h"
#include "fuzz_util.h"
#include "platform/crc32.h"

using namespace quarvel;

namespace {

struct State {
  database::MetricTable metrics;
  freelist::FreeList data;
  freelist::FreeList index;
  database::SnapshotState view() { return {&metrics, &data, &index}; }
};

std::vector<std::uint8_t> Bytes(const conbuf::ContinuousBuffer& buf, int size) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < size; ++i) out.push_back(buf.GetByte(i));
  return out;
}

bool Same(const database::_metric& a, const database::_metric& b) {
  auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  return a.metricType() == b.metricType() && a.fracDigits() == b.fracDigits() &&
         a.root_page_no == b.root_page_no && a.last_page_no == b.last_page_no &&
         a.since == b.since && a.until == b.until && bits(a.since_value) == bits(b.since_value) &&
         bits(a.until_value) == bits(b.until_value) &&
         a.page().timestamps.Size() == b.page().timestamps.Size() &&
         a.page().values->Size() == b.page().values->Size() &&
         Bytes(a.page().timestampsBuf(), a.page().timestamps.Size()) ==
             Bytes(b.page().timestampsBuf(), b.page().timestamps.Size()) &&
         Bytes(a.page().valuesBuf(), a.page().values->Size()) ==
             Bytes(b.page().valuesBuf(), b.page().values->Size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::vector<std::uint8_t> file = fuzz::FileWithOptionalChecksum(data, size);
  fs::FileSystem& fsys = fs::DefaultFileSystem();
  const std::string path = fuzz::WriteScratchFile("in.snapshot", file);
  try {
    State first;
    if (auto st = database::loadSnapshotFile(fsys, path, first.view()); !st) {
      if (!first.metrics.empty()) __builtin_trap();
      return 0;
    }
    const std::string& dir = fuzz::ScratchDir();
    if (!database::dumpSnapshotFile(fsys, dir, 7, first.view())) __builtin_trap();
    const std::string dumped = database::JoinSnapshotFileName(dir, 7);
    State second;
    if (!database::loadSnapshotFile(fsys, dumped, second.view())) __builtin_trap();
    if (second.metrics.size() != first.metrics.size()) __builtin_trap();
    for (const auto& [id, m] : first.metrics) {
      auto it = second.metrics.find(id);
      if (it == second.metrics.end() || !Same(*m, *it->second)) __builtin_trap();
    }
    if (first.data.FreePages() != second.data.FreePages() ||
        first.index.FreePages() != second.index.FreePages()) {
      __builtin_trap();
    }
  } catch (const fuzz::Panicked&) {
  }
  return 0;
}
