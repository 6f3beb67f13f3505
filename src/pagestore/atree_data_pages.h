// AtreeDataPages: the page cache of an Atree as the read path sees it.
//
// The cursor and the range selections take data pages through DataPageSource;
// this adapter serves them from the Atree's fetch and search. A HeldDataPage
// it returns owns the Atree's page reference (a PageRef): dropping it gives
// the reference back, once. Any thread.
#pragma once

#include <cstdint>

#include "pagestore/atree.h"
#include "pagestore/cursor.h"

namespace quarvel::atree {

class AtreeDataPages final : public DataPageSource {
 public:
  explicit AtreeDataPages(Atree& tree) : tree_(tree) {}

  // Errors are those of fetchDataPage and findDataPage.
  [[nodiscard]] Result<HeldDataPage> FetchDataPage(PageNo pageNo) override;
  [[nodiscard]] Result<HeldDataPage> FindDataPage(PageNo rootPageNo, std::uint32_t t) override;

 private:
  Atree& tree_;
};

}  // namespace quarvel::atree
