// The one thing the page allocator needs from a free-page list: a page number
// to reuse. Kept apart from freelist.h so that the tree store depends on this
// single operation, and tests can hand it any source of numbers.
#pragma once

#include <cstdint>

namespace quarvel::atree {

class FreeList {
 public:
  virtual ~FreeList() = default;
  // A free page number taken out of the list for the caller, or 0 when none is
  // free. Called without any lock of the tree store held.
  virtual std::uint32_t ReservePage() = 0;
  // Gives back a number ReservePage handed out, for an append that gave up
  // before anything named the page.
  virtual void UnreservePage(std::uint32_t page_no) = 0;
};

}  // namespace quarvel::atree
