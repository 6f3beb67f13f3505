// Atree: the page files of a database, their page cache, the page writer and
// page syncer threads, and the per-metric trees stored in them.
//
// The index file holds 1024-byte index pages, the data file 8192-byte data
// pages (layouts in docs/format/pages.md). Page n of a file occupies bytes
// (n - 1) * size to n * size - 1; numbers count from 1 and 0 means "no page".
//
// Pages are only ever reached through this object:
//  - fetchIndexPage / fetchDataPage return a PageRef, a held reference to the
//    cached page; a page not yet cached is read by the fetch that first
//    missed it, on its own thread, and every fetch of the same page that
//    comes meanwhile waits for that read and shares it. A fetch that misses
//    pays one file read and no hand-over to another thread (two wake-ups,
//    which cost more than a read from the kernel's cache). A page is cached
//    only once it passed its checksum, so a damaged page fails every fetch.
//  - allocIndexPage / allocDataPage hand out a zero-filled page, reusing a
//    number from the free list first, else growing the file's page count.
//  - AppendDataPage writes its pages itself, on the appending thread, and
//    forces them to disk there too (waitWrittenPagesDurable). The append pays no hand-over to another thread, and a sync under way that
//    began after an append's writes serves it as well.
//  - appendWriteTaskToQueue hands pages to the page writer thread, which writes
//    each batch and passes it to the page syncer thread, which forces both
//    files to disk; a task's wait handle closes after the sync. Start-up
//    recovery (ApplyREDO) goes this way.
// A page's bytes are shared (PageBuf) by the cache and all holders.
//
// The cache has a byte budget (Options::cache_size, both files together).
// Pages nobody holds and no write task waits to write are kept in least
// recently released order; whenever the cache holds more bytes than the
// budget, the oldest of them are forgotten until it fits again. A page with a
// reference, and a cached page whose bytes a queued write task carries, is
// never forgotten, so the cache may exceed the budget while they last. A
// forgotten page is read from its file again by the next fetch, and checked
// again like any page read: the file holds what the cache held, because a
// page leaves the cache only once its last queued write is done. Deleted
// pages (DeleteIndexPages / DeleteDataPages) leave the cache at once.
//
// Threads: every method may be called from any thread. One lock (mutex_)
// guards the counters, the cache, the wait lists, the read lists and the write
// queue; it is never held across file I/O, a wait, or a call into a free list.
// Page contents are not guarded by it: the metric locks of the database ensure
// that a tree's pages change only under the appending thread while nobody
// reads that metric.
//
// Crash points (test builds): "redo.after-record" (a REDO file without its
// checksum), "atree.after-redo" (a complete REDO file, no page written),
// "atree.after-data-page" (the data page written, its index pages not),
// "atree.after-write" (every page of the batches written and synced, the
// appends that wait for durable pages not yet told).
//
// Disk space: a page append reserves the file space of every page it adds to
// a file (fs::File::Reserve) before it writes or changes anything, so a full
// disk fails the append with an error of kind kNoSpace and leaves the tree,
// the cache and the files as they were; the page writer then only writes into
// space already set aside. A page file that ends in a partial page (a page
// write cut short, on a file system that cannot reserve) is cut back to its
// last whole page when it is opened, with a log line: no page was ever
// complete there, and the REDO file of its append writes it again.
//
// Faults that leave the files in doubt end the process through Abort: a failed
// page write (WriteToAtreeFailed), no page numbers left (MaxAtreeSizeExceeded),
// a release without a reference (ReferenceCountBug), a tree whose last data
// page is not the one the caller knows (WrongPrevPageNo).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pagestore/atree_freelist.h"
#include "pagestore/page_buf.h"
#include "pagestore/page_layout.h"
#include "pagestore/redo_report.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/sync.h"

namespace quarvel::atree {

inline constexpr unsigned filePerm = 0770;
inline constexpr std::uint32_t kMaxPages = 4294967295u;
inline constexpr std::uint64_t kDefaultCacheSize = 256ull << 20;

enum class PageKind : std::uint8_t { kIndex, kData };

class Atree;

// One held reference to a cached page, given back exactly once: by release()
// or, failing that, by the destructor. Move-only; must not outlive its Atree.
class PageRef {
 public:
  PageRef() = default;
  PageRef(PageRef&& other) noexcept { *this = std::move(other); }
  PageRef& operator=(PageRef&& other) noexcept;
  PageRef(const PageRef&) = delete;
  PageRef& operator=(const PageRef&) = delete;
  ~PageRef() { release(); }

