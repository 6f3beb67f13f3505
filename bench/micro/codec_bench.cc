// Timestamp and value codecs: append and decode cost per measure, and the
// compressed size per measure, over four input patterns:
//   Regular/Instant      60-second interval, slowly drifting 2-digit gauge
//   Regular/Cumulative   60-second interval, 2-digit counter rising slowly
//   Irregular/Instant    random intervals (1..600 s), jumping 2-digit gauge
//   Irregular/Cumulative random intervals, counter with random increases
// Each iteration fills one page's worth of measures (about what fits into a
// data page), the way an in-memory page grows. BM_HourlyWeek decodes and
// folds a stored week of a wandering gauge into hourly periods, as the hourly
// query of query_bench does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compression/enc.h"
#include "compression/timestamp_codec.h"
#include "compression/value_codec.h"
#include "pagestore/aggregate.h"
#include "pagestore/page_layout.h"

namespace quarvel {
namespace {

constexpr int kMeasures = 2000;
constexpr std::uint8_t kDigits = 2;

struct Input {
  std::vector<std::uint32_t> ts;
  std::vector<double> values;
};

Input makeInput(bool regular, MetricType type) {
  std::mt19937_64 rng(regular ? 7 : 8);
  Input in;
  std::uint32_t t = 1'700'000'000;
  std::int64_t units = 2000;  // hundredths
  for (int i = 0; i < kMeasures; ++i) {
    t += regular ? 60 : 1 + static_cast<std::uint32_t>(rng() % 600);
    if (type == MetricType::Instant) {
      if (regular) {
        units += static_cast<std::int64_t>(rng() % 5) - 2;  // drifts by a few hundredths
      } else {
        units = static_cast<std::int64_t>(rng() % 100000);
      }
    } else {
      units +=
          regular ? static_cast<std::int64_t>(rng() % 3) : static_cast<std::int64_t>(rng() % 10000);
    }
    in.ts.push_back(t);
    in.values.push_back(static_cast<double>(units) / 100.0);
  }
  return in;
}

template <class ValueCompressorT>
struct Page {
  chunkenc::ReverseTimeDeltaOfDeltaCompressor ts;
  ValueCompressorT values{kDigits};
};

template <class ValueCompressorT>
void fill(Page<ValueCompressorT>& page, const Input& in) {
  for (int i = 0; i < kMeasures; ++i) {
    page.ts.Append(in.ts[i]);
    page.values.Append(in.values[i]);
  }
}

template <class ValueCompressorT>
void BM_Append(benchmark::State& state, bool regular, MetricType type) {
  const Input in = makeInput(regular, type);
  int bytes = 0;
  for (auto _ : state) {
    Page<ValueCompressorT> page;
    fill(page, in);
    bytes = page.ts.Size() + page.values.Size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kMeasures);
  state.counters["bytes/measure"] = static_cast<double>(bytes) / kMeasures;
}

// One codec alone, to see where an append's time goes.
void BM_AppendTimestamps(benchmark::State& state, bool regular, MetricType type) {
  const Input in = makeInput(regular, type);
  for (auto _ : state) {
    chunkenc::ReverseTimeDeltaOfDeltaCompressor ts;
    for (int i = 0; i < kMeasures; ++i) ts.Append(in.ts[i]);
    benchmark::DoNotOptimize(ts.Size());
  }
  state.SetItemsProcessed(state.iterations() * kMeasures);
}

template <class ValueCompressorT>
void BM_AppendValues(benchmark::State& state, bool regular, MetricType type) {
  const Input in = makeInput(regular, type);
  for (auto _ : state) {
    ValueCompressorT values(kDigits);
    for (int i = 0; i < kMeasures; ++i) values.Append(in.values[i]);
    benchmark::DoNotOptimize(values.Size());
  }
  state.SetItemsProcessed(state.iterations() * kMeasures);
}

// What the append path does per measure: check the value, ask both codecs
// for the space it needs, then append.
template <class ValueCompressorT>
void BM_CheckedAppend(benchmark::State& state, bool regular, MetricType type) {
  const Input in = makeInput(regular, type);
  for (auto _ : state) {
    Page<ValueCompressorT> page;
    int need = 0;
    for (int i = 0; i < kMeasures; ++i) {
      if (!page.values.CanAppend(in.values[i])) state.SkipWithError("value refused");
      need += page.ts.CalcRequiredSpace(in.ts[i]) + page.values.CalcRequiredSpace(in.values[i]);
      page.ts.Append(in.ts[i]);
      page.values.Append(in.values[i]);
    }
    benchmark::DoNotOptimize(need);
  }
  state.SetItemsProcessed(state.iterations() * kMeasures);
}

// Both decompressors in step over the in-memory page.
template <class ValueCompressorT, class ValueDecompressorT>
void BM_Decode(benchmark::State& state, bool regular, MetricType type) {
  const Input in = makeInput(regular, type);
  Page<ValueCompressorT> page;
  fill(page, in);
  for (auto _ : state) {
    chunkenc::ReverseTimeDeltaOfDeltaDecompressor td(page.ts.Buffer(), page.ts.Size());
    ValueDecompressorT vd(page.values.Buffer(), page.values.Size(), kDigits);
    std::uint64_t sum = 0;
    double vsum = 0;
    while (true) {
      auto [t, done] = td.NextValue();
      if (done) break;
      auto [v, vdone] = vd.NextValue();
      sum += t;
      vsum += v;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(vsum);
  }
  state.SetItemsProcessed(state.iterations() * kMeasures);
}

// Both decompressors in step over the bytes of a data page.
template <class ValueCompressorT, class ValueDecompressorT>
void BM_DecodeArray(benchmark::State& state, bool regular, MetricType type) {
  const Input in = makeInput(regular, type);
  Page<ValueCompressorT> page;
  fill(page, in);
  const std::vector<std::uint8_t> tsBytes = page.ts.Buffer().Slice(0, page.ts.Size());
  const std::vector<std::uint8_t> valueBytes = page.values.Buffer().Slice(0, page.values.Size());
  for (auto _ : state) {
    enc::ReverseTimeDeltaOfDeltaDecompressor td(tsBytes);
    ValueDecompressorT vd(valueBytes, kDigits);
    std::uint64_t sum = 0;
    double vsum = 0;
    while (true) {
      auto [t, done] = td.NextValue();
      if (done) break;
      auto [v, vdone] = vd.NextValue();
      sum += t;
      vsum += v;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(vsum);
  }
  state.SetItemsProcessed(state.iterations() * kMeasures);
}

// Measures per block in the block benchmarks: what a read path decodes at a
// time before it pairs timestamps with values.
constexpr int kBlock = 256;

// Decodes a block of timestamps and the matching block of values, then pairs
// them into measures, as a read path does before it answers or aggregates,
// until the timestamps end.
template <class TimestampDecompressorT, class ValueDecompressorT>
void decodeBlocks(benchmark::State& state, TimestampDecompressorT& td, ValueDecompressorT& vd) {
  std::uint32_t ts[kBlock];
  double vs[kBlock];
  Measure measures[kBlock];
  while (true) {
    const int n = td.NextBlock(ts, kBlock);
    if (n == 0) break;
    if (vd.NextBlock(vs, n) != n) state.SkipWithError("values end first");
    for (int i = 0; i < n; ++i) measures[i] = {ts[i], vs[i]};
    benchmark::DoNotOptimize(measures);
    benchmark::ClobberMemory();
  }
}

// As BM_DecodeBlock, the measures summed instead of paired (the sum of the
// values is one chain of dependent additions, which the block loop cannot
// hide behind the decoding as the loop of NextValue calls does).
template <class ValueCompressorT, class ValueDecompressorT>
void BM_DecodeBlockSum(benchmark::State& state, bool regular, MetricType type) {
  const Input in = makeInput(regular, type);
  Page<ValueCompressorT> page;
  fill(page, in);
  std::uint32_t ts[kBlock];
  double vs[kBlock];
  for (auto _ : state) {
    chunkenc::ReverseTimeDeltaOfDeltaDecompressor td(page.ts.Buffer(), page.ts.Size());
    ValueDecompressorT vd(page.values.Buffer(), page.values.Size(), kDigits);
    std::uint64_t sum = 0;
    double vsum = 0;
    while (true) {
      const int n = td.NextBlock(ts, kBlock);
      if (n == 0) break;
      if (vd.NextBlock(vs, n) != n) state.SkipWithError("values end first");
      for (int i = 0; i < n; ++i) {
        sum += ts[i];
        vsum += vs[i];
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(vsum);
  }
  state.SetItemsProcessed(state.iterations() * kMeasures);
}

// Both decompressors by blocks over the in-memory page.
template <class ValueCompressorT, class ValueDecompressorT>
void BM_DecodeBlock(benchmark::State& state, bool regular, MetricType type) {
  const Input in = makeInput(regular, type);
  Page<ValueCompressorT> page;
  fill(page, in);
  for (auto _ : state) {
    chunkenc::ReverseTimeDeltaOfDeltaDecompressor td(page.ts.Buffer(), page.ts.Size());
    ValueDecompressorT vd(page.values.Buffer(), page.values.Size(), kDigits);
    decodeBlocks(state, td, vd);
  }
  state.SetItemsProcessed(state.iterations() * kMeasures);
}

// Both decompressors by blocks over the bytes of a data page.
template <class ValueCompressorT, class ValueDecompressorT>
void BM_DecodeArrayBlock(benchmark::State& state, bool regular, MetricType type) {
  const Input in = makeInput(regular, type);
  Page<ValueCompressorT> page;
  fill(page, in);
  const std::vector<std::uint8_t> tsBytes = page.ts.Buffer().Slice(0, page.ts.Size());
  const std::vector<std::uint8_t> valueBytes = page.values.Buffer().Slice(0, page.values.Size());
  for (auto _ : state) {
    enc::ReverseTimeDeltaOfDeltaDecompressor td(tsBytes);
    ValueDecompressorT vd(valueBytes, kDigits);
    decodeBlocks(state, td, vd);
  }
  state.SetItemsProcessed(state.iterations() * kMeasures);
}

using Instant = chunkenc::ReverseInstantDeltaCompressor;
using Cumulative = chunkenc::ReverseCumulativeDeltaCompressor;

// A week of 60-second measures of a gauge wandering by up to 0.10 a minute
// (the hourly query of query_bench), cut into data pages the way the append
// path fills them: the chunks of each page as bytes, oldest page first.
struct StoredWeek {
  std::vector<std::vector<std::uint8_t>> ts;
  std::vector<std::vector<std::uint8_t>> values;
  int measures = 0;
};

StoredWeek storeWeek() {
  constexpr int kWeek = 7 * 24 * 60;
  StoredWeek week;
  std::mt19937 rng(7);
  int centi = 2000;
  auto page = std::make_unique<Page<Instant>>();
  const auto flush = [&] {
    week.ts.push_back(page->ts.Buffer().Slice(0, page->ts.Size()));
    week.values.push_back(page->values.Buffer().Slice(0, page->values.Size()));
    page = std::make_unique<Page<Instant>>();
  };
  for (int i = 0; i < kWeek; ++i) {
    centi += static_cast<int>(rng() % 21) - 10;
    const std::uint32_t t = 1'767'225'600 + 60 * static_cast<std::uint32_t>(i);
    const double v = centi / 100.0;
    if (page->ts.Size() + page->values.Size() + page->ts.CalcRequiredSpace(t) +
            page->values.CalcRequiredSpace(v) >
        atree::DataPagePayloadSize) {
      flush();
    }
    page->ts.Append(t);
    page->values.Append(v);
  }
  flush();
  week.measures = kWeek;
  return week;
}

// The stored part of an hourly min/max/avg listing over the week: each page
// decoded newest first by blocks of the argument's size (a listing's are 256)
// and folded into hourly periods.
void BM_HourlyWeek(benchmark::State& state) {
  const StoredWeek week = storeWeek();
  const int block = static_cast<int>(state.range(0));
  std::vector<std::uint32_t> tsBuf(static_cast<std::size_t>(block));
  std::vector<double> vsBuf(static_cast<std::size_t>(block));
  std::uint32_t* ts = tsBuf.data();
  double* vs = vsBuf.data();
  for (auto _ : state) {
    auto agg = atree::NewInstantAggregator({});
    if (!agg) state.SkipWithError("aggregator");
    atree::InstantPeriod period;
    double check = 0;
    int periods = 0;
    const auto emit = [&](const atree::InstantPeriod& p) {
      check += p.avg + p.min + p.max;
      ++periods;
      return true;
    };
    for (std::size_t p = week.ts.size(); p-- > 0;) {
      enc::ReverseTimeDeltaOfDeltaDecompressor td(week.ts[p]);
      enc::ReverseInstantDeltaDecompressor vd(week.values[p], kDigits);
      for (;;) {
        const int n = td.NextBlock(ts, block);
        if (n == 0) break;
        if (vd.NextBlock(vs, n) != n) state.SkipWithError("values end first");
        (void)atree::FeedMeasures(*agg, ts, vs, n, 0, UINT32_MAX, &period, emit);
      }
    }
    benchmark::DoNotOptimize(check);
    benchmark::DoNotOptimize(periods);
  }
  state.SetItemsProcessed(state.iterations() * week.measures);
  state.counters["pages"] = static_cast<double>(week.ts.size());
}
BENCHMARK(BM_HourlyWeek)->Arg(128)->Arg(256)->Arg(512)->Arg(1024);

template <class C, class D, class E>
void registerPattern(const std::string& name, bool regular, MetricType type) {
  benchmark::RegisterBenchmark(("BM_CodecAppend/" + name).c_str(), BM_Append<C>, regular, type);
  if (type == MetricType::Instant) {
    benchmark::RegisterBenchmark(
        ("BM_CodecAppendTimestamps/" + name.substr(0, name.find('_'))).c_str(), BM_AppendTimestamps,
        regular, type);
  }
  benchmark::RegisterBenchmark(("BM_CodecAppendValues/" + name).c_str(), BM_AppendValues<C>,
                               regular, type);
  benchmark::RegisterBenchmark(("BM_CodecCheckedAppend/" + name).c_str(), BM_CheckedAppend<C>,
                               regular, type);
  benchmark::RegisterBenchmark(("BM_CodecDecode/" + name).c_str(), BM_Decode<C, D>, regular, type);
  benchmark::RegisterBenchmark(("BM_CodecDecodeArray/" + name).c_str(), BM_DecodeArray<C, E>,
                               regular, type);
  benchmark::RegisterBenchmark(("BM_CodecDecodeBlock/" + name).c_str(), BM_DecodeBlock<C, D>,
                               regular, type);
  benchmark::RegisterBenchmark(("BM_CodecDecodeArrayBlock/" + name).c_str(),
                               BM_DecodeArrayBlock<C, E>, regular, type);
  benchmark::RegisterBenchmark(("BM_CodecDecodeBlockSum/" + name).c_str(), BM_DecodeBlockSum<C, D>,
                               regular, type);
}

const int registered = [] {
  for (bool regular : {true, false}) {
    std::string pattern = regular ? "Regular" : "Irregular";
    registerPattern<Instant, chunkenc::ReverseInstantDeltaDecompressor,
                    enc::ReverseInstantDeltaDecompressor>(pattern + "_Instant", regular,
                                                          MetricType::Instant);
    registerPattern<Cumulative, chunkenc::ReverseCumulativeDeltaDecompressor,
                    enc::ReverseCumulativeDeltaDecompressor>(pattern + "_Cumulative", regular,
                                                             MetricType::Cumulative);
  }
  return 0;
}();

}  // namespace
}  // namespace quarvel
