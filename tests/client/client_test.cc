/*
 * Drives the client's Connection over one end of a socket pair while ScriptedPeer holds the other.
 * A test scripts the answer bytes with Respond, makes a call, then compares the decoded result or
 * error text and, in some tests, the request bytes that Request collects. Answers are queued
 * without waiting for a request, so the order of answers in a script has to match the order of
 * calls. Several tests put further answers behind the first to show that a call consumes its own
 * bytes and no more. The last two tests use real TCP sockets instead, to cover address parsing and
 * connect errors.
 */
#include "quarvel/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "platform/net.h"
#include "testutil/le_bytes.h"

namespace quarvel::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testutil::append;
using testutil::cat;
using testutil::f64;
using testutil::u16;
using testutil::u32;

// The count q goes out as given and is not compared with the records. Tests that need a count
// larger than the records present write the 255 header by hand.
Bytes chunk(std::uint32_t q, const Bytes& records) { return cat({{255}, u32(q), records}); }
// Twelve bytes, a 4-byte timestamp and an 8-byte double, which is the 12 in the request sizes
// computed further down.
Bytes instantRecord(std::uint32_t ts, double v) { return cat({u32(ts), f64(v)}); }

// The server's end of a socket pair, playing a scripted response. The client's
// request is collected once the call has returned.
class ScriptedPeer {
 public:
  // The client takes over fds[0] and this class keeps fds[1]. The check is EXPECT because the
  // fatal ASSERT macros return from the function and cannot be used in a constructor.
  ScriptedPeer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn_.emplace(Connection::FromDescriptor(fds[0]));
    peer_ = fds[1];
  }
  // The threads use peer_ and this object, so both are joined before the descriptor is closed.
  // Destroying a std::thread that is still joinable would also terminate the process.
  ~ScriptedPeer() {
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    if (peer_ >= 0) ::close(peer_);
  }

  Connection& conn() { return *conn_; }

  // Sends the response (from a thread, so it may be larger than the socket
  // buffer), then half-closes if asked.
  // With a seed, the response goes out in pieces of random size with short
  // pauses between them, so that the client's reads end at varying places.
  void Respond(Bytes response, bool closeAfter = false, unsigned pieceSeed = 0) {
    // Two writers at once could mix their bytes on the stream, and assigning to a joinable
    // std::thread terminates the process, so an earlier response is finished first.
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([this, response = std::move(response), closeAfter, pieceSeed] {
      std::mt19937 rng(pieceSeed);
      std::size_t off = 0;
      while (off < response.size()) {
        std::size_t piece = response.size() - off;
        if (pieceSeed != 0) {
          // A piece is 1 to 2000 bytes, capped at what is left. The generator is seeded with
          // pieceSeed, so a given seed repeats the same piece sizes, while seed 0 skips this
          // branch and offers the whole remainder at once.
          piece = std::min(piece, std::uniform_int_distribution<std::size_t>(1, 2000)(rng));
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        // MSG_NOSIGNAL makes a send to a closed client end fail with an error instead of raising
        // SIGPIPE, which would kill the test process. send may also take fewer bytes than offered,
        // hence the loop.
        ssize_t n = ::send(peer_, response.data() + off, piece, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
      // Only the sending direction is shut: the client reads the scripted bytes and then end of
      // file, while its request can still be received on peer_.
      if (closeAfter) ::shutdown(peer_, SHUT_WR);
    });
  }

  // Reads a request of n bytes from a thread, for requests larger than the
  // socket buffer; Request() then returns it.
  void CollectRequest(std::size_t n) {
    // Start this before the call whose request is large, or the client blocks on a full buffer
    // with nobody reading. Request() must join this reader before CollectRequest is used again,
    // since assigning over a joinable thread terminates the process.
    reader_ = std::thread([this, n] {
      collected_.resize(n);
      std::size_t off = 0;
      while (off < n) {
        ssize_t got = ::recv(peer_, collected_.data() + off, n - off, 0);
        if (got <= 0) break;
        off += static_cast<std::size_t>(got);
      }
      // Trimmed to what arrived, so that a request cut short shows up as a wrong size rather than
      // being padded with zeros to n.
      collected_.resize(off);
    });
  }

  // Everything the client has written so far.
  Bytes Request() {
    // Joining the writer means the script has been handed to the socket, or its send has failed,
    // when this returns. The split listing test relies on that to know that the client can read
    // the whole first part.
    if (writer_.joinable()) writer_.join();
    Bytes out;
    if (reader_.joinable()) {
      // The reader must finish before the drain below, or both would take bytes from the same
      // stream. Its bytes came first, so they start the result.
      reader_.join();
      out = std::move(collected_);
    }
    std::uint8_t buf[65536];
    for (;;) {
      // Without MSG_DONTWAIT the last recv would block, as the client keeps its end open. Received
      // bytes are consumed, so a later Request() returns only what was written after this one.
      ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Closes the peer's end entirely, so that the client's next write fails. The -1 keeps the
  // destructor from closing the same descriptor number again.
  void CloseAll() {
    if (writer_.joinable()) writer_.join();
    ::close(peer_);
    peer_ = -1;
  }

 private:
  // Optional because the connection can be made only after socketpair has filled in the
  // descriptors, inside the constructor's body.
  std::optional<Connection> conn_;
  int peer_ = -1;
  std::thread writer_;
  std::thread reader_;
  // Written by the reader thread and touched elsewhere only after reader_ is joined, so it needs
  // no lock.
  Bytes collected_;
};

// A listing answered by the end byte alone: an empty result and no error.
template <class T>
bool emptyList(const Result<std::vector<T>>& r) {
  return r.has_value() && r->empty();
}

// Every call: the bytes it sends, for a response that it accepts.
struct RequestCase {
  const char* name;
  Bytes response;
  std::function<bool(Connection&)> call;  // true when the call succeeded
  Bytes request;
};

// Each case gets its own peer, so the collected request holds the bytes of that call alone.
// Integers are little-endian with no padding: AddMetric is the type byte 6, four bytes of
// identifier, then one byte each for metric type and the last field.
TEST(Client, EveryRequestIsBuiltByteForByte) {
  const Bytes ok = {252};
  const Bytes end = {254};
  const std::vector<RequestCase> cases = {
      {"AddMetric", ok,
       [](Connection& c) {
         return c.AddMetric({7, MetricType::Instant, 3}).has_value();
       },
       cat({{6}, u32(7), {2, 3}})},
      {"GetMetric", cat({{251}, u32(7), {1, 5}}),
       [](Connection& c) {
         auto m = c.GetMetric(7);
         // The body after 251 is six bytes: identifier 7, type 1, which decodes to Cumulative, and
         // 5. The result is nested, so has_value() tells that the call succeeded and *m is itself
         // an optional that compares with a Metric.
         return m.has_value() && *m == Metric{7, MetricType::Cumulative, 5};
       },
       cat({{5}, u32(7)})},
      {"DeleteMetric", ok, [](Connection& c) { return c.DeleteMetric(0x01020304).has_value(); },
       cat({{12}, u32(0x01020304)})},
      {"AppendMeasures", ok,
       [](Connection& c) {
         return c.AppendMeasures({7, {{10, 1.5}, {11, -2.5}}}).has_value();
       },
       cat({{11}, u32(7), u16(2), u32(10), f64(1.5), u32(11), f64(-2.5)})},
      {"AppendNoMeasures", ok,
       [](Connection& c) {
         return c.AppendMeasures({9, {}}).has_value();
       },
       cat({{11}, u32(9), u16(0)})},
      {"DeleteMeasures", ok,
       [](Connection& c) {
         return c.DeleteMeasures({7, 100}).has_value();
       },
       cat({{1}, u32(7), u32(100)})},
      {"ListAllInstantMeasures", end,
       [](Connection& c) { return emptyList(c.ListAllInstantMeasures(7)); }, cat({{8}, u32(7)})},
      {"ListInstantMeasures", end,
       [](Connection& c) {
         // The last field travels as one byte, so 0x1C8 (456) is sent as its low byte 0xC8 (200).
         return emptyList(c.ListInstantMeasures({7, 1, 2, 0x1C8}));
       },
       cat({{3}, u32(7), u32(1), u32(2), {0xC8}})},
      {"ListAllCumulativeMeasures", end,
       [](Connection& c) { return emptyList(c.ListAllCumulativeMeasures(7)); },
       cat({{88}, u32(7)})},
      {"ListCumulativeMeasures", end,
       [](Connection& c) {
         return emptyList(c.ListCumulativeMeasures({7, 1, 2, 23}));
       },
       cat({{33}, u32(7), u32(1), u32(2), {23}})},
      {"ListInstantPeriods", end,
       [](Connection& c) {
         // GroupByDay is 2 on the wire, followed by three one-byte fields, the first being the
         // aggregate mask. The cumulative form below has no mask, so only two bytes follow its
         // group byte.
         return emptyList(c.ListInstantPeriods({7, 1, 2, GroupBy::GroupByDay, 5, 6, 31}));
       },
       cat({{4}, u32(7), u32(1), u32(2), {2, 5, 6, 31}})},
      {"ListCumulativePeriods", end,
       [](Connection& c) {
         return emptyList(c.ListCumulativePeriods({7, 1, 2, GroupBy::GroupByMonth, 6, 28}));
       },
       cat({{44}, u32(7), u32(1), u32(2), {3, 6, 28}})},
      {"ListCurrentValues", end,
       [](Connection& c) {
         const std::vector<MetricID> ids = {1, 2, 0xFFFFFFFF};
         return emptyList(c.ListCurrentValues(ids));
       },
       cat({{2}, u16(3), u32(1), u32(2), u32(0xFFFFFFFF)})},
      {"ListNoCurrentValues", end, [](Connection& c) { return emptyList(c.ListCurrentValues({})); },
       cat({{2}, u16(0)})},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer;
    peer.Respond(c.response);
    EXPECT_TRUE(c.call(peer.conn())) << c.name;
    EXPECT_EQ(peer.Request(), c.request) << c.name;
  }
}

// The count travels as 16 bits, and 65536 would wrap to 0. The client has to refuse before writing
// anything, which is why no response is scripted here and why the connection is still usable for
// the call at the limit.
TEST(Client, TooManyMeasuresOrIdentifiersSendNothing) {
  ScriptedPeer peer;
  AppendMeasuresReq req{7, std::vector<Measure>(65536)};
  auto st = peer.conn().AppendMeasures(req);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().is_protocol());
  EXPECT_EQ(st.error().Text(), "wrong measures qty: 65536");
  const std::vector<MetricID> ids(65536, 1);
  auto cv = peer.conn().ListCurrentValues(ids);
  ASSERT_FALSE(cv.has_value());
  EXPECT_EQ(cv.error().Text(), "wrong metric ids qty: 65536");
  EXPECT_TRUE(peer.Request().empty());

  // The limits themselves can be expressed.
  req.measures.resize(65535);
  // The request is 1 + 4 + 2 header bytes and 65535 records of 12, 786427 bytes in total. That is
  // too much to count on the socket buffer holding, so a thread must be reading before the call
  // starts.
  peer.CollectRequest(7 + 12 * 65535);
  peer.Respond({252});
  ASSERT_TRUE(peer.conn().AppendMeasures(req).has_value());
  EXPECT_EQ(peer.Request().size(), 7u + 12 * 65535);
}

// GetMetric turns error code 1 into a successful but empty optional. The same answer to a listing
// is an error, and GetMetric itself still reports code 2 as one.
TEST(Client, UnknownMetricIsNoErrorForGetMetricOnly) {
  ScriptedPeer peer;
  peer.Respond(cat({{253}, u16(1)}));
  auto m = peer.conn().GetMetric(5);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_FALSE(m->has_value());

  peer.Respond(cat({{253}, u16(1)}));
  auto list = peer.conn().ListAllInstantMeasures(5);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().is_protocol());
  EXPECT_EQ(list.error().code(), 1);
  EXPECT_TRUE(list.error().Is(proto::ErrorCode::NoMetric));
  EXPECT_FALSE(list.error().Is(proto::ErrorCode::Duplicate));
  EXPECT_EQ(list.error().message(), "NoMetric");
  EXPECT_EQ(list.error().Text(), "1: NoMetric");

  peer.Respond(cat({{253}, u16(2)}));
  auto dup = peer.conn().GetMetric(5);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "2: Duplicate");
  // A failure that is no answer of the server is no protocol error, whatever
  // its text.
  EXPECT_FALSE(Error::Failure(quarvel::Error("1: NoMetric")).Is(proto::ErrorCode::NoMetric));
}

// A code the client has no name for still counts as an answer of the server: the number is kept,
// and Text() joins it to the empty name, giving "12: ".
TEST(Client, ErrorCodeWithoutANameHasAnEmptyMessage) {
  ScriptedPeer peer;
  peer.Respond(cat({{253}, u16(12)}));
  auto st = peer.conn().AddMetric({1, MetricType::Instant, 0});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is_protocol());
  EXPECT_EQ(st.error().code(), 12);
  EXPECT_EQ(st.error().message(), "");
  EXPECT_EQ(st.error().Text(), "12: ");
}

