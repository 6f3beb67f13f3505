// Talks to a scripted server on the other end of a socket pair: the first
// AddMetric succeeds, the second is refused as a duplicate.
#include <quarvel/client.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

int main() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  const unsigned char answers[] = {252, 253, 2, 0};
  if (::write(fds[1], answers, sizeof answers) != sizeof answers) return 1;
  auto conn = quarvel::client::Connection::FromDescriptor(fds[0]);
  const quarvel::client::Metric metric{42, quarvel::MetricType::Instant, 2};
  if (auto st = conn.AddMetric(metric); !st) return 1;
  auto again = conn.AddMetric(metric);
  if (again || !again.error().is_protocol()) return 1;
  std::printf("added metric %u; %s\n", metric.metric_id, again.error().Text().c_str());
  conn.Close();
  ::close(fds[1]);
  return 0;
}
