// ConnPool: the binary protocol's connections, served by a pool of threads
// woken by readiness instead of a thread per connection.
//
// Why: with a thread per connection, every request of every client costs its
// thread a sleep in recv and a wake-up, and with a hundred connections on a
// few processors most of the server's time goes to those sleeps and wake-ups
// rather than to the requests. Here an idle connection waits in one epoll
// set; a serving thread that ends a connection's turn takes the next ready
// one, and under load finds one without sleeping at all.
//
// Contract:
//  - A connection (PooledConn) belongs to the pool from Add on. It is served
//    in turns, each by one thread, never two at once: a turn is Serve, which
//    serves requests with the ordinary blocking calls and then says what the
//    connection waits for. kPark: its socket to become readable, or a Wake;
//    kYield: nothing (it is ready again at once, behind those waiting);
//    kDone: the end (the pool calls End and deletes it, on the same thread).
//    A yield makes way only when another connection is ready; otherwise the
//    same thread serves the next turn at once.
//  - Each connection has a slot whose scheduling word (a generation, a state,
//    a kick bit) decides who serves it: a readiness event or a Wake that finds
//    it parked takes it for one thread; one that finds it owned leaves the kick,
//    and the owner serves another turn instead of parking it. Parking re-arms
//    the socket in the epoll set (one-shot) before the word is set, so bytes
//    that came meanwhile are reported, never lost. A slot outlives its
//    connections (slots are reused, never freed while the pool runs) and its
//    generation changes with each, so a late event or Wake for an ended
//    connection is recognised and dropped.
//  - Wake may be called from any thread until End has returned; it is how the
//    single appends' senders give a connection its handed answer
//    (pending_answer.h).
//  - Threads: Start starts the base number and a watcher. When no thread waits
//    for ready connections and fewer than the base number of the busy ones
//    served a turn since the watcher's last look (the others are held: a
//    request arriving slowly, a long listing, a send to a client that does not
//    read, a wait for the log), the watcher adds one, up to maxThreads. So a
//    held connection never holds up the others, and in the worst case the
//    pool is a thread per connection. Threads above the base number end after
//    kIdleExit without a turn. A thread that cannot be created is logged once
//    per run of failures, and the pool grows no further than the threads it
//    has then (when they were refused for want of address space, a pool that
//    took every stack freed again would leave the requests no memory); ready
//    connections wait for a thread to come free. The pool also keeps back
//    kReserveBytes of address space (reserved, never touched) and gives it
//    up at that first failure, so that the requests of the held connections
//    still find memory to finish in when a limit on address space was what
//    stopped the growth.
//  - Stop: once every connection has ended (the server's ConnectionSet waits
//    for that); wakes and ends every thread and waits for them. Idempotent.
//  - Locks: slotsMu_ (slot table), queueMu_ (ready queue), threadsMu_ (thread
//    records); each held only for its own short bookkeeping, never across a
//    turn, another of them, or a call into the kernel other than creating a
//    thread (threadsMu_ in the watcher).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/epoll.h>

#include "platform/error.h"
#include "platform/fd.h"
#include "platform/log.h"

namespace quarvel::database {

class ConnPool;

class PooledConn {
 public:
  enum class Turn : std::uint8_t { kPark, kYield, kDone };

  PooledConn() = default;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  virtual ~PooledConn() = default;

  // The socket the pool watches for readiness.
  virtual int fd() const = 0;
  // One turn. readable: the turn began because the socket was reported
  // readable (bytes, the end of the stream, an error), so a read does not
  // wait for the client.
  virtual Turn Serve(bool readable) = 0;
  // After the last turn (kDone), on its thread; the connection closes here.
  virtual void End() = 0;

  // Gives the connection a turn soon, from any thread, until End has returned.
  void Wake();

 private:
  friend class ConnPool;
  ConnPool* pool_ = nullptr;
  std::uint32_t index_ = 0;
  std::uint32_t gen_ = 0;
};

// Address space mapped without access and never touched (no memory is
// used), unmapped on reset or destruction: room that a limit on address
// space (RLIMIT_AS) keeps for later.
class MemoryReserve {
 public:
  MemoryReserve() = default;
  explicit MemoryReserve(std::size_t bytes);
  MemoryReserve(MemoryReserve&& other) noexcept;
  MemoryReserve& operator=(MemoryReserve&& other) noexcept;
  ~MemoryReserve() { reset(); }
  void reset();

