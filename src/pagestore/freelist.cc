#include "pagestore/freelist.h"

#include <fmt/format.h>
#include <roaring/roaring.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace quarvel::freelist {
namespace {

roaring_bitmap_t* NewBitmap() {
  roaring_bitmap_t* b = roaring_bitmap_create();
  if (b == nullptr) throw std::bad_alloc();
  return b;
}

std::vector<std::uint32_t> ToVector(const roaring_bitmap_t* b) {
  std::vector<std::uint32_t> out(roaring_bitmap_get_cardinality(b));
  if (!out.empty()) roaring_bitmap_to_uint32_array(b, out.data());
  return out;
}

// Whether the bitmap keeps the library's invariants: container keys strictly
// ascending, no empty container, values strictly ascending and as many as it
// claims. The library's safe decoding checks only that the containers fit the
// bytes, and every later operation on a bitmap that breaks one of them is
// undefined (the minimum of an empty run container reads past its runs).
bool WellFormed(const roaring_bitmap_t* b) {
  const roaring_array_t& ra = b->high_low_container;
  for (std::int32_t i = 1; i < ra.size; ++i) {
    if (ra.keys[i] <= ra.keys[i - 1]) return false;
  }
  struct Walk {
    std::uint64_t count = 0;
    std::uint32_t last = 0;
    std::int32_t containers = 0;  // distinct high halves seen
    bool ascending = true;
  } walk;
  roaring_iterate(
      b,
      [](std::uint32_t v, void* p) {
        auto* w = static_cast<Walk*>(p);
        if (w->count > 0 && v <= w->last) {
          w->ascending = false;
          return false;
        }
        if (w->count == 0 || (v >> 16) != (w->last >> 16)) ++w->containers;
        w->last = v;
        ++w->count;
        return true;
      },
      &walk);
  return walk.ascending && walk.containers == ra.size &&
         walk.count == roaring_bitmap_get_cardinality(b);
}

struct BitmapDeleter {
  void operator()(roaring_bitmap_t* b) const { roaring_bitmap_free(b); }
};

}  // namespace

FreeList::FreeList() : free_(NewBitmap()), reserved_(NewBitmap()) {}

FreeList::~FreeList() {
  roaring_bitmap_free(free_);
  roaring_bitmap_free(reserved_);
}

Status FreeList::Restore(std::span<const std::uint8_t> serialized) {
  const char* bytes = reinterpret_cast<const char*>(serialized.data());
  const std::size_t size = roaring_bitmap_portable_deserialize_size(bytes, serialized.size());
  if (size == 0) {
    return Failf("deserialize free pages: no valid bitmap in {} bytes", serialized.size());
  }
  if (size != serialized.size()) {
    return Failf("deserialize free pages: {} bytes left after the bitmap",
                 serialized.size() - size);
  }
  roaring_bitmap_t* decoded = roaring_bitmap_portable_deserialize_safe(bytes, size);
  if (decoded == nullptr) {
    return Failf("deserialize free pages: no valid bitmap in {} bytes", serialized.size());
  }
  if (!WellFormed(decoded)) {
    roaring_bitmap_free(decoded);
    return Fail("deserialize free pages: containers out of order or miscounted");
  }
  // 0 means "no page" to every caller, so it must never come back out.
  roaring_bitmap_remove(decoded, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  roaring_bitmap_free(free_);
  free_ = decoded;
  roaring_bitmap_clear(reserved_);
  return Ok();
}

void FreeList::AddPages(std::span<const std::uint32_t> page_numbers) {
  if (page_numbers.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::uint32_t n : page_numbers) {
    if (n != 0) roaring_bitmap_add(free_, n);
  }
}

std::uint32_t FreeList::ReservePage() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (roaring_bitmap_is_empty(free_)) return 0;
  const std::uint32_t n = roaring_bitmap_minimum(free_);
  roaring_bitmap_remove(free_, n);
  roaring_bitmap_add(reserved_, n);
  return n;
}

void FreeList::UnreservePage(std::uint32_t page_no) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (roaring_bitmap_remove_checked(reserved_, page_no)) roaring_bitmap_add(free_, page_no);
}

void FreeList::DeletePages(std::span<const std::uint32_t> page_numbers) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::uint32_t n : page_numbers) {
    roaring_bitmap_remove(reserved_, n);
    roaring_bitmap_remove(free_, n);
  }
}

Result<std::vector<std::uint8_t>> FreeList::Serialize() const {
  std::unique_ptr<roaring_bitmap_t, BitmapDeleter> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.reset(roaring_bitmap_or(free_, reserved_));
  }
  if (all == nullptr) return Fail("serialize free pages: out of memory");
  roaring_bitmap_run_optimize(all.get());
  std::vector<std::uint8_t> out(roaring_bitmap_portable_size_in_bytes(all.get()));
  const std::size_t written =
      roaring_bitmap_portable_serialize(all.get(), reinterpret_cast<char*>(out.data()));
  if (written != out.size()) {
    return Failf("serialize free pages: wrote {} bytes instead of {}", written, out.size());
  }
  return out;
}

std::vector<std::uint32_t> FreeList::FreePages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ToVector(free_);
}

std::vector<std::uint32_t> FreeList::ReservedPages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ToVector(reserved_);
}

}  // namespace quarvel::freelist
