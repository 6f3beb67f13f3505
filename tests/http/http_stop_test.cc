// HttpServer::Stop in-process: it wakes every connection however it waits on
// its client (idle between requests, mid-headers, mid-body, reading a long
// answer) well before any timeout would, returns once they are all done, and
// the server can then be destroyed.
#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "http/raw_socket.h"
#include "platform/sync.h"
#include "server/database.h"
#include "testutil/server_process.h"
#include "testutil/temp_dir.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

class NullSink final : public ByteSink {
 public:
  IoResult Write(std::span<const std::uint8_t> buf) override {
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
};


TEST(HttpStopTest, StopEndsEveryConnectionAndReturns) {
  // The HTTP side needs of the database only its connection cap and logger
  // here (/healthz, /metrics and the page ask nothing else), so it is not
  // started.
  NullSink log;
  database::Options dbo;
  dbo.tcp_port = testutil::FreePort();
  dbo.dir = testutil::MakeTempDir("http-stop");
  dbo.redo_dir = dbo.dir;
  dbo.database_name = "test";
  dbo.logfile = &log;
  dbo.exit_ch = std::make_shared<WaitHandle>();
  dbo.wait_group = std::make_shared<WaitGroup>();
  auto db = database::Database::New(std::move(dbo));
  ASSERT_TRUE(db) << db.error().message();

  http::Options o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.db = db->get();
  o.io_timeout = std::chrono::seconds(600);  // Stop must not wait for it
  auto server = http::HttpServer::Start(std::move(o));
  ASSERT_TRUE(server) << server.error().message();
  const int port = (*server)->port();

  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  // Idle between keep-alive requests, after one answered.
  fds.push_back(httptest::DialRaw(port));
  ASSERT_EQ(::send(fds.back(), healthz.data(), healthz.size(), MSG_NOSIGNAL), ssize_t(healthz.size()));
  char buf[4096];
  ASSERT_GT(::read(fds.back(), buf, sizeof buf), 0);
  // Connected, nothing sent.
  fds.push_back(httptest::DialRaw(port));
  // Half a request line and headers.
  fds.push_back(httptest::DialRaw(port));
  const std::string half = "GET /metr";
  ASSERT_EQ(::send(fds.back(), half.data(), half.size(), MSG_NOSIGNAL), ssize_t(half.size()));
  // Mid-body: the body never completes.
  fds.push_back(httptest::DialRaw(port));
  const std::string body = "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc";
  ASSERT_EQ(::send(fds.back(), body.data(), body.size(), MSG_NOSIGNAL), ssize_t(body.size()));
  // A pile of requests whose answers it never reads: the server's sends stall.
  fds.push_back(httptest::DialRaw(port));
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "GET /assets/dygraph.min.js HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(fds.back(), many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  for (int fd : fds) ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(200ms);  // not needed for correctness: lets the threads reach their waits

  http::HttpServer* raw = server->get();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  std::thread([raw, done] {
    raw->Stop();
    done->set_value();
  }).detach();
  // Far below the 600 s timeout: only a hang fails this.
  if (stopped.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "Stop did not return";
    (void)server->release();  // still in use by the stopping thread
    (void)db->release();
    return;
  }
  for (int fd : fds) {
    EXPECT_TRUE(httptest::ClosedWithin(fd, 30s));
    ::close(fd);
  }
  EXPECT_LT(httptest::DialRaw(port), 0) << "the port still accepts after Stop";
  (*server)->Stop();  // a second call returns at once
  server->reset();
}

}  // namespace
}  // namespace quarvel
