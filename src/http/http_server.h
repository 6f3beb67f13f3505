// HttpServer: the HTTP interface of the database process (JSON and CSV API,
// the web page, the Prometheus self-monitoring page, health checks).
//
// Contract
// - Start binds the address and port and serves on threads of its own, one per
//   connection (as the binary protocol's connections are); it returns once the
//   port is bound, or the bind's failure.
// - Every route calls the same in-process operations of Database as the binary
//   protocol does, so a change goes through the same locks and log and is
//   durable when it is answered. An operation writes its whole answer into a
//   buffer on the connection's thread; only then is the HTTP response sent,
//   so no metric lock is held while a client is waited on.
// - Until start-up recovery has finished, /readyz and every /api/ route answer
//   503; /healthz, /metrics and the page answer at once.
// - Request bodies above max_body bytes are refused with 413; a client that
//   sends or reads nothing for io_timeout is disconnected.
//
// - Stop() (also run by the destructor) stops accepting, ends every
//   connection at its next wait on its client, idle between keep-alive
//   requests or not (a handler running finishes its operation first), and
//   returns once the listener and every connection thread have ended.
//
// Threads: the listener thread (started by Start), one per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace quarvel::database {
class Database;
}

namespace quarvel::http {

inline constexpr std::uint64_t kDefaultMaxBody = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr std::chrono::seconds kDefaultIOTimeout{10};

struct Options {
  std::string address = "0.0.0.0";
  int port = 0;
  std::uint64_t max_body = kDefaultMaxBody;
  // How long a client may send or read nothing (within a request, or idle
  // between keep-alive requests) before its connection is closed.
  std::chrono::seconds io_timeout = kDefaultIOTimeout;
  database::Database* db = nullptr;  // outlives the server
  // The data and index files, whose sizes /metrics reports.
  std::string data_file;
  std::string index_file;
};

class HttpServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> Start(Options opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // Idempotent; not concurrently with itself.
  void Stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::http
