// The types, constants and interfaces that every part of the system shares.
#pragma once

#include <cstdint>
#include <utility>

namespace quarvel {

using MetricID = std::uint32_t;  // 0 means none
using Timestamp = std::uint32_t;  // Unix seconds
using PageNo = std::uint32_t;     // counted from 1 per file; 0 means no page

enum class MetricType : std::uint8_t {
  Cumulative = 1,  // a counter: never decreases
  Instant = 2,     // a gauge
};

inline bool IsValidMetricType(std::uint8_t t) { return t == 1 || t == 2; }

enum class GroupBy : std::uint8_t {
  GroupByHour = 1,
  GroupByDay = 2,
  GroupByMonth = 3,
};

inline bool IsValidGroupBy(std::uint8_t g) { return g >= 1 && g <= 3; }

// Aggregate selectors of instant period queries; on the wire always min, max, avg.
inline constexpr std::uint8_t AggregateMin = 1;
inline constexpr std::uint8_t AggregateMax = 2;
inline constexpr std::uint8_t AggregateAvg = 4;

inline constexpr std::uint8_t MaxFracDigits = 7;

struct Measure {
  Timestamp timestamp = 0;
  double value = 0;
  bool operator==(const Measure&) const = default;
};

// Compressors take elements in increasing time order; decompressors yield them
// newest first and then report done (with a zero element) for ever.
class TimestampCompressor {
 public:
  virtual ~TimestampCompressor() = default;
  virtual void Append(std::uint32_t unixtime) = 0;
  // How much Size() would grow if Append(unixtime) were called now.
  virtual int CalcRequiredSpace(std::uint32_t unixtime) const = 0;
  virtual void DeleteLast() = 0;
  virtual int Size() const = 0;
};

class ValueCompressor {
 public:
  virtual ~ValueCompressor() = default;
  virtual void Append(double value) = 0;
  virtual int CalcRequiredSpace(double value) const = 0;
  virtual void DeleteLast() = 0;
  virtual int Size() const = 0;
};

class TimestampDecompressor {
 public:
  virtual ~TimestampDecompressor() = default;
  // (timestamp, done)
  virtual std::pair<std::uint32_t, bool> NextValue() = 0;
};

class ValueDecompressor {
 public:
  virtual ~ValueDecompressor() = default;
  // (value, done)
  virtual std::pair<double, bool> NextValue() = 0;
};

}  // namespace quarvel
