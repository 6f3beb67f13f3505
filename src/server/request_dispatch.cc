// processRequest: one request of a connection, from its type byte to its
// answer, and reply.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/stats.h"
#include "protocol/proto.h"
#include "protocol/readers.h"
#include "server/database.h"
#include "server/query.h"

namespace quarvel::database {

void Database::onLogFailure(const Error& err) {
  logger_.Printf("the log cannot be written, answering the changes in flight before stopping: {}",
                 err.message());
  // Every waiter was woken with the failure; this only gives their threads
  // the moment to send the answers. Requests that arrive from now on are
  // answered too, but not waited for, so that busy clients cannot hold up the
  // stop; nor can one that does not take its answer, thanks to the bound.
  constexpr auto kBound = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  changesEpoch_.store(1, std::memory_order_release);
  while (changesInFlight_[0].load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Database::reply(ByteSink& conn, std::uint16_t errcode) {
  if (errcode == 0) {
    const std::array<std::uint8_t, 1> ok = {proto::RespSuccess};
    (void)conn.Write(ok);
    return;
  }
  if (errcode < stats::Global().errors.size()) stats::Inc(stats::Global().errors[errcode]);
  const std::array<std::uint8_t, 3> err = {proto::RespError,
                                           static_cast<std::uint8_t>(errcode & 0xFF),
                                           static_cast<std::uint8_t>(errcode >> 8)};
  (void)conn.Write(err);
}

Status Database::processRequest(ByteSink& conn, bufreader::BufferedReader& r) {
  auto messageType = r.ReadByte();
  if (!messageType) {
    if (messageType.error().IsEndOfStream()) return Fail(messageType.error());
    return Fail(messageType.error().wrap("read messageType"));
  }
  stats::Inc(stats::Global().requests[*messageType]);
  // Reads the body with `read`; on failure the connection ends with the
  // row's text in front of the reader's message.
  auto body = [&r](auto read, std::string_view step) {
    auto req = read(r);
    if (!req) return decltype(req)(std::unexpected(req.error().wrap(step)));
    return req;
  };

  // Counted from here to the end of the answer: a failed log write waits for
  // these answers before the server stops (onLogFailure).
  struct InFlight {
    std::atomic<int>* n = nullptr;
    ~InFlight() {
      if (n != nullptr) n->fetch_sub(1, std::memory_order_acq_rel);
    }
  } inFlight;
  switch (*messageType) {
    case proto::TypeAddMetric:
    case proto::TypeAppendMeasure:
    case proto::TypeAppendMeasures:
    case proto::TypeDeleteMetric:
    case proto::TypeDeleteMeasures:
      inFlight.n = &changesInFlight_[changesEpoch_.load(std::memory_order_acquire)];
      inFlight.n->fetch_add(1, std::memory_order_acq_rel);
      break;
    default:
      break;
  }

  switch (*messageType) {
    case proto::TypeDeleteMeasures: {
      auto req = body(proto::ReadDeleteMeasuresReq, "proto.ReadDeleteMeasuresReq");
      if (!req) return Fail(req.error());
      reply(conn, DeleteMeasures(req->metric_id, req->since));
      return Ok();
    }
    case proto::TypeListCurrentValues: {
      auto req = body(proto::ReadListCurrentValuesReq, "proto.ListCurrentValuesReq");
      if (!req) return Fail(req.error());
      ListCurrentValues(conn, *req);
      return Ok();
    }
    case proto::TypeListInstantMeasures: {
      auto req = body(proto::ReadListInstantMeasuresReq, "proto.ReadListInstantMeasuresReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOf(*req));
      return Ok();
    }
    case proto::TypeListInstantPeriods: {
      auto req = body(proto::ReadListInstantPeriodsReq, "proto.ReadListInstantPeriodsReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOf(*req));
      return Ok();
    }
    case proto::TypeGetMetric: {
      auto req = body(proto::ReadGetMetricReq, "proto.ReadGetMetricReq");
      if (!req) return Fail(req.error());
      if (Status st = GetMetric(conn, req->metric_id); !st) {
        return Fail(st.error().wrap("GetMetric"));
      }
      return Ok();
    }
    case proto::TypeAddMetric: {
      auto req = body(proto::ReadAddMetricReq, "proto.ReadAddMetricReq");
      if (!req) return Fail(req.error());
      reply(conn, AddMetric(req->metric_id, static_cast<std::uint8_t>(req->metric_type),
                            req->frac_digits));
      return Ok();
    }
    case proto::TypeListAllInstantMeasures: {
      auto req =
          body(proto::ReadListAllInstantMeasuresReq, "proto.ReadListAllInstantMeasuresReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOfAll(MetricType::Instant));
      return Ok();
    }
    case proto::TypeAppendMeasure: {
      auto req = body(proto::ReadAppendMeasureReq, "proto.ReadAppendMeasureReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      reply(conn, AppendMeasure(req->metric_id, req->timestamp, req->value));
      return Ok();
    }
    case proto::TypeAppendMeasures: {
      auto req = body(proto::ReadAppendMeasuresReq, "proto.ReadAppendMeasuresReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      reply(conn, AppendMeasures(req->metric_id, req->measures));
      return Ok();
    }
    case proto::TypeDeleteMetric: {
      auto req = body(proto::ReadDeleteMetricReq, "proto.ReadDeleteMetricReq");
      if (!req) return Fail(req.error());
      reply(conn, DeleteMetric(req->metric_id));
      return Ok();
    }
    case proto::TypeListCumulativeMeasures: {
      auto req =
          body(proto::ReadListCumulativeMeasuresReq, "proto.ReadListCumulativeMeasuresReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOf(*req));
      return Ok();
    }
    case proto::TypeListCumulativePeriods: {
      auto req = body(proto::ReadListCumulativePeriodsReq, "proto.ReadListCumulativePeriodsReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOf(*req));
      return Ok();
    }
    case proto::TypeListAllCumulativeMeasures: {
      auto req = body(proto::ReadListAllCumulativeMeasuresReq,
                      "proto.ReadListAllCumulativeMeasuresReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOfAll(MetricType::Cumulative));
      return Ok();
    }
    default:
      return Failf("unknown messageType: {}", *messageType);
  }
}

}  // namespace quarvel::database
