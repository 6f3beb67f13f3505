// The Quarvel client library: one TCP connection to a database server and one
// call per request.
//
// Usage:
//
//   #include <quarvel/client.h>
//   namespace qc = quarvel::client;
//
//   auto conn = qc::Connection::Connect("localhost:12345");
//   if (!conn) { std::cerr << conn.error().Text() << "\n"; return 1; }
//   auto st = conn->AddMetric({42, quarvel::MetricType::Instant, 2});
//   if (!st && !st.error().Is(quarvel::proto::ErrorCode::Duplicate)) ...
//   st = conn->AppendMeasures({42, {{1700000000, 20.5}, {1700000060, 20.75}}});
//   auto measures = conn->ListAllInstantMeasures(42);  // newest first
//   auto days = conn->ListInstantPeriods({.metric_id = 42, .since = 0, .until = 1800000000,
//                                         .group_by = qc::GroupBy::GroupByDay,
//                                         .aggregate_funcs = qc::AggregateMin | qc::AggregateMax});
//   auto current = conn->ListCurrentValues({42, 43});
//
// Each call writes its request in one write call, then reads the whole
// response through the connection's 64 KiB buffer: each read call takes all
// that has arrived (up to the buffer's size), so an answer the server sent at
// once costs one read call, and records are decoded straight from the buffer.
// The list calls also come in a form that fills the caller's array, whose
// memory a loop of calls then reuses, and split in a send and a receive for
// readiness loops (below). The library is synchronous: a call
// blocks until the whole response has arrived or the connection fails. There is
// no retry, no reconnect and no time-out.
//
// Failures are client::Error values of two kinds:
//   * A protocol error answered by the server (is_protocol()): code() is the
//     error code, message() its name ("Duplicate"), Text() "2: Duplicate". The
//     error response was read completely; the connection stays usable.
//   * Any other failure: a failed connect, write or read, or an unexpected
//     response byte ("read response code: EOF", "unknown reponse code 250").
//     The position in the response stream is then unknown: close the
//     connection; the library does not detect further use itself.
//
// Threads: a Connection serves one call at a time; programs that need parallel
// requests open one connection per thread.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quarvel/types.h>

#include "foundation/quarvel.h"
#include "platform/error.h"
#include "protocol/proto.h"

namespace quarvel::client {

// The vocabulary of the requests, from <quarvel/types.h>; the same types the
// request records carry, so either spelling (quarvel::GroupBy or
// quarvel::client::GroupBy) goes into them.
//   MetricType::Cumulative (1)  a counter: its values never decrease
//   MetricType::Instant (2)     a gauge
using MetricType = quarvel::MetricType;
//   GroupBy::GroupByHour (1), GroupBy::GroupByDay (2), GroupBy::GroupByMonth (3):
//   calendar periods in the server's local time zone.
using GroupBy = quarvel::GroupBy;
// The aggregates of ListInstantPeriods, or-ed into aggregate_funcs.
inline constexpr std::uint8_t AggregateMin = quarvel::AggregateMin;
inline constexpr std::uint8_t AggregateMax = quarvel::AggregateMax;
inline constexpr std::uint8_t AggregateAvg = quarvel::AggregateAvg;
inline constexpr std::uint8_t MaxFracDigits = quarvel::MaxFracDigits;
using MetricID = quarvel::MetricID;
using Timestamp = quarvel::Timestamp;

// Byte size of a metric identifier on the wire.
inline constexpr int metricKeySize = 4;
// The buffer through which responses are read: larger than the server's
// writes of a listing, so that one read call takes what one write sent.
inline constexpr int kResponseBufferSize = 64 * 1024;

struct Metric {
  MetricID metric_id = 0;
  MetricType metric_type = MetricType::Instant;
  std::uint8_t frac_digits = 0;
  bool operator==(const Metric&) const = default;
};

using Measure = quarvel::Measure;

struct AppendMeasuresReq {
  MetricID metric_id = 0;
  std::vector<Measure> measures;  // oldest first; at most 65535
};

// Records of the listings (all integers unsigned 32-bit, values float64).
using InstantMeasure = proto::InstantMeasure;        // timestamp, value
using CumulativeMeasure = proto::CumulativeMeasure;  // timestamp, value, total
using InstantPeriod = proto::InstantPeriod;  // period, since, until, min, max, avg (0 unless asked)
using CumulativePeriod = proto::CumulativePeriod;  // period, since, until, end_value, total
using CurrentValue = proto::CurrentValue;          // metric_id, timestamp, value

// The range and period calls take the protocol's request records as they are.
using ListInstantMeasuresReq = proto::ListInstantMeasuresReq;
using ListCumulativeMeasuresReq = proto::ListCumulativeMeasuresReq;
using ListInstantPeriodsReq = proto::ListInstantPeriodsReq;
using ListCumulativePeriodsReq = proto::ListCumulativePeriodsReq;
using DeleteMeasuresReq = proto::DeleteMeasuresReq;

class Error {
 public:
  // A protocol error answered by the server; the message is the code's name.
  static Error Protocol(std::uint16_t code);
  // Any other failure, passed on as it is.
  static Error Failure(quarvel::Error failure);

