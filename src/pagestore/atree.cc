/*
 * Keeps the fixed-size pages of an index file and a data file in one cache with one byte limit,
 * and hands them out as counted PageRefs. A fetch is served from the cache or waits for a read of
 * the page; an allocation picks a page number and caches a zeroed buffer under it. Pages that are
 * referenced or have writes pending are pinned, and the rest may be evicted. mutex_ guards the
 * page maps, cache lists, page counts and write queue, and methods ending in Locked expect the
 * caller to hold it. Run starts the writer and syncer threads, which must be running before
 * ApplyREDO, since that waits for its task to finish.
 */
#include "pagestore/atree.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/abort.h"
#include "foundation/stats.h"

namespace quarvel::atree {
namespace {

[[nodiscard]] Result<bool> isFileExist(fs::FileSystem& fsys, const std::string& name) {
  return fsys.Exists(name);
}

struct OpenedFile {
  std::unique_ptr<fs::File> file;
  std::uint32_t allocated_pages_qty = 0;
};

// The page count comes from the file size alone. With 4096-byte pages, a size of 10000 has a
// partial page of 1808 bytes, is cut to 8192 and counts as 2 pages.
[[nodiscard]] Result<OpenedFile> openFile(fs::FileSystem& fsys, const std::string& name,
                                          std::size_t page_size, Logger* logger) {
  auto file = fsys.Open(name, fs::kRead | fs::kWrite);
  if (!file) return Fail(file.error());
  auto size = (*file)->Size();
  if (!size) return Fail(size.error());
  if (const std::uint64_t partial = *size % page_size; partial != 0) {
    // Pages are only ever written whole, and a page append is acknowledged
    // only after its pages are synced: bytes past the last whole page are a
    // page write that was cut short (a full disk, a crash), whose append was
    // never acknowledged and whose REDO file, if it was complete, writes the
    // page again at start-up.
    const std::uint64_t whole = *size - partial;
    if (auto st = (*file)->Truncate(whole); !st) {
      return Fail(st.error().wrap(
          fmt::format("the file size {} is not a multiple of the page size {}", *size, page_size)));
    }
    // *size keeps the old length until both the cut and its sync have succeeded, so the count
    // below rests on a length that is already forced out.
    if (auto st = (*file)->Sync(); !st) return Fail(st.error());
    if (logger != nullptr) {
      logger->Printf(
          "{}: cut back to {} bytes, {} bytes of a partial page beyond the last whole "
          "page dropped (a page write cut short)",
          name, whole, partial);
    }
    *size = whole;
  }
  const std::uint64_t pages = *size / page_size;
  // Compared in 64 bits, before the cast below narrows the count.
  if (pages > kMaxPages) return Failf("allocated pages {} is > max pages {}", pages, kMaxPages);
  return OpenedFile{std::move(*file), static_cast<std::uint32_t>(pages)};
}

}  // namespace

// Gives up this object's own reference, then takes over the other's without touching the page's
// count. The source is left with a null tree_, so its later release does nothing. Without the
// self-assignment test, release() would drop the reference that is about to be kept.
PageRef& PageRef::operator=(PageRef&& other) noexcept {
  if (this != &other) {
    release();
    tree_ = std::exchange(other.tree_, nullptr);
    kind_ = other.kind_;
    page_no_ = std::exchange(other.page_no_, 0);
    buf_ = std::exchange(other.buf_, PageBuf());
  }
  return *this;
}

// Clearing tree_ first makes a second call return at once, so one reference is never counted down
// twice.
void PageRef::release() {
  if (tree_ == nullptr) return;
  Atree* tree = std::exchange(tree_, nullptr);
  if (kind_ == PageKind::kIndex) {
    tree->releaseIndexPage(page_no_);
  } else {
    tree->releaseDataPage(page_no_);
  }
  buf_ = PageBuf();
}

Atree::Atree() {
  index_.kind = PageKind::kIndex;
  index_.page_size = IndexPageSize;
  index_.release_name = "releaseIndexPage";
  data_.kind = PageKind::kData;
  data_.page_size = DataPageSize;
  data_.release_name = "releaseDataPage";
}

// Accepts both files or neither; one without the other is an error, found before either is opened,
// so a missing half is not silently created empty. The threads are not started here, and a failure
// part way destroys a tree that has none to join.
Result<std::unique_ptr<Atree>> Atree::New(const Options& options) {
  if (options.dir.empty()) return Fail("Dir option is required");
  if (options.redo_dir.empty()) return Fail("RedoDir option is required");
  if (options.database_name.empty()) return Fail("DatabaseName option is required");
  if (options.data_free_list == nullptr) return Fail("DataFreeList option is required");
  if (options.index_free_list == nullptr) return Fail("IndexFreeList option is required");

  fs::FileSystem& fsys = *options.file_system;
  const std::string index_name = fs::JoinPath(options.dir, options.database_name + ".index");
  const std::string data_name = fs::JoinPath(options.dir, options.database_name + ".data");

  auto index_exists = isFileExist(fsys, index_name);
  if (!index_exists) return Fail(index_exists.error().wrap("check index file is exist"));
  auto data_exists = isFileExist(fsys, data_name);
  if (!data_exists) return Fail(data_exists.error().wrap("check data file is exist"));

  std::unique_ptr<Atree> tree(new Atree());
  tree->fs_ = &fsys;
  tree->redo_dir_ = options.redo_dir;
  tree->cache_size_ = options.cache_size;
  tree->index_.free_list = options.index_free_list;
  tree->data_.free_list = options.data_free_list;

  if (*index_exists && *data_exists) {
    auto index = openFile(fsys, index_name, IndexPageSize, options.logger);
    if (!index) return Fail(index.error().wrap("open index file"));
    auto data = openFile(fsys, data_name, DataPageSize, options.logger);
    if (!data) return Fail(data.error().wrap("open data file"));
    tree->index_.file = std::move(index->file);
    tree->index_.allocated_pages_qty = index->allocated_pages_qty;
    tree->data_.file = std::move(data->file);
    tree->data_.allocated_pages_qty = data->allocated_pages_qty;
  } else if (*index_exists) {
    return Fail("not found data file");
  } else if (*data_exists) {
    return Fail("not found index file");
  } else {
    auto index = fsys.Open(index_name, fs::kRead | fs::kWrite | fs::kCreate, filePerm);
    if (!index) return Fail(index.error());
    auto data = fsys.Open(data_name, fs::kRead | fs::kWrite | fs::kCreate, filePerm);
    if (!data) return Fail(data.error());
    // The log will soon name pages of these files: their entries must survive
    // a power cut like the pages themselves.
    if (auto st = fsys.SyncDir(options.dir); !st) return Fail(st.error());
    tree->index_.file = std::move(*index);
    tree->data_.file = std::move(*data);
  }
  return tree;
}

// The writer is joined before writer_done_ is set, so the syncer cannot be told to end while
// writes may still be produced. If Run was never called neither thread is joinable and both joins
// are skipped.
Atree::~Atree() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  write_signal_.notify();
  if (writer_.joinable()) writer_.join();
  {
    // The syncer forces what the writer wrote last, then ends.
    std::lock_guard<std::mutex> lock(mutex_);
    writer_done_ = true;
  }
  sync_signal_.notify();
  if (syncer_.joinable()) syncer_.join();
}

