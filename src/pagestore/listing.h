// One listing of a metric: the record stream of its measures or periods,
// made from a scope {all, range, periods} and the metric's type {instant,
// cumulative}, fed blocks of measures newest first.
//
// A listing is answered in two parts that feed the same object:
//   * the start step (StartInMemory), over the metric's in-memory page, which
//     always holds the newest measures. It decides whether the stored pages
//     play a part and where the disk part begins: nowhere (the answer is
//     complete), at the newest data page (the range goes on past the page), or
//     at the tree's root (the range lies wholly before the page);
//   * the disk part (ListOnDisk), over a backward cursor from that page.
// Everything one listing carries between the two parts lives here and nowhere
// else: the record writer, the period aggregator and the open cumulative
// record (the oldest measure listed so far, whose total waits for the next
// older value).
//
// The answer, per kind (ranges inclusive at both ends, records newest first):
//   instant measures    each measure in [since, until];
//   cumulative measures each measure in [since, until] with its total, its
//                       value less that of the next older measure (the
//                       metric's oldest counts its whole value); the measure
//                       just older than the range only gives that total;
//   periods             one record per local hour, day or month of the range
//                       (aggregate.h), each closed by the measure just older
//                       than it, or by its own oldest measure when there is
//                       none.
// The scope `all` is the range [0, 2^32 - 1].
//
// Sending: the start step never sends. The connection thread calls Hold()
// before it lends the listing to the worker; records of an instant measure
// listing from memory are buffered into the first chunk (which the stream
// format allows to exceed the size rule), the others form chunks by the size
// rule that wait in memory. SendHeld() sends them; the disk part then writes
// directly, and Close() ends the stream. The first failure of the disk part
// (a page that cannot be read or decoded, a write to the client that fails)
// ends it with that error; the caller then answers with an error response.
//
// Invariant the disk part checks: a listing goes on from the newest data page
// only when the in-memory page's oldest measure lies within the range, and
// stored measures are older than it, so none may lie above the range; one that
// does stops the process ("continue instant timestamp > req.Until", "continue
// cumulative but timestamp > req.Until").
//
// Threads: one thread at a time, handed over with the job and its result. The
// connection thread makes the listing, calls Hold, SendHeld, ListOnDisk and
// Close; the worker runs StartInMemory only. ListOnDisk REQUIRES the metric's
// shared lock, so that no page joins or leaves its tree meanwhile, and gives
// back every page reference it took, on every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "foundation/quarvel.h"
#include "pagestore/aggregate.h"
#include "pagestore/cursor.h"
#include "platform/error.h"
#include "platform/io.h"
#include "protocol/writers.h"

namespace quarvel::atree {

enum class ListingScope : std::uint8_t { kAll, kRange, kPeriods };

struct ListingSpec {
  MetricType type = MetricType::Instant;
  ListingScope scope = ListingScope::kAll;
  // Inclusive bounds of kRange and kPeriods; kAll lists [0, UINT32_MAX].
  std::uint32_t since = 0;
  std::uint32_t until = UINT32_MAX;
  // kPeriods only.
  quarvel::GroupBy group_by = quarvel::GroupBy::GroupByHour;
  int first_hour_of_day = 0;
  int last_day_of_month = 0;
  std::uint8_t aggregate_funcs = 0;  // instant periods: the aggregates sent
};

// What the start step needs of the metric's in-memory page and tree.
struct MemoryPage {
  std::uint32_t since = 0;  // the oldest measure's timestamp; 0: no measures
  double since_value = 0;   // the oldest measure's value
  std::uint32_t until = 0;  // the newest measure's timestamp
  std::uint8_t frac_digits = 0;
  PageNo root_page_no = 0;  // 0: nothing stored
  PageNo last_page_no = 0;  // the newest data page
};

// A source of measures newest first, a block at a time: Next fills up to max
// measures and returns how many, 0 at the end.
class MeasureBlocks {
 public:
  virtual ~MeasureBlocks() = default;
  [[nodiscard]] virtual Result<int> Next(std::uint32_t* ts, double* vs, int max) = 0;
};

// Where the disk part begins, as the start step decided.
enum class DiskStart : std::uint8_t {
  kNone,          // the answer is complete
  kFromLastPage,  // the newest data page, going on from memory
  kFromRoot,      // the data page holding `until`, found from the tree's root
};

class Listing {
 public:
  // Measures per block: a few kilobytes on the stack of either thread.
  static constexpr int kBlock = 256;

