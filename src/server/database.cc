// Database: options, start-up, the accept loop and the connection threads.
#include "server/database.h"

#include <chrono>
#include <regex>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "compression/group_decoder.h"
#include "foundation/abort.h"
#include "foundation/stats.h"
#include "platform/fs.h"

namespace quarvel::database {

Result<std::unique_ptr<Database>> Database::New(Options opts) {
  if (opts.tcp_port <= 0) return Fail("TCPPort option is required");
  if (opts.dir.empty()) return Fail("Dir option is required");
  if (opts.database_name.empty()) return Fail("DatabaseName option is required");
  if (opts.redo_dir.empty()) return Fail("RedoDir option is required");
  if (opts.logfile == nullptr) return Fail("Logfile option is required");
  if (!opts.exit_ch) return Fail("ExitCh option is required");
  if (!opts.wait_group) return Fail("WaitGroup option is required");
  return std::unique_ptr<Database>(new Database(std::move(opts)));
}

Database::Database(Options opts)
    : dir_(std::move(opts.dir)),
      databaseName_(std::move(opts.database_name)),
      redoDir_(std::move(opts.redo_dir)),
      tcpPort_(opts.tcp_port),
      logfile_(opts.logfile),
      exitCh_(std::move(opts.exit_ch)),
      waitGroup_(std::move(opts.wait_group)),
      logger_(*logfile_),
      space_({dir_, redoDir_}, opts.min_free_space, fs::DefaultFileSystem(), logger_),
      cacheSize_(opts.cache_size) {}

Database::~Database() = default;

Status Database::ListenAndServe() {
  auto listener = net::Listener::Listen(static_cast<int>(tcpPort_));
  if (!listener) {
    return Failf("net.Listen: {}; port={}", listener.error().message(), tcpPort_);
  }
  listener_ = std::move(*listener);
  port_ = listener_.Port();

  // A fresh installation may name directories that do not exist yet; they are
  // made with the permissions of the files inside them.
  for (const std::string& d : {dir_, redoDir_}) {
    if (auto st = fs::DefaultFileSystem().MkdirAll(d, txlog::filePerm); !st) {
      return Failf("atree.New: {}", st.error().message());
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
  auto store = atree::Atree::New(storeOpts);
  if (!store) return Failf("atree.New: {}", store.error().message());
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
  worker_.setHooks(std::move(hooks));

  std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "worker");
    worker_.Run();
  }).detach();
  recovery();
  // Which decoder this processor runs tells an operator why two machines
  // decode pages at different speeds.
  logger_.Printf("page decoder: {}", chunkenc::GroupDecoderName());
  stats::Global().ready.store(true, std::memory_order_release);
  logger_.Print("database started");

  for (;;) {
    auto conn = listener_.Accept();
    if (!conn) {
      logger_.Printf("listener.Accept: {}\n", conn.error().message());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    std::thread(&Database::handleTCPConn, this, std::move(*conn)).detach();
  }
}

namespace {
// Waking a sleeping thread costs the waker and the woken thread some 15-40 us
// on a virtual machine, more than many requests take. While few connections
// are open, connection threads therefore poll a little where an answer is
// usually close: for the next request of a client that sends one after another
// (a query loop, a dashboard), within a round trip (at most a few threads at
// once), and for the worker's answer to a query. With many connections the
// processors are better spent serving them than polling.
constexpr std::chrono::microseconds kConnPoll{150};
constexpr std::chrono::microseconds kWorkerAnswerPoll{60};
constexpr int kMaxPollingConns = 2;
constexpr int kMaxConnsForPolling = 8;
constexpr int kConnNice = 10;
}  // namespace

bool Database::fewConnsOpen() const {
  return openConns_.load(std::memory_order_relaxed) <= kMaxConnsForPolling;
}

std::chrono::nanoseconds Database::workerAnswerPoll() const {
  return fewConnsOpen() ? std::chrono::nanoseconds(kWorkerAnswerPoll) : std::chrono::nanoseconds{};
}

void Database::awaitNextRequest(net::Socket& conn, const bufreader::BufferedReader& reader) {
  if (reader.Buffered() > 0 || !fewConnsOpen()) return;
  if (pollingConns_.fetch_add(1, std::memory_order_relaxed) < kMaxPollingConns) {
    (void)conn.PollReadable(kConnPoll);
  }
  pollingConns_.fetch_sub(1, std::memory_order_relaxed);
}

void Database::handleTCPConn(net::Socket conn) {
  ::pthread_setname_np(::pthread_self(), "conn");
  // Connection threads yield to the worker and the log writer, which every
  // request passes through: a woken connection thread landing on the worker's
  // processor would otherwise hold it up for a slice (with many connections
  // about 5% of the appends a second). Lowering one's own priority needs no
  // privilege; should it fail anyway, the thread runs as it is.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kConnNice);
  openConns_.fetch_add(1, std::memory_order_relaxed);
  stats::Inc(stats::Global().connections_accepted);
  stats::Global().connections_open.fetch_add(1, std::memory_order_relaxed);
  bufreader::BufferedReader reader(conn, kConnReadBufSize);
  for (;;) {
    Status st = processRequest(conn, reader);
    if (st) {
      awaitNextRequest(conn, reader);
      continue;
    }
    if (!st.error().IsEndOfStream()) logger_.Print(st.error().message());
    break;
  }
  conn.Close();
  openConns_.fetch_sub(1, std::memory_order_relaxed);
  stats::Global().connections_open.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace quarvel::database
