// Decoding record streams through the client library: records per second of
// a listing call, against a scripted peer on the other end of a socket pair.
// The peer answers every request with the same prepared stream, built by the
// server's own writer, so the figure covers the client's reads through its
// 1500-byte buffer, the chunk and record decoding and the growth of the result
// array, plus the kernel copy, but no server work.
//   Direct: chunks of 125 instant measures, as the server sends them from disk.
//   Buffered: one large chunk, as the server sends records buffered in memory.
// In BM_ListInstantMeasures the peer answers each request once it has read it,
// so a short listing also pays the round trip (two thread wake-ups).
// BM_DecodeWaitingAnswers takes that away: the peer keeps the socket full of
// answers ahead of the requests, so each call finds most of its stream
// waiting, and the figure is what the client's reading and decoding cost.
// BM_WriteInstantMeasures is the other end alone: the server's writer packing
// records into chunks, into a sink that only counts bytes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "protocol/writers.h"
#include "quarvel/client.h"

namespace quarvel::client {
namespace {

class VectorSink final : public ByteSink {
 public:
  IoResult Write(std::span<const std::uint8_t> buf) override {
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
  std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> instantStream(int records, bool buffered) {
  VectorSink sink;
  proto::InstantMeasureWriter w(sink);
  for (int i = 0; i < records; ++i) {
    const proto::InstantMeasure m{static_cast<Timestamp>(2000000000 - i), 0.5 * i};
    if (buffered) {
      w.BufferMeasure(m);
    } else if (!w.WriteMeasure(m)) {
      std::abort();
    }
  }
  if (!w.Close()) std::abort();
  return sink.bytes;
}

// Reads one 5-byte request at a time and answers it with the stream.
void servePeer(int fd, const std::vector<std::uint8_t>& stream) {
  std::uint8_t req[5];
  for (;;) {
    std::size_t got = 0;
    while (got < sizeof req) {
      ssize_t n = ::recv(fd, req + got, sizeof req - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    std::size_t off = 0;
    while (off < stream.size()) {
      ssize_t n = ::send(fd, stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
}

void BM_ListInstantMeasures(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const bool buffered = state.range(1) != 0;
  const auto stream = instantStream(records, buffered);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread peer(servePeer, fds[1], std::cref(stream));
  {
    Connection conn = Connection::FromDescriptor(fds[0]);
    for (auto _ : state) {
      auto got = conn.ListAllInstantMeasures(1);
      if (!got || got->size() != static_cast<std::size_t>(records)) {
        state.SkipWithError("wrong answer");
        break;
      }
      benchmark::DoNotOptimize(got->data());
    }
    conn.Close();
  }
  peer.join();
  ::close(fds[1]);
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.SetLabel(buffered ? "one large chunk" : "chunks of 125");
}

BENCHMARK(BM_ListInstantMeasures)
    ->ArgsProduct({{1000, 100000}, {0, 1}})
    ->ArgNames({"records", "buffered"})
    ->UseRealTime();

// Writes the stream again and again, ahead of the requests, until the client
// closes its end; a second thread drains the requests.
void servePeerAhead(int fd, const std::vector<std::uint8_t>& stream) {
  std::thread drain([fd] {
    std::uint8_t buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  for (bool open = true; open;) {
    std::size_t off = 0;
    while (off < stream.size()) {
      ssize_t n = ::send(fd, stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        open = false;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
  }
  drain.join();
}

void BM_DecodeWaitingAnswers(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const auto stream = instantStream(records, /*buffered=*/false);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread peer(servePeerAhead, fds[1], std::cref(stream));
  {
    Connection conn = Connection::FromDescriptor(fds[0]);
    for (auto _ : state) {
      auto got = conn.ListAllInstantMeasures(1);
      if (!got || got->size() != static_cast<std::size_t>(records)) {
        state.SkipWithError("wrong answer");
        break;
      }
      benchmark::DoNotOptimize(got->data());
    }
    conn.Close();
  }
  peer.join();
  ::close(fds[1]);
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.SetLabel("chunks of 125");
}

BENCHMARK(BM_DecodeWaitingAnswers)->Arg(1000)->Arg(100000)->ArgName("records")->UseRealTime();

class CountingSink final : public ByteSink {
 public:
  IoResult Write(std::span<const std::uint8_t> buf) override {
    bytes += buf.size();
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
  std::size_t bytes = 0;
};

void BM_WriteInstantMeasures(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  CountingSink sink;
  for (auto _ : state) {
    proto::InstantMeasureWriter w(sink);
    for (int i = 0; i < records; ++i) {
      if (!w.WriteMeasure({static_cast<Timestamp>(2000000000 - i), 0.5 * i})) std::abort();
    }
    if (!w.Close()) std::abort();
  }
  benchmark::DoNotOptimize(sink.bytes);
  state.SetItemsProcessed(state.iterations() * records);
}

BENCHMARK(BM_WriteInstantMeasures)->Arg(100000)->ArgName("records");

}  // namespace
}  // namespace quarvel::client
