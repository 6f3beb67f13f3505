/*
 * Exercises the TCP listener, dialling, socket reads and writes and address splitting against real
 * kernel sockets on the loopback interface or a connected pair. Listeners ask for port 0 and the
 * tests dial the port they were given, so parallel runs do not collide. Where one side must block,
 * it runs in a second thread that is joined before its results are read, so those results need no
 * lock. Failures come back as values whose texts are compared.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::net {
namespace {

// Only a view: the text must outlive its use. A temporary string in a call such as
// WriteAll(Bytes("echo:" + got)) lives until that call has returned.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns only once a read reports an error, so the peer must close or shut down its writing side
// first, or this blocks forever. Bytes are appended before the error is looked at, so data
// delivered together with an error is kept.
std::string ReadAll(Socket& s) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    IoResult r = s.Read(buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(r.n));
    if (r.err) {
      EXPECT_TRUE(r.err->IsEndOfStream()) << r.err->message();
      return out;
    }
  }
}

bool HasIpv6Loopback() {
  auto l = Listener::Listen(0);
  if (!l) return false;
  // No Accept is needed: the kernel completes the connection into the listener's backlog, so one
  // thread can do both ends.
  auto s = Dial("[::1]:" + std::to_string(l->Port()));
  return s.has_value();
}

TEST(Listener, PortZeroPicksAFreePort) {
  auto l = Listener::Listen(0);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_GT(l->Port(), 0);
}

TEST(Socket, RoundTripOverLoopback) {
  // The empty host makes an address such as ":12345", which must reach the local machine.
  std::vector<std::string> addrs = {"127.0.0.1", "localhost", ""};
  if (HasIpv6Loopback()) addrs.push_back("[::1]");
  for (const std::string& host : addrs) {
    auto l = Listener::Listen(0);
    ASSERT_TRUE(l) << l.error().message();
    std::thread server([&] {
      auto conn = l->Accept();
      ASSERT_TRUE(conn) << conn.error().message();
      std::string got = ReadAll(*conn);
      // The socket goes out of scope after this, and the client's ReadAll needs that close to see
      // its end of stream.
      ASSERT_TRUE(conn->WriteAll(Bytes("echo:" + got)));
    });
    std::string addr = host + ":" + std::to_string(l->Port());
    auto c = Dial(addr);
    ASSERT_TRUE(c) << addr << ": " << c.error().message();
    std::string big(300000, 'q');  // larger than a socket buffer: partial writes
    ASSERT_TRUE(c->WriteAll(Bytes(big)));
    // Without this half-close the server would go on waiting for more input while the client waits
    // for the answer, and neither would finish.
    ASSERT_TRUE(c->ShutdownWrite());
    EXPECT_EQ(ReadAll(*c), "echo:" + big) << addr;
    server.join();
    EXPECT_FALSE(c->RemoteAddr().empty());
  }
}

TEST(Socket, ReadGivesEndOfStreamWhenThePeerCloses) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  ASSERT_TRUE(b.WriteAll(Bytes("xy")));
  b.Close();
  std::uint8_t buf[8];
  IoResult r = a.Read(buf);
  EXPECT_EQ(r.n, 2);
  EXPECT_FALSE(r.err);
  // The end of the stream comes in a read of its own with a count of 0, not along with the last
  // bytes.
  r = a.Read(buf);
  EXPECT_EQ(r.n, 0);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->IsEndOfStream());
}

TEST(Socket, PollReadableSeesBytesAndTheEndOfStreamButGivesUpWhenSilent) {
  using namespace std::chrono_literals;
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  EXPECT_FALSE(a.PollReadable(2ms));
  ASSERT_TRUE(b.WriteAll(Bytes("z")));
  EXPECT_TRUE(a.PollReadable(2ms));
  std::uint8_t buf[4];
  EXPECT_EQ(a.Read(buf).n, 1) << "polling consumed nothing";
  std::thread closer([&] {
    std::this_thread::sleep_for(1ms);
    b.Close();
  });
  // The 5 s is only an upper bound; the close after about 1 ms counts as readable and ends the
  // wait.
  EXPECT_TRUE(a.PollReadable(5s));
  closer.join();
  IoResult end = a.Read(buf);
  ASSERT_TRUE(end.err);
  EXPECT_TRUE(end.err->IsEndOfStream());
}

TEST(Socket, WritingToAClosedPeerIsAnErrorNotSigpipe) {
  // SIGPIPE keeps its default action here: a raised SIGPIPE would kill the test.
  std::signal(SIGPIPE, SIG_DFL);
  auto l = Listener::Listen(0);
  ASSERT_TRUE(l);
  auto c = Dial("127.0.0.1:" + std::to_string(l->Port()));
  ASSERT_TRUE(c);
  auto server = l->Accept();
  ASSERT_TRUE(server);
  server->Close();
  std::string chunk(65536, 'z');
  std::optional<Error> err;
  // The first write after the peer's close can still succeed, since it only fills the kernel's
  // buffer. The peer's reset makes a later one fail, so up to 100 chunks of 64 KiB are tried.
  for (int i = 0; i < 100 && !err; ++i) {
    IoResult w = c->Write(Bytes(chunk));
    err = w.err;
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("write tcp 127.0.0.1:"), std::string::npos) << err->message();
  EXPECT_TRUE(err->message().ends_with("write: broken pipe") ||
              err->message().ends_with("write: connection reset by peer"))
      << err->message();
}

TEST(Socket, ReadTimeoutIsAnErrorValue) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->first.SetReadTimeout(std::chrono::milliseconds(20)));
  std::uint8_t buf[1];
  IoResult r = pair->first.Read(buf);
  ASSERT_TRUE(r.err);
  // A timeout must stay distinguishable from a close, or a caller would take a slow peer for a
  // finished one.
  EXPECT_FALSE(r.err->IsEndOfStream());
  EXPECT_EQ(r.err->message(), "read unix: i/o timeout");
}

TEST(Socket, ShutdownWakesABlockedReader) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  std::optional<Error> err;
  std::thread reader([&] {
    std::uint8_t buf[1];
    err = pair->first.Read(buf).err;
  });
  // Gives the reader time to block in Read, so that the shutdown has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pair->first.Shutdown();
  reader.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->IsEndOfStream());
}

TEST(Socket, ShutdownReadWakesABlockedReaderAndKeepsWriting) {
  auto l = Listener::Listen(0);
  ASSERT_TRUE(l);
  auto c = Dial("127.0.0.1:" + std::to_string(l->Port()));
  ASSERT_TRUE(c);
  auto server = l->Accept();
  ASSERT_TRUE(server);
  ASSERT_TRUE(c->WriteAll(Bytes("ab")));
  std::vector<std::uint8_t> got;
  std::optional<Error> err;
  std::thread reader([&] {
    for (;;) {
      std::uint8_t buf[8];
      IoResult r = server->Read(buf);
      got.insert(got.end(), buf, buf + r.n);
      if (r.err) {
        err = r.err;
        return;
      }
    }
  });
  // Whether the reader is blocked yet or not, it sees what was sent, then the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server->ShutdownRead();
  reader.join();
  EXPECT_EQ(std::string(got.begin(), got.end()), "ab");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->IsEndOfStream()) << err->message();
  // The answer still goes out.
  ASSERT_TRUE(server->WriteAll(Bytes("ok")));
  std::uint8_t buf[2];
  IoResult r = c->Read(buf);
  ASSERT_EQ(r.n, 2);
  EXPECT_EQ(std::string(buf, buf + 2), "ok");
}

TEST(Listener, CloseWakesABlockedAccept) {
  auto l = Listener::Listen(0);
  ASSERT_TRUE(l);
  std::optional<Error> err;
  std::thread acceptor([&] {
    auto s = l->Accept();
    if (!s) err = s.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Closing from another thread must make the pending Accept return an error; otherwise the join
  // below would hang.
  l->Close();
  acceptor.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().ends_with("use of closed network connection")) << err->message();
}

TEST(Listener, ListensOnIpv4AndIpv6) {
  auto l = Listener::Listen(0);
  ASSERT_TRUE(l);
  std::string port = std::to_string(l->Port());
  std::vector<std::string> addrs = {"127.0.0.1:" + port};
  if (HasIpv6Loopback()) addrs.push_back("[::1]:" + port);
  for (const auto& addr : addrs) {
    // Dialling before accepting works in one thread because the connection waits in the backlog.
    auto c = Dial(addr);
    ASSERT_TRUE(c) << addr << ": " << c.error().message();
    auto s = l->Accept();
    ASSERT_TRUE(s);
    ASSERT_TRUE(c->WriteAll(Bytes("hi")));
    std::uint8_t buf[2];
    IoResult r = s->Read(buf);
    EXPECT_EQ(r.n, 2);
    // An IPv4 peer of the dual-stack socket shows as plain IPv4.
    if (addr.starts_with("127.")) {
      EXPECT_TRUE(s->RemoteAddr().starts_with("127.0.0.1:")) << s->RemoteAddr();
    }
  }
}

TEST(Errors, GoStyleTexts) {
  auto first = Listener::Listen(0);
  ASSERT_TRUE(first);
  int port = first->Port();
  // The first listener is still open here, so its port cannot be bound again.
  auto second = Listener::Listen(port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");

  first->Close();
  first = Listener();  // frees the port; nobody listens there now
  auto refused = Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  // Fails while the address is being split, before any connection is tried.
  auto no_port = Dial("localhost");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(),
            "dial tcp localhost: address localhost: missing port in address");
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"localhost:80", "localhost", "80", true},
      {":12345", "", "12345", true},
      {"[::1]:5", "::1", "5", true},
      {"1.2.3.4:x", "1.2.3.4", "x", true},
      {"nohost", "", "", false},
      {"::1:5", "", "", false},
      {"[::1]", "", "", false},
      {"[::1", "", "", false},
  };
  // Brackets are removed from the host, and the port is not checked to be a number ("x" passes).
  // An IPv6 address without brackets, like "::1:5", is refused because its last colon could belong
  // to the address.
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

}  // namespace
}  // namespace quarvel::net