// Call at most once: assigning to a std::thread that is still joinable terminates the process.
// Both threads hold this pointer until the destructor joins them.
void Atree::Run() {
  writer_ = std::thread([this] { pageWriter(); });
  syncer_ = std::thread([this] { pageSyncer(); });
}

Result<PageRef> Atree::fetchIndexPage(std::uint32_t page_no) { return fetch(index_, page_no); }
Result<PageRef> Atree::fetchDataPage(std::uint32_t page_no) { return fetch(data_, page_no); }
AllocatedPage Atree::allocIndexPage() { return alloc(index_); }
AllocatedPage Atree::allocDataPage() { return alloc(data_); }
void Atree::releaseIndexPage(std::uint32_t page_no) { release(index_, page_no); }
void Atree::releaseDataPage(std::uint32_t page_no) { release(data_, page_no); }
void Atree::DeleteIndexPages(std::span<const std::uint32_t> page_numbers) {
  deletePages(index_, page_numbers);
}
void Atree::DeleteDataPages(std::span<const std::uint32_t> page_numbers) {
  deletePages(data_, page_numbers);
}

// Threads that miss the same page share one read. If three miss page 7 together, their slots make
// the list 1, 2 and 3 long, and only the first calls readPage; the others block in slot.get(). The
// slot lives on this stack while waits points to it, so no path may return between queueing it and
// get().
Result<PageRef> Atree::fetch(PageFile& pf, std::uint32_t page_no) {
  ReadSlot slot;
  bool first_waiter = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = pf.pages.find(page_no); it != pf.pages.end()) {
      stats::Inc(stats::Global().page_cache_hits);
      // Only the step from 0 to 1 can change the page's list; at higher counts it is pinned
      // already.
      if (++it->second.reference_count == 1) placeLocked(it->second);
      return PageRef(this, pf.kind, page_no, it->second.buf);
    }
    // Queued under the same lock as the failed lookup, so the page cannot enter the cache between
    // the two.
    auto& waiters = pf.waits[page_no];
    waiters.push_back(&slot);
    first_waiter = waiters.size() == 1;
  }
  if (first_waiter) readPage(pf, page_no);
  // The read checked the checksum and counted our reference before caching.
  Result<PageBuf> read = slot.get();
  if (!read) return Fail(std::move(read.error()));
  return PageRef(this, pf.kind, page_no, std::move(*read));
}

