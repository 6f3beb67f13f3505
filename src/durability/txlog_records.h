// The records of the transaction log: their in-memory forms and their bytes.
//
// A record is one change to the database state. The same structs serve three
// owners: a connection thread fills one and hands it to the log writer; the log
// writer encodes it into the packet being built and, once the packet is synced,
// hands the struct itself to the worker inside a `Changes` batch, where it is
// the job that applies the change; at start-up the log reader decodes the bytes
// of a changes file back into the plain forms.
//
// The byte form (docs/format/changes.md): one code byte, then the fields back to
// back without padding, integers little-endian, a float64 as its IEEE 754 bit
// pattern. Code 3 is unused and decodes as unknown. HoldLock flags and REDO file
// names never reach the file: the extended forms exist only on the way to the
// worker, and the reader produces plain forms only.
//
// Limits the callers respect (the encoder aborts on a breach rather than write a
// record the reader would misparse): an AppendedMeasures record holds at most
// 65535 measures, an AppendedMeasureWithOverflow record at most 255 reused index
// pages.
//
// `Changes` is the job the log writer hands to the worker once a batch is
// durable. Its contract for the worker (the only consumer):
//   - apply Records in order (they are in log order; batches arrive in the
//     order they were flushed);
//   - then, if ForceSnapshot is set or ExitWaitGroup is present, write the
//     snapshot numbered LogNumber;
//   - then close WaitCh (this releases every caller whose record is in the
//     batch; an empty batch still carries a handle to close);
//   - then, if ExitWaitGroup is present, lower it by one (done()).
// The writer queues exactly one Changes per flush, never waits for the worker,
// and never touches a batch after queuing it.
//
// The codecs are pure functions of their arguments; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "foundation/quarvel.h"
#include "pagestore/redo_reader.h"
#include "pagestore/redo_report.h"
#include "platform/error.h"
#include "platform/sync.h"

