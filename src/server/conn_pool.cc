// ConnPool (conn_pool.h): the epoll set, the slots' scheduling words, the
// serving threads and their watcher.
#include "server/conn_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "foundation/abort.h"
#include "platform/thread.h"

namespace quarvel::database {

namespace {

// A slot's scheduling word: gen << kGenShift | kKick? | state.
constexpr std::uint64_t kFree = 0;    // no connection
constexpr std::uint64_t kParked = 1;  // armed in the epoll set, nobody serves it
constexpr std::uint64_t kOwned = 2;   // a thread serves it, or it is queued for one
constexpr std::uint64_t kStateMask = 3;
constexpr std::uint64_t kKick = 4;  // an event or a Wake came while it was owned
constexpr int kGenShift = 8;

constexpr std::uint64_t word(std::uint32_t gen, std::uint64_t state) {
  return (std::uint64_t{gen} << kGenShift) | state;
}
constexpr std::uint32_t genOf(std::uint64_t w) { return static_cast<std::uint32_t>(w >> kGenShift); }

// The epoll set's data: a slot's index and generation, or one of the pool's
// own descriptors (an index no slot has).
constexpr std::uint64_t kQueueToken = ~std::uint64_t{0};
constexpr std::uint64_t kStopToken = ~std::uint64_t{0} - 1;
constexpr std::uint64_t eventData(std::uint32_t index, std::uint32_t gen) {
  return (std::uint64_t{gen} << 32) | index;
}

// A connection is watched for readability only: the end of the stream and
// errors are reported with it.
constexpr std::uint32_t kArmed = EPOLLIN | EPOLLONESHOT;

// The first of a run of failures is logged; the next success says how many
// followed it. Watcher thread only.
class FailureRun {
 public:
  bool Add() { return count_++ == 0; }
  int End() {
    const int more = count_ > 0 ? count_ - 1 : 0;
    count_ = 0;
    return more;
  }

