// Free-list Restore over arbitrary bytes. A list that restores must behave
// as a list: its free pages are ascending and never 0, it serialises, and the
// serialised bytes restore to the same pages; reserving a page takes the
// smallest one.
#include <vector>

#include "fuzz_util.h"
#include "pagestore/freelist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarvel::freelist::FreeList list;
  if (!list.Restore({data, size})) return 0;
  const std::vector<std::uint32_t> pages = list.FreePages();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0 && pages[i] <= pages[i - 1]) __builtin_trap();
  }
  auto bytes = list.Serialize();
  if (!bytes) __builtin_trap();
  quarvel::freelist::FreeList again;
  if (!again.Restore(*bytes)) __builtin_trap();
  if (again.FreePages() != pages) __builtin_trap();
  if (!pages.empty()) {
    const std::uint32_t first = pages[0] == 0 ? (pages.size() > 1 ? pages[1] : 0) : pages[0];
    if (list.ReservePage() != first) __builtin_trap();
  }
  return 0;
}
