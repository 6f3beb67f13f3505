// Raw loopback sockets for the HTTP tests that need to send partial or
// stalled requests, which an HTTP client library will not do.
#pragma once

#include <chrono>
#include <cstdint>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarvel::httptest {

// A socket connected to 127.0.0.1:port, or -1.
inline int DialRaw(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads (and drops) until the server closes the connection; false if it is
// still open when the bound passes.
inline bool ClosedWithin(int fd, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::read(fd, buf, sizeof buf) <= 0) return true;
  }
  return false;
}

}  // namespace quarvel::httptest
