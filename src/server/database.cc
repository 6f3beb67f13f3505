// Database: options, start-up, the accept loop and the connection threads.
#include "server/database.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <regex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "compression/group_decoder.h"
#include "foundation/abort.h"
#include "foundation/stats.h"
#include "platform/fs.h"
#include "platform/rlimit.h"
#include "platform/thread.h"
#include "server/pending_answer.h"

namespace quarvel::database {

Result<std::unique_ptr<Database>> Database::New(Options opts) {
  if (opts.tcp_port <= 0) return Fail("TCPPort option is required");
  if (opts.dir.empty()) return Fail("Dir option is required");
  if (opts.database_name.empty()) return Fail("DatabaseName option is required");
  if (opts.redo_dir.empty()) return Fail("RedoDir option is required");
  if (opts.logfile == nullptr) return Fail("Logfile option is required");
  if (!opts.exit_ch) return Fail("ExitCh option is required");
  if (!opts.wait_group) return Fail("WaitGroup option is required");
  if (opts.max_connections < 0) return Fail("MaxConnections option must not be negative");
  if (opts.send_timeout.count() < 0) return Fail("SendTimeout option must not be negative");
  return std::unique_ptr<Database>(new Database(std::move(opts)));
}

Database::Database(Options opts)
    : dir_(std::move(opts.dir)),
      databaseName_(std::move(opts.database_name)),
      redoDir_(std::move(opts.redo_dir)),
      tcpPort_(opts.tcp_port),
      maxConnsOption_(opts.max_connections),
      sendTimeout_(opts.send_timeout),
      logfile_(opts.logfile),
      exitCh_(std::move(opts.exit_ch)),
      waitGroup_(std::move(opts.wait_group)),
      fs_(opts.file_system != nullptr ? *opts.file_system : fs::DefaultFileSystem()),
      logger_(*logfile_),
      space_({dir_, redoDir_}, opts.min_free_space, fs_, logger_),
      cacheSize_(opts.cache_size),
      poll_(opts.poll_mode) {
  worker_.setPollPolicy(&poll_);
}

Database::~Database() { Stop(); }

Status Database::Start() {
  {
    std::lock_guard lock(lifeMu_);
    if (life_ != Life::kNew) {
      return Fail(life_ == Life::kStopped ? "database stopped" : "database already started");
    }
    life_ = Life::kStarting;
  }
  // Start-up threads are created with std::thread, which throws when the
  // system has none to give; that is a start-up failure like any other.
  Status st = Ok();
  // Every thread made from here on starts with the connection threads'
  // wake-up signal blocked; the caller's own mask is given back below.
  sigset_t callerMask;
  PendingAnswer::BlockWakeSignal(&callerMask);
  try {
    st = startUp();
    if (st) {
      acceptThread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "listener");
        acceptLoop();
      });
    }
  } catch (const std::system_error& e) {
    st = Failf("start: {}", e.what());
  }
  ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  if (st) {
    // Which decoder this processor runs tells an operator why two machines
    // decode pages at different speeds.
    logger_.Printf("page decoder: {}", chunkenc::GroupDecoderName());
    stats::Global().ready.store(true, std::memory_order_release);
    logger_.Print("database started");
  }
  {
    // Started even after a failure: Stop then ends whatever threads exist.
    // Notified under the lock: a Stop woken by it may destroy the Database
    // as soon as the lock is free.
    std::lock_guard lock(lifeMu_);
    life_ = Life::kStarted;
    lifeChanged_.notify_all();
  }
  return st;
}

Status Database::ListenAndServe() {
  if (Status st = Start(); !st) return st;
  // A local reference: Stop may destroy the Database right after closing it.
  std::shared_ptr<WaitHandle> stopped = stopped_;
  stopped->wait();
  return Ok();
}

void Database::AttachListener(std::function<void()> stop) {
  std::lock_guard lock(lifeMu_);
  attachedStops_.push_back(std::move(stop));
}