  std::uint32_t pageNo() const { return page_no_; }
  const PageBuf& buf() const { return buf_; }
  std::uint8_t* data() const { return buf_.data(); }
  std::span<std::uint8_t> span() const { return buf_.span(); }
  bool held() const { return tree_ != nullptr; }

  // Gives the reference back now; later calls do nothing.
  void release();

 private:
  friend class Atree;
  PageRef(Atree* tree, PageKind kind, std::uint32_t page_no, PageBuf buf)
      : tree_(tree), kind_(kind), page_no_(page_no), buf_(std::move(buf)) {}

  Atree* tree_ = nullptr;
  PageKind kind_ = PageKind::kIndex;
  std::uint32_t page_no_ = 0;
  PageBuf buf_;
};

struct AllocatedPage {
  PageRef page;            // zero-filled, cached, one reference held
  bool is_reused = false;  // the number came from the free list
};

// Pages for the page writer. wait_ch is closed once every page of the task is
// written and forced to disk.
struct WriteTask {
  std::shared_ptr<WaitHandle> wait_ch;
  redo::PageToWrite data_page;
  std::vector<redo::PageToWrite> index_pages;
};

struct Options {
  std::string dir;
  std::string redo_dir;
  std::string database_name;
  FreeList* data_free_list = nullptr;   // not owned; outlives the Atree
  FreeList* index_free_list = nullptr;  // not owned; outlives the Atree
  fs::FileSystem* file_system = &fs::DefaultFileSystem();
  Logger* logger = nullptr;  // not owned; null: no log lines
  // Bytes of pages kept cached when nobody holds them; 0 keeps none.
  std::uint64_t cache_size = kDefaultCacheSize;
};

// What AppendDataPage needs: the full in-memory page of a metric and the
// measure whose arrival overflowed it (recorded in the REDO file only).
struct AppendDataPageReq {
  std::uint32_t metric_id = 0;
  std::uint32_t timestamp = 0;
  double value = 0;
  std::uint32_t since = 0;         // oldest timestamp in the page
  std::uint32_t root_page_no = 0;  // 0: the metric has no tree yet
  std::uint32_t prev_page_no = 0;  // the metric's last data page, 0 if none
  // The chunks of the two compressed streams, in order; the first
  // timestamps_size (values_size) bytes of their concatenation are the stream.
  std::vector<std::span<const std::uint8_t>> timestamps_chunks;
  std::uint16_t timestamps_size = 0;
  std::vector<std::span<const std::uint8_t>> values_chunks;
  std::uint16_t values_size = 0;
};

struct PageLists {
  std::vector<std::uint32_t> data_pages;   // in time order
  std::vector<std::uint32_t> index_pages;  // depth-first, root first
};

// The right edge of a tree: the index pages from the root down, each held.
struct pathLeg {
  std::uint32_t page_no = 0;
  PageRef data;
};
struct pathToDataPage {
  std::vector<pathLeg> legs;  // root first
  std::uint32_t last_page_no = 0;
};

class Atree {
 public:
  // Opens both page files, or creates both when neither exists; a file that
  // ends in a partial page is cut back to its whole pages (logged). Errors:
  // "Dir option is required", "RedoDir option is required",
  // "DatabaseName option is required", "DataFreeList option is required",
  // "IndexFreeList option is required", "check index file is exist: %s",
  // "check data file is exist: %s", "open index file: %s", "open data file: %s",
  // "not found data file", "not found index file", or the file system's error
  // when creating a file.
  [[nodiscard]] static Result<std::unique_ptr<Atree>> New(const Options& options);

  // Stops the page writer after it has written everything queued.
  ~Atree();
  Atree(const Atree&) = delete;
  Atree& operator=(const Atree&) = delete;

  // Starts the page writer and page syncer threads; call once. A queued write
  // task waits until they run.
  void Run();

  // Told once per page that fails its checksum or that its file does not hold
  // whole (the error's kind is kDamaged), on the thread of the fetch that read
  // it, with no lock held. Every fetch of such a page fails; it is never cached. Set
  // before Run.
  using DamagedPageHandler = std::function<void(PageKind, std::uint32_t page_no, const Error&)>;
  void SetDamagedPageHandler(DamagedPageHandler handler) {
    on_damaged_page_ = std::move(handler);
  }

  // ---- tree operations ----