  // The writer writes to `out`, which must outlive the listing. Fails for a
  // period listing of an unknown grouping ("unknown groupBy %d option").
  [[nodiscard]] static Result<std::unique_ptr<Listing>> Make(ByteSink& out,
                                                             const ListingSpec& shape);

  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  const ListingSpec& shape() const { return shape_; }
  MetricType metric_type() const { return shape_.type; }

  // Connection thread, before the start step: keep every record in memory.
  void Hold();

  // Worker thread: the start step over the in-memory page described by `page`
  // whose measures `memory` yields newest first (it never fails). Buffers the
  // records it finds and returns where the disk part begins.
  DiskStart StartInMemory(const MemoryPage& page, MeasureBlocks& memory);

  // Instead of the start step, for a listing of the stored pages alone (no
  // in-memory page: tools and tests): the disk part begins at `start`, from
  // page pageNo (the newest data page, or the root).
  void StartOnDisk(DiskStart start, PageNo pageNo, std::uint8_t fracDigits);

  // Connection thread, after the start step.
  [[nodiscard]] Status SendHeld();
  // The disk part from where the start step left off; Ok at once with kNone.
  [[nodiscard]] Status ListOnDisk(DataPageSource& pages);
  // Sends what is left and ends the stream.
  [[nodiscard]] Status Close();

  // As the start step left them.
  DiskStart disk_start() const { return diskStart_; }
  PageNo disk_page_no() const { return diskPageNo_; }
  // The open cumulative record, if one waits for the next older value.
  std::optional<Measure> open_record() const {
    if (!open_) return std::nullopt;
    return Measure{openT_, openV_};
  }

 private:
  enum class Kind : std::uint8_t { kInstant, kCumulative, kInstantPeriods, kCumulativePeriods };
  // Which part a block comes from: they differ in how records are kept and in
  // what the disk part may assume.
  enum class Phase : std::uint8_t { kMemory, kContinue, kFind };

  explicit Listing(const ListingSpec& shape);

  // Feeds blocks until the listing has everything it needs from older
  // measures (true) or the source ends (false).
  template <Phase P>
  Result<bool> Feed(MeasureBlocks& blocks);
  // One block; returns whether the listing is complete.
  template <Phase P>
  Result<bool> FeedBlock(const std::uint32_t* ts, const double* vs, int n);
  template <Phase P>
  Result<bool> FeedInstant(const std::uint32_t* ts, const double* vs, int n);
  template <Phase P>
  Result<bool> FeedCumulative(const std::uint32_t* ts, const double* vs, int n);
  template <Phase P, class Aggregator, class Period, class Writer>
  Result<bool> FeedPeriods(const std::uint32_t* ts, const double* vs, int n);
  // The source ended without the measure just older than what was listed:
  // the open cumulative record counts its whole value and an open period is
  // closed by its own oldest measure. olderT, olderV: the oldest measure seen
  // (memory gives its own), or 0 (the disk part).
  [[nodiscard]] Status Finish(std::uint32_t olderT, double olderV);

  ListingSpec shape_;
  Kind kind_;
  std::uint8_t fracDigits_ = 0;
  DiskStart diskStart_ = DiskStart::kNone;
  PageNo diskPageNo_ = 0;
  // The open cumulative record.
  bool open_ = false;
  std::uint32_t openT_ = 0;
  double openV_ = 0;
  std::variant<std::monostate, proto::InstantMeasureWriter, proto::CumulativeMeasureWriter,
               proto::InstantPeriodsWriter, proto::CumulativePeriodsWriter>
      writer_;
  std::variant<std::monostate, InstantAggregator, CumulativeAggregator> aggregator_;
};

}  // namespace quarvel::atree