// Takes a number from the free list, then from the abandoned ones, and only then grows the count.
// Numbers start at 1, which lets 0 from ReservePage mean that none is free. An abandoned number is
// not marked reused, so reserveSpace still reserves its place in the file.
AllocatedPage Atree::alloc(PageFile& pf) {
  PageBuf buf = PageBuf::Zeroed(pf.page_size);
  std::uint32_t page_no = pf.free_list->ReservePage();  // outside mutex_: its own lock
  const bool reused = page_no != 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reused) {
      if (!pf.abandoned.empty()) {
        // The smallest first, so that the file grows as little as it can.
        auto smallest = std::min_element(pf.abandoned.begin(), pf.abandoned.end());
        page_no = *smallest;
        pf.abandoned.erase(smallest);
      } else {
        // Tested before the increment, so kMaxPages itself is the last number given out.
        if (pf.allocated_pages_qty == kMaxPages) {
          Abort(AbortCode::MaxAtreeSizeExceeded, "no space in Atree index");
        }
        page_no = ++pf.allocated_pages_qty;
      }
    }
    // Inserted with one reference and therefore pinned, so the eviction that follows cannot drop
    // the new page itself.
    insertLocked(pf, page_no, buf, 1);
    evictLocked();
  }
  return AllocatedPage{PageRef(this, pf.kind, page_no, std::move(buf)), reused};
}

// Page 1 lies at offset 0, so with 4096-byte pages page 3 starts at 8192. The widening comes
// before the multiplication, or offsets from 4 GiB on would wrap.
Status Atree::reserveSpace(PageFile& pf, const AllocatedPage& page) {
  if (page.is_reused) return Ok();
  const std::uint64_t offset = static_cast<std::uint64_t>(page.page.pageNo() - 1u) * pf.page_size;
  return pf.file->Reserve(offset, pf.page_size);
}

// Undoes alloc for a page that will not be used. A page no longer held is left alone, so its
// number is not returned twice.
void Atree::giveBack(PageFile& pf, AllocatedPage& page) {
  if (!page.page.held()) return;
  const std::uint32_t page_no = page.page.pageNo();
  page.page.release();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The page may be gone already, because the release above can evict it.
    if (auto it = pf.pages.find(page_no); it != pf.pages.end()) eraseLocked(pf, it);
    if (!page.is_reused) pf.abandoned.push_back(page_no);
  }
  // The number is returned last. Earlier, another alloc could take it and cache a new buffer,
  // which the erase above would then remove.
  if (page.is_reused) pf.free_list->UnreservePage(page_no);  // outside mutex_: its own lock
}

// A page that is not cached is no error: deletePages can remove one that is still referenced, and
// its PageRef keeps its own buffer. A cached page whose count is already 0 aborts.
void Atree::release(PageFile& pf, std::uint32_t page_no) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pf.pages.find(page_no);
  if (it == pf.pages.end()) return;
  if (it->second.reference_count > 0) {
    if (--it->second.reference_count == 0) {
      placeLocked(it->second);
      evictLocked();
    }
    return;
  }
  Abort(AbortCode::ReferenceCountBug,
        fmt::format("call {} on page {} with reference count = {}", pf.release_name, page_no,
                    it->second.reference_count));
}

// Removes pages from the cache only, whatever their reference counts or pending writes; the file
// and the free list are untouched.
void Atree::deletePages(PageFile& pf, std::span<const std::uint32_t> page_numbers) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::uint32_t n : page_numbers) {
    if (auto it = pf.pages.find(n); it != pf.pages.end()) eraseLocked(pf, it);
  }
}

Atree::CachedPage& Atree::insertLocked(PageFile& pf, std::uint32_t page_no, PageBuf buf,
                                       int refs) {
  // An older copy goes first, so that its list node is not orphaned and its bytes are not counted
  // twice.
  if (auto old = pf.pages.find(page_no); old != pf.pages.end()) eraseLocked(pf, old);
  CachedPage& page = pf.pages[page_no];
  page.buf = std::move(buf);
  page.reference_count = refs;
  // Every page starts in pinned_; placeLocked then moves it if refs is 0.
  page.node = pinned_.insert(pinned_.end(), CacheKey{pf.kind, page_no});
  cached_bytes_ += pf.page_size;
  placeLocked(page);
  return page;
}

