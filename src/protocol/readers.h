// The server's request readers.
//
// Each reader takes the connection's buffered reader positioned just after the
// message-type byte, consumes exactly the body and returns the record. The
// readers check only that the bytes are there; every field is passed on as read
// (the operations judge the values). Failure texts: "read req: %s" for the
// fixed bodies; "read prefix: %s", "read timestamp (#%d): %s" and
// "read value (#%d): %s" for an append batch; "read req: %s" and
// "read metricID (#%d): %s" for a current-values request. A body cut short
// never yields a record, so a partly read batch is never applied.
//
// Thread: the connection's own, one request at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/bufreader.h"
#include "platform/error.h"
#include "protocol/proto.h"

namespace quarvel::proto {

[[nodiscard]] Result<AddMetricReq> ReadAddMetricReq(bufreader::BufferedReader& r);
[[nodiscard]] Result<GetMetricReq> ReadGetMetricReq(bufreader::BufferedReader& r);
[[nodiscard]] Result<DeleteMetricReq> ReadDeleteMetricReq(bufreader::BufferedReader& r);
[[nodiscard]] Result<AppendMeasureReq> ReadAppendMeasureReq(bufreader::BufferedReader& r);
[[nodiscard]] Result<AppendMeasuresReq> ReadAppendMeasuresReq(bufreader::BufferedReader& r);
[[nodiscard]] Result<DeleteMeasuresReq> ReadDeleteMeasuresReq(bufreader::BufferedReader& r);
[[nodiscard]] Result<ListAllInstantMetricMeasuresReq> ReadListAllInstantMeasuresReq(
    bufreader::BufferedReader& r);
[[nodiscard]] Result<ListAllCumulativeMeasuresReq> ReadListAllCumulativeMeasuresReq(
    bufreader::BufferedReader& r);
[[nodiscard]] Result<ListInstantMeasuresReq> ReadListInstantMeasuresReq(
    bufreader::BufferedReader& r);
[[nodiscard]] Result<ListCumulativeMeasuresReq> ReadListCumulativeMeasuresReq(
    bufreader::BufferedReader& r);
[[nodiscard]] Result<ListInstantPeriodsReq> ReadListInstantPeriodsReq(bufreader::BufferedReader& r);
[[nodiscard]] Result<ListCumulativePeriodsReq> ReadListCumulativePeriodsReq(
    bufreader::BufferedReader& r);
// The identifiers in the order sent, duplicates and unknown ones kept.
[[nodiscard]] Result<std::vector<MetricID>> ReadListCurrentValuesReq(bufreader::BufferedReader& r);

}  // namespace quarvel::proto