// An error ends the answer by itself, with no 254 after it. The two records already received are
// dropped, and the byte after the 16-bit code must be read as the start of the next answer, here
// the chunk holding record 30.
TEST(Client, ErrorAfterChunksDiscardsTheRecordsAndKeepsTheConnectionInStep) {
  ScriptedPeer peer;
  peer.Respond(cat({chunk(2, cat({instantRecord(20, 2), instantRecord(10, 1)})),
                    {253},
                    u16(9),
                    // the answer to the next call
                    chunk(1, instantRecord(30, 3)),
                    {254}}));
  auto first = peer.conn().ListAllInstantMeasures(1);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "9: Unexpected");
  auto second = peer.conn().ListAllInstantMeasures(1);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*second, (std::vector<InstantMeasure>{{30, 3}}));
}

// The forms that fill the caller's array: what it held before is replaced by
// the listing, a failed listing leaves it empty, and the stream stays in step.
TEST(Client, ListingsIntoTheCallersArrayReplaceItsRecords) {
  ScriptedPeer peer;
  peer.Respond(cat({chunk(2, cat({instantRecord(20, 2), instantRecord(10, 1)})),
                    {254},
                    chunk(1, instantRecord(30, 3)),
                    {253},
                    u16(1),
                    chunk(1, cat({u32(7), u32(40), f64(4)})),
                    {254}}));
  // Three old records against two arriving ones, so a form that overwrote in place without
  // shrinking the array would leave {97, 7} behind.
  std::vector<InstantMeasure> out{{99, 9}, {98, 8}, {97, 7}};
  ASSERT_TRUE(peer.conn().ListInstantMeasures({1, 0, 100, 0}, out).has_value());
  EXPECT_EQ(out, (std::vector<InstantMeasure>{{20, 2}, {10, 1}}));
  // The array still holds the two records of the previous listing, so it is empty afterwards only
  // if the failing call clears it.
  auto failed = peer.conn().ListAllInstantMeasures(1, out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "1: NoMetric");
  EXPECT_TRUE(out.empty());
  std::vector<CurrentValue> current{{1, 1, 1}};
  // Two identifiers are asked for and one record comes back: the client takes the listing as it is
  // and does not expect one record per identifier.
  ASSERT_TRUE(peer.conn().ListCurrentValues(std::vector<MetricID>{7, 8}, current).has_value());
  EXPECT_EQ(current, (std::vector<CurrentValue>{{7, 40, 4}}));
  EXPECT_EQ(peer.Request(),
            cat({{proto::ByteOf(proto::MessageType::ListInstantMeasures)}, u32(1), u32(0),
                 u32(100), {0},
                 {proto::ByteOf(proto::MessageType::ListAllInstantMeasures)}, u32(1),
                 {proto::ByteOf(proto::MessageType::ListCurrentValues)}, u16(2), u32(7), u32(8)}));
}

