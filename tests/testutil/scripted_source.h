// A ByteSource that plays back a script of answers, for testing readers
// against the ways a real stream delivers: short reads, empty reads, bytes
// that come with an error, and end-of-stream.
//
// Each Read takes the next step: it copies as many of the step's bytes as fit
// in the caller's buffer (the rest of that step is dropped, so write steps no
// larger than the reads they answer) and returns them with the step's error.
// Once the script is used up every Read gives end-of-stream. `calls` counts the
// reads and `lastRequest` is the buffer size of the latest one.
//
//   testutil::ScriptedSource src({{{1, 2}, {}}, {{}, Error("reset")}});
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/io.h"

namespace quarvel::testutil {

class ScriptedSource : public ByteSource {
 public:
  struct Step {
    std::vector<std::uint8_t> data;
    std::optional<Error> err;
  };

  explicit ScriptedSource(std::deque<Step> steps) : steps_(std::move(steps)) {}

  IoResult Read(std::span<std::uint8_t> buf) override {
    ++calls;
    lastRequest = buf.size();
    if (steps_.empty()) return {0, Error::EndOfStream()};
    Step s = std::move(steps_.front());
    steps_.pop_front();
    const std::size_t n = std::min(s.data.size(), buf.size());
    std::copy_n(s.data.begin(), n, buf.begin());
    return {static_cast<std::ptrdiff_t>(n), std::move(s.err)};
  }

  int calls = 0;
  std::size_t lastRequest = 0;

 private:
  std::deque<Step> steps_;
};

}  // namespace quarvel::testutil
