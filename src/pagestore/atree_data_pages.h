// AtreeDataPages: the page cache of an Atree as the read path sees it.
//
// The cursor and the range selections take data pages through DataPageSource
// and give each back with ReleaseDataPage; this adapter maps those calls onto
// the Atree's fetch, search and release, so that a reference taken here is the
// Atree's own reference and is counted as such. Any thread.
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
  void ReleaseDataPage(PageNo pageNo) override;
  [[nodiscard]] Result<HeldDataPage> FindDataPage(PageNo rootPageNo, std::uint32_t t) override;

 private:
  Atree& tree_;
};

}  // namespace quarvel::atree
