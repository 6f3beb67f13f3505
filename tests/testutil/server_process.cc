/*
 * Runs programs as child processes for tests, captures what they print, and starts database
 * servers on top of that. Spawn forks and gives each output pipe a reader thread, which appends to
 * a string under the child's mutex; the WaitFor calls poll those strings, and Wait reaps the
 * process and joins the readers. Start writes the INI file, spawns the server and tries again with
 * another port when the chosen one was taken. Spawn and Start leave the reason for a failure in
 * one process-wide string, so read it before another start fails.
 */
#include "testutil/server_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace quarvel::testutil {

namespace {

std::mutex lastErrorMu;
std::string lastError;  // guarded by lastErrorMu

void setLastError(std::string msg) {
  std::lock_guard lock(lastErrorMu);
  lastError = std::move(msg);
}

// Runs on a reader thread until end of file or a read error, and closes fd itself. The lock is
// held for the append but not during the blocking read, so tests can look at the output meanwhile.
// closed is set after the last append, so whoever sees it true also sees all the text that was
// read.
void readAll(int fd, std::mutex& mu, std::string& into, bool* closed) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu);
    into.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (closed != nullptr) {
    std::lock_guard lock(mu);
    *closed = true;
  }
}

}  // namespace

// Removes the directories MakeTempDir made when the program ends.
class TempDirs {
 public:
  void add(std::string path) {
    std::lock_guard lock(mu_);
    paths_.push_back(std::move(path));
  }
  ~TempDirs() {
    if (std::getenv("QUARVEL_KEEP_TEMP") != nullptr) return;
    // The error_code overload reports failure without throwing, so a directory that cannot be
    // removed does not keep the others from being tried.
    std::error_code ignored;
    for (const std::string& p : paths_) std::filesystem::remove_all(p, ignored);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_
};

TempDirs& tempDirs() {
  static TempDirs dirs;
  return dirs;
}

std::string MakeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = fmt::format("{}/{}-XXXXXX", tmp && *tmp ? tmp : "/tmp", prefix);
  // mkdtemp writes the real name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    // Returned without being added to tempDirs(), so /tmp itself is not removed at exit.
    return "/tmp";
  }
  tempDirs().add(buf.data());
  return std::string(buf.data());
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding to port 0 lets the kernel choose, and getsockname tells which port it was. On failure
  // port stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

void WriteFile(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string DatabaseIni(int port, const std::string& dir, const std::string& redoDir,
                        const std::string& databaseName) {
  return fmt::format("tcpPort = {}\ndir = {}\nredoDir = {}\ndatabaseName = {}\n", port, dir,
                     redoDir, databaseName);
}

std::string BinPath(std::string_view name) { return fmt::format("{}/{}", QUARVEL_BIN_DIR, name); }

std::unique_ptr<ChildProcess> ChildProcess::Spawn(const Options& opts) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args;
  args.push_back(opts.argv0.empty() ? opts.binary : opts.argv0);
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  // These pointers refer into the strings of args, so args must not change between here and the
  // fork.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Inherited variables that opts.env also names are left out, so the child finds the new value
  // and not the old one.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos && opts.env.contains(std::string(kv.substr(0, eq)))) continue;
    envStrings.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the pipe ends out of the started program and of others spawned meanwhile;
  // a stray write end would keep a reader from seeing end of file. The copies dup2 makes on
  // descriptors 1 and 2 do not carry the flag.
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    setLastError(fmt::format("pipe: {}", std::strerror(errno)));
    return nullptr;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    setLastError(fmt::format("pipe: {}", std::strerror(errno)));
    return nullptr;
  }
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  const char* binary = opts.binary.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    setLastError(fmt::format("fork: {}", std::strerror(errno)));
    return nullptr;
  }
  if (pid == 0) {
    // The signal mask survives execve, so it is cleared; otherwise a SIGTERM blocked in the test
    // would stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // Spawn does not wait for the child to get this far, so a failed chdir or execve shows up only
    // as exit status 126 or 127 from Wait.
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    ::execve(binary, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  // The readers reach the object through c, so it must not go before they are joined.
  ChildProcess* c = child.get();
  child->outReader_ = std::thread([c, fd = outPipe[0]] { readAll(fd, c->mu_, c->out_, &c->outClosed_); });
  child->errReader_ = std::thread([c, fd = errPipe[0]] { readAll(fd, c->mu_, c->err_, nullptr); });
  return child;
}

ChildProcess::~ChildProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ChildProcess::waitFor(const std::string& (ChildProcess::*stream)() const,
                           std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      // The accessors passed in return references without locking; Stdout() would lock mu_ a
      // second time. The text is sought before outClosed_ is tested, so output printed just before
      // the exit still counts.
      std::lock_guard lock(mu_);
      if ((this->*stream)().find(text) != std::string::npos) return true;
      if (outClosed_) return false;  // the child has gone
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitFor(&ChildProcess::outLocked, text, timeout);
}

bool ChildProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return waitFor(&ChildProcess::errLocked, text, timeout);
}

