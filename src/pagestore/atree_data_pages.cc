#include "pagestore/atree_data_pages.h"

namespace quarvel::atree {
namespace {

HeldDataPage Hold(PageRef page) {
  const PageNo no = page.pageNo();
  PageBuf buf = page.detach();
  return HeldDataPage{no, buf.owner(), std::span<const std::uint8_t>(buf.data(), buf.size())};
}

}  // namespace

Result<HeldDataPage> AtreeDataPages::FetchDataPage(PageNo pageNo) {
  auto page = tree_.fetchDataPage(pageNo);
  if (!page) return Fail(page.error());
  return Hold(std::move(*page));
}

void AtreeDataPages::ReleaseDataPage(PageNo pageNo) { tree_.releaseDataPage(pageNo); }

Result<HeldDataPage> AtreeDataPages::FindDataPage(PageNo rootPageNo, std::uint32_t t) {
  auto page = tree_.findDataPage(rootPageNo, t);
  if (!page) return Fail(page.error());
  return Hold(std::move(*page));
}

}  // namespace quarvel::atree