// The three calls expect different answers: a bare acknowledgement, a body and a stream. Each has
// to reject an unknown first byte, and the failure counts as the client's own, not as a protocol
// error.
TEST(Client, ResponseCode250IsUnknown) {
  const std::vector<std::pair<const char*, std::function<std::optional<Error>(Connection&)>>>
      calls = {
          {"AddMetric",
           [](Connection& c) -> std::optional<Error> {
             auto r = c.AddMetric({1, MetricType::Instant, 0});
             if (r) return std::nullopt;
             return r.error();
           }},
          {"GetMetric",
           [](Connection& c) -> std::optional<Error> {
             auto r = c.GetMetric(1);
             if (r) return std::nullopt;
             return r.error();
           }},
          {"ListCurrentValues",
           [](Connection& c) -> std::optional<Error> {
             auto r = c.ListCurrentValues({});
             if (r) return std::nullopt;
             return r.error();
           }},
      };
  // The calls return different Result types, so each lambda reduces its result to an optional
  // Error, and an empty one means the call wrongly succeeded.
  for (const auto& [name, call] : calls) {
    ScriptedPeer peer;
    peer.Respond({250});
    auto err = call(peer.conn());
    ASSERT_TRUE(err.has_value()) << name;
    EXPECT_FALSE(err->is_protocol()) << name;
    EXPECT_EQ(err->Text(), "unknown reponse code 250") << name;
  }
  // Also within a stream, after a chunk.
  ScriptedPeer peer;
  peer.Respond(cat({chunk(1, instantRecord(1, 1)), {250}}));
  auto r = peer.conn().ListAllInstantMeasures(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unknown reponse code 250");
}

// A chunk header carries a count but no record size, so the client must derive the size from the
// aggregates requested: three 4-byte times and one double make 20 bytes, against 28 with two
// aggregates. A wrong size would misplace the second record. The aggregates that were not
// requested come back as 0.
TEST(Client, InstantPeriodsWithMaxOnlyRead20ByteRecords) {
  ScriptedPeer peer;
  peer.Respond(cat({chunk(2, cat({u32(3600), u32(3601), u32(7199), f64(9.5),  //
                                  u32(0), u32(1), u32(3599), f64(4.5)})),
                    {254}}));
  auto r = peer.conn().ListInstantPeriods({1, 0, 7200, GroupBy::GroupByHour, AggregateMax, 0, 0});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r,
            (std::vector<InstantPeriod>{{3600, 3601, 7199, 0, 9.5, 0}, {0, 1, 3599, 0, 4.5, 0}}));
}

