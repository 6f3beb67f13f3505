// TCP connections and listeners.
//
// A Socket owns its descriptor (move-only). Read returns EndOfStream when the
// peer has closed its side. Write sends everything, looping over partial
// writes, and never raises SIGPIPE: writing to a closed peer is an error value
// ("write tcp ...: broken pipe"). One reader thread and one writer thread may
// use a Socket at once; Shutdown() may be called from any thread to wake them
// (both then fail or see EndOfStream), while Close() must not race other calls.
// TCP sockets made by Dial and Accept have TCP_NODELAY on, since every
// request and response is a small exchange where Nagle's delay only hurts.
//
// Error texts follow Go's net package: "dial tcp 127.0.0.1:1: connect:
// connection refused", "listen tcp :12345: bind: address already in use".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/fd.h"
#include "platform/io.h"

namespace quarvel::net {

class Socket final : public ByteSource, public ByteSink {
 public:
  Socket() = default;
  explicit Socket(Fd fd) : fd_(std::move(fd)) {}
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  IoResult Read(std::span<std::uint8_t> buf) override;
  IoResult Write(std::span<const std::uint8_t> buf) override;

  // Writes the whole span (Write without the count).
  [[nodiscard]] Status WriteAll(std::span<const std::uint8_t> buf);
  // Idempotent. Not concurrently with Read or Write; see Shutdown.
  void Close();
  // Half-close: the peer reads EndOfStream once it has read what was sent.
  [[nodiscard]] Status ShutdownWrite();
  // Both directions; wakes a thread blocked in Read on this socket.
  void Shutdown();
  // The receiving direction only: a thread blocked in Read wakes with
  // EndOfStream (bytes already received are still read first), while Writes
  // go on working, so an answer being sent is not cut.
  void ShutdownRead();
  [[nodiscard]] Status SetNoDelay(bool on = true);
  // Polls, without blocking, for up to budget until a Read would not block
  // (bytes, the end of the stream or an error are waiting); false when the
  // budget ran out first.
  bool PollReadable(std::chrono::nanoseconds budget) const;
  // Reads or writes that block longer than this fail with "... i/o timeout";
  // zero means no limit. The limit is on making no progress: a Write whose
  // peer takes some bytes now and then keeps going, each taking restarting
  // the clock.
  [[nodiscard]] Status SetReadTimeout(std::chrono::milliseconds timeout);
  [[nodiscard]] Status SetWriteTimeout(std::chrono::milliseconds timeout);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // "127.0.0.1:5000" / "[::1]:5000", as when connected; empty for a socket
  // that is not TCP.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  friend Result<Socket> Dial(std::string_view addr);
  friend class Listener;
  // Records both addresses, which the system forgets once the connection ends.
  void rememberAddrs();
  std::string describe(std::string_view op) const;  // "read tcp A->B"

  Fd fd_;
  std::string local_;
  std::string remote_;
};

// Connects to "host:port", "[v6addr]:port" or ":port" (the local host). Every
// address the name resolves to is tried in order; the first error is reported.
[[nodiscard]] Result<Socket> Dial(std::string_view addr);

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Listens on every local address, IPv4 and IPv6, of port (0 picks a free
  // port). One dual-stack socket when the host has IPv6, else IPv4 only.
  [[nodiscard]] static Result<Listener> Listen(int port);

  // Blocks for the next connection. After Close (from any thread, which also
  // wakes a blocked Accept) it fails with "... use of closed network
  // connection". Other failures (too many open files) are returned as they
  // are; the listener stays usable, so a caller may pause and retry.
  [[nodiscard]] Result<Socket> Accept();
  // The bound port.
  int Port() const { return port_; }
  // Thread-safe and idempotent. The port stays bound until the Listener is
  // destroyed, since the descriptor may still be in use by Accept.
  void Close();

 private:
  Fd fd_;
  int port_ = 0;
  std::atomic<bool> closed_{false};
};

// A connected pair of stream sockets (AF_UNIX), for tests.
[[nodiscard]] Result<std::pair<Socket, Socket>> SocketPair();

// Splits "host:port" / "[host]:port" / ":port" as Go's net.SplitHostPort does.
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

}  // namespace quarvel::net
