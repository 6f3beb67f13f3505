// The client's response-stream reader: one call of the client library whose
// answer is the fuzz input, sent by the other end of a socket pair that then
// closes. The first byte picks the call. Whatever the bytes, the call returns
// a value or an error; a crash, a hang or undefined behaviour is a finding.
#include <quarvel/client.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "fuzz_util.h"

namespace qc = quarvel::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  // The answer is written from a thread, so it may exceed the socket buffer;
  // the request the client writes is small and simply left unread.
  std::thread peer([fd = fds[1], data, size] {
    std::size_t off = 1;
    while (off < size) {
      ssize_t n = ::write(fd, data + off, size - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  qc::Connection conn = qc::Connection::FromDescriptor(fds[0]);
  const quarvel::MetricID id = 7;
  const quarvel::MetricID ids[] = {1, 2, 3};
  using GroupBy = decltype(qc::ListInstantPeriodsReq::group_by);
  const GroupBy kHour = static_cast<GroupBy>(1), kDay = static_cast<GroupBy>(2);
  switch (data[0] % 14) {
    case 0:
      (void)conn.AddMetric({id, quarvel::MetricType::Instant, 2});
      break;
    case 1:
      (void)conn.GetMetric(id);
      break;
    case 2:
      (void)conn.DeleteMetric(id);
      break;
    case 3:
      (void)conn.AppendMeasures({id, {{1, 2.0}, {3, 4.0}}});
      break;
    case 4:
      (void)conn.DeleteMeasures({id, 5});
      break;
    case 5:
      (void)conn.ListAllInstantMeasures(id);
      break;
    case 6:
      (void)conn.ListInstantMeasures({id, 0, 0xffffffffu, 0});
      break;
    case 7:
      (void)conn.ListAllCumulativeMeasures(id);
      break;
    case 8:
      (void)conn.ListCumulativeMeasures({id, 0, 0xffffffffu, 0});
      break;
    case 9:
      (void)conn.ListInstantPeriods({id, 0, 0xffffffffu, kHour, 7, 0, 0});
      break;
    case 10:
      (void)conn.ListCumulativePeriods({id, 0, 0xffffffffu, kDay, 0, 0});
      break;
    case 11:
      (void)conn.ListCurrentValues(ids);
      break;
    case 12:
      (void)conn.ListCurrentValues({});
      break;
    default: {
      // Two calls on one stream: a complete answer leaves the stream where
      // the next one starts.
      if (conn.GetMetric(id)) (void)conn.ListAllInstantMeasures(id);
    }
  }
  conn.Close();
  peer.join();
  ::close(fds[1]);
  return 0;
}
