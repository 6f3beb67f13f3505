// The connection loop of the HTTP interface.
//
// Per request the library's own loop costs three polls, a recv and two sends,
// and between keep-alive requests it sleeps in 1 ms steps. Here a request
// that has arrived costs one recv and its answer one send; the thread sleeps in
// poll only when the client has sent nothing yet, and then for as long as the
// timeout allows. The stop eventfd sits in every one of those polls, so a
// stopping server wakes each connection at once.
#include "http/transport.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "server/poll_policy.h"

namespace quarvel::http {

namespace {

// Responses up to this size are gathered whole and sent at once; a larger
// body goes out straight from the library's buffer, behind what was gathered.
constexpr std::size_t kGatherLimit = 64 * 1024;
constexpr std::size_t kReadBuffer = 16 * 1024;

int toMillis(time_t sec, time_t usec) {
  const long long ms = static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000;
  return static_cast<int>(std::clamp<long long>(ms, 0, 24LL * 3600 * 1000));
}

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

// One connection's socket as the library's request parser and response
// writer see it: reads come out of a buffer, writes gather until the
// connection waits on the client again (or Flush).
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int sock, int stopFd, int readMs, int writeMs)
      : sock_(sock), stop_fd_(stopFd), read_ms_(readMs), write_ms_(writeMs) {}

  bool is_readable() const override {
    if (pos_ < len_) return true;
    return const_cast<ConnStream*>(this)->fill(read_ms_);
  }
  bool is_writable() const override { return !broken_; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (size >= in_.size()) return readDirect(ptr, size);
      if (!fill(read_ms_)) return -1;
    }
    const std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (broken_) return -1;
    if (out_.size() + size <= kGatherLimit) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!send(ptr, size)) return -1;
    return static_cast<ssize_t>(size);
  }

  // Asked for each request; looked up once per connection.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!addresses_known_) lookUpAddresses();
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!addresses_known_) lookUpAddresses();
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return sock_; }

  // Sends what was gathered; false once the connection is broken.
  bool Flush() { return out_.empty() ? !broken_ : send(nullptr, 0); }

  // Waits (up to timeoutMs) for a next request's first bytes.
  bool WaitRequest(int timeoutMs) { return pos_ < len_ || fill(timeoutMs); }

  // Sends what was gathered and polls the socket for up to `poll`; true when
  // a next request's first bytes have come (or the connection has ended,
  // which the next read finds out).
  bool PollRequest(std::chrono::microseconds poll) {
    if (pos_ < len_) return true;
    if (!Flush()) return true;
    const auto deadline = std::chrono::steady_clock::now() + poll;
    pos_ = len_ = 0;
    do {
      const ssize_t n = ::recv(sock_, in_.data(), in_.size(), MSG_DONTWAIT);
      if (n > 0) {
        len_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  enum class Wait { kReady, kTimeout, kStopped, kError };

  Wait wait(short events, int timeoutMs) {
    std::array<pollfd, 2> fds = {pollfd{sock_, events, 0}, pollfd{stop_fd_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds.data(), fds.size(), timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Wait::kError;
      if (n == 0) return Wait::kTimeout;
      if (fds[1].revents != 0) return Wait::kStopped;
      return Wait::kReady;  // an error or hang-up shows in the recv or send that follows
    }
  }

  // Refills the read buffer; false on end of stream, error, timeout or stop.
  bool fill(int timeoutMs) {
    if (!Flush()) return false;
    pos_ = len_ = 0;
    for (;;) {
      const ssize_t n = ::recv(sock_, in_.data(), in_.size(), MSG_DONTWAIT);
      if (n > 0) {
        len_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (wait(POLLIN, timeoutMs) != Wait::kReady) return false;
    }
  }

  ssize_t readDirect(char* ptr, size_t size) {
    if (!Flush()) return -1;
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (wait(POLLIN, read_ms_) != Wait::kReady) return -1;
    }
  }

  // Sends the gathered output followed by extra[0, size).
  bool send(const char* extra, std::size_t size) {
    std::size_t head = 0, tail = 0;  // bytes of out_ and of extra sent
    while (head < out_.size() || tail < size) {
      std::array<iovec, 2> iov{};
      int parts = 0;
      if (head < out_.size()) iov[parts++] = {out_.data() + head, out_.size() - head};
      if (tail < size) iov[parts++] = {const_cast<char*>(extra) + tail, size - tail};
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = static_cast<std::size_t>(parts);
      const ssize_t n = ::sendmsg(sock_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, write_ms_) == Wait::kReady) {
          continue;
        }
        broken_ = true;
        out_.clear();
        return false;
      }
      std::size_t sent = static_cast<std::size_t>(n);
      const std::size_t fromHead = std::min(sent, out_.size() - head);
      head += fromHead;
      tail += sent - fromHead;
    }
    out_.clear();
    return true;
  }

  void lookUpAddresses() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      addressOf(addr, remote_ip_, remote_port_);
    }
    addr = {};
    len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      addressOf(addr, local_ip_, local_port_);
    }
    addresses_known_ = true;
  }

  const int sock_;
  const int stop_fd_;
  const int read_ms_;
  const int write_ms_;
  std::array<char, kReadBuffer> in_{};
  std::size_t pos_ = 0, len_ = 0;
  std::string out_;
  bool broken_ = false;
  mutable bool addresses_known_ = false;
  mutable std::string remote_ip_, local_ip_;
  mutable int remote_port_ = 0, local_port_ = 0;
};

}  // namespace

void Transport::StopServing() {
  stopping_.store(true);
  const std::uint64_t one = 1;
  // The eventfd stays readable from here on: nobody reads it.
  (void)!::write(stop_fd_.get(), &one, sizeof one);
  stop();
}

bool Transport::process_and_close_socket(socket_t sock) {
  Fd conn(sock);
  if (stopping_.load()) return false;
  const int on = 1;
  (void)::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ConnStream strm(conn.get(), stop_fd_.get(), toMillis(read_timeout_sec_, read_timeout_usec_),
                  toMillis(write_timeout_sec_, write_timeout_usec_));
  const int idleMs = toMillis(keep_alive_timeout_sec_, 0);
  const bool onlyOne = close_after_first && close_after_first();
  bool ret = false;
  bool answered = false;
  database::PollHistory nextRequestPolls(learn_next_request);  // this client's pace
  for (std::size_t left = keep_alive_max_count_; left > 0 && !stopping_.load(); --left) {
    bool polled = false;
    const std::chrono::nanoseconds budget = nextRequestPolls.Budget(
        answered && next_request_budget ? next_request_budget() : std::chrono::nanoseconds{});
    if (budget.count() > 0) {
      if (polling_.fetch_add(1, std::memory_order_relaxed) < kMaxPolling) {
        polled = strm.PollRequest(std::chrono::duration_cast<std::chrono::microseconds>(budget));
        nextRequestPolls.Polled(polled);
      }
      polling_.fetch_sub(1, std::memory_order_relaxed);
    }
    answered = true;
    if (!polled && !strm.WaitRequest(idleMs)) break;
    const bool closeConnection = left == 1 || onlyOne;
    bool closed = false;
    ret = process_request(strm, closeConnection, closed, setup_request);
    if (!strm.Flush()) ret = false;
    if (!ret || closed || closeConnection) break;
  }
  (void)::shutdown(conn.get(), SHUT_RDWR);
  return ret;
}

}  // namespace quarvel::http
