// Invariants of a metric's tree:
// (1) Every key is the oldest timestamp under its child; keys ascend.
// (2) All data pages are at the same depth; the flag at isDataPageNumbersIdx
//     is 1 exactly on the lowest index level.
// (3) Only the right edge changes: the last entry of each index page on it
//     leads to the last data page, and every other index page is full.
// (4) An append's pages reach the page files only after its REDO file is
//     durable, and the append returns only after they are durable too.
#include "pagestore/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "foundation/abort.h"
#include "foundation/bin.h"
#include "pagestore/atree.h"
#include "pagestore/redo_writer.h"
#include "platform/crashpoint.h"
#include "platform/crc32.h"

namespace quarvel::atree {
namespace {

void copyChunks(std::uint8_t* out, std::span<const std::span<const std::uint8_t>> chunks,
                std::size_t size) {
  for (std::span<const std::uint8_t> chunk : chunks) {
    if (size == 0) break;
    const std::size_t n = std::min(chunk.size(), size);
    std::memcpy(out, chunk.data(), n);
    out += n;
    size -= n;
  }
}

}  // namespace

void chunksToDataPage(std::span<std::uint8_t> buf, const chunksToDataPageReq& req) {
  std::uint8_t* p = buf.data();
  bin::PutUint32(p + prevPageIdx, req.prev_page_no);
  bin::PutUint16(p + timestampsSizeIdx, req.timestamps_size);
  bin::PutUint16(p + valuesSizeIdx, req.values_size);
  copyChunks(p, req.timestamps_chunks, req.timestamps_size);
  copyChunks(p + req.timestamps_size, req.values_chunks, req.values_size);
  bin::PutUint32(p + dataCRC32Idx, Crc32({p, static_cast<std::size_t>(dataCRC32Idx)}));
}

int entriesQty(std::span<const std::uint8_t> buf) {
  return bin::GetUint16(buf.data() + indexRecordsQtyIdx);
}

bool isDataPageNumbers(std::span<const std::uint8_t> buf) { return buf[isDataPageNumbersIdx] == 1; }

std::uint32_t getKey(std::span<const std::uint8_t> buf, int i) {
  return bin::GetUint32(buf.data() + timestampSize * i);
}

std::uint32_t getPageNo(std::span<const std::uint8_t> buf, int i) {
  return bin::GetUint32(buf.data() + indexRecordsQtyIdx - 4 - 4 * i);
}

std::uint32_t getLastPageNo(std::span<const std::uint8_t> buf) {
  return bin::GetUint32(buf.data() + indexRecordsQtyIdx - 4 * entriesQty(buf));
}

std::uint32_t getSince(std::span<const std::uint8_t> buf) { return getKey(buf, 0); }

std::vector<std::uint32_t> listPageNumbers(std::span<const std::uint8_t> buf) {
  const int n = entriesQty(buf);
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(getPageNo(buf, i));
  return out;
}

bool hasRoomForPair(std::span<const std::uint8_t> buf) {
  return indexRecordsQtyIdx - 4 - 4 - pairSize * entriesQty(buf) >= 0;
}

bool appendPair(std::span<std::uint8_t> buf, std::uint32_t timestamp, std::uint32_t page_no) {
  const int n = entriesQty(buf);
  if (!hasRoomForPair(buf)) return false;
  bin::PutUint32(buf.data() + timestampSize * n, timestamp);
  bin::PutUint32(buf.data() + indexRecordsQtyIdx - 4 - 4 * n, page_no);
  bin::PutUint16(buf.data() + indexRecordsQtyIdx, static_cast<std::uint16_t>(n + 1));
  return true;
}

int ValueAtComparator::CompareTo(int i) const {
  const std::uint32_t key = getKey(buf_, i);
  if (timestamp_ < key) return -1;
  if (timestamp_ > key) return 1;
  return 0;
}

std::pair<int, bool> BinarySearch(int qty, const Comparator& cmp) {
  if (qty == 0) return {0, false};
  int a = 0;
  int b = qty - 1;
  for (;;) {
    const int m = a + (b - a) / 2;
    const int c = cmp.CompareTo(m);
    if (c == 1) {
      a = m + 1;
      if (a > b) return {m, false};
    } else if (c == -1) {
      b = m - 1;
      if (a > b) return {m == 0 ? 0 : m - 1, false};
    } else {
      return {m, true};
    }
  }
}

std::uint32_t findPageNo(std::span<const std::uint8_t> buf, std::uint32_t timestamp) {
  const auto [i, found] = BinarySearch(entriesQty(buf), ValueAtComparator(buf, timestamp));
  (void)found;  // the greatest key not above the timestamp is the child either way
  return getPageNo(buf, i);
}

Result<PageRef> Atree::findDataPage(std::uint32_t root_page_no, std::uint32_t timestamp) {
  std::uint32_t page_no = root_page_no;
  for (;;) {
    auto index = fetchIndexPage(page_no);
    if (!index) return Fail(index.error().wrap(fmt::format("fetchIndexPage({})", page_no)));
    const std::uint32_t child = findPageNo(index->span(), timestamp);
    const bool leaf = isDataPageNumbers(index->span());
    index->release();
    if (leaf) {
      auto data = fetchDataPage(child);
      if (!data) return Fail(data.error().wrap(fmt::format("fetchDataPage({})", child)));
      return data;
    }
    page_no = child;
  }
}

Result<pathToDataPage> Atree::findPathToLastPage(std::uint32_t root_page_no) {
  pathToDataPage path;
  std::uint32_t page_no = root_page_no;
  for (;;) {
    auto index = fetchIndexPage(page_no);
    if (!index) return Fail(index.error().wrap(fmt::format("FetchIndexPage({})", page_no)));
    const std::uint32_t child = getLastPageNo(index->span());
    const bool leaf = isDataPageNumbers(index->span());
    path.legs.push_back(pathLeg{page_no, std::move(*index)});
    if (leaf) {
      path.last_page_no = child;
      return path;
    }
    page_no = child;
  }
}

Result<redo::Report> Atree::AppendDataPage(const AppendDataPageReq& req) {
  if (req.timestamps_size + req.values_size > DataPagePayloadSize) {
    return Failf("page payload {} + {} bytes is above {}", req.timestamps_size, req.values_size,
                 DataPagePayloadSize);
  }
  // The right edge is only read here: it tells how many index pages the
  // append adds (a sibling for each full page from the bottom up, and a new
  // root above a full root), so that every page can be allocated and its
  // space reserved before anything is changed.
  pathToDataPage path;
  std::size_t new_index_qty = 1;  // a metric without a tree gets a root
  std::size_t changed_leg = 0;    // the leg that takes the new entry, if any
  bool leg_changes = false;
  if (req.root_page_no != 0) {
    auto found = findPathToLastPage(req.root_page_no);
    if (!found) return Fail(found.error());
    path = std::move(*found);
    if (path.last_page_no != req.prev_page_no) {
      Abort(AbortCode::WrongPrevPageNo,
            fmt::format("bug: last pageNo {} in tree != prev pageNo {} in _metric",
                        path.last_page_no, req.prev_page_no));
    }
    new_index_qty = 0;
    for (std::size_t level = path.legs.size(); level-- > 0;) {
      if (hasRoomForPair(path.legs[level].data.span())) {
        changed_leg = level;
        leg_changes = true;
        break;
      }
      ++new_index_qty;                  // a sibling beside the full page
      if (level == 0) ++new_index_qty;  // and a new root above the full root
    }
  }

  // Every page reference taken here is a PageRef, given back on every way
  // out; until the pages are queued, a failure gives the numbers back too.
  AllocatedPage data = allocDataPage();
  std::vector<AllocatedPage> new_index_pages;
  new_index_pages.reserve(new_index_qty);
  for (std::size_t i = 0; i < new_index_qty; ++i) new_index_pages.push_back(allocIndexPage());
  std::string redo_file_name;
  auto giveUp = [&](const Error& err) {
    giveBack(data_, data);
    for (AllocatedPage& p : new_index_pages) giveBack(index_, p);
    // Never completed, so never to be replayed; a failed removal leaves a file
    // whose checksum fails, which recovery deletes.
    if (!redo_file_name.empty()) (void)fs_->Remove(redo_file_name);
    return Fail(err);
  };

  if (auto st = reserveSpace(data_, data); !st) return giveUp(st.error());
  for (const AllocatedPage& p : new_index_pages) {
    if (auto st = reserveSpace(index_, p); !st) return giveUp(st.error());
  }

  chunksToDataPage(data.page.span(),
                   chunksToDataPageReq{req.prev_page_no, req.timestamps_chunks, req.timestamps_size,
                                       req.values_chunks, req.values_size});
  redo_file_name = redo::JoinREDOFileName(redo_dir_, req.metric_id);
  auto writer = redo::NewWriter(redo::WriterOptions{redo_dir_, req.metric_id, req.value,
                                                    req.timestamp, data.is_reused,
                                                    data.page.pageNo(), data.page.buf(), fs_});
  if (!writer) return giveUp(writer.error());
  redo::Writer& w = **writer;

  auto reusedFlag = [](const AllocatedPage& p) { return p.is_reused ? redo::FlagReused : 0; };
  // What the page writer gets. The new pages are fresh and seen by nobody
  // else, so they are built in place; the one cached page that changes gets
  // its new content in a copy first, and only once the REDO file is complete
  // is the copy put into the cached page, which readers of this metric share.
  std::vector<redo::PageToWrite> pages_to_write;
  PageBuf leg_copy;
  std::size_t next_new = 0;
  auto record = [&](std::uint32_t page_no, PageBuf buf, std::uint8_t flags) -> Status {
    if (auto st = w.AppendIndexPage(page_no, buf, flags); !st) return st;
    pages_to_write.push_back(redo::PageToWrite{page_no, std::move(buf)});
    return Ok();
  };

  if (req.root_page_no == 0) {
    AllocatedPage& root = new_index_pages[next_new++];
    root.page.data()[isDataPageNumbersIdx] = 1;
    appendPair(root.page.span(), req.since, data.page.pageNo());
    if (auto st = record(root.page.pageNo(), root.page.buf(), redo::FlagNewRoot | reusedFlag(root));
        !st) {
      return giveUp(st.error());
    }
  } else {
    std::uint32_t child = data.page.pageNo();
    for (std::size_t level = path.legs.size(); level-- > 0;) {
      pathLeg& leg = path.legs[level];
      if (leg_changes && level == changed_leg) {
        leg_copy = PageBuf::Zeroed(IndexPageSize);
        std::memcpy(leg_copy.data(), leg.data.data(), IndexPageSize);
        appendPair(leg_copy.span(), req.since, child);
        if (auto st = w.AppendIndexPage(leg.page_no, leg_copy, 0); !st) return giveUp(st.error());
        pages_to_write.push_back(redo::PageToWrite{leg.page_no, leg.data.buf()});
        break;
      }
      // The leg is full: start a new page beside it.
      AllocatedPage& sibling = new_index_pages[next_new++];
      appendPair(sibling.page.span(), req.since, child);
      if (level == path.legs.size() - 1) sibling.page.data()[isDataPageNumbersIdx] = 1;
      if (auto st = record(sibling.page.pageNo(), sibling.page.buf(), reusedFlag(sibling)); !st) {
        return giveUp(st.error());
      }
      if (level > 0) {
        child = sibling.page.pageNo();
        continue;
      }
      // The full page was the root: a new root above it and its new sibling.
      const std::uint32_t sibling_no = sibling.page.pageNo();
      AllocatedPage& root = new_index_pages[next_new++];
      appendPair(root.page.span(), getSince(leg.data.span()), leg.page_no);
      appendPair(root.page.span(), req.since, sibling_no);
      if (auto st =
              record(root.page.pageNo(), root.page.buf(), redo::FlagNewRoot | reusedFlag(root));
          !st) {
        return giveUp(st.error());
      }
    }
  }

  if (auto st = w.Close(); !st) return giveUp(st.error());
  QUARVEL_CRASH_POINT("atree.after-redo");
  if (leg_copy) {
    std::memcpy(path.legs[changed_leg].data.data(), leg_copy.data(), IndexPageSize);
  }

  // Written here rather than by the page writer: the append would only wait
  // for it, and a hand-over each way costs more than the writes, which land
  // in the kernel's cache. The references held keep the pages cached until
  // the file has their bytes. A failed write leaves the files in doubt after
  // the REDO file is complete, as on the page writer.
  if (auto st = writePages(redo::PageToWrite{data.page.pageNo(), data.page.buf()}, pages_to_write);
      !st) {
    Abort(AbortCode::WriteToAtreeFailed, st.error());
  }
  {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    ++written_seq_;
  }
  waitWrittenPagesDurable();

  data.page.release();
  for (pathLeg& leg : path.legs) leg.data.release();
  for (AllocatedPage& p : new_index_pages) p.page.release();
  return w.GetReport();
}

Result<PageLists> Atree::GetAllPages(std::uint32_t root_page_no) {
  PageLists lists;
  auto root = fetchIndexPage(root_page_no);
  if (!root) return Fail(root.error().wrap(fmt::format("fetchIndexPage({})", root_page_no)));
  lists.index_pages.push_back(root_page_no);
  if (isDataPageNumbers(root->span())) {
    lists.data_pages = listPageNumbers(root->span());
    return lists;
  }

  struct Level {
    PageRef page;
    int idx = 0;
    int child_qty = 0;
  };
  std::vector<Level> stack;
  const int root_qty = entriesQty(root->span());
  stack.push_back(Level{std::move(*root), 0, root_qty});
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.idx >= top.child_qty) {
      stack.pop_back();  // gives the page back
      continue;
    }
    const std::uint32_t child_no = getPageNo(top.page.span(), top.idx++);
    auto child = fetchIndexPage(child_no);
    if (!child) return Fail(child.error().wrap(fmt::format("fetchIndexPage({})", child_no)));
    lists.index_pages.push_back(child_no);
    if (isDataPageNumbers(child->span())) {
      std::vector<std::uint32_t> pages = listPageNumbers(child->span());
      lists.data_pages.insert(lists.data_pages.end(), pages.begin(), pages.end());
    } else {
      const int qty = entriesQty(child->span());
      stack.push_back(Level{std::move(*child), 0, qty});
    }
  }
  return lists;
}

}  // namespace quarvel::atree

namespace quarvel::atree {

Result<PageLists> Atree::GetReachablePages(std::uint32_t root_page_no) {
  PageLists lists;
  std::vector<std::uint32_t> pending{root_page_no};  // depth first, root first
  while (!pending.empty()) {
    const std::uint32_t page_no = pending.back();
    pending.pop_back();
    lists.index_pages.push_back(page_no);
    auto page = fetchIndexPage(page_no);
    if (!page) {
      if (page.error().Is(Error::Kind::kDamaged)) continue;
      return Fail(page.error().wrap(fmt::format("fetchIndexPage({})", page_no)));
    }
    std::vector<std::uint32_t> children = listPageNumbers(page->span());
    if (isDataPageNumbers(page->span())) {
      lists.data_pages.insert(lists.data_pages.end(), children.begin(), children.end());
    } else {
      pending.insert(pending.end(), children.rbegin(), children.rend());
    }
  }
  return lists;
}

}  // namespace quarvel::atree