// The connection keeps its record memory between listings: a long listing,
// then short ones of another record size, each come back exactly.
TEST(Client, ListingsInTurnOnOneConnectionStayApart) {
  Bytes records;
  std::vector<InstantMeasure> want;
  // Makes 36000 bytes of records with descending timestamps. Multiples of 0.25 are exact in a
  // double, so comparing with == is sound.
  for (std::uint32_t t = 3000; t > 0; --t) {
    append(records, instantRecord(t, t * 0.25));
    want.push_back({t, t * 0.25});
  }
  ScriptedPeer peer;
  // Four answers in a row: 3000 records of 12 bytes, one of 20 bytes, an empty stream, and one of
  // 12 bytes. Records kept from an earlier listing would show up in the empty one or in the last.
  peer.Respond(cat({chunk(3000, records),
                    {254},
                    chunk(1, cat({u32(3600), u32(3601), u32(7199), f64(9.5)})),
                    {254},
                    {254},
                    chunk(1, instantRecord(7, 7)),
                    {254}}));
  auto conn = [&]() -> Connection& { return peer.conn(); };
  auto first = conn().ListAllInstantMeasures(1);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, want);
  auto periods = conn().ListInstantPeriods({1, 0, 7200, GroupBy::GroupByHour, AggregateMax, 0, 0});
  ASSERT_TRUE(periods.has_value()) << periods.error().Text();
  EXPECT_EQ(*periods, (std::vector<InstantPeriod>{{3600, 3601, 7199, 0, 9.5, 0}}));
  auto empty = conn().ListAllInstantMeasures(1);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  auto last = conn().ListAllInstantMeasures(1);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_EQ(*last, (std::vector<InstantMeasure>{{7, 7}}));
}