  bool is_protocol() const { return protocol_; }
  // The protocol error code; 0 for other failures. The raw number, since a
  // server may answer a code this library has no name for; compare it with
  // proto::ErrNoMetric and its siblings, or use Is.
  std::uint16_t code() const { return code_; }
  // True for the protocol error `c` (never for other failures).
  bool Is(proto::ErrorCode c) const { return protocol_ && code_ == proto::CodeOf(c); }
  // The code's name (empty for a code without one), or the failure's message.
  const std::string& message() const { return protocol_ ? name_ : cause_.message(); }
  // "%d: %s" with code and name for a protocol error; the message otherwise.
  std::string Text() const;
  // The failure itself (end-of-stream is known by identity); for a protocol
  // error a plain error carrying Text().
  const quarvel::Error& cause() const { return cause_; }

  bool operator==(const Error&) const = default;

 private:
  Error(bool protocol, std::uint16_t code, std::string name, quarvel::Error cause)
      : protocol_(protocol), code_(code), name_(std::move(name)), cause_(std::move(cause)) {}

  bool protocol_;
  std::uint16_t code_;
  std::string name_;
  quarvel::Error cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

class Connection {
 public:
  // Opens a TCP connection to "host:port" or ":port" (the local host).
  [[nodiscard]] static Result<Connection> Connect(std::string_view address);
  // Takes over an already connected stream socket descriptor (for example one
  // end of a socketpair); the connection closes it.
  [[nodiscard]] static Connection FromDescriptor(int fd);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Closes the connection; calls made afterwards fail.
  void Close();

  [[nodiscard]] Status AddMetric(const Metric& metric);
  // No metric and no error when the server knows no such metric.
  [[nodiscard]] Result<std::optional<Metric>> GetMetric(MetricID metric_id);
  [[nodiscard]] Status DeleteMetric(MetricID metric_id);
  // More than 65535 measures: "wrong measures qty: %d", nothing is sent.
  [[nodiscard]] Status AppendMeasures(const AppendMeasuresReq& req);
  [[nodiscard]] Status DeleteMeasures(const DeleteMeasuresReq& req);

