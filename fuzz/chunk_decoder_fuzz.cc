// The chunk decoders over arbitrary page bytes.
//
// Input: a selector byte (metric type, fractional digits), then pages of 8192
// bytes (the last one zero-padded). The data page path: a BackwardCursor
// starts at page 1 and walks the previous-page links among the given pages,
// reading measures by Prev or PrevBlock (the selector decides). Then the
// chunks of page 1 alone, sized by its header (clamped to the page), are
// decoded by the array decoders (enc) and the ContinuousBuffer decoders
// (chunkenc), each by NextValue and by NextBlock: the four sequences must
// agree as far as each got before it stopped, and NextValue and NextBlock
// must stop alike. A stop on damaged bytes (Panic) is the codecs' contract;
// reading out of bounds, undefined behaviour or disagreement is a finding.
#define QUARVEL_FUZZ_UNWINDING_PANIC
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "compression/conbuf.h"
#include "compression/enc.h"
#include "compression/timestamp_codec.h"
#include "compression/value_codec.h"
#include "foundation/bin.h"
#include "fuzz_util.h"
#include "pagestore/cursor.h"
#include "pagestore/page_layout.h"

namespace {

using namespace quarvel;

constexpr std::size_t kPageSize = atree::DataPageSize;
constexpr std::size_t kTimestampsSizeIdx = atree::timestampsSizeIdx;
constexpr std::size_t kValuesSizeIdx = atree::valuesSizeIdx;
constexpr std::size_t kPayload = atree::DataPagePayloadSize;
constexpr int kMaxMeasures = 20000;  // a chunk of a page holds far fewer
constexpr int kMaxPageFetches = 64;  // the links may form a cycle

class Pages final : public atree::DataPageSource {
 public:
  explicit Pages(std::vector<std::vector<std::uint8_t>> pages) : pages_(std::move(pages)) {}
  Result<atree::HeldDataPage> FetchDataPage(PageNo pageNo) override {
    if (++fetches_ > kMaxPageFetches) return Fail("too many fetches");
    if (pageNo == 0 || pageNo > pages_.size()) return Failf("no page {}", pageNo);
    atree::HeldDataPage held;
    held.pageNo = pageNo;
    held.bytes = pages_[pageNo - 1];
    held.reference = std::make_shared<int>(0);
    return held;
  }
  Result<atree::HeldDataPage> FindDataPage(PageNo rootPageNo, std::uint32_t) override {
    return FetchDataPage(rootPageNo);
  }
  const std::vector<std::uint8_t>& page(std::size_t i) const { return pages_[i]; }

 private:
  std::vector<std::vector<std::uint8_t>> pages_;
  int fetches_ = 0;
};

template <class T>
struct Decoded {
  std::vector<T> values;
  bool stopped = false;  // Panicked
};

template <class T, class D>
Decoded<T> ByValue(D& d) {
  Decoded<T> out;
  try {
    while (static_cast<int>(out.values.size()) < kMaxMeasures) {
      auto [v, done] = d.NextValue();
      if (done) break;
      out.values.push_back(v);
    }
  } catch (const fuzz::Panicked&) {
    out.stopped = true;
  }
  return out;
}

template <class T, class D>
Decoded<T> ByBlock(D& d, int block) {
  Decoded<T> out;
  std::vector<T> buf(static_cast<std::size_t>(block));
  try {
    while (static_cast<int>(out.values.size()) < kMaxMeasures) {
      int n = d.NextBlock(buf.data(), block);
      if (n < 0 || n > block) __builtin_trap();
      if (n == 0) break;
      out.values.insert(out.values.end(), buf.begin(), buf.begin() + n);
    }
  } catch (const fuzz::Panicked&) {
    out.stopped = true;
  }
  return out;
}

bool Same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool Same(std::uint32_t a, std::uint32_t b) { return a == b; }

// Where both got, they agree; NextValue and NextBlock of one decoder stop alike.
template <class T>
[[noreturn]] void Disagree(const char* what, const Decoded<T>& a, const Decoded<T>& b,
                           std::size_t at) {
  std::fprintf(stderr, "%s disagree: %zu values%s vs %zu values%s, first difference at %zu\n", what,
               a.values.size(), a.stopped ? " then a stop" : "", b.values.size(),
               b.stopped ? " then a stop" : "", at);
  __builtin_trap();
}

template <class T>
void Agree(const char* what, const Decoded<T>& a, const Decoded<T>& b, bool sameStops) {
  const std::size_t n = std::min(a.values.size(), b.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!Same(a.values[i], b.values[i])) Disagree(what, a, b, i);
  }
  if (sameStops) {
    // A stop ends the process, so how many values came before it does not
    // matter; that it comes, and what came, does.
    if (a.stopped != b.stopped) Disagree(what, a, b, n);
    if (!a.stopped && a.values.size() != b.values.size() && a.values.size() < kMaxMeasures &&
        b.values.size() < kMaxMeasures) {
      Disagree(what, a, b, n);
    }
  } else if (!a.stopped && !b.stopped && a.values.size() != b.values.size()) {
    Disagree(what, a, b, n);
  }
}

