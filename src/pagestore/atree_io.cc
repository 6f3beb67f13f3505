// Page reads (on the fetching thread), page writes (on the appending thread,
// or the page writer's), the syncs, and the page writer and page syncer threads.
//
// Invariants:
// (1) A page is cached only after it passed its checksum; a damaged page is
//     reported to every fetch that waited for it and holds no reference, and
//     the next fetch reads it again.
// (2) A write task's wait handle is closed only after its pages are written
//     and both page files are forced to disk (one fdatasync per file for all
//     the batches written since the last one), so a REDO file is never
//     deleted while its pages could still be lost.
// (3) A page is read by one fetch at a time: the first that misses it; the
//     fetches that miss it meanwhile wait for that read (pf.waits).
// (4) A cached page whose bytes a write task carries stays cached until the
//     task's pages are written and forced to disk, so a fetch never reads a
//     page from the file before its newest bytes got there. AppendDataPage
//     holds a reference to every page it writes itself until the write has
//     returned, after which a read of the file gets the new bytes.
// (5) written_seq_ counts an append after all the pages it wrote itself are
//     written; a sync reads the count before it begins and, once ended,
//     raises synced_seq_ to what it read. Every append it counted had
//     finished writing before it began, so synced_seq_ >= n means the pages
//     of the first n appends are durable, whichever of several concurrent
//     syncs ends first.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "foundation/abort.h"
#include "foundation/bin.h"
#include "foundation/stats.h"
#include "pagestore/atree.h"
#include "platform/crashpoint.h"
#include "platform/crc32.h"

namespace quarvel::atree {
namespace {

std::uint64_t pageOffset(std::uint32_t page_no, std::size_t page_size) {
  return static_cast<std::uint64_t>(page_no - 1u) * page_size;
}

}  // namespace

Status verifyCRC(std::span<const std::uint8_t> page) {
  const std::size_t body = page.size() - 4;
  const std::uint32_t calculated = Crc32(page.first(body));
  const std::uint32_t stored = bin::GetUint32(page.data() + body);
  if (calculated != stored) {
    return Fail(fmt::format("calculatedCRC {} not equal storedCRC {}", calculated, stored),
                Error::Kind::kDamaged);
  }
  return Ok();
}

void Atree::readPage(PageFile& pf, std::uint32_t page_no) {
  stats::Inc(stats::Global().page_reads);
  PageBuf buf = PageBuf::Zeroed(pf.page_size);
  std::optional<Error> err;
  const std::uint64_t offset = pageOffset(page_no, pf.page_size);
  if (auto st = pf.file->ReadAt(buf.span(), offset); !st) {
    if (st.error().IsEndOfStream()) {
      auto size = pf.file->Size();
      std::uint64_t got = 0;
      if (size && *size > offset) got = std::min<std::uint64_t>(*size - offset, pf.page_size);
      // A page the file does not hold whole: the files lost what the
      // trees point to.
      err = Error(fmt::format("read {} instead of {}", got, pf.page_size), Error::Kind::kDamaged);
    } else {
      err = st.error();
    }
  } else if (auto crc = verifyCRC(buf.span()); !crc) {
    err = crc.error();
  }

  std::vector<ReadSlot*> waiters;
  bool first_damage = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (err && err->Is(Error::Kind::kDamaged)) {
      first_damage = pf.damage_reported.insert(page_no).second;
    }
    auto w = pf.waits.find(page_no);
    if (w != pf.waits.end()) {
      waiters = std::move(w->second);
      pf.waits.erase(w);
    }
    if (!err) {
      // An allocation of the same number that overtook this read has the
      // newer bytes; the waiters share its entry.
      const int refs = static_cast<int>(waiters.size());
      if (auto it = pf.pages.find(page_no); it != pf.pages.end()) {
        it->second.reference_count += refs;
        placeLocked(it->second);
        buf = it->second.buf;
      } else {
        insertLocked(pf, page_no, buf, refs);
        evictLocked();
      }
    }
  }
  if (first_damage && on_damaged_page_) on_damaged_page_(pf.kind, page_no, *err);
  for (ReadSlot* slot : waiters) {
    if (err) {
      slot->set(std::unexpected(*err));
    } else {
      slot->set(buf);
    }
  }
}

