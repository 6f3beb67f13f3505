// A Database run inside the test process on a free loopback port, for tests
// that look at the server's state or stop and reopen it in-process.
//
// Start builds and starts one on a directory (a fresh temporary one when none
// is given) and returns once it accepts connections; Stop, or the destructor,
// stops it the way the server program does. The log lines are kept for the
// test to read (log()).
//
// The worker's tables are read only through lockTable(), which copies them on
// the worker thread (Worker::RunOnWorker).
//
//   auto server = InProcessServer::Start();
//   ASSERT_TRUE(server);
//   auto c = server->connect();
#pragma once

#include <gtest/gtest.h>
#include <quarvel/client.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/io.h"
#include "server/database.h"
#include "testutil/server_process.h"

namespace quarvel::database {

class LogSink final : public ByteSink {
 public:
  IoResult Write(std::span<const std::uint8_t> buf) override {
    std::lock_guard lock(mu_);
    text_.append(buf.begin(), buf.end());
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// What a test checks of one lock table entry.
struct LockState {
  bool xlock = false;
  int rlocks = 0;
  std::size_t waiting = 0;
  bool operator==(const LockState&) const = default;
};

class InProcessServer {
 public:
  // Null, with a test failure, when it does not start.
  static std::unique_ptr<InProcessServer> Start(
      std::string dir = {}, std::chrono::milliseconds sendTimeout = kDefaultSendTimeout) {
    std::unique_ptr<InProcessServer> s(new InProcessServer);
    Options opts;
    opts.tcp_port = testutil::FreePort();
    opts.dir = dir.empty() ? testutil::MakeTempDir("in-process") : std::move(dir);
    opts.redo_dir = opts.dir;
    opts.database_name = "test";
    opts.logfile = &s->log_;
    opts.exit_ch = std::make_shared<WaitHandle>();
    opts.wait_group = std::make_shared<WaitGroup>();
    opts.send_timeout = sendTimeout;
    s->dir_ = opts.dir;
    s->addr_ = "127.0.0.1:" + std::to_string(opts.tcp_port);
    auto db = Database::New(std::move(opts));
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return nullptr;
    s->db_ = std::move(*db);
    if (Status st = s->db_->Start(); !st) {
      ADD_FAILURE() << "Start: " << st.error().message() << "\n" << s->log_.text();
      return nullptr;
    }
    return s;
  }

  ~InProcessServer() { db_.reset(); }  // stops it, before the log sink goes

  Database& db() { return *db_; }
  const std::string& dir() const { return dir_; }
  const std::string& addr() const { return addr_; }
  std::string log() { return log_.text(); }

  // The lock table as the worker has it between two passes.
  std::map<std::uint32_t, LockState> lockTable() {
    std::map<std::uint32_t, LockState> out;
    db_->worker().RunOnWorker([&] {
      for (const auto& [id, e] : db_->worker().metricLockEntries()) {
        out.emplace(id, LockState{e.xlock, e.rlocks, e.wait_queue.size()});
      }
    });
    return out;
  }

  client::Connection connect() {
    auto c = client::Connection::Connect(addr_);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }

 private:
  InProcessServer() = default;

  LogSink log_;
  std::unique_ptr<Database> db_;
  std::string dir_;
  std::string addr_;
};

}  // namespace quarvel::database