  // Stores a full in-memory page as the metric's next data page and links it
  // into the metric's tree. REQUIRES: the metric's exclusive lock. On success
  // the REDO file of the report is complete and durable and every page is
  // written and forced to disk, all on the calling thread.
  // On an error nothing has changed: no page was
  // queued, no cached page altered, the page numbers are given back and an
  // unfinished REDO file is removed. Errors: reading the tree's right edge,
  // reserving space for new pages (kind kNoSpace on a full disk), the REDO
  // writer. Two faults are no errors but stop the process, since the files
  // would be left in doubt: a tree whose last data page is not
  // req.prev_page_no (WrongPrevPageNo), no page numbers left
  // (MaxAtreeSizeExceeded).
  [[nodiscard]] Result<redo::Report> AppendDataPage(const AppendDataPageReq& req);

  // Every page of the tree under root. REQUIRES: the metric is locked.
  [[nodiscard]] Result<PageLists> GetAllPages(std::uint32_t root_page_no);
  // The same for a tree with damaged index pages, to free what can be freed:
  // a damaged index page is listed (its number is known from its parent) but
  // not entered, so the pages under it stay out of both lists. Fails only on
  // errors that are not damage. REQUIRES: the metric is locked.
  [[nodiscard]] Result<PageLists> GetReachablePages(std::uint32_t root_page_no);

  // Writes the pages of a REDO file again and returns once they are on disk.
  // For start-up recovery, after Run.
  void ApplyREDO(WriteTask task);

  // Forget cached pages (numbers not cached are ignored); called once the pages
  // went back to the free lists.
  void DeleteIndexPages(std::span<const std::uint32_t> page_numbers);
  void DeleteDataPages(std::span<const std::uint32_t> page_numbers);

  // ---- inside the page store (cursor, selection, tests) ----

  // The data page holding timestamp (the one with the greatest first key not
  // above it, or the first one), held. Errors: "fetchIndexPage(%d): %s",
  // "fetchDataPage(%d): %s".
  [[nodiscard]] Result<PageRef> findDataPage(std::uint32_t root_page_no, std::uint32_t timestamp);
  // Error: "FetchIndexPage(%d): %s".
  [[nodiscard]] Result<pathToDataPage> findPathToLastPage(std::uint32_t root_page_no);

  // Errors: the read error, "read %d instead of %d" for a page beyond the end
  // of the file, "calculatedCRC %d not equal storedCRC %d" for a damaged page.
  [[nodiscard]] Result<PageRef> fetchIndexPage(std::uint32_t page_no);
  [[nodiscard]] Result<PageRef> fetchDataPage(std::uint32_t page_no);
  // A page number from the free list, else a new one. No error: running out of
  // page numbers stops the process with MaxAtreeSizeExceeded.
  AllocatedPage allocIndexPage();
  AllocatedPage allocDataPage();
  // Prefer PageRef; these give back one reference of a cached page and end the
  // process when it has none. A page not cached is ignored.
  void releaseIndexPage(std::uint32_t page_no);
  void releaseDataPage(std::uint32_t page_no);
  void appendWriteTaskToQueue(WriteTask task);

  // The reference count of a cached page, none when it is not cached.
  std::optional<int> cachedReferenceCount(PageKind kind, std::uint32_t page_no);
  // Pages each file has.
  std::uint32_t allocatedPagesQty(PageKind kind);
  // Bytes of all cached pages, held or not.
  std::uint64_t cachedBytes();

 private:
  using ReadSlot = OneShot<Result<PageBuf>>;
  struct CacheKey {
    PageKind kind;
    std::uint32_t page_no;
  };
  // Cached pages in the order they became unheld (oldest first), and the
  // others; every cached page has one node in one of the two.
  using CacheList = std::list<CacheKey>;
  struct CachedPage {
    PageBuf buf;
    int reference_count = 0;
    int writes_pending = 0;  // queued write tasks that carry these bytes
    bool evictable = false;  // node is in evictable_, else in pinned_
    CacheList::iterator node;
  };
  using PageMap = std::unordered_map<std::uint32_t, CachedPage>;
  // Everything kept per page file; the members below file are guarded by mutex_.
  struct PageFile {
    PageKind kind;
    std::size_t page_size;
    const char* release_name;  // for the reference-count message
    FreeList* free_list = nullptr;
    std::unique_ptr<fs::File> file;
    std::uint32_t allocated_pages_qty = 0;
    PageMap pages;
    std::unordered_map<std::uint32_t, std::vector<ReadSlot*>> waits;
    std::unordered_set<std::uint32_t> damage_reported;  // on_damaged_page was told
    // Numbers beyond the file's pages that an append gave back unused; handed
    // out again before the file grows further.
    std::vector<std::uint32_t> abandoned;
  };

