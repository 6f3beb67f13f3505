// PageBuf: a page's bytes, shared by reference count.
//
// The page cache, every holder of a page reference, a write task and a REDO
// writer may all see the same bytes; the storage lives until the last of them
// lets go. The size is fixed when the buffer is made. A PageBuf may also be a
// view into a larger shared block (the pages of a REDO file read back whole).
// Copying a PageBuf shares the bytes; it never copies them.
//
// Storage of Zeroed buffers: page-sized slots of one process-wide pool per
// size class (powers of two up to 64 KiB; larger sizes come from the heap). A
// slot goes back to its pool when the last PageBuf sharing it lets go, from
// whatever thread that happens on, and the next Zeroed of its class takes it
// again, from any thread. Pages are made on one thread (an append, the page
// reader) and let go on another (the cache's eviction, a finished write): the
// heap's per-thread arenas would keep each freed page for the thread that made
// it, so a bounded page cache would still grow the process by up to a budget
// per arena. From the pool, the memory pages take is the most pages alive at
// once. The pool keeps its slots for the life of the process; free slots are
// poisoned under AddressSanitizer, so a use after the last release still
// shows. Threads: any thread may make and drop PageBufs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quarvel::atree {

class PageBuf {
 public:
  PageBuf() = default;

  // A new zero-filled buffer of `size` bytes (more than 0).
  static PageBuf Zeroed(std::size_t size);
  // size bytes at data, kept alive by owner.
  template <class Owner>
  static PageBuf View(std::shared_ptr<Owner> owner, std::uint8_t* data, std::size_t size) {
    PageBuf b;
    b.bytes_ = std::shared_ptr<std::uint8_t[]>(std::move(owner), data);
    b.size_ = size;
    return b;
  }

  std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() const { return {bytes_.get(), size_}; }
  explicit operator bool() const { return bytes_ != nullptr; }
  bool SharesWith(const PageBuf& other) const { return bytes_ == other.bytes_; }

 private:
  std::shared_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace quarvel::atree