namespace quarvel::txlog {

// The code byte that opens each record. Only Encode writes it and only
// ParseRecords reads it.
enum class RecordCode : std::uint8_t {
  AddedMetric = 1,
  DeletedMetric = 2,
  AppendedMeasure = 4,
  AppendedMeasures = 5,
  AppendedMeasureWithOverflow = 6,
  DeletedMeasures = 7,
};

inline constexpr std::size_t kAddedMetricSize = 7;       // code, id, type, digits
inline constexpr std::size_t kAppendedMeasureSize = 17;  // code, id, timestamp, value
inline constexpr std::size_t kMeasuresHeadSize = 7;      // code, id, uint16 count
inline constexpr std::size_t kMeasureSize = 12;          // timestamp, value
inline constexpr std::size_t kMaxMeasuresPerRecord = 65535;
inline constexpr std::size_t kMaxReusedIndexPages = 255;
// Code 6 with the root changed and the most reused index pages it can hold.
inline constexpr std::size_t kMaxOverflowRecordSize = 28 + 4 * kMaxReusedIndexPages;

struct AddedMetric {
  quarvel::MetricID MetricID = 0;
  quarvel::MetricType MetricType = quarvel::MetricType::Cumulative;
  std::uint8_t FracDigits = 0;
  bool operator==(const AddedMetric&) const = default;
};

// The pages the deletion frees; the worker returns them to the free lists.
struct DeletedMetric {
  quarvel::MetricID MetricID = 0;
  std::vector<PageNo> FreeDataPages;
  std::vector<PageNo> FreeIndexPages;
  bool operator==(const DeletedMetric&) const = default;
};

struct DeletedMeasures {
  quarvel::MetricID MetricID = 0;
  std::vector<PageNo> FreeDataPages;
  std::vector<PageNo> FreeIndexPages;
  bool operator==(const DeletedMeasures&) const = default;
};

struct AppendedMeasure {
  quarvel::MetricID MetricID = 0;
  quarvel::Timestamp Timestamp = 0;
  double Value = 0;
  bool operator==(const AppendedMeasure&) const = default;
};

struct AppendedMeasures {
  quarvel::MetricID MetricID = 0;
  std::vector<Measure> Measures;  // oldest first
  bool operator==(const AppendedMeasures&) const = default;
};

// A full in-memory page went to the tree and a new in-memory page starts with
// this measure. The page fields are those of the page store's report of that
// append; RootPageNo means something only when IsRootChanged is set.
struct AppendedMeasureWithOverflow {
  quarvel::MetricID MetricID = 0;
  quarvel::Timestamp Timestamp = 0;
  double Value = 0;
  bool IsDataPageReused = false;
  PageNo DataPageNo = 0;
  bool IsRootChanged = false;
  PageNo RootPageNo = 0;
  std::vector<PageNo> ReusedIndexPages;  // taken from the index free list
  bool operator==(const AppendedMeasureWithOverflow&) const = default;
};

// The state a record leaves behind, built ahead by the thread that logged it
// (it held the metric's exclusive lock and had the same measures in hand), so
// that the worker takes it over instead of applying the measures one by one.
// Opaque here: the server derives its in-memory page from it. It travels only
// to the worker and never reaches a file.
struct PreparedState {
  virtual ~PreparedState() = default;
};

// HoldLock: the worker keeps the metric's exclusive lock after applying the
// record, because the same batch request has more measures to log.
// Prepared: null, or the metric's state after the record (see PreparedState).
struct AppendedMeasuresExtended {
  AppendedMeasures Record;
  bool HoldLock = false;
  std::shared_ptr<PreparedState> Prepared = nullptr;
  bool operator==(const AppendedMeasuresExtended&) const = default;
};

struct AppendedMeasureWithOverflowExtended {
  AppendedMeasureWithOverflow Record;
  bool HoldLock = false;
  bool operator==(const AppendedMeasureWithOverflowExtended&) const = default;
};

// A partial deletion the worker knows how to apply but that no operation
// produces; it has no code and is never written to or read from a file.
struct DeletedMeasuresSince {
  quarvel::MetricID MetricID = 0;
  PageNo LastPageNo = 0;
  bool IsRootChanged = false;
  PageNo RootPageNo = 0;
  std::vector<PageNo> FreeDataPages;
  std::vector<PageNo> FreeIndexPages;
  std::vector<std::uint8_t> TimestampsBuf;
  std::vector<std::uint8_t> ValuesBuf;
  bool operator==(const DeletedMeasuresSince&) const = default;
};

// What the worker applies: the records of a `Changes` batch, in log order.
using Record =
    std::variant<AddedMetric, DeletedMetric, AppendedMeasure, AppendedMeasuresExtended,
                 AppendedMeasureWithOverflowExtended, DeletedMeasures, DeletedMeasuresSince>;

// What a changes file holds: the plain forms, as the reader decodes them.
using LogRecord = std::variant<AddedMetric, DeletedMetric, AppendedMeasure, AppendedMeasures,
                               AppendedMeasureWithOverflow, DeletedMeasures>;

// A durable batch of records.
struct Changes {
  std::vector<Record> Records;
  // The number of the current changes file after this flush (after a switch:
  // the new one), and so the number of the snapshot to write.
  std::int64_t LogNumber = 0;
  bool ForceSnapshot = false;
  // Present only in the final batch at shut-down.
  std::shared_ptr<WaitGroup> ExitWaitGroup;
  std::shared_ptr<WaitHandle> WaitCh;
};

// The record that commits a page append: the measure that starts the new
// in-memory page and the page store's report of the append (whose file_name is
// the REDO file to hand to the writer beside the record).
AppendedMeasureWithOverflow OverflowRecord(quarvel::MetricID id, quarvel::Timestamp ts,
                                           double value, const redo::Report& report);
// The same record rebuilt from a REDO file that an interrupted append left.
AppendedMeasureWithOverflow OverflowRecord(const redo::REDOFile& file);

// Encoded sizes in bytes, code byte included.
std::size_t EncodedSize(const AddedMetric& r);
std::size_t EncodedSize(const DeletedMetric& r);
std::size_t EncodedSize(const DeletedMeasures& r);
std::size_t EncodedSize(const AppendedMeasure& r);
std::size_t EncodedSize(const AppendedMeasures& r);
std::size_t EncodedSize(const AppendedMeasureWithOverflow& r);

// Writes the record's bytes at the start of `out`, which holds at least
// EncodedSize(r) bytes, and returns that size. A record beyond the limits above
// aborts with FailedWriteToTxLog: it cannot be logged faithfully.
std::size_t Encode(const AddedMetric& r, std::span<std::uint8_t> out);
std::size_t Encode(const DeletedMetric& r, std::span<std::uint8_t> out);
std::size_t Encode(const DeletedMeasures& r, std::span<std::uint8_t> out);
std::size_t Encode(const AppendedMeasure& r, std::span<std::uint8_t> out);
std::size_t Encode(const AppendedMeasures& r, std::span<std::uint8_t> out);
std::size_t Encode(const AppendedMeasureWithOverflow& r, std::span<std::uint8_t> out);

// Appends the record's bytes to `out`.
template <class R>
void AppendEncoded(std::vector<std::uint8_t>& out, const R& r) {
  const std::size_t at = out.size();
  out.resize(at + EncodedSize(r));
  Encode(r, std::span<std::uint8_t>(out).subspan(at));
}

// Decodes a packet body: records back to back until the body ends (an empty
// body gives no records). Errors, with the records decoded so far dropped:
//   "unknown record type code: %d" for a code byte that names no record;
//   a field cut short by the end of the body gives the error of the reading
//   function: "EOF" (end-of-stream) for the varint and the whole-record reads of
//   codes 1 and 4, "read %d bytes only" for a fixed-width field partly present.
[[nodiscard]] Result<std::vector<LogRecord>> ParseRecords(std::span<const std::uint8_t> body);

}  // namespace quarvel::txlog
