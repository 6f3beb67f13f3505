// A list of free page numbers of one page file, reused before the file grows.
//
// Reuse takes two steps so that a crash between them loses no page:
// ReservePage moves the smallest free number into a reserved set, and only
// DeletePages, called once the log record of the append that used the page is
// durable, forgets it. Serialize writes both sets as one, so a snapshot taken
// between the two steps still counts a reserved page as free; after a restart,
// replaying the append's record removes it again.
//
// The sets are Roaring bitmaps (CRoaring); the serialised form is the portable
// Roaring format of the union, run-optimised (docs/format/snapshot.md embeds
// it). A page number is in at most one of the sets; 0 is never stored.
//
// Thread safety: every method takes the list's own lock for its whole run and
// calls nothing else while holding it. Restore is meant for start-up, before
// any other use of the list.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "pagestore/atree_freelist.h"
#include "platform/error.h"

struct roaring_bitmap_s;

namespace quarvel::freelist {

class FreeList final : public atree::FreeList {
 public:
  FreeList();
  ~FreeList() override;
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // Replaces the free set by the decoded bytes and empties the reserved set.
  // Bytes that are not exactly one portable bitmap give
  // "deserialize free pages: <reason>".
  [[nodiscard]] Status Restore(std::span<const std::uint8_t> serialized);

  // Marks the pages free (page 0 is skipped).
  void AddPages(std::span<const std::uint32_t> page_numbers);

  // The smallest free page, moved to the reserved set; 0 when none is free.
  std::uint32_t ReservePage() override;
  // Moves a reserved page back to the free set; a page not reserved is ignored.
  void UnreservePage(std::uint32_t page_no) override;

  // Commits reuse: the pages leave both sets.
  void DeletePages(std::span<const std::uint32_t> page_numbers);

  // The union of the free and reserved sets in the portable format; neither
  // set changes.
  [[nodiscard]] Result<std::vector<std::uint8_t>> Serialize() const;

  // Copies of the two sets in ascending order, for tests and diagnostics.
  std::vector<std::uint32_t> FreePages() const;
  std::vector<std::uint32_t> ReservedPages() const;

 private:
  mutable std::mutex mutex_;
  roaring_bitmap_s* free_;      // guarded by mutex_
  roaring_bitmap_s* reserved_;  // guarded by mutex_
};

}  // namespace quarvel::freelist
