#include "quarvel/client.h"

#include <algorithm>
#include <array>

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

struct Connection::Impl {
  explicit Impl(net::Socket s) : conn(std::move(s)), src(conn, kResponseBufferSize) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  net::Socket conn;               // requests are written here directly
  bufreader::BufferedReader src;  // every response byte is read through it
  // The record bytes of the stream being read, kept between calls so that a
  // long listing does not page-fault its way through a growing vector each
  // time; the result is then made at its final size, in one pass.
  std::vector<std::uint8_t> records;
};

namespace {

std::unexpected<Error> fail(quarvel::Error err) {
  return std::unexpected<Error>(Error::Failure(std::move(err)));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(quarvel::Error(fmt::format(format, std::forward<Args>(args)...)));
}

// How records are read. The buffered reader refills only through ReadByte; a
// read larger than what it holds takes the buffered bytes and then reads the
// rest straight from the socket. Reading a ~1500-byte chunk record by record
// would thus cost a second, tiny read call for the record that straddles the
// buffer's end, and one read call per record after it. Instead, records are
// taken from the buffer in slices; a small remainder (a straddling record, a
// count cut by the buffer's end) is completed through ReadByte, whose refill
// fetches the next buffer-full at once, so a stream costs about one read call
// per 1500 bytes; and a long remainder (the large first chunk of records the
// server buffered in memory) is read straight into the slice in big reads.
inline constexpr std::size_t kSliceBytes = 16 * 1024;
// A connection keeps at most this much record memory between listings.
inline constexpr std::size_t kKeptRecordBytes = 64 * 1024 * 1024;

}  // namespace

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
    auto code = c_.src.ReadByte();
    if (!code) return fail(code.error().wrap("read response code"));
    return static_cast<proto::ResponseCode>(*code);
  }

  // Fills a small array (smaller than the buffer) from the buffer, refilling
  // through ReadByte; the source's error is returned as it is.
  quarvel::Status readSmall(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      const std::size_t avail = std::min(c_.src.Buffered(), out.size() - got);
      if (avail == 0) {
        auto b = c_.src.ReadByte();
        if (!b) return Fail(b.error());
        out[got++] = *b;
        continue;
      }
      IoResult res = c_.src.Read(out.subspan(got, avail));  // from the buffer
      if (res.err) return Fail(*res.err);
      got += avail;
    }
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

  // Reads a record stream of recordSize-byte records, decoding each with
  // decode(const uint8_t*) -> T.
  template <class T, class Decode>
  Result<std::vector<T>> readStream(std::size_t recordSize, Decode decode) {
    std::vector<std::uint8_t>& raw = c_.records;
    raw.clear();
    std::array<std::uint8_t, kSliceBytes> slice;
    const std::size_t perSlice = kSliceBytes / recordSize;
    for (;;) {
      auto code = readResponseCode();
      if (!code) return std::unexpected(code.error());
      switch (*code) {
        case proto::ResponseCode::Error:
          // Records of earlier chunks are dropped: the listing failed.
          return std::unexpected(onError());
        case proto::ResponseCode::EndOfValue: {
          std::vector<T> out;
          out.reserve(raw.size() / recordSize);
          for (std::size_t at = 0; at < raw.size(); at += recordSize) {
            out.push_back(decode(raw.data() + at));
          }
          if (raw.capacity() > kKeptRecordBytes) std::vector<std::uint8_t>().swap(raw);
          return out;
        }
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
        const std::size_t avail = c_.src.Buffered();
        const std::size_t left = qty - done;
        std::size_t want;
        if (avail >= recordSize) {
          want = std::min({left, avail / recordSize, perSlice});  // served from the buffer
        } else if (left * recordSize - avail >= static_cast<std::size_t>(kResponseBufferSize)) {
          want = std::min(left, perSlice);  // mostly straight from the socket
        } else {
          if (auto st = readSmall(std::span(slice.data(), recordSize)); !st) {
            return fail(st.error().wrap(fmt::format("read record #{}", done)));
          }
          raw.insert(raw.end(), slice.data(), slice.data() + recordSize);
          ++done;
          continue;
        }
        IoResult res = c_.src.Read(std::span(slice.data(), want * recordSize));
        const std::size_t whole =
            res.err ? static_cast<std::size_t>(std::max<std::ptrdiff_t>(res.n, 0)) / recordSize
                    : want;
        raw.insert(raw.end(), slice.data(), slice.data() + whole * recordSize);
        done += whole;
        if (res.err) return fail(res.err->wrap(fmt::format("read record #{}", done)));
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

template <class T, class Request, class Decode>
Result<std::vector<T>> list(Connection::Impl* impl, const Request& request, std::size_t recordSize,
                            Decode decode) {
  if (!impl) return std::unexpected(notOpen());
  Calls calls(*impl);
  if (auto st = calls.send(request); !st) return std::unexpected(st.error());
  return calls.readStream<T>(recordSize, decode);
}

}  // namespace

Result<std::vector<InstantMeasure>> Connection::ListAllInstantMeasures(MetricID metric_id) {
  return list<InstantMeasure>(
      impl_.get(), proto::EncodeMetricIDReq(proto::MessageType::ListAllInstantMeasures, metric_id),
      proto::kInstantMeasureSize, decoder<proto::GetInstantMeasure>);
}

Result<std::vector<InstantMeasure>> Connection::ListInstantMeasures(
    const ListInstantMeasuresReq& req) {
  return list<InstantMeasure>(
      impl_.get(),
      proto::EncodeListMeasuresReq(proto::MessageType::ListInstantMeasures, req.metric_id,
                                   req.since, req.until, req.first_hour_of_day),
      proto::kInstantMeasureSize, decoder<proto::GetInstantMeasure>);
}

Result<std::vector<CumulativeMeasure>> Connection::ListAllCumulativeMeasures(MetricID metric_id) {
  return list<CumulativeMeasure>(
      impl_.get(),
      proto::EncodeMetricIDReq(proto::MessageType::ListAllCumulativeMeasures, metric_id),
      proto::kCumulativeMeasureSize, decoder<proto::GetCumulativeMeasure>);
}

Result<std::vector<CumulativeMeasure>> Connection::ListCumulativeMeasures(
    const ListCumulativeMeasuresReq& req) {
  return list<CumulativeMeasure>(
      impl_.get(),
      proto::EncodeListMeasuresReq(proto::MessageType::ListCumulativeMeasures, req.metric_id,
                                   req.since, req.until, req.first_hour_of_day),
      proto::kCumulativeMeasureSize, decoder<proto::GetCumulativeMeasure>);
}

Result<std::vector<InstantPeriod>> Connection::ListInstantPeriods(
    const ListInstantPeriodsReq& req) {
  const std::uint8_t funcs = req.aggregate_funcs;
  return list<InstantPeriod>(
      impl_.get(), proto::EncodeListInstantPeriodsReq(req), proto::InstantPeriodSize(funcs),
      [funcs](const std::uint8_t* p) { return proto::GetInstantPeriod(p, funcs); });
}

Result<std::vector<CumulativePeriod>> Connection::ListCumulativePeriods(
    const ListCumulativePeriodsReq& req) {
  return list<CumulativePeriod>(impl_.get(), proto::EncodeListCumulativePeriodsReq(req),
                                proto::kCumulativePeriodSize, decoder<proto::GetCumulativePeriod>);
}

Result<std::vector<CurrentValue>> Connection::ListCurrentValues(
    std::span<const MetricID> metric_ids) {
  if (metric_ids.size() > proto::kMaxCount) {
    return failf("wrong metric ids qty: {}", metric_ids.size());
  }
  return list<CurrentValue>(impl_.get(), proto::EncodeListCurrentValuesReq(metric_ids),
                            proto::kCurrentValueSize, decoder<proto::GetCurrentValue>);
}

}  // namespace quarvel::client