void DecodeChunks(std::span<const std::uint8_t> page, MetricType type, std::uint8_t digits,
                  int block) {
  std::size_t tsSize = bin::GetUint16(page.data() + kTimestampsSizeIdx);
  std::size_t vSize = bin::GetUint16(page.data() + kValuesSizeIdx);
  tsSize = std::min(tsSize, kPayload);
  vSize = std::min(vSize, kPayload - tsSize);
  const auto ts = page.subspan(0, tsSize);
  const auto vs = page.subspan(tsSize, vSize);

  {
    enc::ReverseTimeDeltaOfDeltaDecompressor a(ts), b(ts);
    auto buf = conbuf::ContinuousBuffer::NewFromBuffer(ts);
    chunkenc::ReverseTimeDeltaOfDeltaDecompressor c(buf, static_cast<int>(tsSize));
    chunkenc::ReverseTimeDeltaOfDeltaDecompressor d(buf, static_cast<int>(tsSize));
    auto ra = ByValue<std::uint32_t>(a);
    auto rb = ByBlock<std::uint32_t>(b, block);
    auto rc = ByValue<std::uint32_t>(c);
    auto rd = ByBlock<std::uint32_t>(d, block);
    Agree("timestamps: array NextValue / NextBlock", ra, rb, true);
    Agree("timestamps: buffer NextValue / NextBlock", rc, rd, true);
    Agree("timestamps: array / buffer", ra, rc, false);
  }
  if (vSize == 0) return;  // an empty value chunk is never decoded
  auto buf = conbuf::ContinuousBuffer::NewFromBuffer(vs);
  auto run = [&](auto a, auto b, auto c, auto d) {
    auto ra = ByValue<double>(a);
    auto rb = ByBlock<double>(b, block);
    auto rc = ByValue<double>(c);
    auto rd = ByBlock<double>(d, block);
    Agree("values: array NextValue / NextBlock", ra, rb, true);
    Agree("values: buffer NextValue / NextBlock", rc, rd, true);
    Agree("values: array / buffer", ra, rc, false);
  };
  try {
    if (type == MetricType::Instant) {
      run(enc::ReverseInstantDeltaDecompressor(vs, digits),
          enc::ReverseInstantDeltaDecompressor(vs, digits),
          chunkenc::ReverseInstantDeltaDecompressor(buf, static_cast<int>(vSize), digits),
          chunkenc::ReverseInstantDeltaDecompressor(buf, static_cast<int>(vSize), digits));
    } else {
      run(enc::ReverseCumulativeDeltaDecompressor(vs, digits),
          enc::ReverseCumulativeDeltaDecompressor(vs, digits),
          chunkenc::ReverseCumulativeDeltaDecompressor(buf, static_cast<int>(vSize), digits),
          chunkenc::ReverseCumulativeDeltaDecompressor(buf, static_cast<int>(vSize), digits));
    }
  } catch (const fuzz::Panicked&) {
    // A decoder that stops while it is being built (its first value).
  }
}

// The compressors restored from a chunk continue it; the restore may refuse
// damaged bytes (Panic) but must not misbehave.
void RestoreChunks(std::span<const std::uint8_t> page, MetricType type, std::uint8_t digits) {
  std::size_t tsSize =
      std::min<std::size_t>(bin::GetUint16(page.data() + kTimestampsSizeIdx), kPayload);
  std::size_t vSize =
      std::min<std::size_t>(bin::GetUint16(page.data() + kValuesSizeIdx), kPayload - tsSize);
  try {
    chunkenc::ReverseTimeDeltaOfDeltaCompressor t(
        conbuf::ContinuousBuffer::NewFromBuffer(page.subspan(0, tsSize)), static_cast<int>(tsSize));
    (void)t.CalcRequiredSpace(0xfffffff0u);
  } catch (const fuzz::Panicked&) {
  }
  if (vSize == 0) return;
  try {
    auto v = chunkenc::NewValueCompressor(
        type, conbuf::ContinuousBuffer::NewFromBuffer(page.subspan(tsSize, vSize)),
        static_cast<int>(vSize), digits);
    if (v->CanAppend(1.5)) (void)v->CalcRequiredSpace(1.5);
  } catch (const fuzz::Panicked&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzz::Consumer in({data, size});
  const std::uint8_t sel = in.Byte();
  const MetricType type = (sel & 1) != 0 ? MetricType::Cumulative : MetricType::Instant;
  const std::uint8_t digits = static_cast<std::uint8_t>((sel >> 1) % 8);
  const bool byBlock = (sel & 0x10) != 0;
  const int block = 1 + (sel >> 5) * 9;  // 1 .. 64
  std::vector<std::vector<std::uint8_t>> pages;
  while (!in.empty() && pages.size() < 8) {
    auto bytes = in.Take(kPageSize);
    std::vector<std::uint8_t> page(kPageSize, 0);
    std::copy(bytes.begin(), bytes.end(), page.begin());
    pages.push_back(std::move(page));
  }
  if (pages.empty()) pages.emplace_back(kPageSize, 0);
  Pages source(pages);

  try {
    atree::BackwardCursorOptions opts;
    opts.MetricType = type;
    opts.FracDigits = digits;
    opts.PageNo = 1;
    auto first = source.FetchDataPage(1);
    if (first) {
      opts.PageData = std::move(*first);
      opts.Atree = &source;
      auto cursor = atree::NewBackwardCursor(std::move(opts));
      if (cursor) {
        std::uint32_t ts[64];
        double vs[64];
        for (int got = 0; got < kMaxMeasures;) {
          if (byBlock) {
            auto n = cursor->PrevBlock(ts, vs, block);
            if (!n || *n == 0) break;
            got += *n;
          } else {
            auto m = cursor->Prev();
            if (!m || m->done) break;
            ++got;
          }
        }
      }
    }
  } catch (const fuzz::Panicked&) {
  }
  DecodeChunks(source.page(0), type, digits, block);
  RestoreChunks(source.page(0), type, digits);
  return 0;
}
