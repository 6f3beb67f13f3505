#include "pagestore/freelist.h"

#include <fmt/format.h>
#include <roaring/roaring.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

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

// The same set rebuilt from the values the decoded bitmap yields, or null
// when the decoded one breaks the library's invariants: container keys
// strictly ascending, no empty container, runs inside their container, values
// strictly ascending and as many as the containers claim. The library's safe
// decoding checks only that the containers fit the bytes, and operations on a
// bitmap that breaks one of these are undefined (the minimum of an empty run
// container reads past its runs); walking the values is not.
roaring_bitmap_t* Rebuilt(const roaring_bitmap_t* decoded) {
  struct Walk {
    std::vector<std::uint32_t> values;
    bool ascending = true;
  } walk;
  roaring_iterate(
      decoded,
      [](std::uint32_t v, void* p) {
        auto* w = static_cast<Walk*>(p);
        if (!w->values.empty() && v <= w->values.back()) {
          w->ascending = false;
          return false;
        }
        w->values.push_back(v);
        return true;
      },
      &walk);
  if (!walk.ascending || walk.values.size() != roaring_bitmap_get_cardinality(decoded)) {
    return nullptr;
  }
  roaring_bitmap_t* fresh = roaring_bitmap_of_ptr(walk.values.size(), walk.values.data());
  if (fresh == nullptr) throw std::bad_alloc();
  const roaring_array_t& a = decoded->high_low_container;
  const roaring_array_t& b = fresh->high_low_container;
  bool same = a.size == b.size;
  for (std::int32_t i = 0; same && i < a.size; ++i) same = a.keys[i] == b.keys[i];
  if (!same) {
    roaring_bitmap_free(fresh);
    return nullptr;
  }
  return fresh;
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
  roaring_bitmap_t* rebuilt = Rebuilt(decoded);
  roaring_bitmap_free(decoded);
  if (rebuilt == nullptr) {
    return Fail("deserialize free pages: containers out of order or miscounted");
  }
  decoded = rebuilt;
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
