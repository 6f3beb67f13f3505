/*
 * Turns the page reference that an Atree fetch or search returns into a HeldDataPage for the read
 * path; a failure passes on the Atree's own error.
 */
#include "pagestore/atree_data_pages.h"

#include <memory>

namespace quarvel::atree {
namespace {

HeldDataPage Hold(PageRef page) {
  HeldDataPage held;
  // Number and span are read before the move below takes page away.
  held.pageNo = page.pageNo();
  held.bytes = page.span();
  held.reference = std::make_shared<PageRef>(std::move(page));  // the buffer lives in it
  return held;
}

}  // namespace

Result<HeldDataPage> AtreeDataPages::FetchDataPage(PageNo pageNo) {
  auto page = tree_.fetchDataPage(pageNo);
  if (!page) return Fail(page.error());
  return Hold(std::move(*page));
}

Result<HeldDataPage> AtreeDataPages::FindDataPage(PageNo rootPageNo, std::uint32_t t) {
  auto page = tree_.findDataPage(rootPageNo, t);
  if (!page) return Fail(page.error());
  return Hold(std::move(*page));
}

}  // namespace quarvel::atree
