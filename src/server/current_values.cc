// The published table's slots, probing, growth and the hazard pointers that
// keep a retired table alive while a reader still holds it.
#include "server/current_values.h"

#include <bit>
#include <cstring>

namespace quarvel::database {

// Every field is an atomic so that a reader racing the writer reads
// whole words; the sequence number decides which reads count.
struct CurrentValues::Slot {
  std::atomic<std::uint32_t> seq{0};
  std::atomic<std::uint32_t> key{0};
  std::atomic<std::uint32_t> live{0};
  std::atomic<std::uint32_t> until{0};
  std::atomic<std::uint64_t> value{0};
};

struct CurrentValues::Table {
  explicit Table(std::size_t capacity)
      : mask(capacity - 1),
        shift(64 - std::countr_zero(capacity)),
        slots(std::make_unique<Slot[]>(capacity)) {}
  std::size_t capacity() const { return mask + 1; }
  // Fibonacci hashing: consecutive identifiers spread over the table.
  std::size_t home(std::uint32_t key) const {
    return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ULL) >> shift) & mask;
  }
  std::size_t mask;
  int shift;
  std::unique_ptr<Slot[]> slots;
};

namespace {

constexpr std::size_t kMinCapacity = 256;

// One hazard pointer per thread that has read. Records are never freed (their
// number is the peak number of reading threads); a thread that ends hands its
// record to the next thread that needs one.
struct Hazard {
  std::atomic<const void*> pinned{nullptr};
  std::atomic<bool> owned{false};
  Hazard* next = nullptr;
};

std::atomic<Hazard*> gHazards{nullptr};

Hazard* takeHazard() {
  for (Hazard* h = gHazards.load(std::memory_order_acquire); h != nullptr; h = h->next) {
    bool expected = false;
    if (!h->owned.load(std::memory_order_relaxed) &&
        h->owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return h;
    }
  }
  auto* h = new Hazard;
  h->owned.store(true, std::memory_order_relaxed);
  h->next = gHazards.load(std::memory_order_relaxed);
  while (!gHazards.compare_exchange_weak(h->next, h, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
  return h;
}

struct ThreadHazard {
  Hazard* h = nullptr;
  ~ThreadHazard() {
    if (h == nullptr) return;
    h->pinned.store(nullptr, std::memory_order_release);
    h->owned.store(false, std::memory_order_release);
  }
  Hazard& get() {
    if (h == nullptr) h = takeHazard();
    return *h;
  }
};

thread_local ThreadHazard tHazard;

bool pinnedByAnyone(const void* table) {
  for (Hazard* h = gHazards.load(std::memory_order_acquire); h != nullptr; h = h->next) {
    if (h->pinned.load(std::memory_order_seq_cst) == table) return true;
  }
  return false;
}

std::uint64_t bitsOf(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double doubleOf(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

}  // namespace

CurrentValues::CurrentValues() : current_(newTable(kMinCapacity)) {}

CurrentValues::~CurrentValues() {
  // No reader is left: the server's threads have ended.
  delete current_.load(std::memory_order_relaxed);
  for (Table* t : retired_) delete t;
}

CurrentValues::Table* CurrentValues::newTable(std::size_t capacity) { return new Table(capacity); }

std::size_t CurrentValues::capacity() const {
  return current_.load(std::memory_order_relaxed)->capacity();
}

std::size_t CurrentValues::retiredCapacity() const {
  std::size_t n = 0;
  for (const Table* t : retired_) n += t->capacity();
  return n;
}

void CurrentValues::write(Slot& s, std::uint32_t key, bool live, std::uint32_t until,
                          double value) {
  // Release stores (plain moves on x86): a reader that sees any new field
  // sees the odd number too when it reads the sequence again. No fences, which
  // ThreadSanitizer cannot follow.
  const std::uint32_t seq = s.seq.load(std::memory_order_relaxed);
  s.seq.store(seq + 1, std::memory_order_relaxed);
  s.key.store(key, std::memory_order_release);
  s.live.store(live ? 1 : 0, std::memory_order_release);
  s.until.store(until, std::memory_order_release);
  s.value.store(bitsOf(value), std::memory_order_release);
  s.seq.store(seq + 2, std::memory_order_release);
}

void CurrentValues::Publish(std::uint32_t metricID, std::uint32_t until, double untilValue) {
  // A table retired while a reader held it goes at the first publish after
  // that reader let go (one scan of the hazards; none while nothing is retired).
  if (!retired_.empty()) reclaim();
  Table& t = *current_.load(std::memory_order_relaxed);
  Slot* tombstone = nullptr;
  std::size_t i = t.home(metricID);
  for (;;) {
    Slot& s = t.slots[i];
    const std::uint32_t key = s.key.load(std::memory_order_relaxed);
    if (key == metricID) {
      if (s.live.load(std::memory_order_relaxed) == 0) ++live_;
      write(s, metricID, true, until, untilValue);
      return;
    }
    if (key == 0) break;
    if (tombstone == nullptr && s.live.load(std::memory_order_relaxed) == 0) tombstone = &s;
    i = (i + 1) & t.mask;
  }
  // Not in the table: a tombstone on its chain takes it, else the empty slot
  // that ended the chain, unless that would fill the table past its bound.
  if (tombstone != nullptr) {
    write(*tombstone, metricID, true, until, untilValue);
    ++live_;
    return;
  }
  if ((used_ + 1) * 4 > t.capacity() * 3) {
    grow();
    Publish(metricID, until, untilValue);
    return;
  }
  write(t.slots[i], metricID, true, until, untilValue);
  ++used_;
  ++live_;
}

void CurrentValues::Withdraw(std::uint32_t metricID) {
  Table& t = *current_.load(std::memory_order_relaxed);
  for (std::size_t i = t.home(metricID);; i = (i + 1) & t.mask) {
    Slot& s = t.slots[i];
    const std::uint32_t key = s.key.load(std::memory_order_relaxed);
    if (key == 0) return;
    if (key != metricID) continue;
    if (s.live.load(std::memory_order_relaxed) != 0) {
      write(s, metricID, false, 0, 0);
      --live_;
    }
    return;
  }
}

void CurrentValues::grow() {
  Table* old = current_.load(std::memory_order_relaxed);
  std::size_t capacity = kMinCapacity;
  while (capacity < (live_ + 1) * 4) capacity *= 2;
  Table* t = newTable(capacity);
  std::size_t used = 0;
  for (std::size_t j = 0; j <= old->mask; ++j) {
    const Slot& s = old->slots[j];
    if (s.key.load(std::memory_order_relaxed) == 0 || s.live.load(std::memory_order_relaxed) == 0) {
      continue;
    }
    const std::uint32_t key = s.key.load(std::memory_order_relaxed);
    std::size_t i = t->home(key);
    while (t->slots[i].key.load(std::memory_order_relaxed) != 0) i = (i + 1) & t->mask;
    write(t->slots[i], key, true, s.until.load(std::memory_order_relaxed),
          doubleOf(s.value.load(std::memory_order_relaxed)));
    ++used;
  }
  // Ordered before the hazard checks of reclaim: a reader that pinned the old
  // table and then saw it still current is seen by them.
  current_.store(t, std::memory_order_seq_cst);
  used_ = used;
  retired_.push_back(old);
  reclaim();
}

void CurrentValues::reclaim() {
  std::erase_if(retired_, [](Table* t) {
    if (pinnedByAnyone(t)) return false;
    delete t;
    return true;
  });
}

CurrentValues::Reader::Reader(const CurrentValues& values) {
  Hazard& h = tHazard.get();
  const Table* t = values.current_.load(std::memory_order_seq_cst);
  for (;;) {
    h.pinned.store(t, std::memory_order_seq_cst);
    const Table* again = values.current_.load(std::memory_order_seq_cst);
    if (again == t) break;
    t = again;
  }
  table_ = t;
}

CurrentValues::Reader::~Reader() { tHazard.get().pinned.store(nullptr, std::memory_order_release); }

bool CurrentValues::Reader::Find(std::uint32_t metricID, std::uint32_t* until,
                                 double* untilValue) const {
  const Table& t = *table_;
  std::size_t i = t.home(metricID);
  // Bounded by the capacity: the table is never full, but a reader racing
  // tombstone reuse must not be able to circle forever.
  for (std::size_t probes = 0; probes <= t.mask; ++probes, i = (i + 1) & t.mask) {
    const Slot& s = t.slots[i];
    std::uint32_t key, live, u;
    std::uint64_t v;
    for (;;) {
      // Acquire loads keep the second read of the sequence after the fields.
      const std::uint32_t seq = s.seq.load(std::memory_order_acquire);
      key = s.key.load(std::memory_order_acquire);
      live = s.live.load(std::memory_order_acquire);
      u = s.until.load(std::memory_order_acquire);
      v = s.value.load(std::memory_order_acquire);
      if ((seq & 1) == 0 && s.seq.load(std::memory_order_relaxed) == seq) break;
    }
    if (key == 0) return false;
    if (key != metricID) continue;
    if (live == 0) return false;
    *until = u;
    *untilValue = doubleOf(v);
    return true;
  }
  return false;
}

}  // namespace quarvel::database