// The evictable flag must name the list that really holds the node, since erasing through the
// wrong list is undefined. The map entry goes last because it owns the node iterator.
void Atree::eraseLocked(PageFile& pf, PageMap::iterator it) {
  (it->second.evictable ? evictable_ : pinned_).erase(it->second.node);
  cached_bytes_ -= pf.page_size;
  pf.pages.erase(it);
}

// Restores the rule that a page is in evictable_ exactly when it has no references and no pending
// writes. Call it after changing either count. Pages join at the end, so the front of evictable_
// is the one that became evictable longest ago.
void Atree::placeLocked(CachedPage& page) {
  const bool evictable = page.reference_count == 0 && page.writes_pending == 0;
  if (evictable == page.evictable) return;
  CacheList& from = page.evictable ? evictable_ : pinned_;
  CacheList& to = evictable ? evictable_ : pinned_;
  // splice keeps the node (and every iterator to it) and allocates nothing.
  to.splice(to.end(), from, page.node);
  page.evictable = evictable;
}

// Adds delta to the page's pending writes. A page awaiting its write must stay cached, or a fetch
// would read older bytes from the file.
void Atree::notePendingWriteLocked(PageFile& pf, std::uint32_t page_no, const PageBuf& buf,
                                   int delta) {
  auto it = pf.pages.find(page_no);
  // Only the cached bytes themselves: a task that writes other bytes for the
  // page (a REDO file's) is followed by the page's deletion from the cache.
  if (it == pf.pages.end() || !it->second.buf.SharesWith(buf)) return;
  it->second.writes_pending += delta;
  placeLocked(it->second);
}

// Stops at the limit or when nothing is evictable, so pinned pages can hold the cache above
// cache_size_. With a limit of 8192 and three 4096-byte pages, one eviction is enough.
void Atree::evictLocked() {
  while (cached_bytes_ > cache_size_ && !evictable_.empty()) {
    // Copied, because eraseLocked destroys the list node that holds the key.
    const CacheKey key = evictable_.front();
    PageFile& pf = of(key.kind);
    eraseLocked(pf, pf.pages.find(key.page_no));
  }
}

// Pending writes are counted before the task is queued, under one lock, so its pages cannot be
// evicted in between. The counting also has to precede the move, which empties the task.
void Atree::appendWriteTaskToQueue(WriteTask task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notePendingWriteLocked(data_, task.data_page.page_no, task.data_page.data, 1);
    for (const redo::PageToWrite& p : task.index_pages) {
      notePendingWriteLocked(index_, p.page_no, p.data, 1);
    }
    write_tasks_queue_.push_back(std::move(task));
  }
  write_signal_.notify();
}

// Blocks until the task is done. The page numbers are copied out first, because the task is moved
// into the queue.
void Atree::ApplyREDO(WriteTask task) {
  auto done = std::make_shared<WaitHandle>();
  task.wait_ch = done;
  const std::uint32_t data_page_no = task.data_page.page_no;
  std::vector<std::uint32_t> index_page_nos;
  for (const auto& p : task.index_pages) index_page_nos.push_back(p.page_no);
  appendWriteTaskToQueue(std::move(task));
  done->wait();
  // A cached copy would now be older than the file.
  deletePages(data_, std::span<const std::uint32_t>(&data_page_no, 1));
  deletePages(index_, index_page_nos);
  // An append that died before its new pages reached the file left the file
  // shorter than they need, so the count taken at open missed them: count them
  // now, or the next allocation would hand out the same numbers again.
  std::lock_guard<std::mutex> lock(mutex_);
  // The count only rises: with 5 pages counted, a task for page 7 makes it 7 and the next new page
  // is 8, while a task for page 3 leaves it at 5.
  data_.allocated_pages_qty = std::max(data_.allocated_pages_qty, data_page_no);
  for (std::uint32_t n : index_page_nos) {
    index_.allocated_pages_qty = std::max(index_.allocated_pages_qty, n);
  }
}

// An empty result means the page is not cached, as distinct from cached with 0 references.
std::optional<int> Atree::cachedReferenceCount(PageKind kind, std::uint32_t page_no) {
  PageFile& pf = of(kind);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pf.pages.find(page_no);
  if (it == pf.pages.end()) return std::nullopt;
  return it->second.reference_count;
}

// Covers both files and pinned pages too, so it can exceed the cache limit.
std::uint64_t Atree::cachedBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cached_bytes_;
}

// Abandoned numbers stay included, since giveBack does not lower the count.
std::uint32_t Atree::allocatedPagesQty(PageKind kind) {
  PageFile& pf = of(kind);
  std::lock_guard<std::mutex> lock(mutex_);
  return pf.allocated_pages_qty;
}

}  // namespace quarvel::atree