// One record of each remaining layout, with field values that mostly differ so that swapped fields
// are noticed. The sizes are 20 bytes for a cumulative measure, 28 for a cumulative period, 16 for
// a current value and 28 for an instant period with two aggregates.
TEST(Client, RecordsOfEveryKindDecode) {
  ScriptedPeer peer;
  peer.Respond(cat({chunk(1, cat({u32(5), f64(2), f64(0.5)})),
                    {254},
                    chunk(1, cat({u32(1), u32(2), u32(3), f64(4), f64(5)})),
                    {254},
                    chunk(1, cat({u32(8), u32(9), f64(10)})),
                    {254},
                    chunk(1, cat({u32(1), u32(2), u32(3), f64(-1), f64(-3)})),
                    {254}}));
  auto cm = peer.conn().ListAllCumulativeMeasures(1);
  ASSERT_TRUE(cm.has_value());
  EXPECT_EQ(*cm, (std::vector<CumulativeMeasure>{{5, 2, 0.5}}));
  auto cp = peer.conn().ListCumulativePeriods({1, 0, 9, GroupBy::GroupByDay, 0, 0});
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(*cp, (std::vector<CumulativePeriod>{{1, 2, 3, 4, 5}}));
  const std::vector<MetricID> ids = {8};
  auto cv = peer.conn().ListCurrentValues(ids);
  ASSERT_TRUE(cv.has_value());
  EXPECT_EQ(*cv, (std::vector<CurrentValue>{{8, 9, 10}}));
  // Mask 5 selects two of the three aggregates, so two doubles are on the wire. They land in the
  // fourth and sixth fields, while the fifth, which AggregateMax fills in the test above, stays 0.
  auto ip = peer.conn().ListInstantPeriods({1, 0, 9, GroupBy::GroupByDay, 5, 0, 0});
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(*ip, (std::vector<InstantPeriod>{{1, 2, 3, -1, 0, -3}}));
}

