/*
 * Wraps stream sockets so that failures become error values naming the operation and, where known,
 * the addresses. Dial resolves a name and tries its addresses, while Listener opens a port and
 * hands out accepted connections; both record the two addresses in the new Socket at once, and its
 * later error texts are built from that record. A Listener's closed flag is set before its socket
 * is shut down, and Accept relies on that order to tell a close from a failure.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/sync.h"

namespace quarvel::net {
namespace {

// IPv6 hosts get brackets to keep their colons apart from the port's, as in "[::1]:5000". A family
// other than the two IP ones gives an empty string, so a Unix socket has no address text.
std::string FormatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 client of a dual-stack listener shows as its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

std::string SockName(int fd, bool peer) {
  if (fd < 0) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  return FormatAddr(reinterpret_cast<sockaddr*>(&ss));
}

// Asks the descriptor for its family, since a Socket does not record it; a closed descriptor or a
// failed query counts as tcp.
std::string NetName(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) {
    return "unix";
  }
  return "tcp";
}

// On a blocking socket EAGAIN means that the SO_RCVTIMEO or SO_SNDTIMEO limit ran out, so the text
// says timeout and leaves out the system call. The other errors carry a kind derived from errno.
Error OpError(std::string_view prefix, std::string_view syscall, int errnum) {
  if (errnum == EAGAIN || errnum == EWOULDBLOCK) {
    return Error(fmt::format("{}: i/o timeout", prefix));
  }
  return Error(fmt::format("{}: {}: {}", prefix, syscall, ErrnoText(errnum)), KindOfErrno(errnum));
}

// Splits the limit into seconds and microseconds: 2500 ms becomes tv_sec 2 and tv_usec 500000.
// Zero and negative limits leave the timeval zeroed, which the kernel takes as no limit.
Status SetTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  if (timeout.count() > 0) {
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return Fail(SysError("setsockopt", "", errno));
  }
  return Ok();
}

}  // namespace

void Socket::rememberAddrs() {
  local_ = SockName(fd_.get(), false);
  remote_ = SockName(fd_.get(), true);
}

// Uses the remembered addresses, so an error can still name the peer after the connection is gone.
// A socket without them, such as one from SocketPair, gives just "read unix".
std::string Socket::describe(std::string_view op) const {
  if (local_.empty() && remote_.empty()) return fmt::format("{} {}", op, NetName(fd_.get()));
  return fmt::format("{} {} {}->{}", op, NetName(fd_.get()), local_, remote_);
}

IoResult Socket::Read(std::span<std::uint8_t> buf) {
  if (!fd_.valid()) return {0, Error("read: use of closed network connection")};
  // An empty span must return before recv, whose zero count would otherwise be taken for the end
  // of the stream.
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return {n, std::nullopt};
    if (n == 0) return {0, Error::EndOfStream()};
    if (errno == EINTR) continue;
    // describe makes a system call that may overwrite errno, so the value is saved first.
    int err = errno;
    return {0, OpError(describe("read"), "read", err)};
  }
}

// Peeks at one byte and leaves it queued, so the next Read still gets it. A zero result, the end
// of the stream, counts as readable, and so does an error other than "nothing yet" or an
// interruption. A closed socket is ready at once because Read on it fails at once.
bool Socket::PollReadable(std::chrono::nanoseconds budget) const {
  if (!fd_.valid()) return true;
  return sync_internal::PollFor(budget, [this] {
    std::uint8_t b;
    const ssize_t n = ::recv(fd_.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  });
}

IoResult Socket::Write(std::span<const std::uint8_t> buf) {
  if (!fd_.valid()) return {0, Error("write: use of closed network connection")};
  std::size_t done = 0;
  // If 1000 bytes are asked for and send takes 600, the next call offers the 400 from offset 600.
  // On an error, done tells the caller how much was accepted before it.
  while (done < buf.size()) {
    ssize_t n = ::send(fd_.get(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return {static_cast<std::ptrdiff_t>(done), OpError(describe("write"), "write", err)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {static_cast<std::ptrdiff_t>(done), std::nullopt};
}

Status Socket::WriteAll(std::span<const std::uint8_t> buf) {
  IoResult r = Write(buf);
  if (r.err) return Fail(*r.err);
  return Ok();
}

void Socket::Close() { fd_.reset(); }

Status Socket::ShutdownWrite() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0)
    return Fail(OpError(describe("close"), "shutdown", errno));
  return Ok();
}

// Leaves the descriptor open, so its number cannot be reused under a thread that is still in a
// call on it.
void Socket::Shutdown() {
  if (fd_.valid()) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

void Socket::ShutdownRead() {
  if (fd_.valid()) (void)::shutdown(fd_.get(), SHUT_RD);
}

Status Socket::SetNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return Fail(SysError("setsockopt", "", errno));
  }
  return Ok();
}

Status Socket::SetReadTimeout(std::chrono::milliseconds timeout) {
  return SetTimeout(fd_.get(), SO_RCVTIMEO, timeout);
}

Status Socket::SetWriteTimeout(std::chrono::milliseconds timeout) {
  return SetTimeout(fd_.get(), SO_SNDTIMEO, timeout);
}

// The last colon separates the port, so a bare "::1" is refused: its host part ":" still holds a
// colon. In "[::1]:80" the closing bracket is at index 4 and the last colon at 5, directly after
// it, which leaves "::1" and "80". Either part may come out empty.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) { return Failf("address {}: {}", addr, why); };
  std::string_view host, port;
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (!addr.empty() && addr.front() == '[') {
    std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // The last colon is not the one behind the bracket: "[::1]:80:90" has too many, while in
    // "[::1]80" no port follows. The check above keeps the index in range.
    if (end + 1 != colon) {
      return addr[end + 1] == ':' ? fail("too many colons in address")
                                  : fail("missing port in address");
    }
    host = addr.substr(1, end - 1);
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  port = addr.substr(colon + 1);
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

Result<Socket> Dial(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error().wrap(fmt::format("dial tcp {}", addr)));
  const auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The flag spares a service lookup for a port of digits; one other character, as in "http",
  // clears it so that getaddrinfo resolves the name.
  hints.ai_flags = AI_NUMERICSERV;
  for (char c : port) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      hints.ai_flags = 0;  // a service name
      break;
    }
  }
  addrinfo* list = nullptr;
  // An empty host means the local host: getaddrinfo(NULL, ...) without
  // AI_PASSIVE gives the loopback addresses.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno; the other codes have texts of their own.
    std::string reason =
        rc == EAI_NONAME ? std::string("no such host")
                         : (rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(::gai_strerror(rc)));
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Failf("dial tcp: lookup {}: {}", host.empty() ? port : host, reason);
  }
  // Only the first failure is kept, and it is dropped when a later address connects.
  std::optional<Error> first;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string target = FormatAddr(ai->ai_addr);
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      if (!first) first = OpError(fmt::format("dial tcp {}", target), "socket", errno);
      continue;
    }
    // Ownership is taken before connect, so a failed attempt does not leak its descriptor when the
    // loop moves on.
    Fd owner(fd);
    int crc;
    do {
      crc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (crc != 0 && errno == EINTR);
    if (crc != 0) {
      if (!first) first = OpError(fmt::format("dial tcp {}", target), "connect", errno);
      continue;
    }
    ::freeaddrinfo(list);
    Socket s(std::move(owner));
    s.rememberAddrs();
    (void)s.SetNoDelay(true);  // best effort, as Go does
    return s;
  }
  ::freeaddrinfo(list);
  if (!first) first = Error(fmt::format("dial tcp {}: no suitable address found", addr));
  return Fail(*first);
}

// Written by hand because an atomic cannot be moved; its value is loaded and stored instead. The
// move as a whole is not atomic, so no other thread may be using either listener.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::move(other.fd_)), port_(other.port_), closed_(other.closed_.load()) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    port_ = other.port_;
    closed_.store(other.closed_.load());
  }
  return *this;
}

Listener::~Listener() = default;

namespace {

// A listening socket of one family on every local address of port; the
// error is the system's errno with the step that failed.
struct ListenError {
  const char* step;
  int errnum;
};

std::expected<Fd, ListenError> ListenOn(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ListenError{"socket", errno});
  Fd owner(fd);
  int one = 1, zero = 0;
  // Must come before bind: it lets a restarted server take a port whose old connections linger in
  // TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(ListenError{"setsockopt", errno});
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    // Dual stack: IPv4 clients arrive as v4-mapped addresses.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
      return std::unexpected(ListenError{"setsockopt", errno});
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return std::unexpected(ListenError{"bind", errno});
  }
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(ListenError{"listen", errno});
  return owner;
}

// Tells a host without IPv6 from a problem with the port. The family may be refused at socket(),
// or the socket is made but bind finds no IPv6 address. EADDRINUSE is not listed, so a taken port
// is reported and not retried over IPv4.
bool Ipv6Unavailable(const ListenError& e) {
  return e.errnum == EAFNOSUPPORT || e.errnum == EPROTONOSUPPORT ||
         (e.errnum == EADDRNOTAVAIL && std::string_view(e.step) == "bind");
}

}  // namespace

Result<Listener> Listener::Listen(int port) {
  const std::string where = fmt::format("listen tcp :{}", port);
  if (port < 0 || port > 65535) return Failf("{}: address {}: invalid port", where, port);
  auto fd = ListenOn(AF_INET6, port);
  if (!fd && Ipv6Unavailable(fd.error())) fd = ListenOn(AF_INET, port);
  if (!fd) return Fail(OpError(where, fd.error().step, fd.error().errnum));
  Listener l;
  l.port_ = port;
  // With port 0 the kernel has chosen the number, say 40123, and Port() must report that one. If
  // the query fails, the requested number stays.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    l.port_ = bound.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  l.fd_ = std::move(*fd);
  return l;
}

Result<Socket> Listener::Accept() {
  const auto where = [&] { return fmt::format("accept tcp {}", SockName(fd_.get(), false)); };
  for (;;) {
    if (closed_.load(std::memory_order_acquire) || !fd_.valid()) {
      return Failf("{}: use of closed network connection", where());
    }
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Socket s{Fd(fd)};
      s.rememberAddrs();
      (void)s.SetNoDelay(true);  // best effort, as Go does
      return s;
    }
    int err = errno;
    // A connection that was reset before we took it is not our failure.
    if (err == EINTR || err == ECONNABORTED) continue;
    // An accept woken by Close fails with the flag already set, so looping back gives the
    // closed-connection error instead of the raw errno.
    if (closed_.load(std::memory_order_acquire)) continue;  // reports the closed state
    return Fail(OpError(where(), "accept", err));
  }
}

void Listener::Close() {
  // The exchange lets only the first caller go on to shutdown.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // shutdown wakes a thread blocked in accept; closing the descriptor would
  // not, and could hand its number to another open while Accept still uses it.
  if (fd_.valid()) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

Result<std::pair<Socket, Socket>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(SysError("socketpair", "", errno));
  }
  return std::pair<Socket, Socket>(Socket(Fd(fds[0])), Socket(Fd(fds[1])));
}

}  // namespace quarvel::net