 private:
  void* addr_ = nullptr;
  std::size_t bytes_ = 0;
};

class ConnPool {
 public:
  // A thread above the base number ends after this long without a turn.
  static constexpr std::chrono::seconds kIdleExit{2};
  // How often the watcher looks while no thread waits for a connection.
  static constexpr std::chrono::microseconds kWatchTick{1000};
  // Address space kept back while the pool grows, given up when a thread
  // cannot be created (MemoryReserve).
  static constexpr std::size_t kReserveBytes = std::size_t{32} << 20;

  struct Options {
    int base_threads = 4;
    int max_threads = 1024;
    int max_conns = 1024;          // slots the table can hold
    std::size_t stack_size = 0;    // of the serving threads; 0: the default
    Logger* logger = nullptr;
  };

  // Base threads for a server on this many usable processors; without an
  // argument, those of the calling thread's affinity mask.
  static int BaseThreadsFor(long processors);
  static int BaseThreadsForThisProcess();

  explicit ConnPool(Options opts);
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;
  ~ConnPool();

  [[nodiscard]] Status Start();
  // Takes the connection; it is served from now on. On failure (no slot, or
  // the epoll set refuses the socket) the connection is given back unserved.
  [[nodiscard]] Status Add(std::unique_ptr<PooledConn>& conn);
  void Stop();

  // Threads now, for tests and stats.
  int threads() const { return threads_.load(std::memory_order_relaxed); }

 private:
  friend class PooledConn;
  struct Slot {
    // gen << 8 | kick | state (conn_pool.cc)
    std::atomic<std::uint64_t> word{0};
    std::unique_ptr<PooledConn> conn;  // set and cleared by the slot's owner
    // The next free slot (guarded by slotsMu_), the next queued one (by
    // queueMu_): lists threaded through the slots, so that freeing or
    // queueing a connection never allocates, even once memory ran out.
    std::uint32_t nextFree = kNone;
    std::uint32_t nextQueued = kNone;
  };
  static constexpr std::size_t kChunkSlots = 512;
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  struct Chunk {
    Slot slots[kChunkSlots];
  };
  struct ThreadRec {
    std::atomic<std::uint64_t> turns{0};  // written by its thread
    std::atomic<bool> busy{false};        // in a turn
    std::uint64_t seen = 0;               // the watcher's last look
  };

  Slot& slot(std::uint32_t index) const;
  void wake(std::uint32_t index, std::uint32_t gen);
  void run(ThreadRec* rec);
  void watch();
  // Runs turns of the slot, owned by the calling thread, until it is parked
  // or done, or made way for another ready connection: then true, with that
  // one's event in next for the caller to take up.
  bool serve(ThreadRec* rec, std::uint32_t index, bool readable, epoll_event* next);
  // True when a kick came and the owner keeps it.
  bool park(Slot& s, std::uint32_t index);
  void push(std::uint32_t index);
  void finish(Slot& s, std::uint32_t index);
  void freeSlot(std::uint32_t index);
  [[nodiscard]] Status startThread();

  const Options opts_;
  Fd epoll_;
  Fd queueFd_;  // a semaphore eventfd: one count per queued slot
  Fd stopFd_;   // readable once Stop began

  mutable std::mutex slotsMu_;
  std::vector<std::atomic<Chunk*>> chunks_;        // published under slotsMu_, read without it
  std::vector<std::unique_ptr<Chunk>> ownChunks_;  // guarded by slotsMu_
  std::uint32_t freeSlots_ = kNone;                // guarded by slotsMu_
  std::uint32_t nextSlot_ = 0;                     // guarded by slotsMu_

  std::mutex queueMu_;
  // Owned slots ready for a turn, oldest first; guarded by queueMu_.
  std::uint32_t queueHead_ = kNone;
  std::uint32_t queueTail_ = kNone;

  std::mutex threadsMu_;
  std::condition_variable threadsGone_;
  std::list<ThreadRec> recs_;  // guarded by threadsMu_
  std::atomic<int> threads_{0};
  std::atomic<int> idle_{0};             // threads waiting in the epoll set
  std::atomic<std::uint32_t> watchSeq_{0};  // the watcher sleeps on it
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  MemoryReserve reserve_;  // the watcher's once started
  std::unique_ptr<std::thread> watcher_;
};

}  // namespace quarvel::database
