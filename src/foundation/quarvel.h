// The types, constants and interfaces that every part of the system shares.
// The part a client program sees too (identifiers, metric types, groupings,
// aggregate selectors, Measure) is the public <quarvel/types.h>.
#pragma once

#include <cstdint>
#include <utility>

#include "quarvel/types.h"

namespace quarvel {

using PageNo = std::uint32_t;  // counted from 1 per file; 0 means no page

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
