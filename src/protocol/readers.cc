/*
 * Turns the bytes of a request body into a request record. Bodies of fixed length are read whole
 * and given to the matching Unpack function, bodies that are one identifier go through
 * readMetricID, and the two counted bodies are gathered slice by slice in a loop. The only state
 * shared is the reader's position, so the caller must pick the function that fits the message
 * type: nothing here can tell one body from another.
 */
#include "protocol/readers.h"

#include <algorithm>
#include <array>

#include "foundation/bin.h"

namespace quarvel::proto {

namespace {

// Reads a fixed body in one piece; the buffered reader fills the array unless
// an error stops it.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> readBody(bufreader::BufferedReader& r) {
  std::array<std::uint8_t, N> body{};
  IoResult res = r.Read(body);
  // The prefix is added here once, so callers pass body.error() on as it is; wrapping it again
  // would double the text.
  if (res.err) return Fail(res.err->wrap("read req"));
  return body;
}

Result<MetricID> readMetricID(bufreader::BufferedReader& r) {
  auto id = bin::ReadUint32(r);
  // The identifier is the whole body, so a failure carries the same text as in readBody.
  if (!id) return Fail(id.error().wrap("read req"));
  return *id;
}

// Counted bodies are read a slice of elements at a time rather than a field at
// a time: once the small connection buffer is used up, every field read would
// otherwise be a system call of its own. The byte count reached tells which
// field a failed read stopped in, so the failure texts are those of a read per
// field.
inline constexpr std::size_t kSliceBytes = 4096;

}  // namespace

Result<AddMetricReq> ReadAddMetricReq(bufreader::BufferedReader& r) {
  auto body = readBody<kAddMetricBodySize>(r);
  if (!body) return Fail(body.error());
  return UnpackAddMetricReq(*body);
}

Result<GetMetricReq> ReadGetMetricReq(bufreader::BufferedReader& r) {
  auto id = readMetricID(r);
  if (!id) return Fail(id.error());
  return GetMetricReq{*id};
}

Result<DeleteMetricReq> ReadDeleteMetricReq(bufreader::BufferedReader& r) {
  auto id = readMetricID(r);
  if (!id) return Fail(id.error());
  return DeleteMetricReq{*id};
}

Result<ListAllInstantMetricMeasuresReq> ReadListAllInstantMeasuresReq(
    bufreader::BufferedReader& r) {
  auto id = readMetricID(r);
  if (!id) return Fail(id.error());
  return ListAllInstantMetricMeasuresReq{*id};
}

Result<ListAllCumulativeMeasuresReq> ReadListAllCumulativeMeasuresReq(
    bufreader::BufferedReader& r) {
  auto id = readMetricID(r);
  if (!id) return Fail(id.error());
  return ListAllCumulativeMeasuresReq{*id};
}

Result<AppendMeasureReq> ReadAppendMeasureReq(bufreader::BufferedReader& r) {
  auto body = readBody<kAppendMeasureBodySize>(r);
  if (!body) return Fail(body.error());
  return UnpackAppendMeasureReq(*body);
}

Result<DeleteMeasuresReq> ReadDeleteMeasuresReq(bufreader::BufferedReader& r) {
  auto body = readBody<kDeleteMeasuresBodySize>(r);
  if (!body) return Fail(body.error());
  return UnpackDeleteMeasuresReq(*body);
}

Result<ListInstantMeasuresReq> ReadListInstantMeasuresReq(bufreader::BufferedReader& r) {
  auto body = readBody<kListMeasuresBodySize>(r);
  if (!body) return Fail(body.error());
  return UnpackListInstantMeasuresReq(*body);
}

Result<ListCumulativeMeasuresReq> ReadListCumulativeMeasuresReq(bufreader::BufferedReader& r) {
  // Both kinds of listing have a body of one size; only the unpacker chosen afterwards differs.
  auto body = readBody<kListMeasuresBodySize>(r);
  if (!body) return Fail(body.error());
  return UnpackListCumulativeMeasuresReq(*body);
}

