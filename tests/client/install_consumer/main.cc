// Talks to a scripted server on the other end of a socket pair: the first
// AddMetric succeeds, the second is refused as a duplicate, the current values
// of a braced list of metrics come back as one record, and a day listing with
// two aggregates comes back empty. Only the public names are used.
#include <quarvel/client.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main() {
  namespace qc = quarvel::client;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  // clang-format off
  unsigned char answers[] = {
      252,                            // AddMetric: success
      253, 2, 0,                      // AddMetric: error 2
      255, 1, 0, 0, 0,                // ListCurrentValues: a chunk of one record
      7, 0, 0, 0, 0x10, 0x27, 0, 0,   // metric 7, timestamp 10000
      0, 0, 0, 0, 0, 0, 0, 0,         // value, filled in below
      254,                            // end of the stream
      254,                            // ListInstantPeriods: an empty stream
  };
  // clang-format on
  const double value = 20.5;
  std::memcpy(answers + 17, &value, sizeof value);
  if (::write(fds[1], answers, sizeof answers) != sizeof answers) return 1;
  auto conn = qc::Connection::FromDescriptor(fds[0]);
  const qc::Metric metric{42, qc::MetricType::Instant, 2};
  if (auto st = conn.AddMetric(metric); !st) return 1;
  auto again = conn.AddMetric(metric);
  if (again || !again.error().is_protocol()) return 1;
  std::printf("added metric %u; %s\n", metric.metric_id, again.error().Text().c_str());
  auto current = conn.ListCurrentValues({7, 99});
  if (!current || current->size() != 1) return 1;
  std::printf("current %u: %u %g\n", (*current)[0].metric_id, (*current)[0].timestamp,
              (*current)[0].value);
  qc::ListInstantPeriodsReq days;
  days.metric_id = 42;
  days.until = 20000;
  days.group_by = qc::GroupBy::GroupByDay;
  days.aggregate_funcs = qc::AggregateMin | qc::AggregateMax;
  auto periods = conn.ListInstantPeriods(days);
  if (!periods) return 1;
  std::printf("periods: %zu\n", periods->size());
  conn.Close();
  ::close(fds[1]);
  return 0;
}
