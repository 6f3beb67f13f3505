// The wire protocol: message types, request records, response and error codes,
// the records of the list responses and their byte forms.
//
// A request is one message-type byte and a body whose length the type fixes
// (the two counted requests carry their count first). Every request gets one
// response, which begins with a response code: success (252), an error with a
// 16-bit code (253), the value of a metric (251), or a record stream: chunks of
// 255, a 32-bit record count and the records, ended by 254 or by an error
// response. All integers are little-endian; a float64 travels as its IEEE 754
// bit pattern.
//
// This header holds only plain data and pure functions, so that both ends of
// the wire (the server and the client library) and programs built on the
// client library can include it; any thread may call anything here. The
// server-side readers are in protocol/readers.h, the response writers in
// protocol/writers.h.
//
// The Unpack and Get functions assume that the array is long enough for the
// body or record; the Encode functions write one-byte fields as the low 8 bits
// of the record's field.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/quarvel.h"

namespace quarvel::proto {

// Message types: the first byte of every request.
enum class MessageType : std::uint8_t {
  DeleteMeasures = 1,
  ListCurrentValues = 2,
  ListInstantMeasures = 3,
  ListInstantPeriods = 4,
  GetMetric = 5,
  AddMetric = 6,
  ListAllInstantMeasures = 8,
  RangeTotal = 9,  // reserved; no operation serves it
  AppendMeasure = 10,
  AppendMeasures = 11,
  DeleteMetric = 12,
  ListCumulativeMeasures = 33,
  ListCumulativePeriods = 44,
  ListAllCumulativeMeasures = 88,
};

// The message type a request's first byte names; nothing for a byte that
// names none (the server ends such a connection).
std::optional<MessageType> MessageTypeOfByte(std::uint8_t b);
// "AddMetric", ...: the operation's name.
std::string_view MessageTypeName(MessageType t);

// Response codes: the first byte of every response and of every chunk.
enum class ResponseCode : std::uint8_t {
  Value = 251,
  Success = 252,
  Error = 253,
  EndOfValue = 254,
  PartOfValue = 255,
};

// The response code a byte names; nothing for any other byte.
std::optional<ResponseCode> ResponseCodeOfByte(std::uint8_t b);

constexpr std::uint8_t ByteOf(MessageType t) { return static_cast<std::uint8_t>(t); }
constexpr std::uint8_t ByteOf(ResponseCode c) { return static_cast<std::uint8_t>(c); }

// Error codes of the error response, 16 bits on the wire.
enum class ErrorCode : std::uint16_t {
  NoMetric = 1,
  Duplicate = 2,
  WrongMetricType = 3,
  WrongFracDigits = 4,
  ExpiredMeasure = 5,
  NonMonotonicValue = 6,
  EmptyMetricID = 7,
  InvalidRange = 8,
  Unexpected = 9,
};

constexpr std::uint16_t CodeOf(ErrorCode c) { return static_cast<std::uint16_t>(c); }

// The error codes as the numbers client::Error::code() reports. A client keeps
// the raw number, because a newer server may answer a code this library does
// not name; programs built on it compare against these.
inline constexpr std::uint16_t ErrNoMetric = CodeOf(ErrorCode::NoMetric);
inline constexpr std::uint16_t ErrDuplicate = CodeOf(ErrorCode::Duplicate);
inline constexpr std::uint16_t ErrWrongMetricType = CodeOf(ErrorCode::WrongMetricType);
inline constexpr std::uint16_t ErrWrongFracDigits = CodeOf(ErrorCode::WrongFracDigits);
inline constexpr std::uint16_t ErrExpiredMeasure = CodeOf(ErrorCode::ExpiredMeasure);
inline constexpr std::uint16_t ErrNonMonotonicValue = CodeOf(ErrorCode::NonMonotonicValue);
inline constexpr std::uint16_t ErrEmptyMetricID = CodeOf(ErrorCode::EmptyMetricID);
inline constexpr std::uint16_t ErrInvalidRange = CodeOf(ErrorCode::InvalidRange);
inline constexpr std::uint16_t ErrUnexpected = CodeOf(ErrorCode::Unexpected);

// The name of an error code ("NoMetric", ...); empty for a code without one.
std::string_view ErrorCodeToText(std::uint16_t code);
inline std::string_view ErrorCodeToText(ErrorCode code) { return ErrorCodeToText(CodeOf(code)); }

// Body sizes (without the type byte).
inline constexpr std::size_t kMetricIDSize = 4;
inline constexpr std::size_t kAddMetricBodySize = 6;
inline constexpr std::size_t kAppendMeasureBodySize = 16;
inline constexpr std::size_t kAppendMeasuresPrefixSize = 6;  // metric, count
inline constexpr std::size_t kWireMeasureSize = 12;          // timestamp, value
inline constexpr std::size_t kDeleteMeasuresBodySize = 8;
inline constexpr std::size_t kListMeasuresBodySize = 13;
inline constexpr std::size_t kListInstantPeriodsBodySize = 16;
inline constexpr std::size_t kListCumulativePeriodsBodySize = 15;
// The counted requests carry their count in 16 bits.
inline constexpr std::size_t kMaxCount = 65535;

// ---- Request records ----

struct AddMetricReq {
  MetricID metric_id = 0;
  MetricType metric_type = MetricType::Cumulative;  // any byte value, as read
  int frac_digits = 0;
  bool operator==(const AddMetricReq&) const = default;
};

struct GetMetricReq {
  MetricID metric_id = 0;
  bool operator==(const GetMetricReq&) const = default;
};
struct DeleteMetricReq {
  MetricID metric_id = 0;
  bool operator==(const DeleteMetricReq&) const = default;
};
struct ListAllInstantMetricMeasuresReq {
  MetricID metric_id = 0;
  bool operator==(const ListAllInstantMetricMeasuresReq&) const = default;
};
struct ListAllCumulativeMeasuresReq {
  MetricID metric_id = 0;
  bool operator==(const ListAllCumulativeMeasuresReq&) const = default;
};

struct AppendMeasureReq {
  MetricID metric_id = 0;
  Timestamp timestamp = 0;
  double value = 0;
  bool operator==(const AppendMeasureReq&) const = default;
};

using Measure = quarvel::Measure;

struct AppendMeasuresReq {
  MetricID metric_id = 0;
  std::vector<Measure> measures;  // oldest first, as sent
  bool operator==(const AppendMeasuresReq&) const = default;
};

struct DeleteMeasuresReq {
  MetricID metric_id = 0;
  Timestamp since = 0;
  bool operator==(const DeleteMeasuresReq&) const = default;
};

struct ListInstantMeasuresReq {
  MetricID metric_id = 0;
  Timestamp since = 0;
  Timestamp until = 0;
  int first_hour_of_day = 0;
  bool operator==(const ListInstantMeasuresReq&) const = default;
};

struct ListCumulativeMeasuresReq {
  MetricID metric_id = 0;
  Timestamp since = 0;
  Timestamp until = 0;
  int first_hour_of_day = 0;
  bool operator==(const ListCumulativeMeasuresReq&) const = default;
};

struct ListInstantPeriodsReq {
  MetricID metric_id = 0;
  Timestamp since = 0;
  Timestamp until = 0;
  GroupBy group_by = GroupBy::GroupByHour;  // any byte value, as read
  std::uint8_t aggregate_funcs = 0;         // AggregateMin | AggregateMax | AggregateAvg
  int first_hour_of_day = 0;
  int last_day_of_month = 0;
  bool operator==(const ListInstantPeriodsReq&) const = default;
};

struct ListCumulativePeriodsReq {
  MetricID metric_id = 0;
  Timestamp since = 0;
  Timestamp until = 0;
  GroupBy group_by = GroupBy::GroupByHour;
  int first_hour_of_day = 0;
  int last_day_of_month = 0;
  bool operator==(const ListCumulativePeriodsReq&) const = default;
};

struct ListCurrentValuesReq {
  std::vector<MetricID> metric_ids;
  bool operator==(const ListCurrentValuesReq&) const = default;
};

// Bodies (without the type byte) to records; one-byte fields widen without sign
// extension.
AddMetricReq UnpackAddMetricReq(std::span<const std::uint8_t> body);
AppendMeasureReq UnpackAppendMeasureReq(std::span<const std::uint8_t> body);
DeleteMeasuresReq UnpackDeleteMeasuresReq(std::span<const std::uint8_t> body);
ListInstantMeasuresReq UnpackListInstantMeasuresReq(std::span<const std::uint8_t> body);
ListCumulativeMeasuresReq UnpackListCumulativeMeasuresReq(std::span<const std::uint8_t> body);
ListInstantPeriodsReq UnpackListInstantPeriodsReq(std::span<const std::uint8_t> body);
ListCumulativePeriodsReq UnpackListCumulativePeriodsReq(std::span<const std::uint8_t> body);

// Whole request messages, type byte first, as one array each.
std::array<std::uint8_t, 7> EncodeAddMetricReq(const AddMetricReq& req);
// For the four 5-byte requests: the type and the metric.
std::array<std::uint8_t, 5> EncodeMetricIDReq(MessageType type, MetricID metric_id);
std::array<std::uint8_t, 17> EncodeAppendMeasureReq(const AppendMeasureReq& req);
std::array<std::uint8_t, 9> EncodeDeleteMeasuresReq(const DeleteMeasuresReq& req);
// type is ListInstantMeasures or ListCumulativeMeasures.
std::array<std::uint8_t, 14> EncodeListMeasuresReq(MessageType type, MetricID metric_id,
                                                   Timestamp since, Timestamp until,
                                                   int first_hour_of_day);
std::array<std::uint8_t, 17> EncodeListInstantPeriodsReq(const ListInstantPeriodsReq& req);
std::array<std::uint8_t, 16> EncodeListCumulativePeriodsReq(const ListCumulativePeriodsReq& req);
// REQUIRES: at most kMaxCount measures or identifiers (the count is cut to 16 bits).
std::vector<std::uint8_t> EncodeAppendMeasuresReq(MetricID metric_id,
                                                  std::span<const Measure> measures);
std::vector<std::uint8_t> EncodeListCurrentValuesReq(std::span<const MetricID> metric_ids);

// ---- Responses ----

inline constexpr std::array<std::uint8_t, 1> kSuccessResponse = {ByteOf(ResponseCode::Success)};
std::array<std::uint8_t, 3> EncodeErrorResponse(ErrorCode code);
std::array<std::uint8_t, 7> EncodeValueResponse(MetricID metric_id, MetricType metric_type,
                                                int frac_digits);

// The chunk head: PartOfValue and the record count.
inline constexpr std::size_t kChunkHeadSize = 5;

// Records of the list responses.
struct InstantMeasure {
  Timestamp timestamp = 0;
  double value = 0;
  bool operator==(const InstantMeasure&) const = default;
};

struct CumulativeMeasure {
  Timestamp timestamp = 0;
  double value = 0;
  double total = 0;  // increase over the next older measure; the value itself for the oldest
  bool operator==(const CumulativeMeasure&) const = default;
};

struct CurrentValue {
  MetricID metric_id = 0;
  Timestamp timestamp = 0;  // the metric's newest measure
  double value = 0;
  bool operator==(const CurrentValue&) const = default;
};

struct InstantPeriod {
  std::uint32_t period = 0;
  Timestamp since = 0;  // first timestamp of the period's measures
  Timestamp until = 0;  // last timestamp of the period's measures
  double min = 0;
  double max = 0;
  double avg = 0;
  bool operator==(const InstantPeriod&) const = default;
};

struct CumulativePeriod {
  std::uint32_t period = 0;
  Timestamp since = 0;
  Timestamp until = 0;
  double end_value = 0;
  double total = 0;
  bool operator==(const CumulativePeriod&) const = default;
};

inline constexpr std::size_t kInstantMeasureSize = 12;
inline constexpr std::size_t kCumulativeMeasureSize = 20;
inline constexpr std::size_t kCurrentValueSize = 16;
inline constexpr std::size_t kCumulativePeriodSize = 28;
inline constexpr std::size_t kInstantPeriodHeadSize = 12;  // period, since, until
inline constexpr std::size_t kMaxInstantPeriodSize = kInstantPeriodHeadSize + 3 * 8;

// 12 + 8 per aggregate flag set; bits above the third are ignored.
std::size_t InstantPeriodSize(std::uint8_t aggregate_funcs);

// Record byte forms. Each Put writes exactly the record's size and returns it;
// PutInstantPeriod writes only the selected aggregates, min, max, avg in that
// order. GetInstantPeriod leaves aggregates that were not selected at 0. They
// are inline because they run once per record of a listing.
namespace wire {
inline void Put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void PutF64(std::uint8_t* p, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  std::memcpy(p, &bits, 8);
}
inline std::uint32_t Get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline double GetF64(const std::uint8_t* p) {
  std::uint64_t bits;
  std::memcpy(&bits, p, 8);
  return std::bit_cast<double>(bits);
}
}  // namespace wire

inline std::size_t PutInstantMeasure(std::uint8_t* out, const InstantMeasure& m) {
  wire::Put32(out, m.timestamp);
  wire::PutF64(out + 4, m.value);
  return kInstantMeasureSize;
}
inline std::size_t PutCumulativeMeasure(std::uint8_t* out, const CumulativeMeasure& m) {
  wire::Put32(out, m.timestamp);
  wire::PutF64(out + 4, m.value);
  wire::PutF64(out + 12, m.total);
  return kCumulativeMeasureSize;
}
inline std::size_t PutCurrentValue(std::uint8_t* out, const CurrentValue& v) {
  wire::Put32(out, v.metric_id);
  wire::Put32(out + 4, v.timestamp);
  wire::PutF64(out + 8, v.value);
  return kCurrentValueSize;
}
inline std::size_t PutCumulativePeriod(std::uint8_t* out, const CumulativePeriod& p) {
  wire::Put32(out, p.period);
  wire::Put32(out + 4, p.since);
  wire::Put32(out + 8, p.until);
  wire::PutF64(out + 12, p.end_value);
  wire::PutF64(out + 20, p.total);
  return kCumulativePeriodSize;
}
inline std::size_t PutInstantPeriod(std::uint8_t* out, std::uint8_t aggregate_funcs,
                                    const InstantPeriod& p) {
  wire::Put32(out, p.period);
  wire::Put32(out + 4, p.since);
  wire::Put32(out + 8, p.until);
  std::size_t off = kInstantPeriodHeadSize;
  if (aggregate_funcs & AggregateMin) wire::PutF64(out + off, p.min), off += 8;
  if (aggregate_funcs & AggregateMax) wire::PutF64(out + off, p.max), off += 8;
  if (aggregate_funcs & AggregateAvg) wire::PutF64(out + off, p.avg), off += 8;
  return off;
}

inline InstantMeasure GetInstantMeasure(const std::uint8_t* in) {
  return {wire::Get32(in), wire::GetF64(in + 4)};
}
inline CumulativeMeasure GetCumulativeMeasure(const std::uint8_t* in) {
  return {wire::Get32(in), wire::GetF64(in + 4), wire::GetF64(in + 12)};
}
inline CurrentValue GetCurrentValue(const std::uint8_t* in) {
  return {wire::Get32(in), wire::Get32(in + 4), wire::GetF64(in + 8)};
}
inline CumulativePeriod GetCumulativePeriod(const std::uint8_t* in) {
  return {wire::Get32(in), wire::Get32(in + 4), wire::Get32(in + 8), wire::GetF64(in + 12),
          wire::GetF64(in + 20)};
}
inline InstantPeriod GetInstantPeriod(const std::uint8_t* in, std::uint8_t aggregate_funcs) {
  InstantPeriod p{wire::Get32(in), wire::Get32(in + 4), wire::Get32(in + 8), 0, 0, 0};
  std::size_t off = kInstantPeriodHeadSize;
  if (aggregate_funcs & AggregateMin) p.min = wire::GetF64(in + off), off += 8;
  if (aggregate_funcs & AggregateMax) p.max = wire::GetF64(in + off), off += 8;
  if (aggregate_funcs & AggregateAvg) p.avg = wire::GetF64(in + off);
  return p;
}

}  // namespace quarvel::proto