void Atree::pageWriter() {
  for (;;) {
    write_signal_.wait();
    if (auto st = writeTasks(); !st) Abort(AbortCode::WriteToAtreeFailed, st.error());
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && write_tasks_queue_.empty()) return;
  }
}

Status Atree::writePages(const redo::PageToWrite& dp,
                         const std::vector<redo::PageToWrite>& index_pages) {
  if (dp.data.size() != DataPageSize) {
    return Failf("wrong data page {} size: {}", dp.page_no, dp.data.size());
  }
  if (auto st = data_.file->WriteAt(dp.data.span(), pageOffset(dp.page_no, DataPageSize)); !st) {
    return st;
  }
  QUARVEL_CRASH_POINT("atree.after-data-page");
  for (const redo::PageToWrite& ip : index_pages) {
    if (ip.data.size() != IndexPageSize) {
      return Failf("wrong index page {} size: {}", ip.page_no, ip.data.size());
    }
    std::uint8_t* bytes = ip.data.data();
    bin::PutUint32(bytes + IndexPageSize - 4, Crc32({bytes, IndexPageSize - 4}));
    if (auto st = index_.file->WriteAt(ip.data.span(), pageOffset(ip.page_no, IndexPageSize));
        !st) {
      return st;
    }
  }
  return Ok();
}

void Atree::waitWrittenPagesDurable() {
  std::unique_lock<std::mutex> lock(sync_mutex_);
  const std::uint64_t needed = written_seq_;
  if (synced_seq_ >= needed) return;
  if (started_seq_ >= needed) {
    synced_cv_.wait(lock, [&] { return synced_seq_ >= needed; });
    return;
  }
  started_seq_ = needed;
  lock.unlock();
  if (auto st = data_.file->Sync(); !st) Abort(AbortCode::WriteToAtreeFailed, st.error());
  if (auto st = index_.file->Sync(); !st) Abort(AbortCode::WriteToAtreeFailed, st.error());
  QUARVEL_CRASH_POINT("atree.after-write");
  lock.lock();
  // A later sync may have ended first; it covered these appends too.
  synced_seq_ = std::max(synced_seq_, needed);
  lock.unlock();
  synced_cv_.notify_all();
}

Status Atree::writeTasks() {
  std::vector<WriteTask> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(write_tasks_queue_);
  }
  if (tasks.empty()) return Ok();

  for (WriteTask& task : tasks) {
    if (auto st = writePages(task.data_page, task.index_pages); !st) return st;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_batches_.push_back(std::move(tasks));
  }
  sync_signal_.notify();
  return Ok();
}

void Atree::pageSyncer() {
  for (;;) {
    sync_signal_.wait();
    for (;;) {
      bool empty = false;
      bool done = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        empty = written_batches_.empty();
        done = writer_done_;
      }
      if (empty) {
        if (done) return;
        break;
      }
      if (auto st = syncBatches(); !st) Abort(AbortCode::WriteToAtreeFailed, st.error());
    }
  }
}

Status Atree::syncBatches() {
  std::vector<std::vector<WriteTask>> batches;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batches.swap(written_batches_);
  }
  if (batches.empty()) return Ok();
  bool wrote_index = false;
  for (const auto& tasks : batches) {
    for (const WriteTask& task : tasks) wrote_index = wrote_index || !task.index_pages.empty();
  }
  if (auto st = data_.file->Sync(); !st) return st;
  if (wrote_index) {
    if (auto st = index_.file->Sync(); !st) return st;
  }
  QUARVEL_CRASH_POINT("atree.after-write");
  {
    // The files hold these bytes now: the pages may leave the cache.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& tasks : batches) {
      for (const WriteTask& task : tasks) {
        notePendingWriteLocked(data_, task.data_page.page_no, task.data_page.data, -1);
        for (const redo::PageToWrite& p : task.index_pages) {
          notePendingWriteLocked(index_, p.page_no, p.data, -1);
        }
      }
    }
    evictLocked();
  }
  for (const auto& tasks : batches) {
    for (const WriteTask& task : tasks) {
      if (task.wait_ch) task.wait_ch->close();
    }
  }
  return Ok();
}

}  // namespace quarvel::atree