TEST(Client, RecordsOfManyChunksAccumulateInOrder) {
  // Standard chunks of 125, then a large first-chunk-like run of 20000.
  Bytes response;
  std::vector<InstantMeasure> want;
  std::uint32_t ts = 1000000;
  // ts runs on from chunk to chunk instead of restarting, so 20257 records get distinct timestamps
  // from 1000000 down to 979744. A chunk lost, repeated or stored out of order then breaks the
  // comparison.
  auto addChunk = [&](std::uint32_t q) {
    Bytes records;
    for (std::uint32_t i = 0; i < q; ++i, --ts) {
      append(records, instantRecord(ts, ts * 0.5));
      want.push_back({ts, ts * 0.5});
    }
    append(response, chunk(q, records));
  };
  addChunk(20000);
  addChunk(125);
  addChunk(125);
  addChunk(7);
  response.push_back(254);
  ScriptedPeer peer;
  peer.Respond(response);
  auto got = peer.conn().ListInstantMeasures({1, 0, 2000000, 0});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, want);
}

TEST(Client, StreamsArrivingInPiecesDecodeTheSame) {
  // Chunks of every record size, with the peer's sends cut at random places.
  Bytes response;
  std::vector<CumulativeMeasure> want;
  // Together 3375 records of 20 bytes, 67536 bytes with the seven headers and the end byte. As
  // pieces are at most 2000 bytes, the chunk of 3000 records cannot arrive in one piece.
  for (std::uint32_t q : {75u, 75u, 3000u, 75u, 1u, 75u, 74u}) {
    Bytes records;
    for (std::uint32_t i = 0; i < q; ++i) {
      // The timestamp is the index over the whole stream, while value and total restart with each
      // chunk, so a record is tied both to its overall place and to its place in the chunk.
      const CumulativeMeasure m{static_cast<Timestamp>(want.size()), 1.0 * i, 0.5 * i};
      append(records, cat({u32(m.timestamp), f64(m.value), f64(m.total)}));
      want.push_back(m);
    }
    append(response, chunk(q, records));
  }
  response.push_back(254);
  // Starts at 1 because seed 0 would send the response uncut.
  for (unsigned seed = 1; seed <= 5; ++seed) {
    ScriptedPeer peer;
    peer.Respond(response, false, seed);
    auto got = peer.conn().ListAllCumulativeMeasures(1);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, want) << seed;
  }
}

