#include "pagestore/page_buf.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QUARVEL_PAGE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARVEL_PAGE_POOL_ASAN 1
#endif
#endif
#if defined(QUARVEL_PAGE_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace quarvel::atree {
namespace {

constexpr std::size_t kSmallestClass = 512;
constexpr std::size_t kLargestClass = 64 << 10;
constexpr std::size_t kClasses = std::bit_width(kLargestClass / kSmallestClass);
// Slots are carved from blocks this large: few mappings, and a block is only
// touched slot by slot as slots are first taken.
constexpr std::size_t kBlockBytes = 1 << 20;

void Poison([[maybe_unused]] std::uint8_t* p, [[maybe_unused]] std::size_t n) {
#if defined(QUARVEL_PAGE_POOL_ASAN)
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
}

void Unpoison([[maybe_unused]] std::uint8_t* p, [[maybe_unused]] std::size_t n) {
#if defined(QUARVEL_PAGE_POOL_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

// The slots of one size. The lock guards the free list and the block being
// carved; it is held only for the list operations and, when the pool grows,
// for mapping a block of anonymous memory (no file I/O).
class SlotPool {
 public:
  void Init(std::size_t slot) { slot_ = slot; }

  // A zero-filled slot.
  std::uint8_t* Take() {
    std::uint8_t* p = nullptr;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        p = free_.back();
        free_.pop_back();
      } else {
        if (next_ == end_) {
          void* block = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (block == MAP_FAILED) throw std::bad_alloc();
          next_ = static_cast<std::uint8_t*>(block);
          end_ = next_ + kBlockBytes;
        }
        p = next_;
        next_ += slot_;
        fresh = true;
      }
    }
    Unpoison(p, slot_);
    // A slot never taken is still the zeros the mapping came with.
    if (!fresh) std::memset(p, 0, slot_);
    return p;
  }

  void Give(std::uint8_t* p) {
    Poison(p, slot_);
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(p);
  }

 private:
  std::size_t slot_ = 0;
  std::mutex mu_;
  std::vector<std::uint8_t*> free_;
  std::uint8_t* next_ = nullptr;  // the next slot never taken of the newest block
  std::uint8_t* end_ = nullptr;
};

// Made once and never destroyed: a PageBuf dropped during the process's exit
// (a static holder) still finds its pool.
SlotPool* Pools() {
  static SlotPool* pools = [] {
    auto* p = new SlotPool[kClasses];
    for (std::size_t i = 0; i < kClasses; ++i) p[i].Init(kSmallestClass << i);
    return p;
  }();
  return pools;
}

}  // namespace

PageBuf PageBuf::Zeroed(std::size_t size) {
  PageBuf b;
  b.size_ = size;
  if (size > kLargestClass) {
    b.bytes_ = std::make_shared<std::uint8_t[]>(size);  // value-initialised: zeros
    return b;
  }
  const std::size_t cls = std::max(kSmallestClass, std::bit_ceil(size));
  SlotPool* pool = &Pools()[std::countr_zero(cls / kSmallestClass)];
  b.bytes_ = std::shared_ptr<std::uint8_t[]>(pool->Take(), [pool](std::uint8_t* p) { pool->Give(p); });
  return b;
}

}  // namespace quarvel::atree