 private:
  int count_ = 0;
};

}  // namespace

void PooledConn::Wake() { pool_->wake(index_, gen_); }

MemoryReserve::MemoryReserve(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;  // nothing kept back: the pool works without it
  addr_ = p;
  bytes_ = bytes;
}

MemoryReserve::MemoryReserve(MemoryReserve&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryReserve& MemoryReserve::operator=(MemoryReserve&& other) noexcept {
  if (this != &other) {
    reset();
    addr_ = std::exchange(other.addr_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryReserve::reset() {
  if (addr_ != nullptr) ::munmap(addr_, bytes_);
  addr_ = nullptr;
  bytes_ = 0;
}

int ConnPool::BaseThreadsFor(long processors) {
  // Twice the processors: a turn often waits a little (for the worker's
  // answer to a query, for a batch's log write), and another thread on the
  // same processor then serves the next ready connection meanwhile.
  return static_cast<int>(std::clamp<long>(2 * processors, 4, 64));
}

int ConnPool::BaseThreadsForThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
    return BaseThreadsFor(::sysconf(_SC_NPROCESSORS_ONLN));
  }
  return BaseThreadsFor(CPU_COUNT(&set));
}

ConnPool::ConnPool(Options opts)
    : opts_(opts),
      chunks_((static_cast<std::size_t>(std::max(opts.max_conns, 1)) + kChunkSlots - 1) /
              kChunkSlots) {}

ConnPool::~ConnPool() { Stop(); }

ConnPool::Slot& ConnPool::slot(std::uint32_t index) const {
  Chunk* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk->slots[index % kChunkSlots];
}

Status ConnPool::Start() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return Fail(SysError("epoll_create1", "", errno));
  queueFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
  if (!queueFd_.valid()) return Fail(SysError("eventfd", "", errno));
  stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd_.valid()) return Fail(SysError("eventfd", "", errno));
  // Level-triggered: a count left in the queue's descriptor, or the stop,
  // is seen by every wait until it is taken.
  for (auto [fd, token] : {std::pair{queueFd_.get(), kQueueToken}, {stopFd_.get(), kStopToken}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      return Fail(SysError("epoll_ctl", "", errno));
    }
  }
  started_ = true;
  reserve_ = MemoryReserve(kReserveBytes);
  try {
    watcher_ = std::make_unique<std::thread>([this] {
      ::pthread_setname_np(::pthread_self(), "conn-watch");
      watch();
    });
  } catch (const std::system_error& e) {
    return Failf("connection watcher: {}", e.what());
  }
  for (int i = 0; i < opts_.base_threads; ++i) {
    if (Status st = startThread(); !st) return st;
  }
  return Ok();
}

Status ConnPool::startThread() {
  ThreadRec* rec;
  try {
    std::lock_guard lock(threadsMu_);
    rec = &recs_.emplace_back();
    threads_.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    return Fail(SysError("pthread_create", "", ENOMEM));
  }
  Status st = StartDetachedThread(
      [this, rec] {
        ::pthread_setname_np(::pthread_self(), "conn");
        run(rec);
      },
      opts_.stack_size);
  if (!st) {
    std::lock_guard lock(threadsMu_);
    recs_.remove_if([rec](const ThreadRec& r) { return &r == rec; });
    threads_.fetch_sub(1, std::memory_order_relaxed);
    threadsGone_.notify_all();
  }
  return st;
}

Status ConnPool::Add(std::unique_ptr<PooledConn>& conn) {
  std::uint32_t index;
  {
    std::lock_guard lock(slotsMu_);
    if (freeSlots_ != kNone) {
      index = freeSlots_;
      freeSlots_ = slot(index).nextFree;
    } else {
      if (nextSlot_ >= chunks_.size() * kChunkSlots) {
        return Fail("no connection slot left", Error::Kind::kLimit);
      }
      index = nextSlot_;
      if (index % kChunkSlots == 0) {
        try {
          ownChunks_.push_back(std::make_unique<Chunk>());
        } catch (const std::bad_alloc&) {
          return Fail("out of memory", Error::Kind::kLimit);
        }
        chunks_[index / kChunkSlots].store(ownChunks_.back().get(), std::memory_order_release);
      }
      ++nextSlot_;
    }
  }
  Slot& s = slot(index);
  // A new generation: events and wakes meant for the slot's last connection
  // no longer match its word.
  const std::uint32_t gen = genOf(s.word.load(std::memory_order_relaxed)) + 1;
  conn->pool_ = this;
  conn->index_ = index;
  conn->gen_ = gen;
  const int fd = conn->fd();
  s.conn = std::move(conn);
  s.word.store(word(gen, kParked), std::memory_order_release);
  epoll_event ev{};
  ev.events = kArmed;
  ev.data.u64 = eventData(index, gen);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    // Never armed and known to nobody yet: the slot goes straight back.
    s.word.store(word(gen, kFree), std::memory_order_release);
    conn = std::move(s.conn);
    freeSlot(index);
    return Fail(SysError("epoll_ctl", "", err));
  }
  return Ok();
}

void ConnPool::wake(std::uint32_t index, std::uint32_t gen) {
  Slot& s = slot(index);
  std::uint64_t w = s.word.load(std::memory_order_acquire);
  for (;;) {
    if (genOf(w) != gen) return;  // that connection has ended
    switch (w & kStateMask) {
      case kParked:
        if (s.word.compare_exchange_weak(w, word(gen, kOwned), std::memory_order_acq_rel)) {
          push(index);
          return;
        }
        continue;
      case kOwned:
        if ((w & kKick) != 0 ||
            s.word.compare_exchange_weak(w, w | kKick, std::memory_order_acq_rel)) {
          return;
        }
        continue;
      default:
        return;
    }
  }
}

void ConnPool::freeSlot(std::uint32_t index) {
  std::lock_guard lock(slotsMu_);
  slot(index).nextFree = freeSlots_;
  freeSlots_ = index;
}