  // Listings come newest first; an unknown metric is the protocol error 1.
  [[nodiscard]] Result<std::vector<InstantMeasure>> ListAllInstantMeasures(MetricID metric_id);
  [[nodiscard]] Result<std::vector<InstantMeasure>> ListInstantMeasures(
      const ListInstantMeasuresReq& req);
  [[nodiscard]] Result<std::vector<CumulativeMeasure>> ListAllCumulativeMeasures(
      MetricID metric_id);
  [[nodiscard]] Result<std::vector<CumulativeMeasure>> ListCumulativeMeasures(
      const ListCumulativeMeasuresReq& req);
  [[nodiscard]] Result<std::vector<InstantPeriod>> ListInstantPeriods(
      const ListInstantPeriodsReq& req);
  [[nodiscard]] Result<std::vector<CumulativePeriod>> ListCumulativePeriods(
      const ListCumulativePeriodsReq& req);
  // The newest measure of each known metric, in the order asked, unknown ones
  // left out. More than 65535 identifiers (the request's count has 16 bits):
  // "wrong metric ids qty: %d", nothing is sent.
  [[nodiscard]] Result<std::vector<CurrentValue>> ListCurrentValues(
      std::span<const MetricID> metric_ids);
  // ListCurrentValues({7, 99}): std::span cannot be made from a braced list.
  [[nodiscard]] Result<std::vector<CurrentValue>> ListCurrentValues(
      std::initializer_list<MetricID> metric_ids) {
    return ListCurrentValues(std::span<const MetricID>(metric_ids.begin(), metric_ids.size()));
  }

  // The list calls again, filling out (emptied first) instead of returning a
  // new array, so that a caller listing in a loop reuses the array's memory.
  // On failure out is empty; the errors are those of the calls above.
  [[nodiscard]] Status ListAllInstantMeasures(MetricID metric_id, std::vector<InstantMeasure>& out);
  [[nodiscard]] Status ListInstantMeasures(const ListInstantMeasuresReq& req,
                                           std::vector<InstantMeasure>& out);
  [[nodiscard]] Status ListAllCumulativeMeasures(MetricID metric_id,
                                                 std::vector<CumulativeMeasure>& out);
  [[nodiscard]] Status ListCumulativeMeasures(const ListCumulativeMeasuresReq& req,
                                              std::vector<CumulativeMeasure>& out);
  [[nodiscard]] Status ListInstantPeriods(const ListInstantPeriodsReq& req,
                                          std::vector<InstantPeriod>& out);
  [[nodiscard]] Status ListCumulativePeriods(const ListCumulativePeriodsReq& req,
                                             std::vector<CumulativePeriod>& out);
  [[nodiscard]] Status ListCurrentValues(std::span<const MetricID> metric_ids,
                                         std::vector<CurrentValue>& out);

  // A listing in two halves, for a program that drives many connections from
  // a few threads with its own readiness loop (epoll on Descriptor()):
  //   Send*          writes the request, the same bytes as the list call;
  //   AnswerReady    true when the answer is wholly buffered (or a failure is),
  //                  so that Receive would make no read call that waits;
  //   ReadAvailable  one read call of what has arrived (call it when the
  //                  descriptor is readable, or it waits), then AnswerReady;
  //   Receive        reads the answer into out (emptied first; empty on
  //                  failure), with the overload of the listing's record type.
  // Send then Receive gives exactly the list call's results and errors, bytes
  // read included; one listing at a time per connection.
  [[nodiscard]] Status SendListAllInstantMeasures(MetricID metric_id);
  [[nodiscard]] Status SendListInstantMeasures(const ListInstantMeasuresReq& req);
  [[nodiscard]] Status SendListAllCumulativeMeasures(MetricID metric_id);
  [[nodiscard]] Status SendListCumulativeMeasures(const ListCumulativeMeasuresReq& req);
  [[nodiscard]] Status SendListInstantPeriods(const ListInstantPeriodsReq& req);
  [[nodiscard]] Status SendListCumulativePeriods(const ListCumulativePeriodsReq& req);
  [[nodiscard]] Status SendListCurrentValues(std::span<const MetricID> metric_ids);
  // The socket's descriptor (-1 when moved from); the connection still owns it.
  int Descriptor() const;
  bool AnswerReady() const;
  bool ReadAvailable();
  [[nodiscard]] Status Receive(std::vector<InstantMeasure>& out);
  [[nodiscard]] Status Receive(std::vector<CumulativeMeasure>& out);
  [[nodiscard]] Status Receive(std::vector<InstantPeriod>& out);
  [[nodiscard]] Status Receive(std::vector<CumulativePeriod>& out);
  [[nodiscard]] Status Receive(std::vector<CurrentValue>& out);

  struct Impl;  // the socket and the reader; opaque to users

 private:
  explicit Connection(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::client