  Atree();
  PageFile& of(PageKind kind) { return kind == PageKind::kIndex ? index_ : data_; }

  Result<PageRef> fetch(PageFile& pf, std::uint32_t page_no);
  AllocatedPage alloc(PageFile& pf);
  void release(PageFile& pf, std::uint32_t page_no);
  // Sets aside the file space of a page that grows the file; a page reused
  // from the free list lies inside the file already.
  [[nodiscard]] Status reserveSpace(PageFile& pf, const AllocatedPage& page);
  // Undoes an allocation whose append gave up: the reference is dropped, the
  // page leaves the cache and its number goes back where it came from.
  void giveBack(PageFile& pf, AllocatedPage& page);
  void deletePages(PageFile& pf, std::span<const std::uint32_t> page_numbers);

  // The cache's bookkeeping; each REQUIRES mutex_.
  // Caches buf as page_no with refs references, replacing an older entry.
  CachedPage& insertLocked(PageFile& pf, std::uint32_t page_no, PageBuf buf, int refs);
  void eraseLocked(PageFile& pf, PageMap::iterator it);
  // Moves the page's node to the list its counts call for.
  void placeLocked(CachedPage& page);
  // Counts a queued write of buf on the cached page_no, or takes it back.
  void notePendingWriteLocked(PageFile& pf, std::uint32_t page_no, const PageBuf& buf, int delta);
  // Forgets the oldest unheld pages until the cache fits its budget.
  void evictLocked();

  // Reads page_no for the fetches waiting for it (pf.waits), caches it when
  // it passed its checksum, and serves them all. No lock held on entry.
  void readPage(PageFile& pf, std::uint32_t page_no);
  // Writes one append's pages to the files (index pages get their checksum
  // first). On the page writer thread or, for AppendDataPage, its caller's.
  [[nodiscard]] Status writePages(const redo::PageToWrite& data_page,
                                  const std::vector<redo::PageToWrite>& index_pages);
  // Returns once every page AppendDataPage wrote before the call is on stable
  // storage. Any thread. A sync that began after those writes and is still
  // under way is waited for; without one the caller forces both files itself,
  // at once, beside any other sync (no thread waits for a sync that began
  // too early to serve it). A failed sync ends the process with
  // WriteToAtreeFailed.
  void waitWrittenPagesDurable();
  void pageWriter();
  [[nodiscard]] Status writeTasks();
  void pageSyncer();
  // One sync of both files for every batch written so far.
  [[nodiscard]] Status syncBatches();

  fs::FileSystem* fs_ = nullptr;
  std::string redo_dir_;
  DamagedPageHandler on_damaged_page_;  // set before Run, then read-only

  std::mutex mutex_;
  PageFile index_;
  PageFile data_;
  std::vector<WriteTask> write_tasks_queue_;  // guarded by mutex_
  std::uint64_t cache_size_ = kDefaultCacheSize;  // set by New, then read-only
  CacheList evictable_;                           // guarded by mutex_
  CacheList pinned_;                              // guarded by mutex_
  std::uint64_t cached_bytes_ = 0;                // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_

  // Batches written and not yet synced, oldest first.
  std::vector<std::vector<WriteTask>> written_batches_;  // guarded by mutex_
  bool writer_done_ = false;                             // guarded by mutex_

  // The pages AppendDataPage wrote itself: each append is counted once its
  // pages are written. A sync takes the count when it begins (started_seq_)
  // and, once it has ended, raises synced_seq_ to it, so synced_seq_ >= n
  // means the pages of the first n appends are durable. Syncs may run at
  // once on several threads; sync_mutex_ is never held across one.
  std::mutex sync_mutex_;
  std::condition_variable synced_cv_;
  std::uint64_t written_seq_ = 0;  // guarded by sync_mutex_
  std::uint64_t started_seq_ = 0;  // guarded by sync_mutex_
  std::uint64_t synced_seq_ = 0;   // guarded by sync_mutex_

  Signal write_signal_;
  Signal sync_signal_;
  std::thread writer_;
  std::thread syncer_;
};

// The page's last four bytes hold the CRC-32 of the rest, else
// "calculatedCRC %d not equal storedCRC %d".
[[nodiscard]] Status verifyCRC(std::span<const std::uint8_t> page);

}  // namespace quarvel::atree
