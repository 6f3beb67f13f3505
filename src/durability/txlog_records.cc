/*
 * Turns log records into the bytes of a packet body and back. For each record type EncodedSize
 * gives the byte count, Encode writes a code byte and then the fields, and ParseRecords reads the
 * code and hands the rest to the matching read function. The two directions share no layout table,
 * so a changed field must be changed in the size, the encoder and the reader together. Decoding
 * moves a BodySource cursor over the caller's bytes, and the first error ends the parse.
 */
#include "durability/txlog_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "foundation/abort.h"
#include "foundation/bin.h"

namespace quarvel::txlog {

namespace {

// Each list costs its varint count plus 4 bytes a page. With one-byte counts, three data pages and
// no index pages take 1 + 12 + 1 + 0 = 14 bytes.
std::size_t freePagesSize(const std::vector<PageNo>& data, const std::vector<PageNo>& index) {
  return static_cast<std::size_t>(bin::CalcVarUint64Length(data.size())) + 4 * data.size() +
         static_cast<std::size_t>(bin::CalcVarUint64Length(index.size())) + 4 * index.size();
}

std::uint8_t byteOf(RecordCode c) { return static_cast<std::uint8_t>(c); }

// Code, metric and the two free-page lists (packFreeDataAndIndexPages).
std::size_t encodeDeletion(RecordCode code, MetricID id, const std::vector<PageNo>& data,
                           const std::vector<PageNo>& index, std::uint8_t* p) {
  std::uint8_t* const start = p;
  *p++ = byteOf(code);
  bin::PutUint32(p, id);
  p += 4;
  // Data pages go first, then index pages, and an empty list still writes its count. readDeletion
  // relies on this order, as nothing in the bytes tells one list from the other.
  for (const auto* list : {&data, &index}) {
    p += bin::PutVarUint64(p, list->size());
    for (PageNo page : *list) {
      bin::PutUint32(p, page);
      p += 4;
    }
  }
  return static_cast<std::size_t>(p - start);
}

// A record that cannot be represented would be read back as something else.
[[noreturn]] void abortUnloggable(std::string_view what) {
  Abort(AbortCode::FailedWriteToTxLog, fmt::format("txlog: cannot log record: {}", what));
}

// Reads a body the way a byte stream over memory does: what is there, and the
// end of the stream once nothing is left.
class BodySource final : public ByteSource {
 public:
  explicit BodySource(std::span<const std::uint8_t> body) : body_(body) {}
  // A read across the end comes back short without an error, and the next one reports the end of
  // the stream. The empty buffer is handled first, so asking for nothing at the end is no error.
  IoResult Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return {};
    if (pos_ == body_.size()) return {0, Error::EndOfStream()};
    const std::size_t n = std::min(buf.size(), body_.size() - pos_);
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    return {static_cast<std::ptrdiff_t>(n), std::nullopt};
  }
  std::size_t remaining() const { return body_.size() - pos_; }
  // The next n bytes, consumed. REQUIRES: n <= remaining().
  std::span<const std::uint8_t> take(std::size_t n) {
    std::span<const std::uint8_t> s = body_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  // Not owned: the bytes must outlive this object and the spans that take returns.
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

Result<std::uint8_t> readByte(BodySource& r) {
  std::uint8_t b = 0;
  if (auto st = bin::ReadNInto(r, std::span<std::uint8_t>(&b, 1)); !st) return Fail(st.error());
  return b;
}

// readFreePageNumbers: a varint count, then that many uint32.
Status readFreePageNumbers(BodySource& r, std::vector<PageNo>& out) {
  bin::StreamVarint count = bin::ReadVarUint64(r);
  if (count.err) return Fail(*count.err);
  // A count is trusted only as far as the body can back it.
  out.reserve(std::min<std::uint64_t>(count.value, r.remaining() / 4));
  // With a count of 1000 and 40 bytes left, room for 10 pages is reserved and the eleventh read
  // fails, so an oversized count ends in a read error, not in a huge allocation.
  for (std::uint64_t i = 0; i < count.value; ++i) {
    auto page = bin::ReadUint32(r);
    if (!page) return Fail(page.error());
    out.push_back(*page);
  }
  return Ok();
}

// Serves both deletion records, whose layouts differ only in the code byte that ParseRecords has
// already consumed.
template <class Deletion>
Result<Deletion> readDeletion(BodySource& r) {
  Deletion d;
  auto id = bin::ReadUint32(r);
  if (!id) return Fail(id.error());
  d.MetricID = *id;
  if (auto st = readFreePageNumbers(r, d.FreeDataPages); !st) return Fail(st.error());
  if (auto st = readFreePageNumbers(r, d.FreeIndexPages); !st) return Fail(st.error());
  return d;
}

Result<AddedMetric> readAddedMetric(BodySource& r) {
  // The code byte is already consumed, so offsets here are one below those in Encode: the type is
  // p[5] there and b[4] here.
  std::uint8_t b[kAddedMetricSize - 1];
  if (auto st = bin::ReadNInto(r, b); !st) return Fail(st.error());
  // The type byte is kept as it stands; judging it is the applier's business.
  return AddedMetric{bin::GetUint32(b), static_cast<MetricType>(b[4]), b[5]};
}

Result<AppendedMeasure> readAppendedMeasure(BodySource& r) {
  std::uint8_t b[kAppendedMeasureSize - 1];
  if (auto st = bin::ReadNInto(r, b); !st) return Fail(st.error());
  return AppendedMeasure{bin::GetUint32(b), bin::GetUint32(b + 4), bin::GetFloat64(b + 8)};
}

Result<AppendedMeasures> readAppendedMeasures(BodySource& r) {
  AppendedMeasures rec;
  auto id = bin::ReadUint32(r);
  if (!id) return Fail(id.error());
  rec.MetricID = *id;
  auto count = bin::ReadUint16(r);
  if (!count) return Fail(count.error());
  if (std::size_t bytes = kMeasureSize * *count; bytes <= r.remaining()) {
    // The common case, decoded straight from the body (replay speed).
    rec.Measures.resize(*count);
    const std::uint8_t* p = r.take(bytes).data();
    for (Measure& m : rec.Measures) {
      m = Measure{bin::GetUint32(p), bin::GetFloat64(p + 4)};
      p += kMeasureSize;
    }
    return rec;
  }
  // Reached only when the count claims more than the body holds, so the loop ends in a read error.
  // With a count of 3 and 30 bytes left (36 needed), two measures decode, the third timestamp
  // reads, and its value fails on the last 2 bytes.
  rec.Measures.reserve(std::min<std::size_t>(*count, r.remaining() / kMeasureSize));
  for (int i = 0; i < *count; ++i) {
    auto ts = bin::ReadUint32(r);
    if (!ts) return Fail(ts.error());
    auto value = bin::ReadFloat64(r);
    if (!value) return Fail(value.error());
    rec.Measures.push_back(Measure{*ts, *value});
  }
  return rec;
}

Result<AppendedMeasureWithOverflow> readAppendedMeasureWithOverflow(BodySource& r) {
  AppendedMeasureWithOverflow rec;
  auto id = bin::ReadUint32(r);
  if (!id) return Fail(id.error());
  auto ts = bin::ReadUint32(r);
  if (!ts) return Fail(ts.error());
  auto value = bin::ReadFloat64(r);
  if (!value) return Fail(value.error());
  auto reused = readByte(r);
  if (!reused) return Fail(reused.error());
  auto dataPage = bin::ReadUint32(r);
  if (!dataPage) return Fail(dataPage.error());
  auto rootChanged = readByte(r);
  if (!rootChanged) return Fail(rootChanged.error());
  rec.MetricID = *id;
  rec.Timestamp = *ts;
  rec.Value = *value;
  rec.IsDataPageReused = *reused == 1;
  rec.DataPageNo = *dataPage;
  rec.IsRootChanged = *rootChanged == 1;
  // The root page is present only when the flag is 1; with any other value RootPageNo keeps its
  // default. Reading it regardless would take the count byte for part of a page number.
  if (rec.IsRootChanged) {
    auto root = bin::ReadUint32(r);
    if (!root) return Fail(root.error());
    rec.RootPageNo = *root;
  }
  auto count = readByte(r);
  if (!count) return Fail(count.error());
  rec.ReusedIndexPages.reserve(*count);
  for (int i = 0; i < *count; ++i) {
    auto page = bin::ReadUint32(r);
    if (!page) return Fail(page.error());
    rec.ReusedIndexPages.push_back(*page);
  }
  return rec;
}

// Appends the record on success; on failure it passes the error on and leaves the list as it was.
template <class R>
Status parseInto(Result<R> rec, std::vector<LogRecord>& out) {
  if (!rec) return Fail(rec.error());
  out.emplace_back(std::move(*rec));
  return Ok();
}

}  // namespace

// Fields are set by position, so their order must follow the struct's declaration. The root page
// number is copied even when the root did not change; Encode then leaves it out.
AppendedMeasureWithOverflow OverflowRecord(MetricID id, Timestamp ts, double value,
                                           const redo::Report& report) {
  return AppendedMeasureWithOverflow{id,
                                     ts,
                                     value,
                                     report.is_data_page_reused,
                                     report.data_page_no,
                                     report.is_root_changed,
                                     report.new_root_page_no,
                                     report.reused_index_pages};
}

AppendedMeasureWithOverflow OverflowRecord(const redo::REDOFile& file) {
  return AppendedMeasureWithOverflow{
      file.metric_id,         file.timestamp,       file.value,        file.is_data_page_reused,
      file.data_page.page_no, file.is_root_changed, file.root_page_no, file.reused_index_pages};
}

// Each size must equal what the matching Encode returns. Encode does not check the length of its
// output span, so the caller has to provide at least this many bytes.
std::size_t EncodedSize(const AddedMetric&) { return kAddedMetricSize; }
std::size_t EncodedSize(const DeletedMetric& r) {
  return 5 + freePagesSize(r.FreeDataPages, r.FreeIndexPages);
}
std::size_t EncodedSize(const DeletedMeasures& r) {
  return 5 + freePagesSize(r.FreeDataPages, r.FreeIndexPages);
}
std::size_t EncodedSize(const AppendedMeasure&) { return kAppendedMeasureSize; }
std::size_t EncodedSize(const AppendedMeasures& r) {
  return kMeasuresHeadSize + kMeasureSize * r.Measures.size();
}
// Code 1, metric 4, timestamp 4, value 8, reuse flag 1, data page 4, root flag 1 and count 1 make
// 24; a changed root adds 4. With a changed root and two reused index pages the record takes 28 +
// 8 = 36 bytes.
std::size_t EncodedSize(const AppendedMeasureWithOverflow& r) {
  return (r.IsRootChanged ? 28 : 24) + 4 * r.ReusedIndexPages.size();
}

std::size_t Encode(const AddedMetric& r, std::span<std::uint8_t> out) {
  std::uint8_t* p = out.data();
  p[0] = byteOf(RecordCode::AddedMetric);
  bin::PutUint32(p + 1, r.MetricID);
  p[5] = static_cast<std::uint8_t>(r.MetricType);
  p[6] = r.FracDigits;
  return kAddedMetricSize;
}

std::size_t Encode(const DeletedMetric& r, std::span<std::uint8_t> out) {
  return encodeDeletion(RecordCode::DeletedMetric, r.MetricID, r.FreeDataPages, r.FreeIndexPages,
                        out.data());
}

std::size_t Encode(const DeletedMeasures& r, std::span<std::uint8_t> out) {
  return encodeDeletion(RecordCode::DeletedMeasures, r.MetricID, r.FreeDataPages, r.FreeIndexPages,
                        out.data());
}

std::size_t Encode(const AppendedMeasure& r, std::span<std::uint8_t> out) {
  std::uint8_t* p = out.data();
  p[0] = byteOf(RecordCode::AppendedMeasure);
  bin::PutUint32(p + 1, r.MetricID);
  bin::PutUint32(p + 5, r.Timestamp);
  bin::PutFloat64(p + 9, r.Value);
  return kAppendedMeasureSize;
}

std::size_t Encode(const AppendedMeasures& r, std::span<std::uint8_t> out) {
  // The count field has 16 bits: 65536 measures would be stored as 0, and the measures themselves
  // then read as further records.
  if (r.Measures.size() > kMaxMeasuresPerRecord) {
    abortUnloggable(
        fmt::format("{} measures of metric {} in one record", r.Measures.size(), r.MetricID));
  }
  std::uint8_t* p = out.data();
  p[0] = byteOf(RecordCode::AppendedMeasures);
  bin::PutUint32(p + 1, r.MetricID);
  bin::PutUint16(p + 5, static_cast<std::uint16_t>(r.Measures.size()));
  p += kMeasuresHeadSize;
  for (const Measure& m : r.Measures) {
    bin::PutUint32(p, m.timestamp);
    bin::PutFloat64(p + 4, m.value);
    p += kMeasureSize;
  }
  return static_cast<std::size_t>(p - out.data());
}

std::size_t Encode(const AppendedMeasureWithOverflow& r, std::span<std::uint8_t> out) {
  // Here the count is a single byte, so 256 pages would be stored as 0.
  if (r.ReusedIndexPages.size() > kMaxReusedIndexPages) {
    abortUnloggable(fmt::format("{} reused index pages of metric {} in one record",
                                r.ReusedIndexPages.size(), r.MetricID));
  }
  std::uint8_t* p = out.data();
  p[0] = byteOf(RecordCode::AppendedMeasureWithOverflow);
  bin::PutUint32(p + 1, r.MetricID);
  bin::PutUint32(p + 5, r.Timestamp);
  bin::PutFloat64(p + 9, r.Value);
  p[17] = r.IsDataPageReused ? 1 : 0;
  bin::PutUint32(p + 18, r.DataPageNo);
  p[22] = r.IsRootChanged ? 1 : 0;
  // From here on positions depend on the root flag, so p becomes a running cursor: the count lands
  // at offset 23 without a root page and at 27 with one.
  p += 23;
  if (r.IsRootChanged) {
    bin::PutUint32(p, r.RootPageNo);
    p += 4;
  }
  *p++ = static_cast<std::uint8_t>(r.ReusedIndexPages.size());
  for (PageNo page : r.ReusedIndexPages) {
    bin::PutUint32(p, page);
    p += 4;
  }
  return static_cast<std::size_t>(p - out.data());
}

// Records carry no length or separator, so each read function must consume exactly its own record;
// the byte after it is taken as the next code. An error discards the records already decoded, and
// an empty body gives an empty list.
Result<std::vector<LogRecord>> ParseRecords(std::span<const std::uint8_t> body) {
  std::vector<LogRecord> records;
  BodySource r(body);
  while (r.remaining() > 0) {
    // The loop condition guarantees one more byte, so the result is used unchecked.
    const std::uint8_t code = *readByte(r);
    Status st;
    switch (static_cast<RecordCode>(code)) {
      case RecordCode::AddedMetric:
        st = parseInto(readAddedMetric(r), records);
        break;
      case RecordCode::DeletedMetric:
        st = parseInto(readDeletion<DeletedMetric>(r), records);
        break;
      case RecordCode::AppendedMeasure:
        st = parseInto(readAppendedMeasure(r), records);
        break;
      case RecordCode::AppendedMeasures:
        st = parseInto(readAppendedMeasures(r), records);
        break;
      case RecordCode::AppendedMeasureWithOverflow:
        st = parseInto(readAppendedMeasureWithOverflow(r), records);
        break;
      case RecordCode::DeletedMeasures:
        st = parseInto(readDeletion<DeletedMeasures>(r), records);
        break;
      default:  // 3 and anything above 7
        // Without a length field an unknown record cannot be skipped, so parsing has to stop here.
        return Failf("unknown record type code: {}", code);
    }
    if (!st) return Fail(st.error());
  }
  return records;
}

}  // namespace quarvel::txlog
