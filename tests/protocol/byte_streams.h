// In-memory byte sources and sinks for the protocol tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/io.h"

namespace quarvel::prototest {

using Bytes = std::vector<std::uint8_t>;

// Delivers its bytes at most `step` per read, then end-of-stream.
class BytesSource final : public ByteSource {
 public:
  explicit BytesSource(Bytes data, std::size_t step = SIZE_MAX)
      : data_(std::move(data)), step_(step) {}
  IoResult Read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) return {0, Error::EndOfStream()};
    const std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {static_cast<std::ptrdiff_t>(n), std::nullopt};
  }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  Bytes data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Records every write call; can be told to fail or to take less than given.
class RecordingSink final : public ByteSink {
 public:
  IoResult Write(std::span<const std::uint8_t> buf) override {
    if (fail) return {0, Error("write: broken pipe")};
    std::size_t n = buf.size();
    if (take_at_most) n = std::min(n, *take_at_most);
    writes.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return {static_cast<std::ptrdiff_t>(n), std::nullopt};
  }
  Bytes all() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  std::vector<Bytes> writes;
  bool fail = false;
  std::optional<std::size_t> take_at_most;
};

}  // namespace quarvel::prototest