void Database::Stop() {
  std::vector<std::function<void()>> attached;
  {
    std::unique_lock lock(lifeMu_);
    lifeChanged_.wait(lock, [this] { return life_ != Life::kStarting; });
    if (life_ == Life::kStopping || life_ == Life::kStopped) {
      lifeChanged_.wait(lock, [this] { return life_ == Life::kStopped; });
      return;
    }
    const bool started = life_ == Life::kStarted;
    life_ = started ? Life::kStopping : Life::kStopped;
    if (!started) {
      stopped_->close();
      return;
    }
    attached.swap(attachedStops_);
  }

  // 1. No new connection, on any listener.
  stopAccepting_.store(true, std::memory_order_release);
  listener_.Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  listener_ = net::Listener();  // the port is free again
  for (const auto& stop : attached) stop();

  // 2. The connections: each ends at its next wait for a request.
  conns_.Stop();
  if (!conns_.WaitIdle(std::chrono::steady_clock::now() + kStopGrace)) {
    conns_.ShutdownAll();
    conns_.WaitIdle();
  }

  // 3. The log writer: its last flush holds every change of every connection.
  if (txlogThread_.joinable()) {
    waitGroup_->add(1);
    exitCh_->close();
    txlogThread_.join();
  }

  // 4. The worker, once it has applied that batch: the flush queued it before
  // the writer's thread ended, so it is in the worker's next pass.
  if (workerThread_.joinable()) {
    worker_.Stop();
    workerThread_.join();
  }
  answers_.Stop();
  stats::Global().ready.store(false, std::memory_order_release);

  stopped_->close();
  std::lock_guard lock(lifeMu_);
  life_ = Life::kStopped;
  lifeChanged_.notify_all();
}

Status Database::startUp() {
  sizeConnections();
  auto listener = net::Listener::Listen(static_cast<int>(tcpPort_));
  if (!listener) {
    return Failf("net.Listen: {}; port={}", listener.error().message(), tcpPort_);
  }
  listener_ = std::move(*listener);
  port_ = listener_.Port();

  // A fresh installation may name directories that do not exist yet; they are
  // made with the permissions of the files inside them.
  for (const std::string& d : {dir_, redoDir_}) {
    if (auto st = fs_.MkdirAll(d, txlog::filePerm); !st) {
      return Fail(st.error().wrap("atree.New"));
    }
  }

  atree::Options storeOpts;
  storeOpts.dir = dir_;
  storeOpts.redo_dir = redoDir_;
  storeOpts.database_name = databaseName_;
  storeOpts.data_free_list = &dataFreeList_;
  storeOpts.index_free_list = &indexFreeList_;
  storeOpts.logger = &logger_;
  storeOpts.cache_size = cacheSize_;
  storeOpts.file_system = &fs_;
  auto store = atree::Atree::New(storeOpts);
  if (!store) return Fail(store.error().wrap("atree.New"));
  atree_ = std::move(*store);
  atree_->SetDamagedPageHandler([this](atree::PageKind kind, std::uint32_t pageNo,
                                       const Error& err) { reportDamagedPage(kind, pageNo, err); });
  atree_->Run();

  // Pages freed by a deletion go back to the free lists only once its record
  // is durable; pages a page append took from them are reused for good once
  // its record is.
  WorkerHooks hooks;
  hooks.FreeDataPages = [this](std::span<const std::uint32_t> pages) {
    dataFreeList_.AddPages(pages);
    atree_->DeleteDataPages(pages);
  };
  hooks.FreeIndexPages = [this](std::span<const std::uint32_t> pages) {
    indexFreeList_.AddPages(pages);
    atree_->DeleteIndexPages(pages);
  };
  hooks.CommitReusedDataPages = [this](std::span<const std::uint32_t> pages) {
    dataFreeList_.DeletePages(pages);
  };
  hooks.CommitReusedIndexPages = [this](std::span<const std::uint32_t> pages) {
    indexFreeList_.DeletePages(pages);
  };
  // Granted single appends are logged by the worker itself, in grant order;
  // appends arrive only once recovery() has created the writer.
  hooks.WriteAppendMeasure = [this](const txlog::AppendedMeasure& rec) {
    return txlog_->WriteAppendMeasure(rec);
  };
  hooks.WriteAddedMetric = [this](const txlog::AddedMetric& rec) {
    return txlog_->WriteAddedMetric(rec);
  };
  hooks.DumpSnapshot = [this](std::int64_t logNumber) {
    // The previous files stay when it fails; the next start falls back to them.
    if (auto st = dumpSnapshot(logNumber); !st) {
      logger_.Printf("dumpSnapshot {}: {}", logNumber, st.error().message());
    }
  };
  hooks.AnswerAppends = [this](std::vector<std::shared_ptr<PendingAnswer>> answers, bool failed) {
    answers_.Answer(std::move(answers), failed);
  };
  worker_.setHooks(std::move(hooks));

  if (Status st = answers_.Start(AnswerStage::LanesForThisProcess()); !st) {
    return Fail(st.error().wrap("start"));
  }
  workerThread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "worker");
    worker_.Run();
  });
  recovery();
  return Ok();
}