void ConnPool::push(std::uint32_t index) {
  {
    std::lock_guard lock(queueMu_);
    slot(index).nextQueued = kNone;
    if (queueTail_ == kNone) {
      queueHead_ = index;
    } else {
      slot(queueTail_).nextQueued = index;
    }
    queueTail_ = index;
  }
  const std::uint64_t one = 1;
  while (::write(queueFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ConnPool::run(ThreadRec* rec) {
  const int idleMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kIdleExit).count());
  epoll_event ev{};
  bool handed = false;  // ev was taken by a turn that made way for it
  for (;;) {
    int n = 1;
    if (handed) {
      handed = false;
    } else {
      idle_.fetch_add(1, std::memory_order_acq_rel);
      n = ::epoll_wait(epoll_.get(), &ev, 1, idleMs);
      if (idle_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // No thread is left waiting: the watcher looks whether the busy ones
        // still make progress.
        watchSeq_.fetch_add(1, std::memory_order_release);
        watchSeq_.notify_one();
      }
    }
    if (stopping_.load(std::memory_order_acquire)) break;
    if (n == 0) {
      // Decided and counted under one lock, so that threads idle together
      // never end below the base number.
      std::lock_guard lock(threadsMu_);
      if (threads_.load(std::memory_order_relaxed) <= opts_.base_threads) continue;
      recs_.remove_if([rec](const ThreadRec& r) { return &r == rec; });
      threads_.fetch_sub(1, std::memory_order_relaxed);
      threadsGone_.notify_all();
      return;
    }
    if (n < 0) continue;  // EINTR; the set and the buffer are ours, nothing else fails
    const std::uint64_t data = ev.data.u64;
    if (data == kStopToken) break;
    if (data == kQueueToken) {
      std::uint64_t count;
      if (::read(queueFd_.get(), &count, sizeof count) != sizeof count) continue;  // taken
      std::uint32_t index;
      {
        std::lock_guard lock(queueMu_);
        if (queueHead_ == kNone) Panic("bug: a connection queue count without a connection");
        index = queueHead_;
        queueHead_ = slot(index).nextQueued;
        if (queueHead_ == kNone) queueTail_ = kNone;
      }
      handed = serve(rec, index, false, &ev);
      continue;
    }
    const auto index = static_cast<std::uint32_t>(data);
    const auto gen = static_cast<std::uint32_t>(data >> 32);
    Slot& s = slot(index);
    std::uint64_t w = s.word.load(std::memory_order_acquire);
    for (;;) {
      if (genOf(w) != gen) break;  // a late event of an ended connection
      const std::uint64_t state = w & kStateMask;
      if (state == kParked) {
        if (s.word.compare_exchange_weak(w, word(gen, kOwned), std::memory_order_acq_rel)) {
          handed = serve(rec, index, true, &ev);
          break;
        }
        continue;
      }
      // Owned: re-armed by a park that then found a kick; its owner serves
      // on, and parks it again only after another turn.
      if (state != kOwned || (w & kKick) != 0 ||
          s.word.compare_exchange_weak(w, w | kKick, std::memory_order_acq_rel)) {
        break;
      }
    }
  }
  // Notified under the lock: Stop may destroy the pool once it sees none left.
  std::lock_guard lock(threadsMu_);
  recs_.remove_if([rec](const ThreadRec& r) { return &r == rec; });
  threads_.fetch_sub(1, std::memory_order_relaxed);
  threadsGone_.notify_all();
}

bool ConnPool::serve(ThreadRec* rec, std::uint32_t index, bool readable, epoll_event* next) {
  Slot& s = slot(index);
  bool handed = false;
  rec->busy.store(true, std::memory_order_relaxed);
  for (;;) {
    const PooledConn::Turn t = s.conn->Serve(readable);
    rec->turns.fetch_add(1, std::memory_order_relaxed);
    readable = false;
    if (t == PooledConn::Turn::kDone) {
      finish(s, index);
      break;
    }
    if (t == PooledConn::Turn::kYield) {
      // Way is made only for a connection that is ready: with none, a queued
      // turn would only wake another thread to go on with this one.
      if (::epoll_wait(epoll_.get(), next, 1, 0) <= 0) continue;
      push(index);  // still owned: the thread that takes it from the queue serves it
      handed = true;
      break;
    }
    if (!park(s, index)) break;
  }
  rec->busy.store(false, std::memory_order_relaxed);
  return handed;
}

bool ConnPool::park(Slot& s, std::uint32_t index) {
  const std::uint32_t gen = genOf(s.word.load(std::memory_order_relaxed));
  // Armed before it is marked parked: bytes that arrive from here on are
  // reported, and an event that comes before the mark finds it owned and
  // leaves a kick.
  epoll_event ev{};
  ev.events = kArmed;
  ev.data.u64 = eventData(index, gen);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, s.conn->fd(), &ev) != 0) {
    Panic(SysError("epoll_ctl", "", errno).message());
  }
  std::uint64_t w = s.word.load(std::memory_order_acquire);
  for (;;) {
    if ((w & kKick) != 0) {
      if (s.word.compare_exchange_weak(w, w & ~kKick, std::memory_order_acq_rel)) return true;
      continue;
    }
    // From here on another thread may own it: nothing of it is touched again.
    if (s.word.compare_exchange_weak(w, word(gen, kParked), std::memory_order_acq_rel)) {
      return false;
    }
  }
}

