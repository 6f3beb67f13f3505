// CurrentValues: every metric's last applied measure, published by the worker
// for connection threads to read without a lock and without waking it.
//
// Owner: the worker thread is the only writer (Publish, Withdraw, and the
// growth they cause). Any thread reads through a Reader; a reader never
// blocks the writer and never waits for it beyond retrying a slot the writer
// is in the middle of rewriting (a handful of stores).
//
// Layout: an open-addressing table (linear probing) of slots keyed by metric
// identifier. Identifier 0 is never a metric, so key 0 marks a slot never
// used; a withdrawn metric keeps its key with live clear (a tombstone), which
// a later Publish of that identifier revives and one of another identifier
// may take over. A live key never moves while its table is current, so a
// reader probing for an identifier finds it (or an empty slot) on the same
// chain the writer uses.
//
// Torn pairs: each slot carries a sequence number, odd while the writer
// rewrites it (a seqlock). A reader takes the key, live flag, timestamp and
// value only from a read during which the sequence stayed the same even
// number, so a value and its timestamp always come from the same Publish.
//
// Growth: when used slots (live or tombstones) would pass three quarters of
// the capacity, the writer copies the live slots into a new table, sized so
// that at most a quarter of it is live, and swaps the current pointer. A
// reader pins the table it reads with a hazard pointer (one per thread,
// announced before it re-checks the current pointer), and the writer frees a
// retired table only once no hazard names it; until then it stays on the
// retired list, which the writer tries again at each Publish. A reader pins
// one table for one request's lookups, which do no I/O, and only readers that
// started before the swap can hold the old table, so a retired table is freed
// at the first publish after those requests (microseconds): retired memory is
// at most a table or two, not a history of them.
//
// Visibility: the worker publishes in its apply steps, before the batch's
// waiters are woken and before its appends are answered, so a change
// acknowledged to any client is visible to every read that starts later.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarvel::database {

class CurrentValues {
 public:
  CurrentValues();
  ~CurrentValues();
  CurrentValues(const CurrentValues&) = delete;
  CurrentValues& operator=(const CurrentValues&) = delete;

  // Worker thread. Makes (until, untilValue) the metric's current value,
  // adding the metric if it is not published.
  void Publish(std::uint32_t metricID, std::uint32_t until, double untilValue);
  // Worker thread. Takes the metric out; a missing one is ignored.
  void Withdraw(std::uint32_t metricID);
  // Worker thread. Metrics published (live).
  std::size_t size() const { return live_; }
  // Worker thread. Slots of the current table and of the retired tables not
  // yet freed, for tests of the memory bound.
  std::size_t capacity() const;
  std::size_t retiredCapacity() const;

  struct Slot;
  struct Table;

  // Pins the current table for its lifetime; any thread, one Reader at a time
  // per thread.
  class Reader {
   public:
    explicit Reader(const CurrentValues& values);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The metric's current value; false when it is not a metric.
    bool Find(std::uint32_t metricID, std::uint32_t* until, double* untilValue) const;

   private:
    const Table* table_;
  };

 private:
  Table* newTable(std::size_t capacity);
  void grow();
  void reclaim();
  // Writes a slot under its sequence number.
  static void write(Slot& s, std::uint32_t key, bool live, std::uint32_t until, double value);

  std::atomic<Table*> current_;  // written by the worker only
  std::vector<Table*> retired_;  // worker thread only
  std::size_t used_ = 0;         // slots with a key, in the current table
  std::size_t live_ = 0;
};

}  // namespace quarvel::database
