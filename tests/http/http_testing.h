// Starting the real database program with its HTTP interface on loopback, for
// the HTTP tests.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "testutil/server_process.h"

namespace quarvel::httptest {

struct Server {
  std::unique_ptr<testutil::ServerProcess> proc;
  int http_port = 0;

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", http_port);
    c.set_read_timeout(60);
    c.set_write_timeout(60);
    return c;
  }
};

// extraIni: more INI lines (httpMaxBody, httpTimeout). dir empty: a new one.
// Retries when the free port found was taken meanwhile.
inline Server Start(const std::string& dir = {}, const std::string& extraIni = {}) {
  Server s;
  for (int attempt = 0; attempt < 5; ++attempt) {
    s.http_port = testutil::FreePort();
    testutil::ServerProcess::Options o;
    o.dir = dir;
    o.env = {{"TZ", "UTC"}};  // hours and days of the period queries in UTC
    o.extraIni = fmt::format("httpPort = {}\nhttpAddress = 127.0.0.1\n{}", s.http_port, extraIni);
    s.proc = testutil::ServerProcess::Start(o);
    if (s.proc && s.proc->process().WaitForStdout("http listening on port")) return s;
  }
  ADD_FAILURE() << "the server did not start: " << testutil::ServerProcess::LastError();
  s.proc.reset();
  return s;
}

}  // namespace quarvel::httptest