namespace {

// The first of a run of like events is logged; when the run ends, one more
// line says how many followed it. A client flood or an exhausted limit thus
// costs two log lines, not one per connection. Listener thread only.
class BurstLog {
 public:
  // True for the first event of a run: the one to log.
  bool Add() { return count_++ == 0; }
  // Ends the run; the events after its first.
  int End() {
    const int more = count_ > 0 ? count_ - 1 : 0;
    count_ = 0;
    return more;
  }

 private:
  int count_ = 0;
};

// A failing accept usually fails again at once (a descriptor or memory limit),
// so it is retried after a pause that doubles while the failures last.
constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{500};

}  // namespace

void Database::sizeConnections() {
  std::int64_t limit = 0;
  if (auto lim = RaiseOpenFilesLimit(); lim) {
    limit = static_cast<std::int64_t>(std::min<std::uint64_t>(lim->soft, 1u << 30));
  } else {
    logger_.Printf("open files limit: {}", lim.error().message());
    limit = 1024;
  }
  // Refusing a connection takes one descriptor more for a moment.
  const std::int64_t fits = std::max<std::int64_t>(1, limit - kReservedDescriptors - 1);
  std::int64_t n = maxConnsOption_ == 0 ? fits : maxConnsOption_;
  if (n > fits) {
    logger_.Printf("maxConnections {} lowered to {}: the open files limit is {}", n, fits, limit);
    n = fits;
  }
  maxConns_.store(static_cast<int>(n), std::memory_order_relaxed);
}