TEST(Client, CutShortResponsesNameTheStep) {
  struct Case {
    const char* name;
    Bytes response;  // then the peer closes
    std::function<std::optional<Error>(Connection&)> call;
    std::string text;
  };
  auto list = [](Connection& c) -> std::optional<Error> {
    auto r = c.ListAllInstantMeasures(1);
    if (r) return std::nullopt;
    return r.error();
  };
  // GetMetric treats code 1 as an unknown metric, so it has to read the code before deciding. A
  // lone 253 must therefore give an error and not an empty optional.
  auto get = [](Connection& c) -> std::optional<Error> {
    auto r = c.GetMetric(1);
    if (r) return std::nullopt;
    return r.error();
  };
  auto add = [](Connection& c) -> std::optional<Error> {
    auto r = c.AddMetric({1, MetricType::Instant, 0});
    if (r) return std::nullopt;
    return r.error();
  };
  const Bytes rec = instantRecord(1, 1);
  // The text names the step at which the bytes ran out. Record numbers restart in each chunk: in
  // "second chunk record cut" one record came in the first chunk and two whole ones in the second,
  // and the third, 11 of its 12 bytes present, is #2 rather than #3.
  const std::vector<Case> cases = {
      {"nothing", {}, add, "read response code: EOF"},
      {"error code missing", {253}, add, "read error code: EOF"},
      {"error code cut", {253, 1}, list, "read error code: EOF"},
      {"maybe error cut", {253}, get, "read error code: EOF"},
      {"body cut", {251, 1, 0, 0}, get, "read body: EOF"},
      {"qty missing", {255}, list, "read records qty: EOF"},
      {"qty cut", {255, 2, 0}, list, "read records qty: EOF"},
      {"first record cut", cat({{255}, u32(2), Bytes(rec.begin(), rec.begin() + 5)}), list,
       "read record #0: EOF"},
      {"second record missing", cat({{255}, u32(2), rec}), list, "read record #1: EOF"},
      {"second chunk record cut",
       cat({chunk(1, rec), {255}, u32(3), rec, rec, Bytes(rec.begin(), rec.begin() + 11)}), list,
       "read record #2: EOF"},
      {"end byte missing", chunk(1, rec), list, "read response code: EOF"},
      // A count is never trusted for an allocation: four billion records
      // announced, two sent.
      {"huge count", cat({{255}, u32(0xFFFFFFFF), rec, rec}), list, "read record #2: EOF"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer;
    // Closing after the response turns the missing bytes into end of file. With the stream left
    // open, the client would wait for them.
    peer.Respond(c.response, /*closeAfter=*/true);
    auto err = c.call(peer.conn());
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_FALSE(err->is_protocol()) << c.name;
    EXPECT_EQ(err->Text(), c.text) << c.name;
    EXPECT_EQ(err->message(), c.text) << c.name;
  }
}

// The split listing (send, wait for readiness, receive) gives what the plain
// call gives, records or error text, and leaves the stream where the plain call
// leaves it: a second listing on the same connection reads the same answer.
TEST(Client, SplitListingsMatchThePlainCall) {
  struct Case {
    const char* name;
    Bytes response;
    bool closeAfter;
    unsigned pieceSeed;
  };
  Bytes many;
  for (std::uint32_t i = 0; i < 7000; ++i) append(many, instantRecord(i, i * 0.25));
  const Bytes rec = instantRecord(1, 1);
  // The answer meant for the second listing. Reading it correctly, or misreading it in the same
  // way as the plain call does, shows where the first listing left the stream.
  const Bytes next = cat({chunk(1, instantRecord(30, 3)), {254}});
  const std::vector<Case> cases = {
      {"empty", cat({{254}, next}), false, 0},
      {"larger than the buffer, in pieces", cat({chunk(7000, many), chunk(1, rec), {254}, next}),
       false, 3},
      {"error after chunks", cat({chunk(1, rec), {253}, u16(9), next}), false, 5},
      {"unknown code, then the rest read as the next answer", cat({{250}, next}), false, 0},
      {"cut in a record", cat({{255}, u32(2), rec, Bytes(rec.begin(), rec.begin() + 5)}), true, 0},
      {"cut before the end byte", chunk(1, rec), true, 0},
      {"nothing", {}, true, 0},
  };
  using Outcome = std::pair<std::vector<InstantMeasure>, std::string>;
  auto outcome = [](const Result<std::vector<InstantMeasure>>& r) {
    return r ? Outcome{*r, ""} : Outcome{{}, r.error().Text()};
  };
  for (const Case& c : cases) {
    ScriptedPeer plainPeer;
    plainPeer.Respond(c.response, c.closeAfter, c.pieceSeed);
    const Outcome plain1 = outcome(plainPeer.conn().ListAllInstantMeasures(1));
    const Outcome plain2 = outcome(plainPeer.conn().ListAllInstantMeasures(1));

    ScriptedPeer splitPeer;
    splitPeer.Respond(c.response, c.closeAfter, c.pieceSeed);
    Connection& conn = splitPeer.conn();
    // Returns the outcome of one listing made in steps. The array starts with a record that is in
    // none of the answers, so the result matches the plain call only if Receive replaces the
    // contents.
    auto split = [&conn] {
      std::vector<InstantMeasure> out{{5, 5}};
      if (auto st = conn.SendListAllInstantMeasures(1); !st) return Outcome{{}, st.error().Text()};
      // Readiness is checked before polling because an earlier read may already have taken in the
      // next answer, and the socket might then never become readable again. End of file has to
      // count as ready too, or the cut cases would loop here for good.
      while (!conn.AnswerReady()) {
        pollfd p{conn.Descriptor(), POLLIN, 0};
        // A minute without data yields the outcome "hang", which the plain call does not produce,
        // so a stall fails the comparison instead of blocking the test run.
        if (::poll(&p, 1, 60000) != 1) return Outcome{{}, "hang"};
        conn.ReadAvailable();
      }
      auto st = conn.Receive(out);
      // On failure the array is returned as it stands, while the plain outcome has an empty one,
      // so this also checks that a failed Receive clears it.
      return st ? Outcome{out, ""} : Outcome{out, st.error().Text()};
    };
    const Outcome split1 = split();
    const Outcome split2 = split();
    EXPECT_EQ(split1, plain1) << c.name;
    EXPECT_EQ(split2, plain2) << c.name;
    EXPECT_EQ(splitPeer.Request(), plainPeer.Request()) << c.name;
  }

  // Readiness waits for the whole answer: chunks without the end byte are not
  // ready, however many of their bytes have come.
  ScriptedPeer peer;
  // Ends right after the header of a second chunk that announces one record. The 12 bytes of that
  // record and the end byte follow in the second Respond, so the finished answer has 2 + 1
  // records.
  peer.Respond(cat({chunk(2, cat({rec, rec})), {255}, u32(1)}));
  ASSERT_TRUE(peer.conn().SendListAllInstantMeasures(1));
  (void)peer.Request();  // every byte sent
  pollfd p{peer.conn().Descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  EXPECT_FALSE(peer.conn().ReadAvailable());
  EXPECT_FALSE(peer.conn().AnswerReady());
  peer.Respond(cat({rec, {254}}));
  while (!peer.conn().AnswerReady()) {
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    peer.conn().ReadAvailable();
  }
  std::vector<InstantMeasure> out;
  ASSERT_TRUE(peer.conn().Receive(out));
  EXPECT_EQ(out.size(), 3u);
}

// The peer is gone before the call, so the write itself fails. The text must hold the platform's
// message and no "read", which would mean that the client had gone on to wait for an answer.
TEST(Client, WriteFailureIsThePlatformErrorUnwrapped) {
  ScriptedPeer peer;
  peer.CloseAll();
  auto st = peer.conn().DeleteMetric(1);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().is_protocol());
  EXPECT_NE(st.error().Text().find("broken pipe"), std::string::npos) << st.error().Text();
  EXPECT_EQ(st.error().Text().find("read"), std::string::npos) << st.error().Text();
}

// No response is scripted because a closed connection has to fail at the write step, before it
// waits for one. Both an acknowledged call and a listing are tried, as they read their answers
// differently.
TEST(Client, CallsAfterCloseFailWithoutSending) {
  ScriptedPeer peer;
  peer.conn().Close();
  peer.conn().Close();  // closing twice is harmless
  auto st = peer.conn().AddMetric({1, MetricType::Instant, 0});
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().is_protocol());
  EXPECT_EQ(st.error().Text(), "write: use of closed network connection");
  auto list = peer.conn().ListAllInstantMeasures(1);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "write: use of closed network connection");
}