void ChildProcess::Signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent.
  if (!exited_ && pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls give the stored status.
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // An exit code of 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The pipes close with the process; collect the last bytes.
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunResult RunProgram(const ChildProcess::Options& opts, std::chrono::milliseconds timeout) {
  RunResult r;
  auto child = ChildProcess::Spawn(opts);
  if (!child) {
    r.err = ServerProcess::LastError();
    return r;
  }
  // On a timeout the status is -1 and the output is what has come so far; the destructor then
  // kills the child.
  r.status = child->Wait(timeout);
  r.out = child->Stdout();
  r.err = child->Stderr();
  return r;
}

std::string ServerProcess::LastError() {
  std::lock_guard lock(lastErrorMu);
  return lastError;
}

std::string ServerProcess::addr() const { return fmt::format("127.0.0.1:{}", port_); }

std::unique_ptr<ServerProcess> ServerProcess::Start(Options opts) {
  std::unique_ptr<ServerProcess> s(new ServerProcess());
  s->dir_ = opts.dir.empty() ? MakeTempDir("quarvel-server") : opts.dir;
  std::string redoDir = opts.redoDir.empty() ? s->dir_ : opts.redoDir;
  // A port picked as free can be taken by someone else before the server binds
  // it; try a few.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    // Chosen inside the loop, so each retry gets a fresh port and a database.ini that names it.
    s->port_ = opts.port != 0 ? opts.port : FreePort();
    WriteFile(s->dir_ + "/database.ini",
              DatabaseIni(s->port_, s->dir_, redoDir, opts.databaseName) + opts.extraIni);
    ChildProcess::Options c;
    c.binary = opts.binary.empty() ? BinPath("database") : opts.binary;
    c.args = {"-c", "database.ini"};
    c.cwd = s->dir_;
    c.env = opts.env;
    s->child_ = ChildProcess::Spawn(c);
    if (!s->child_) return nullptr;
    if (!opts.waitStarted || s->child_->WaitForStdout("database started")) {
      started = true;
      break;
    }
    int status = s->child_->Wait(std::chrono::seconds(1));
    std::string err = s->child_->Stderr();
    // Only a port picked here is tried again; one the caller asked for fails at once.
    if (opts.port == 0 && err.find("address already in use") != std::string::npos) continue;
    setLastError(fmt::format("server did not start (status {}):\nstdout:\n{}\nstderr:\n{}", status,
                             s->child_->Stdout(), err));
    return nullptr;
  }
  if (!started) {
    setLastError("server did not start: no free port");
    return nullptr;
  }
  // Moved last, as the loop reads opts on each attempt. options() gives what was asked for: a port
  // of 0 stays 0 there, while port() gives the one in use.
  s->opts_ = std::move(opts);
  return s;
}

std::unique_ptr<ServerProcess> ServerProcess::Start() { return Start(Options()); }

int ServerProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  child_->Signal(sig);
  return child_->Wait(timeout);
}

int ServerProcess::Kill() { return Stop(SIGKILL); }

}  // namespace quarvel::testutil
