// PageBuf: a page's bytes, shared by reference count.
//
// The page cache, every holder of a page reference, a write task and a REDO
// writer may all see the same bytes; the storage lives until the last of them
// lets go. The size is fixed when the buffer is made. A PageBuf may also be a
// view into a larger shared block (the pages of a REDO file read back whole).
// Copying a PageBuf shares the bytes; it never copies them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quarvel::atree {

class PageBuf {
 public:
  PageBuf() = default;

  // A new zero-filled buffer of `size` bytes.
  static PageBuf Zeroed(std::size_t size) {
    PageBuf b;
    b.bytes_ = std::make_shared<std::uint8_t[]>(size);  // value-initialised: zeros
    b.size_ = size;
    return b;
  }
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