TEST(Client, ConnectsOverTcpByHostPortAndByPortAlone) {
  // Port 0 lets the kernel choose a free port, which keeps parallel test runs from colliding.
  auto listener = net::Listener::Listen(0);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  const std::string port = std::to_string(listener->Port());
  for (const std::string& addr : {"127.0.0.1:" + port, ":" + port}) {
    auto conn = Connection::Connect(addr);
    ASSERT_TRUE(conn.has_value()) << addr << ": " << conn.error().Text();
    // Accepting after Connect works in a single thread because the kernel completes the handshake
    // for a listening socket and queues the connection until it is accepted.
    auto server = listener->Accept();
    ASSERT_TRUE(server.has_value());
    const Bytes answer = cat({{251}, u32(3), {2, 7}});
    ASSERT_TRUE(server->WriteAll(answer).has_value());
    auto m = conn->GetMetric(3);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    // The first * opens the Result and the second the optional inside it.
    EXPECT_EQ(**m, (Metric{3, MetricType::Instant, 7}));
    std::uint8_t req[5];
    ASSERT_EQ(server->Read(req).n, 5);
    conn->Close();
  }
  listener->Close();
}

TEST(Client, ConnectFailureIsThePlatformError) {
  int port = 0;
  {
    // The inner scope ends the listener's life before the connect, leaving a port number that was
    // valid a moment ago and that nothing listens on now. The test relies on the listener's
    // destructor to release it.
    auto listener = net::Listener::Listen(0);
    ASSERT_TRUE(listener.has_value());
    port = listener->Port();
  }
  auto conn = Connection::Connect("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(conn.has_value());
  EXPECT_FALSE(conn.error().is_protocol());
  EXPECT_NE(conn.error().Text().find("connection refused"), std::string::npos)
      << conn.error().Text();
}

}  // namespace
}  // namespace quarvel::client