void ConnPool::finish(Slot& s, std::uint32_t index) {
  std::unique_ptr<PooledConn> conn = std::move(s.conn);
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn->fd(), nullptr);
  const std::uint32_t gen = genOf(s.word.load(std::memory_order_relaxed));
  s.word.store(word(gen, kFree), std::memory_order_release);
  freeSlot(index);
  // A Wake during End finds another generation (or none) in the slot and is
  // dropped; the connection settles what it waits for itself.
  conn->End();
}

void ConnPool::watch() {
  FailureRun failures;
  bool looked = false;  // whether the records' counts are from the last tick
  // Lowered to the number of threads the system gave once it refused one:
  // a pool that took every stack the system freed again would leave the
  // served requests no memory to run in.
  int maxThreads = opts_.max_threads;
  for (;;) {
    const std::uint32_t seq = watchSeq_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    if (idle_.load(std::memory_order_acquire) > 0) {
      looked = false;
      watchSeq_.wait(seq, std::memory_order_acquire);
      continue;
    }
    std::this_thread::sleep_for(kWatchTick);
    if (stopping_.load(std::memory_order_acquire)) return;
    bool grow = false;
    {
      std::lock_guard lock(threadsMu_);
      int held = 0;
      for (ThreadRec& rec : recs_) {
        const std::uint64_t turns = rec.turns.load(std::memory_order_relaxed);
        if (looked && rec.busy.load(std::memory_order_relaxed) && turns == rec.seen) ++held;
        rec.seen = turns;
      }
      const int threads = threads_.load(std::memory_order_relaxed);
      grow = looked && idle_.load(std::memory_order_acquire) == 0 &&
             threads - held < opts_.base_threads && threads < maxThreads;
    }
    looked = true;
    if (!grow) continue;
    if (Status st = startThread(); !st) {
      if (failures.Add() && opts_.logger != nullptr) {
        opts_.logger->Printf("serving thread: {}; ready connections wait for a busy thread",
                             st.error().message());
      }
      maxThreads = std::max(opts_.base_threads, threads_.load(std::memory_order_relaxed));
      reserve_.reset();  // its address space is the served requests' now
      continue;
    }
    if (int more = failures.End(); more > 0 && opts_.logger != nullptr) {
      opts_.logger->Printf("{} more serving threads could not be created before this one",
                           more);
    }
  }
}

void ConnPool::Stop() {
  if (!started_) return;
  started_ = false;
  stopping_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // Never read: every wait in the set sees it from now on.
  while (::write(stopFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  watchSeq_.fetch_add(1, std::memory_order_release);
  watchSeq_.notify_all();
  if (watcher_ && watcher_->joinable()) watcher_->join();
  std::unique_lock lock(threadsMu_);
  threadsGone_.wait(lock, [this] { return threads_.load(std::memory_order_relaxed) == 0; });
}

}  // namespace quarvel::database