bool Database::admitConn() {
  int open = openConns_.load(std::memory_order_relaxed);
  do {
    if (open >= maxConns_.load(std::memory_order_relaxed)) return false;
  } while (!openConns_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  return true;
}

void Database::releaseConn() { openConns_.fetch_sub(1, std::memory_order_relaxed); }

void Database::acceptLoop() {
  BurstLog acceptFailures, refused, noThread;
  std::chrono::milliseconds backoff = kAcceptBackoffMin;
  for (;;) {
    auto conn = listener_.Accept();
    if (stopAccepting_.load(std::memory_order_acquire)) {
      if (conn) conn->Close();
      return;
    }
    if (!conn) {
      if (acceptFailures.Add()) logger_.Printf("listener.Accept: {}\n", conn.error().message());
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffMin;
    if (int more = acceptFailures.End(); more > 0) {
      logger_.Printf("listener.Accept: {} more failures before this accept", more);
    }
    if (!admitConn()) {
      if (refused.Add()) {
        logger_.Printf("connection from {} refused: {} connections open (maxConnections)",
                       conn->RemoteAddr(), maxConnections());
      }
      conn->Close();
      continue;
    }
    if (int more = refused.End(); more > 0) {
      logger_.Printf("{} more connections refused while {} were open", more, maxConnections());
    }
    const std::string remote = conn->RemoteAddr();
    if (Status st = serveConn(std::move(*conn)); !st) {
      releaseConn();
      if (noThread.Add()) {
        logger_.Printf("connection from {} refused: {}", remote, st.error().message());
      }
      continue;
    }
    if (int more = noThread.End(); more > 0) {
      logger_.Printf("{} more connections refused for want of a thread", more);
    }
  }
}

Status Database::serveConn(net::Socket conn) {
  if (!conns_.Reserve()) {
    conn.Close();
    return Fail("the server is stopping");
  }
  Status st = Ok();
  try {
    // std::function wants a copyable callable; the socket moves in once.
    auto owned = std::make_shared<net::Socket>(std::move(conn));
    st = StartDetachedThread([this, owned] { handleTCPConn(std::move(*owned)); },
                             kConnThreadStackSize);
  } catch (const std::bad_alloc&) {
    st = Fail("out of memory", Error::Kind::kLimit);
  }
  if (!st) conns_.Release();
  return st;
}

std::chrono::nanoseconds Database::workerAnswerPoll() {
  return poll_.WorkerAnswer(openConns_.load(std::memory_order_relaxed));
}

void Database::awaitNextRequest(net::Socket& conn, const bufreader::BufferedReader& reader,
                                PollHistory& polls) {
  if (reader.Buffered() > 0) return;
  const std::chrono::nanoseconds budget =
      polls.Budget(poll_.NextRequest(openConns_.load(std::memory_order_relaxed)));
  if (budget.count() == 0) return;
  if (pollingConns_.fetch_add(1, std::memory_order_relaxed) < kMaxPollingConns) {
    polls.Polled(conn.PollReadable(budget));
  }
  pollingConns_.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// The connection's output, remembering the first failed send (which the
// operations themselves ignore: they have nobody left to tell).
class SendWatch final : public ByteSink {
 public:
  explicit SendWatch(ByteSink& conn) : conn_(conn) {}
  IoResult Write(std::span<const std::uint8_t> bytes) override {
    IoResult r = conn_.Write(bytes);
    if (r.err && !err_) err_ = r.err;
    return r;
  }
  bool failed() const { return err_.has_value(); }
  const Error& error() const { return *err_; }

 private:
  ByteSink& conn_;
  std::optional<Error> err_;
};

}  // namespace

void Database::handleTCPConn(net::Socket conn) {
  ::pthread_setname_np(::pthread_self(), "conn");
  // The end of every way out: after Release nothing of the server is touched.
  auto finish = [this, &conn] {
    conns_.Untrack(&conn);
    conn.Close();
    releaseConn();
    conns_.Release();
  };
  if (!conns_.Track(&conn)) return finish();
  if (sendTimeout_.count() > 0) {
    if (Status st = conn.SetWriteTimeout(sendTimeout_); !st) {
      logger_.Print(st.error().message());
      return finish();
    }
  }
  stats::Inc(stats::Global().connections_accepted);
  stats::Global().connections_open.fetch_add(1, std::memory_order_relaxed);
  try {
    bufreader::BufferedReader reader(conn, kConnReadBufSize);
    SendWatch out(conn);
    PollHistory nextRequestPolls(poll_.Learns());  // this client's pace
    // A single append's answer may still be on its way when the loop goes
    // back to the client; it is settled before anything else is read or
    // written, and before the socket is closed (pending_answer.h).
    PendingAnswer::BlockWakeSignal();
    auto pending = std::make_shared<PendingAnswer>(conn.fd());
    for (;;) {
      if (pending->pending()) {
        if (reader.Buffered() == 0) pending->AwaitRequest();
        settleAppend(out, *pending);
      }
      Status st = out.failed() ? Status(Fail(out.error())) : processRequest(out, reader, pending);
      // A response that could not be sent whole leaves the stream broken:
      // the client cannot find the next response's start, and one that
      // stopped reading would otherwise keep this thread waiting for its
      // next request for ever.
      if (st && out.failed()) st = Fail(out.error());
      // A stopping server ends its connections between requests; what the
      // stop cut short is no fault of the client's, nothing to log.
      if (conns_.stopping()) break;
      if (st) {
        if (!pending->pending()) awaitNextRequest(conn, reader, nextRequestPolls);
        continue;
      }
      if (!st.error().IsEndOfStream()) logger_.Print(st.error().message());
      break;
    }
    settleAppend(out, *pending);
  } catch (const std::exception& e) {
    // Nothing here expects to throw; ending the thread quietly could leave a
    // metric locked, so stop with a clear message instead.
    Panic(fmt::format("connection thread: {}", e.what()));
  }
  stats::Global().connections_open.fetch_sub(1, std::memory_order_relaxed);
  finish();
}

}  // namespace quarvel::database
