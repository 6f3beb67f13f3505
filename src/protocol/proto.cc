/*
 * Translates between request and response records and their byte arrays, and maps raw wire bytes
 * and error numbers to enum values and names. Each encoder of a request returns a complete message
 * with the type byte at offset 0, while the matching unpacker takes the body alone, so a field at
 * body offset n sits at n + 1 in the encoded array. The two sides must change together, along with
 * the body sizes in the header. Nothing here keeps state or reports an error: unknown codes give
 * an empty result, and field values pass through without range checks.
 */
#include "protocol/proto.h"

#include <bit>

#include "foundation/bin.h"

namespace quarvel::proto {

using bin::GetFloat64;
using bin::GetUint16;
using bin::GetUint32;
using bin::PutFloat64;
using bin::PutUint16;
using bin::PutUint32;

// The cast comes before the test, which is well defined because the enum has a fixed underlying
// type and can hold any byte. The case list then decides: 6 matches AddMetric and is returned,
// while 7 matches no label and falls out of the switch. A new message type must be added here too,
// or its byte is treated as unknown.
std::optional<MessageType> MessageTypeOfByte(std::uint8_t b) {
  switch (static_cast<MessageType>(b)) {
    case MessageType::DeleteMeasures:
    case MessageType::ListCurrentValues:
    case MessageType::ListInstantMeasures:
    case MessageType::ListInstantPeriods:
    case MessageType::GetMetric:
    case MessageType::AddMetric:
    case MessageType::ListAllInstantMeasures:
    case MessageType::RangeTotal:
    case MessageType::AppendMeasure:
    case MessageType::AppendMeasures:
    case MessageType::DeleteMetric:
    case MessageType::ListCumulativeMeasures:
    case MessageType::ListCumulativePeriods:
    case MessageType::ListAllCumulativeMeasures:
      return static_cast<MessageType>(b);
  }
  return std::nullopt;
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view MessageTypeName(MessageType t) {
  switch (t) {
    case MessageType::DeleteMeasures:
      return "DeleteMeasures";
    case MessageType::ListCurrentValues:
      return "ListCurrentValues";
    case MessageType::ListInstantMeasures:
      return "ListInstantMeasures";
    case MessageType::ListInstantPeriods:
      return "ListInstantPeriods";
    case MessageType::GetMetric:
      return "GetMetric";
    case MessageType::AddMetric:
      return "AddMetric";
    case MessageType::ListAllInstantMeasures:
      return "ListAllInstantMeasures";
    case MessageType::RangeTotal:
      return "RangeTotal";
    case MessageType::AppendMeasure:
      return "AppendMeasure";
    case MessageType::AppendMeasures:
      return "AppendMeasures";
    case MessageType::DeleteMetric:
      return "DeleteMetric";
    case MessageType::ListCumulativeMeasures:
      return "ListCumulativeMeasures";
    case MessageType::ListCumulativePeriods:
      return "ListCumulativePeriods";
    case MessageType::ListAllCumulativeMeasures:
      return "ListAllCumulativeMeasures";
  }
  // Reached only by a value cast from a byte that names no enumerator. With no default label,
  // compilers can warn when a new type lacks a case.
  return "";
}

std::optional<ResponseCode> ResponseCodeOfByte(std::uint8_t b) {
  switch (static_cast<ResponseCode>(b)) {
    case ResponseCode::Value:
    case ResponseCode::Success:
    case ResponseCode::Error:
    case ResponseCode::EndOfValue:
    case ResponseCode::PartOfValue:
      return static_cast<ResponseCode>(b);
  }
  return std::nullopt;
}

// Takes the raw number, so a code received from a peer can be passed in without checking it first:
// 2 gives "Duplicate", 10 gives the empty view.
std::string_view ErrorCodeToText(std::uint16_t code) {
  switch (static_cast<ErrorCode>(code)) {
    case ErrorCode::NoMetric:
      return "NoMetric";
    case ErrorCode::Duplicate:
      return "Duplicate";
    case ErrorCode::WrongMetricType:
      return "WrongMetricType";
    case ErrorCode::WrongFracDigits:
      return "WrongFracDigits";
    case ErrorCode::ExpiredMeasure:
      return "ExpiredMeasure";
    case ErrorCode::NonMonotonicValue:
      return "NonMonotonicValue";
    case ErrorCode::EmptyMetricID:
      return "EmptyMetricID";
    case ErrorCode::InvalidRange:
      return "InvalidRange";
    case ErrorCode::Unexpected:
      return "Unexpected";
  }
  return "";
}

// The braces fill the record by position, here and in the unpackers below, so reordering the
// fields of a record in the header would silently put bytes in the wrong members.
AddMetricReq UnpackAddMetricReq(std::span<const std::uint8_t> body) {
  const std::uint8_t* b = body.data();
  return {GetUint32(b), static_cast<MetricType>(b[4]), b[5]};
}

AppendMeasureReq UnpackAppendMeasureReq(std::span<const std::uint8_t> body) {
  const std::uint8_t* b = body.data();
  return {GetUint32(b), GetUint32(b + 4), GetFloat64(b + 8)};
}

DeleteMeasuresReq UnpackDeleteMeasuresReq(std::span<const std::uint8_t> body) {
  const std::uint8_t* b = body.data();
  return {GetUint32(b), GetUint32(b + 4)};
}

ListInstantMeasuresReq UnpackListInstantMeasuresReq(std::span<const std::uint8_t> body) {
  const std::uint8_t* b = body.data();
  return {GetUint32(b), GetUint32(b + 4), GetUint32(b + 8), b[12]};
}

ListCumulativeMeasuresReq UnpackListCumulativeMeasuresReq(std::span<const std::uint8_t> body) {
  const std::uint8_t* b = body.data();
  return {GetUint32(b), GetUint32(b + 4), GetUint32(b + 8), b[12]};
}

// After three 32-bit fields, the one-byte fields start at 12: grouping, aggregate flags, first
// hour, last day.
ListInstantPeriodsReq UnpackListInstantPeriodsReq(std::span<const std::uint8_t> body) {
  const std::uint8_t* b = body.data();
  return {
      GetUint32(b), GetUint32(b + 4), GetUint32(b + 8), static_cast<GroupBy>(b[12]), b[13], b[14],
      b[15]};
}

// There is no aggregate byte in this body, so the hour and the day sit at 13 and 14, one lower
// than in the instant form.
ListCumulativePeriodsReq UnpackListCumulativePeriodsReq(std::span<const std::uint8_t> body) {
  const std::uint8_t* b = body.data();
  return {GetUint32(b), GetUint32(b + 4), GetUint32(b + 8), static_cast<GroupBy>(b[12]), b[13],
          b[14]};
}

namespace {
// Conversion to an unsigned byte is modulo 256: 300 becomes 44 and -1 becomes 255. Callers must
// range-check beforehand, since the receiver cannot tell that a value was cut.
std::uint8_t low8(int v) { return static_cast<std::uint8_t>(v); }
}  // namespace

std::array<std::uint8_t, 7> EncodeAddMetricReq(const AddMetricReq& req) {
  std::array<std::uint8_t, 7> out{};
  out[0] = ByteOf(MessageType::AddMetric);
  PutUint32(&out[1], req.metric_id);
  out[5] = static_cast<std::uint8_t>(req.metric_type);
  out[6] = low8(req.frac_digits);
  return out;
}

std::array<std::uint8_t, 5> EncodeMetricIDReq(MessageType type, MetricID metric_id) {
  std::array<std::uint8_t, 5> out{};
  out[0] = ByteOf(type);
  PutUint32(&out[1], metric_id);
  return out;
}

std::array<std::uint8_t, 17> EncodeAppendMeasureReq(const AppendMeasureReq& req) {
  std::array<std::uint8_t, 17> out{};
  out[0] = ByteOf(MessageType::AppendMeasure);
  PutUint32(&out[1], req.metric_id);
  PutUint32(&out[5], req.timestamp);
  PutFloat64(&out[9], req.value);
  return out;
}

std::array<std::uint8_t, 9> EncodeDeleteMeasuresReq(const DeleteMeasuresReq& req) {
  std::array<std::uint8_t, 9> out{};
  out[0] = ByteOf(MessageType::DeleteMeasures);
  PutUint32(&out[1], req.metric_id);
  PutUint32(&out[5], req.since);
  return out;
}

// The instant and cumulative requests share this layout and differ only in the type byte, which is
// written as given without a check.
std::array<std::uint8_t, 14> EncodeListMeasuresReq(MessageType type, MetricID metric_id,
                                                   Timestamp since, Timestamp until,
                                                   int first_hour_of_day) {
  std::array<std::uint8_t, 14> out{};
  out[0] = ByteOf(type);
  PutUint32(&out[1], metric_id);
  PutUint32(&out[5], since);
  PutUint32(&out[9], until);
  out[13] = low8(first_hour_of_day);
  return out;
}

std::array<std::uint8_t, 17> EncodeListInstantPeriodsReq(const ListInstantPeriodsReq& req) {
  std::array<std::uint8_t, 17> out{};
  out[0] = ByteOf(MessageType::ListInstantPeriods);
  PutUint32(&out[1], req.metric_id);
  PutUint32(&out[5], req.since);
  PutUint32(&out[9], req.until);
  out[13] = static_cast<std::uint8_t>(req.group_by);
  out[14] = req.aggregate_funcs;
  out[15] = low8(req.first_hour_of_day);
  out[16] = low8(req.last_day_of_month);
  return out;
}

std::array<std::uint8_t, 16> EncodeListCumulativePeriodsReq(const ListCumulativePeriodsReq& req) {
  std::array<std::uint8_t, 16> out{};
  out[0] = ByteOf(MessageType::ListCumulativePeriods);
  PutUint32(&out[1], req.metric_id);
  PutUint32(&out[5], req.since);
  PutUint32(&out[9], req.until);
  out[13] = static_cast<std::uint8_t>(req.group_by);
  out[14] = low8(req.first_hour_of_day);
  out[15] = low8(req.last_day_of_month);
  return out;
}

// The size is the type byte, the 6-byte prefix and 12 bytes per measure: two measures take 1 + 6 +
// 24 = 31 bytes, with records at offsets 7 and 19. Measures are written in the order given; no
// sorting happens here.
std::vector<std::uint8_t> EncodeAppendMeasuresReq(MetricID metric_id,
                                                  std::span<const Measure> measures) {
  std::vector<std::uint8_t> out(1 + kAppendMeasuresPrefixSize + kWireMeasureSize * measures.size());
  std::uint8_t* p = out.data();
  p[0] = ByteOf(MessageType::AppendMeasures);
  PutUint32(p + 1, metric_id);
  // The buffer is sized from the full count but this field holds its low 16 bits, so the two agree
  // only up to kMaxCount: 65536 measures would be announced as 0.
  PutUint16(p + 5, static_cast<std::uint16_t>(measures.size()));
  p += 1 + kAppendMeasuresPrefixSize;
  for (const Measure& m : measures) {
    PutUint32(p, m.timestamp);
    PutFloat64(p + 4, m.value);
    p += kWireMeasureSize;
  }
  return out;
}

// The 3 leading bytes are the type and the 16-bit count; two identifiers give 3 + 8 = 11 bytes. An
// empty list yields just those 3 bytes with count 0, and duplicates are sent as they are.
std::vector<std::uint8_t> EncodeListCurrentValuesReq(std::span<const MetricID> metric_ids) {
  std::vector<std::uint8_t> out(3 + kMetricIDSize * metric_ids.size());
  std::uint8_t* p = out.data();
  p[0] = ByteOf(MessageType::ListCurrentValues);
  PutUint16(p + 1, static_cast<std::uint16_t>(metric_ids.size()));
  p += 3;
  for (MetricID id : metric_ids) {
    PutUint32(p, id);
    p += kMetricIDSize;
  }
  return out;
}

std::array<std::uint8_t, 3> EncodeErrorResponse(ErrorCode code) {
  std::array<std::uint8_t, 3> out{};
  out[0] = ByteOf(ResponseCode::Error);
  PutUint16(&out[1], CodeOf(code));
  return out;
}

// The bytes after the response code have the same layout as an AddMetric body: metric, type,
// fraction digits.
std::array<std::uint8_t, 7> EncodeValueResponse(MetricID metric_id, MetricType metric_type,
                                                int frac_digits) {
  std::array<std::uint8_t, 7> out{};
  out[0] = ByteOf(ResponseCode::Value);
  PutUint32(&out[1], metric_id);
  out[5] = static_cast<std::uint8_t>(metric_type);
  out[6] = low8(frac_digits);
  return out;
}

// Must agree with the offset PutInstantPeriod returns, since both ends step through records by
// size. Masking before counting keeps stray flag bits from enlarging the record: min and avg
// selected give 12 + 2 * 8 = 28, and no flags give the 12-byte head alone.
std::size_t InstantPeriodSize(std::uint8_t aggregate_funcs) {
  const int k = std::popcount(
      static_cast<unsigned>(aggregate_funcs & (AggregateMin | AggregateMax | AggregateAvg)));
  return kInstantPeriodHeadSize + 8 * static_cast<std::size_t>(k);
}

}  // namespace quarvel::proto
