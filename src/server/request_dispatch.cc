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

void Database::reply(ByteSink& conn, Answer answer) {
  if (!answer) {
    (void)conn.Write(proto::kSuccessResponse);
    return;
  }
  const std::uint16_t code = proto::CodeOf(*answer);
  if (code < stats::Global().errors.size()) stats::Inc(stats::Global().errors[code]);
  (void)conn.Write(proto::EncodeErrorResponse(*answer));
}

Status Database::processRequest(ByteSink& conn, bufreader::BufferedReader& r,
                                const std::shared_ptr<PendingAnswer>& pending) {
  auto typeByte = r.ReadByte();
  if (!typeByte) {
    if (typeByte.error().IsEndOfStream()) return Fail(typeByte.error());
    return Fail(typeByte.error().wrap("read messageType"));
  }
  stats::Inc(stats::Global().requests[*typeByte]);
  const std::optional<proto::MessageType> messageType = proto::MessageTypeOfByte(*typeByte);
  if (!messageType) return Failf("unknown messageType: {}", *typeByte);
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
    case proto::MessageType::AddMetric:
    case proto::MessageType::AppendMeasure:
    case proto::MessageType::AppendMeasures:
    case proto::MessageType::DeleteMetric:
    case proto::MessageType::DeleteMeasures:
      inFlight.n = &changesInFlight_[changesEpoch_.load(std::memory_order_acquire)];
      inFlight.n->fetch_add(1, std::memory_order_acq_rel);
      break;
    default:
      break;
  }

  switch (*messageType) {
    case proto::MessageType::DeleteMeasures: {
      auto req = body(proto::ReadDeleteMeasuresReq, "proto.ReadDeleteMeasuresReq");
      if (!req) return Fail(req.error());
      reply(conn, DeleteMeasures(req->metric_id, req->since));
      return Ok();
    }
    case proto::MessageType::ListCurrentValues: {
      auto req = body(proto::ReadListCurrentValuesReq, "proto.ListCurrentValuesReq");
      if (!req) return Fail(req.error());
      ListCurrentValues(conn, *req);
      return Ok();
    }
    case proto::MessageType::ListInstantMeasures: {
      auto req = body(proto::ReadListInstantMeasuresReq, "proto.ReadListInstantMeasuresReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOf(*req));
      return Ok();
    }
    case proto::MessageType::ListInstantPeriods: {
      auto req = body(proto::ReadListInstantPeriodsReq, "proto.ReadListInstantPeriodsReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOf(*req));
      return Ok();
    }
    case proto::MessageType::GetMetric: {
      auto req = body(proto::ReadGetMetricReq, "proto.ReadGetMetricReq");
      if (!req) return Fail(req.error());
      if (Status st = GetMetric(conn, req->metric_id); !st) {
        return Fail(st.error().wrap("GetMetric"));
      }
      return Ok();
    }
    case proto::MessageType::AddMetric: {
      auto req = body(proto::ReadAddMetricReq, "proto.ReadAddMetricReq");
      if (!req) return Fail(req.error());
      reply(conn, AddMetric(req->metric_id, req->metric_type, req->frac_digits));
      return Ok();
    }
    case proto::MessageType::ListAllInstantMeasures: {
      auto req =
          body(proto::ReadListAllInstantMeasuresReq, "proto.ReadListAllInstantMeasuresReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOfAll(MetricType::Instant));
      return Ok();
    }
    case proto::MessageType::AppendMeasure: {
      auto req = body(proto::ReadAppendMeasureReq, "proto.ReadAppendMeasureReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      // Answered later: by the answer stage once the append is durable and
      // applied, or by this thread when it settles the answer before the next
      // request. The counter goes with the answer.
      if (StartAppendMeasure(conn, pending, inFlight.n, req->metric_id, req->timestamp,
                             req->value)) {
        inFlight.n = nullptr;
      }
      return Ok();
    }
    case proto::MessageType::AppendMeasures: {
      auto req = body(proto::ReadAppendMeasuresReq, "proto.ReadAppendMeasuresReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      reply(conn, AppendMeasures(req->metric_id, req->measures));
      return Ok();
    }
    case proto::MessageType::DeleteMetric: {
      auto req = body(proto::ReadDeleteMetricReq, "proto.ReadDeleteMetricReq");
      if (!req) return Fail(req.error());
      reply(conn, DeleteMetric(req->metric_id));
      return Ok();
    }
    case proto::MessageType::ListCumulativeMeasures: {
      auto req =
          body(proto::ReadListCumulativeMeasuresReq, "proto.ReadListCumulativeMeasuresReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOf(*req));
      return Ok();
    }
    case proto::MessageType::ListCumulativePeriods: {
      auto req = body(proto::ReadListCumulativePeriodsReq, "proto.ReadListCumulativePeriodsReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOf(*req));
      return Ok();
    }
    case proto::MessageType::ListAllCumulativeMeasures: {
      auto req = body(proto::ReadListAllCumulativeMeasuresReq,
                      "proto.ReadListAllCumulativeMeasuresReq");
      if (!req) return Fail(req.error());
      if (refuseDamaged(conn, req->metric_id)) return Ok();
      List(conn, req->metric_id, ListingOfAll(MetricType::Cumulative));
      return Ok();
    }
    case proto::MessageType::RangeTotal:  // reserved: no operation serves it
      break;
  }
  return Failf("unknown messageType: {}", *typeByte);
}

}  // namespace quarvel::database