Result<ListInstantPeriodsReq> ReadListInstantPeriodsReq(bufreader::BufferedReader& r) {
  auto body = readBody<kListInstantPeriodsBodySize>(r);
  if (!body) return Fail(body.error());
  return UnpackListInstantPeriodsReq(*body);
}

Result<ListCumulativePeriodsReq> ReadListCumulativePeriodsReq(bufreader::BufferedReader& r) {
  auto body = readBody<kListCumulativePeriodsBodySize>(r);
  if (!body) return Fail(body.error());
  return UnpackListCumulativePeriodsReq(*body);
}

Result<AppendMeasuresReq> ReadAppendMeasuresReq(bufreader::BufferedReader& r) {
  std::array<std::uint8_t, kAppendMeasuresPrefixSize> prefix{};
  if (IoResult res = r.Read(prefix); res.err) return Fail(res.err->wrap("read prefix"));
  AppendMeasuresReq req;
  req.metric_id = bin::GetUint32(prefix.data());
  // The prefix holds the identifier in bytes 0 to 3 and the count in bytes 4 and 5. A count of 0
  // skips the loop and gives an empty batch.
  const std::size_t n = bin::GetUint16(prefix.data() + 4);
  req.measures.reserve(n);  // at most 65535: the count has 16 bits
  // Rounded down so that no measure straddles two slices: at 12 bytes each (4 of timestamp, 8 of
  // value), 4096 bytes hold 341.
  constexpr std::size_t kPerSlice = kSliceBytes / kWireMeasureSize;
  std::array<std::uint8_t, kPerSlice * kWireMeasureSize> slice;
  while (req.measures.size() < n) {
    // The last slice asks only for what the count leaves, since further bytes are not part of this
    // body: 700 measures come as 341, 341 and 18.
    const std::size_t want = std::min(kPerSlice, n - req.measures.size());
    IoResult res = r.Read(std::span(slice.data(), want * kWireMeasureSize));
    // The clamp keeps a negative count from turning into a huge size.
    const std::size_t got = static_cast<std::size_t>(std::max<std::ptrdiff_t>(res.n, 0));
    const std::size_t whole = res.err ? got / kWireMeasureSize : want;
    for (std::size_t i = 0; i < whole; ++i) {
      const std::uint8_t* p = slice.data() + i * kWireMeasureSize;
      req.measures.push_back({bin::GetUint32(p), bin::GetFloat64(p + 4)});
    }
    if (res.err) {
      const std::size_t index = req.measures.size();
      // Measures completed before the error were appended only to make size() the index of the
      // broken one. The remainder names the field: 30 bytes of a first slice are 2 whole measures
      // and 6 bytes, so the value of #2 failed; 24 bytes leave 0, so its timestamp did.
      if (got % kWireMeasureSize < 4) {
        return Fail(res.err->wrap(fmt::format("read timestamp (#{})", index)));
      }
      return Fail(res.err->wrap(fmt::format("read value (#{})", index)));
    }
  }
  return req;
}

Result<std::vector<MetricID>> ReadListCurrentValuesReq(bufreader::BufferedReader& r) {
  auto count = bin::ReadUint16(r);
  if (!count) return Fail(count.error().wrap("read req"));
  const std::size_t n = *count;
  std::vector<MetricID> ids;
  ids.reserve(n);
  constexpr std::size_t kPerSlice = kSliceBytes / kMetricIDSize;
  std::array<std::uint8_t, kSliceBytes> slice;
  while (ids.size() < n) {
    const std::size_t want = std::min(kPerSlice, n - ids.size());
    IoResult res = r.Read(std::span(slice.data(), want * kMetricIDSize));
    const std::size_t got = static_cast<std::size_t>(std::max<std::ptrdiff_t>(res.n, 0));
    const std::size_t whole = res.err ? got / kMetricIDSize : want;
    for (std::size_t i = 0; i < whole; ++i) ids.push_back(bin::GetUint32(slice.data() + 4 * i));
    // An identifier is a single field, so no remainder is needed: 10 bytes of a first slice give 2
    // whole identifiers and the error names #2.
    if (res.err) return Fail(res.err->wrap(fmt::format("read metricID (#{})", ids.size())));
  }
  return ids;
}

}  // namespace quarvel::proto
