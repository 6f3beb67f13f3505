#include "quarvel/client.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "foundation/bin.h"
#include "foundation/bufreader.h"
#include "platform/fd.h"
#include "platform/net.h"

namespace quarvel::client {

Error Error::Protocol(std::uint16_t code) {
  std::string name(proto::ErrorCodeToText(code));
  return Error(true, code, name, quarvel::Error(fmt::format("{}: {}", code, name)));
}

Error Error::Failure(quarvel::Error failure) { return Error(false, 0, "", std::move(failure)); }

std::string Error::Text() const {
  if (protocol_) return fmt::format("{}: {}", code_, name_);
  return cause_.message();
}

namespace {

std::unexpected<Error> fail(quarvel::Error err) {
  return std::unexpected<Error>(Error::Failure(std::move(err)));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(quarvel::Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Every response byte passes through this buffer. A refill asks the socket for
// as much as the buffer has room for, so an answer that arrived together (the
// server sends a listing in writes of up to some 32 KiB) is taken in one read
// call, and records are decoded straight out of the buffer: no byte is copied
// on the way to the result but by the decoding itself.
class ResponseReader {
 public:
  explicit ResponseReader(net::Socket& source) : source_(source), buf_(kResponseBufferSize) {}

  std::size_t Buffered() const { return end_ - idx_; }
  const std::uint8_t* Data() const { return buf_.data() + idx_; }
  void Consume(std::size_t n) { idx_ += n; }

  // Makes at least n bytes (at most the buffer's size) buffered; the source's
  // error is returned as it is. Bytes that came before a failure stay. A
  // failure met by ReadOnce is returned here first, at the point where a
  // read of the source would have met it.
  quarvel::Status Need(std::size_t n) {
    if (Buffered() >= n) return Ok();
    if (pending_) {
      quarvel::Error err = std::move(*pending_);
      pending_.reset();
      return Fail(std::move(err));
    }
    compact();
    if (buf_.size() < n) buf_.resize(n);
    int idle = 0;
    while (end_ < n) {
      IoResult res = source_.Read(std::span(buf_.data() + end_, buf_.size() - end_));
      if (res.n > 0) {
        end_ += static_cast<std::size_t>(res.n);
        idle = 0;
        continue;
      }
      if (res.err) return Fail(*res.err);
      // A source that keeps returning nothing, without an error, is given up on.
      if (++idle == bufreader::kMaxReadAttempts) return Fail(quarvel::Error::NoProgress());
    }
    return Ok();
  }

  // One read call of the source into the buffer, which grows when full; a
  // failure is kept for Need. Returns false once the source has failed.
  bool ReadOnce() {
    if (pending_) return false;
    compact();
    if (end_ == buf_.size()) buf_.resize(2 * buf_.size());
    IoResult res = source_.Read(std::span(buf_.data() + end_, buf_.size() - end_));
    if (res.n > 0) end_ += static_cast<std::size_t>(res.n);
    if (res.err) pending_ = std::move(*res.err);
    return !pending_.has_value();
  }

  // Whether the buffer holds a whole record stream of recordSize-byte records
  // from its first byte on (or a response that ends one at once: the error
  // response, a code no stream has), or a failure waits: then reading the
  // stream makes no read call that could wait.
  bool HoldsStream(std::size_t recordSize) const {
    if (pending_) return true;
    std::size_t at = idx_;
    for (;;) {
      if (at >= end_) return false;
      switch (static_cast<proto::ResponseCode>(buf_[at])) {
        case proto::ResponseCode::EndOfValue:
          return true;
        case proto::ResponseCode::Error:
          return end_ - at >= 3;
        case proto::ResponseCode::PartOfValue: {
          if (end_ - at < 5) return false;
          const std::size_t qty = bin::GetUint32(buf_.data() + at + 1);
          at += 5 + qty * recordSize;
          break;
        }
        default:
          return true;
      }
    }
  }

 private:
  // Moves what is buffered to the front, making room behind it; a buffer that
  // grew for a long answer goes back to its size once that answer is read.
  void compact() {
    if (idx_ == 0) return;
    const std::size_t held = Buffered();
    if (held > 0) std::memmove(buf_.data(), buf_.data() + idx_, held);
    idx_ = 0;
    end_ = held;
    constexpr auto kSize = static_cast<std::size_t>(kResponseBufferSize);
    if (buf_.size() > kSize && held <= kSize) {
      buf_.resize(kSize);
      buf_.shrink_to_fit();
    }
  }

  net::Socket& source_;
  std::vector<std::uint8_t> buf_;
  std::size_t idx_ = 0;
  std::size_t end_ = 0;
  std::optional<quarvel::Error> pending_;  // met by ReadOnce, not yet returned
};

}  // namespace

struct Connection::Impl {
  explicit Impl(net::Socket s) : conn(std::move(s)), src(conn) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  net::Socket conn;    // requests are written here directly
  ResponseReader src;  // every response byte is read through it
  // The request of ListCurrentValues, whose size varies: kept between calls.
  std::vector<std::uint8_t> request;
  // The listing sent and not yet received: its record size and, for instant
  // periods, the aggregates asked (which decide the record's fields).
  std::size_t pending_record_size = 0;
  std::uint8_t pending_funcs = 0;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::Connect(std::string_view address) {
  auto sock = net::Dial(address);
  if (!sock) return fail(sock.error());
  return Connection(std::make_unique<Impl>(std::move(*sock)));
}

Connection Connection::FromDescriptor(int fd) {
  return Connection(std::make_unique<Impl>(net::Socket(Fd(fd))));
}

void Connection::Close() {
  if (impl_) impl_->conn.Close();
}

// The steps shared by the calls. They live in a class of their own so that the
// public header shows nothing of the socket or the reader.
class Calls {
 public:
  explicit Calls(Connection::Impl& c) : c_(c) {}

  Status send(std::span<const std::uint8_t> request) {
    IoResult res = c_.conn.Write(request);
    if (res.err) return fail(*res.err);
    if (res.n != static_cast<std::ptrdiff_t>(request.size()))
      return fail(bin::ErrIncompleteWrite());
    return {};
  }

  // Any byte is taken: each call's switch answers a code it does not expect
  // with "unknown reponse code %d".
  Result<proto::ResponseCode> readResponseCode() {
    if (auto st = c_.src.Need(1); !st) return fail(st.error().wrap("read response code"));
    const std::uint8_t code = *c_.src.Data();
    c_.src.Consume(1);
    return static_cast<proto::ResponseCode>(code);
  }

  // Fills a small array (smaller than the buffer); the source's error is
  // returned as it is.
  quarvel::Status readSmall(std::span<std::uint8_t> out) {
    if (auto st = c_.src.Need(out.size()); !st) return st;
    std::memcpy(out.data(), c_.src.Data(), out.size());
    c_.src.Consume(out.size());
    return Ok();
  }

  Error onError() {
    std::array<std::uint8_t, 2> code{};
    if (auto st = readSmall(code); !st) {
      return Error::Failure(st.error().wrap("read error code"));
    }
    return Error::Protocol(bin::GetUint16(code.data()));
  }

  // As onError, except that an unknown metric is no error.
  std::optional<Error> onMaybeError() {
    Error e = onError();
    if (e.Is(proto::ErrorCode::NoMetric)) return std::nullopt;
    return e;
  }

  Status mustSuccess() {
    auto code = readResponseCode();
    if (!code) return std::unexpected(code.error());
    switch (*code) {
      case proto::ResponseCode::Success:
        return {};
      case proto::ResponseCode::Error:
        return std::unexpected(onError());
      default:
        return failf("unknown reponse code {}", proto::ByteOf(*code));
    }
  }

  // Reads a record stream of recordSize-byte records into out (emptied first,
  // and emptied again on failure), decoding each with
  // decode(const uint8_t*) -> T straight from the buffer. Room is made for the
  // records that are buffered, never for the count a chunk announces.
  template <class T, class Decode>
  Status readStream(std::size_t recordSize, Decode decode, std::vector<T>& out) {
    out.clear();
    Status st = readRecords(recordSize, decode, out);
    if (!st) out.clear();
    return st;
  }

 private:
  template <class T, class Decode>
  Status readRecords(std::size_t recordSize, Decode decode, std::vector<T>& out) {
    ResponseReader& src = c_.src;
    for (;;) {
      auto code = readResponseCode();
      if (!code) return std::unexpected(code.error());
      switch (*code) {
        case proto::ResponseCode::Error:
          // Records of earlier chunks are dropped: the listing failed.
          return std::unexpected(onError());
        case proto::ResponseCode::EndOfValue:
          return {};
        case proto::ResponseCode::PartOfValue:
          break;
        default:
          return failf("unknown reponse code {}", proto::ByteOf(*code));
      }
      std::array<std::uint8_t, 4> qtyBytes{};
      if (auto st = readSmall(qtyBytes); !st) return fail(st.error().wrap("read records qty"));
      const std::size_t qty = bin::GetUint32(qtyBytes.data());
      std::size_t done = 0;
      while (done < qty) {
        if (auto st = src.Need(recordSize); !st) {
          return fail(st.error().wrap(fmt::format("read record #{}", done)));
        }
        const std::size_t n = std::min(qty - done, src.Buffered() / recordSize);
        if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, 2 * out.size()));
        const std::uint8_t* p = src.Data();
        for (std::size_t i = 0; i < n; ++i) out.push_back(decode(p + i * recordSize));
        src.Consume(n * recordSize);
        done += n;
      }
    }
  }

 private:
  Connection::Impl& c_;
};

namespace {

// A connection that was moved from has no state left to talk through.
Error notOpen() { return Error::Failure(quarvel::Error("client: connection is not open")); }

}  // namespace

Status Connection::AddMetric(const Metric& metric) {
  if (!impl_) return std::unexpected(notOpen());
  Calls calls(*impl_);
  const auto req = proto::EncodeAddMetricReq(
      {metric.metric_id, metric.metric_type, static_cast<int>(metric.frac_digits)});
  if (auto st = calls.send(req); !st) return st;
  return calls.mustSuccess();
}

Result<std::optional<Metric>> Connection::GetMetric(MetricID metric_id) {
  if (!impl_) return std::unexpected(notOpen());
  Calls calls(*impl_);
  if (auto st = calls.send(proto::EncodeMetricIDReq(proto::MessageType::GetMetric, metric_id));
      !st) {
    return std::unexpected(st.error());
  }
  auto code = calls.readResponseCode();
  if (!code) return std::unexpected(code.error());
  switch (*code) {
    case proto::ResponseCode::Value: {
      std::array<std::uint8_t, 6> body{};
      if (auto st = calls.readSmall(body); !st) return fail(st.error().wrap("read body"));
      return Metric{bin::GetUint32(body.data()), static_cast<MetricType>(body[4]), body[5]};
    }
    case proto::ResponseCode::Error:
      if (auto err = calls.onMaybeError()) return std::unexpected(*err);
      return std::optional<Metric>();
    default:
      return failf("unknown reponse code {}", proto::ByteOf(*code));
  }
}

Status Connection::DeleteMetric(MetricID metric_id) {
  if (!impl_) return std::unexpected(notOpen());
  Calls calls(*impl_);
  if (auto st = calls.send(proto::EncodeMetricIDReq(proto::MessageType::DeleteMetric, metric_id));
      !st) {
    return st;
  }
  return calls.mustSuccess();
}

Status Connection::AppendMeasures(const AppendMeasuresReq& req) {
  if (req.measures.size() > proto::kMaxCount) {
    return failf("wrong measures qty: {}", req.measures.size());
  }
  if (!impl_) return std::unexpected(notOpen());
  Calls calls(*impl_);
  if (auto st = calls.send(proto::EncodeAppendMeasuresReq(req.metric_id, req.measures)); !st) {
    return st;
  }
  return calls.mustSuccess();
}

Status Connection::DeleteMeasures(const DeleteMeasuresReq& req) {
  if (!impl_) return std::unexpected(notOpen());
  Calls calls(*impl_);
  if (auto st = calls.send(proto::EncodeDeleteMeasuresReq(req)); !st) return st;
  return calls.mustSuccess();
}

namespace {

// Wraps a record decoder in a lambda so that it is inlined into the read loop.
template <auto Get>
constexpr auto decoder = [](const std::uint8_t* p) { return Get(p); };

// Sends a listing's request and notes what its answer's records look like.
Status sendList(Connection::Impl* impl, std::span<const std::uint8_t> request,
                std::size_t recordSize, std::uint8_t funcs = 0) {
  if (!impl) return std::unexpected(notOpen());
  impl->pending_record_size = recordSize;
  impl->pending_funcs = funcs;
  return Calls(*impl).send(request);
}

template <class T, class Decode>
Status receiveList(Connection::Impl* impl, Decode decode, std::vector<T>& out) {
  if (!impl) {
    out.clear();
    return std::unexpected(notOpen());
  }
  return Calls(*impl).readStream<T>(impl->pending_record_size, decode, out);
}

template <class T>
Result<std::vector<T>> returned(Status st, std::vector<T>& out) {
  if (!st) return std::unexpected(st.error());
  return std::move(out);
}

}  // namespace

Status Connection::SendListAllInstantMeasures(MetricID metric_id) {
  return sendList(impl_.get(),
                  proto::EncodeMetricIDReq(proto::MessageType::ListAllInstantMeasures, metric_id),
                  proto::kInstantMeasureSize);
}

Status Connection::SendListInstantMeasures(const ListInstantMeasuresReq& req) {
  return sendList(impl_.get(),
                  proto::EncodeListMeasuresReq(proto::MessageType::ListInstantMeasures,
                                               req.metric_id, req.since, req.until,
                                               req.first_hour_of_day),
                  proto::kInstantMeasureSize);
}

Status Connection::SendListAllCumulativeMeasures(MetricID metric_id) {
  return sendList(
      impl_.get(),
      proto::EncodeMetricIDReq(proto::MessageType::ListAllCumulativeMeasures, metric_id),
      proto::kCumulativeMeasureSize);
}

Status Connection::SendListCumulativeMeasures(const ListCumulativeMeasuresReq& req) {
  return sendList(impl_.get(),
                  proto::EncodeListMeasuresReq(proto::MessageType::ListCumulativeMeasures,
                                               req.metric_id, req.since, req.until,
                                               req.first_hour_of_day),
                  proto::kCumulativeMeasureSize);
}

Status Connection::SendListInstantPeriods(const ListInstantPeriodsReq& req) {
  return sendList(impl_.get(), proto::EncodeListInstantPeriodsReq(req),
                  proto::InstantPeriodSize(req.aggregate_funcs), req.aggregate_funcs);
}

Status Connection::SendListCumulativePeriods(const ListCumulativePeriodsReq& req) {
  return sendList(impl_.get(), proto::EncodeListCumulativePeriodsReq(req),
                  proto::kCumulativePeriodSize);
}

Status Connection::SendListCurrentValues(std::span<const MetricID> metric_ids) {
  if (metric_ids.size() > proto::kMaxCount) {
    return failf("wrong metric ids qty: {}", metric_ids.size());
  }
  if (!impl_) return std::unexpected(notOpen());
  // The request is built in the connection's own buffer: type 2, the count as
  // 16 bits, then the identifiers in order.
  std::vector<std::uint8_t>& req = impl_->request;
  req.resize(3 + static_cast<std::size_t>(metricKeySize) * metric_ids.size());
  req[0] = proto::ByteOf(proto::MessageType::ListCurrentValues);
  bin::PutUint16(req.data() + 1, static_cast<std::uint16_t>(metric_ids.size()));
  std::uint8_t* p = req.data() + 3;
  for (MetricID id : metric_ids) {
    bin::PutUint32(p, id);
    p += metricKeySize;
  }
  return sendList(impl_.get(), req, proto::kCurrentValueSize);
}

int Connection::Descriptor() const { return impl_ ? impl_->conn.fd() : -1; }

bool Connection::AnswerReady() const {
  return !impl_ || impl_->src.HoldsStream(impl_->pending_record_size);
}

bool Connection::ReadAvailable() {
  if (!impl_) return true;
  impl_->src.ReadOnce();
  return AnswerReady();
}

Status Connection::Receive(std::vector<InstantMeasure>& out) {
  return receiveList(impl_.get(), decoder<proto::GetInstantMeasure>, out);
}

Status Connection::Receive(std::vector<CumulativeMeasure>& out) {
  return receiveList(impl_.get(), decoder<proto::GetCumulativeMeasure>, out);
}

Status Connection::Receive(std::vector<InstantPeriod>& out) {
  const std::uint8_t funcs = impl_ ? impl_->pending_funcs : 0;
  return receiveList(
      impl_.get(), [funcs](const std::uint8_t* p) { return proto::GetInstantPeriod(p, funcs); },
      out);
}

Status Connection::Receive(std::vector<CumulativePeriod>& out) {
  return receiveList(impl_.get(), decoder<proto::GetCumulativePeriod>, out);
}

Status Connection::Receive(std::vector<CurrentValue>& out) {
  return receiveList(impl_.get(), decoder<proto::GetCurrentValue>, out);
}

// The list calls: the request, then its answer.
namespace {

template <class T>
Status sendThenReceive(Connection& conn, Status sent, std::vector<T>& out) {
  if (!sent) {
    out.clear();
    return sent;
  }
  return conn.Receive(out);
}

}  // namespace

Status Connection::ListAllInstantMeasures(MetricID metric_id, std::vector<InstantMeasure>& out) {
  return sendThenReceive(*this, SendListAllInstantMeasures(metric_id), out);
}

Status Connection::ListInstantMeasures(const ListInstantMeasuresReq& req,
                                       std::vector<InstantMeasure>& out) {
  return sendThenReceive(*this, SendListInstantMeasures(req), out);
}

Status Connection::ListAllCumulativeMeasures(MetricID metric_id,
                                             std::vector<CumulativeMeasure>& out) {
  return sendThenReceive(*this, SendListAllCumulativeMeasures(metric_id), out);
}

Status Connection::ListCumulativeMeasures(const ListCumulativeMeasuresReq& req,
                                          std::vector<CumulativeMeasure>& out) {
  return sendThenReceive(*this, SendListCumulativeMeasures(req), out);
}

Status Connection::ListInstantPeriods(const ListInstantPeriodsReq& req,
                                      std::vector<InstantPeriod>& out) {
  return sendThenReceive(*this, SendListInstantPeriods(req), out);
}

Status Connection::ListCumulativePeriods(const ListCumulativePeriodsReq& req,
                                         std::vector<CumulativePeriod>& out) {
  return sendThenReceive(*this, SendListCumulativePeriods(req), out);
}

Status Connection::ListCurrentValues(std::span<const MetricID> metric_ids,
                                     std::vector<CurrentValue>& out) {
  return sendThenReceive(*this, SendListCurrentValues(metric_ids), out);
}

Result<std::vector<InstantMeasure>> Connection::ListAllInstantMeasures(MetricID metric_id) {
  std::vector<InstantMeasure> out;
  return returned(ListAllInstantMeasures(metric_id, out), out);
}

Result<std::vector<InstantMeasure>> Connection::ListInstantMeasures(
    const ListInstantMeasuresReq& req) {
  std::vector<InstantMeasure> out;
  return returned(ListInstantMeasures(req, out), out);
}

Result<std::vector<CumulativeMeasure>> Connection::ListAllCumulativeMeasures(MetricID metric_id) {
  std::vector<CumulativeMeasure> out;
  return returned(ListAllCumulativeMeasures(metric_id, out), out);
}

Result<std::vector<CumulativeMeasure>> Connection::ListCumulativeMeasures(
    const ListCumulativeMeasuresReq& req) {
  std::vector<CumulativeMeasure> out;
  return returned(ListCumulativeMeasures(req, out), out);
}

Result<std::vector<InstantPeriod>> Connection::ListInstantPeriods(
    const ListInstantPeriodsReq& req) {
  std::vector<InstantPeriod> out;
  return returned(ListInstantPeriods(req, out), out);
}

Result<std::vector<CumulativePeriod>> Connection::ListCumulativePeriods(
    const ListCumulativePeriodsReq& req) {
  std::vector<CumulativePeriod> out;
  return returned(ListCumulativePeriods(req, out), out);
}

Result<std::vector<CurrentValue>> Connection::ListCurrentValues(
    std::span<const MetricID> metric_ids) {
  std::vector<CurrentValue> out;
  return returned(ListCurrentValues(metric_ids, out), out);
}

}  // namespace quarvel::client
