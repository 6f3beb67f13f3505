// Test helpers that run the real programs.
//
// ServerProcess starts build/bin/database (or another binary) as a child
// process in a directory of its own, with a generated INI file on a free
// loopback port, and captures its standard output and standard error. Typical
// use:
//
//   auto server = testutil::ServerProcess::Start();   // waits for "database started"
//   ASSERT_TRUE(server) << testutil::ServerProcess::LastError();
//   auto conn = net::Dial(server->addr());
//   ...
//   EXPECT_EQ(server->Stop(), 0);                     // SIGTERM, then the exit status
//   auto again = testutil::ServerProcess::Start({.dir = server->dir()});  // restart on the same data
//
// Every helper here is for tests only: they block, they use fixed timeouts, and
// the destructor kills a child that is still running (SIGKILL), so a failing
// test never leaves a server behind.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace quarvel::testutil {

// A new empty directory under $TMPDIR (or /tmp). Every directory made here is
// removed with its contents when the test program ends normally, unless the
// environment variable QUARVEL_KEEP_TEMP is set (to look at what a test left).
std::string MakeTempDir(std::string_view prefix = "quarvel");
// A TCP port that was free a moment ago (bound to port 0, then released).
int FreePort();
// Writes a file, failing the current test on error.
void WriteFile(const std::string& path, std::string_view contents);
// The INI text of a server configuration.
std::string DatabaseIni(int port, const std::string& dir, const std::string& redoDir,
                        const std::string& databaseName);

// A child process with captured standard output and standard error.
class ChildProcess {
 public:
  struct Options {
    std::string binary;
    std::vector<std::string> args;             // without argv[0]
    std::string argv0;                         // empty: the binary path
    std::string cwd;                           // empty: the test's own
    std::map<std::string, std::string> env;    // added to the test's environment
  };
  // nullptr (with LastError) when the program cannot be started.
  static std::unique_ptr<ChildProcess> Spawn(const Options& opts);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains text; false on timeout or exit.
  bool WaitForStdout(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitForStderr(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void Signal(int sig);
  // The exit status, or 128 + signal number when killed; -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool Exited() const { return exited_; }

 private:
  ChildProcess() = default;
  bool waitFor(const std::string& (ChildProcess::*stream)() const, std::string_view text,
               std::chrono::milliseconds timeout) const;
  const std::string& outLocked() const { return out_; }
  const std::string& errLocked() const { return err_; }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  mutable std::mutex mu_;
  std::string out_;  // guarded by mu_
  std::string err_;  // guarded by mu_
  bool outClosed_ = false;  // guarded by mu_
  std::thread outReader_;
  std::thread errReader_;
};

// Runs a program to its end and returns its status and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunProgram(const ChildProcess::Options& opts,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The path of a program built by this build (QUARVEL_BIN_DIR/name).
std::string BinPath(std::string_view name);

class ServerProcess {
 public:
  struct Options {
    std::string dir;           // data directory; empty: a new temporary one
    std::string redoDir;       // empty: dir
    std::string databaseName = "test";
    int port = 0;              // 0: a free port
    std::string binary;        // empty: BinPath("database")
    std::map<std::string, std::string> env;
    bool waitStarted = true;   // wait for the "database started" line
    std::string extraIni;      // more "key = value" lines for database.ini
  };

  // Writes <dir>/database.ini and starts the server in dir with "-c
  // database.ini". nullptr on failure; LastError() says why.
  static std::unique_ptr<ServerProcess> Start(Options opts);
  static std::unique_ptr<ServerProcess> Start();
  static std::string LastError();

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string addr() const;
  const std::string& dir() const { return dir_; }
  const Options& options() const { return opts_; }
  ChildProcess& process() { return *child_; }
  std::string Stdout() const { return child_->Stdout(); }
  std::string Stderr() const { return child_->Stderr(); }

  // SIGTERM (or sig) and the exit status (see ChildProcess::Wait).
  int Stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGKILL, as a power cut would stop it.
  int Kill();

 private:
  ServerProcess() = default;
  Options opts_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace quarvel::testutil
