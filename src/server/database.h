// Database: the server.
//
// New builds it from Options without touching the disk. Start listens on every
// local address of the port, opens the page store, starts the worker, runs
// start-up recovery (which creates the transaction log writer), starts the
// listener thread and returns; the listener then accepts connections, one
// thread per connection, until Stop. Each connection thread reads one request
// at a time through a 512-byte buffered reader, dispatches it by its message
// type, answers it, and only then reads the next. A single append is the one
// exception: the thread hands it to the worker and goes back to waiting for
// the next request, while the answer stage sends the answer once the append
// is durable and applied; the thread settles that answer (and finishes the
// append itself where the worker hands it back: a new page, a refusal, a
// failed log, a send that would block) before it reads the next request or
// closes the socket (pending_answer.h), so answers keep request order.
//
// Stop ends the server's threads in the order their work depends on:
//  1. the listener (no new connection), then every listener attached with
//     AttachListener (the HTTP interface), each returning once its own
//     connection threads have ended;
//  2. the connection threads: the receiving side of their sockets is shut
//     down, so a thread waiting for a request sees the end of the stream and
//     ends, and one in the middle of a request finishes it, answer included.
//     One whose client takes no answer for kStopGrace has its socket cut;
//  3. the log writer, after its last flush, which holds every change handed
//     to it (all of them acknowledged or about to be: no connection is left);
//  4. the worker, after it applied that last batch and wrote the snapshot of
//     the next changes file, so that the next start replays nothing.
// Stop then returns; the threads of 1, 3 and 4 are joined, the connection
// threads (detached, on a small stack) are counted down to none
// (connections.h). It is safe to call twice, from any thread but the
// server's own, also while Start runs (it then waits for Start to end); the
// destructor calls it.
//
// Limits. Exhausting a limit costs connections, never the server or a change:
// - Descriptors: at start the soft open-files limit is raised to the hard
//   limit, and kReservedDescriptors of it are kept for the server's own files
//   (page files, changes files, snapshots, REDO files, directories to sync).
//   At most maxConnections connections are served at once; one beyond that is
//   closed as soon as it is accepted. Page appends, the only file work whose
//   count grows with the clients, run at most kMaxConcurrentPageAppends at a
//   time, so the reserve always covers them.
// - Threads: a connection whose thread cannot be created is closed; the
//   others go on. Connection threads have a small stack (platform/thread.h).
// - Accept failures are logged once per run of failures and retried after a
//   short back-off that grows while they last.
// - A response send that makes no progress for sendTimeout fails, the
//   request releases what it holds (a listing's shared lock) and the
//   connection is closed: a client that stops reading cannot block writers.
//
// Threads: the listener, one per connection, the worker (owns every metric and
// the lock table, see worker.h), the log writer, the answer stage's few lanes
// (answer_stage.h; stopped after the worker), all owned by the Database and
// ended by Stop; the page store's I/O threads end when the Database is
// destroyed, after the pages queued for them are written. A connection
// thread never touches the worker's tables: it submits jobs and waits for their
// results, does the slow work itself (log writes, page store calls) and sends
// every byte of its answers itself, but for the success byte of a single
// append, which the answer stage sends with a send that never blocks; the
// worker only fills buffers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "durability/txlog_writer.h"
#include "foundation/bufreader.h"
#include "pagestore/atree.h"
#include "pagestore/freelist.h"
#include "pagestore/listing.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "protocol/proto.h"
#include "server/answer_stage.h"
#include "server/connections.h"
#include "server/damaged_metrics.h"
#include "durability/snapshot.h"
#include "server/poll_policy.h"
#include "server/space_guard.h"
#include "server/worker.h"

namespace quarvel::database {

class PendingAnswer;

// What a code-returning operation answers: nothing for success (the byte
// 252), else the protocol error of the error response.
using Answer = std::optional<proto::ErrorCode>;

// Large enough that every request but a big batch or a long list of current
// values arrives in the one read call that fills the buffer: a list of 104
// identifiers (419 bytes) no longer costs a second call for its tail.
inline constexpr int kConnReadBufSize = 512;
inline constexpr std::chrono::milliseconds kDefaultSendTimeout{30000};
// How long Stop lets a connection finish sending its last answer before it
// cuts the connection; the answer's change, if any, is durable either way.
inline constexpr std::chrono::seconds kStopGrace{2};
// Descriptors kept for the server's own files: standard streams, listeners,
// page files, two changes files around a switch, a snapshot being written,
// directories being synced, two per page append in flight, and the deleted
// REDO files the log writer's retirer holds until they are closed.
inline constexpr int kMaxConcurrentPageAppends = 8;
inline constexpr int kReservedDescriptors =
    16 + 2 * kMaxConcurrentPageAppends + static_cast<int>(txlog::BatchRetirer::kMaxHeldFiles);

struct Options {
  std::int64_t tcp_port = 0;
  std::string dir;
  std::string database_name;
  std::string redo_dir;
  ByteSink* logfile = nullptr;          // where log lines go; outlives the Database
  // Closed by Stop, which raises wait_group by one first; the worker lowers it
  // again once the log's last batch is applied and its snapshot written.
  std::shared_ptr<WaitHandle> exit_ch;
  std::shared_ptr<WaitGroup> wait_group;
  // Appends are refused (ErrUnexpected) while dir or redo_dir has less free
  // space than this; 0: never refused for space (space_guard.h).
  std::uint64_t min_free_space = kDefaultMinFreeSpace;
  // Bytes of unheld pages the page cache keeps (atree.h); 0: none.
  std::uint64_t cache_size = atree::kDefaultCacheSize;
  // Connections served at once; 0: as many as the descriptor limit allows
  // beside the reserve. A larger value is lowered to that, with a log line.
  std::int64_t max_connections = 0;
  // How long a response send may make no progress; 0: no limit.
  std::chrono::milliseconds send_timeout{kDefaultSendTimeout};
  // Where threads poll instead of sleeping (poll_policy.h; INI key polling).
  PollMode poll_mode = PollMode::kAuto;
  // Every file of the database goes through it; outlives the Database. Not a
  // user setting: tests put a fault-injecting one here. Null: the real one.
  fs::FileSystem* file_system = nullptr;
};

class Database {
 public:
  // Checks the options in order and returns the first failure; creates nothing.
  [[nodiscard]] static Result<std::unique_ptr<Database>> New(Options opts);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Start-up up to accepting connections, on the calling thread; returns once
  // the listener thread accepts them, or the start-up failure:
  // "net.Listen: %s; port=%d", "atree.New: %s", "start: %s" (no thread could
  // be created), or "database stopped" when Stop came first. Call once.
  [[nodiscard]] Status Start();
  // Start, then waits until Stop has ended the server, and returns Ok; or
  // Start's failure.
  [[nodiscard]] Status ListenAndServe();
  // Ends the server (see the top of this file). Idempotent.
  void Stop();
  // A listener of another protocol serving this database: stop, called by
  // Stop before the connection threads are ended, must return once that
  // listener and its connection threads have ended. Call before Stop.
  void AttachListener(std::function<void()> stop);

  // The port actually listened on (useful with TCPPort chosen by the system).
  int port() const { return port_; }
  // Connections served at once (known once ListenAndServe has started).
  int maxConnections() const { return maxConns_.load(std::memory_order_relaxed); }

  // A place for one more connection, or false when maxConnections are open;
  // every true is given back with releaseConn once the connection is closed.
  // Any listener of the server counts its connections here.
  [[nodiscard]] bool admitConn();
  void releaseConn();

  // ---- operations, on connection threads ----
  // None of them returns a failure of its own: what a request may fail with is
  // its answer. A worker result code an operation never expects is a bug and
  // stops the process (WrongResultCodeBug), as does a page store failure
  // while collecting the pages a deletion frees (FailedAtreeRequest).
  // Code-returning: nothing for success, else the protocol error to answer.
  // metricType is any byte value as read; one that names no type is refused.
  Answer AddMetric(std::uint32_t metricID, MetricType metricType, int fracDigits);
  Answer DeleteMetric(std::uint32_t metricID);
  Answer DeleteMeasures(std::uint32_t metricID, std::uint32_t since);
  // append.cc
  // A single append: hands it to the worker, which answers through pending
  // (pending_answer.h), and returns true; or
  // answers a refusal made before that to conn and returns false. With true,
  // inFlight (the request's change counter) is lowered once the answer is out.
  bool StartAppendMeasure(ByteSink& conn, const std::shared_ptr<PendingAnswer>& pending,
                          std::atomic<int>* inFlight, std::uint32_t metricID,
                          std::uint32_t timestamp, double value);
  // stored, when given, receives how many measures (a prefix) were stored.
  Answer AppendMeasures(std::uint32_t metricID, std::span<const Measure> measures,
                        std::size_t* stored = nullptr);
  // Self-answering: they write their whole answer to conn. GetMetric returns
  // the write error of its answer.
  [[nodiscard]] Status GetMetric(ByteSink& conn, std::uint32_t metricID);
  void ListCurrentValues(ByteSink& conn, const std::vector<std::uint32_t>& metricIDs);
  // Every metric, by increasing identifier (the HTTP interface's listing; no
  // protocol message serves it).
  std::vector<MetricSummary> ListMetrics();
  // Every listing (query.cc; ListingOf in query.h makes the shape of each
  // request): a record stream, or an error response. An instant range with
  // since after until is refused with InvalidRange; its bounds then move later
  // by its first hour of day.
  void List(ByteSink& conn, std::uint32_t metricID, atree::ListingSpec shape);

  // Writes the answer of a code-returning operation; write failures ignored.
  static void reply(ByteSink& conn, Answer answer);

  // Reads and answers one request; an error means the connection is to be
  // closed (end-of-stream itself when the peer closed between requests).
  // A single append may be left pending (StartAppendMeasure): the caller
  // settles it (settleAppend) before the next request and before closing.
  [[nodiscard]] Status processRequest(ByteSink& conn, bufreader::BufferedReader& r,
                                      const std::shared_ptr<PendingAnswer>& pending);

  Worker& worker() { return worker_; }
  Logger& logger() { return logger_; }

  // Where threads poll instead of sleeping; callable from any thread (the
  // policy's own atomics). The HTTP connections follow it too.
  PollPolicy& pollPolicy() { return poll_; }

 private:
  explicit Database(Options opts);

  // Start up to the listener thread.
  [[nodiscard]] Status startUp();
  // Sets the descriptor budget from the (raised) open-files limit.
  void sizeConnections();
  // The listener thread's loop; returns once Stop closed the listener.
  void acceptLoop();
  // Starts the connection's thread; on failure the connection is closed.
  [[nodiscard]] Status serveConn(net::Socket conn);
  void handleTCPConn(net::Socket conn);
  // Polls the socket briefly for the next request before the blocking read,
  // while such polls have been finding this connection's next request (polls).
  void awaitNextRequest(net::Socket& conn, const bufreader::BufferedReader& reader,
                        PollHistory& polls);
  // How long to poll for the worker's answer to a short job before sleeping.
  std::chrono::nanoseconds workerAnswerPoll();
  // Every page of a metric's tree (none for root 0), for a record that frees
  // them. REQUIRES: the metric's exclusive lock. Aborts with
  // FailedAtreeRequest on failure. None when a page of the tree is damaged:
  // the metric is then marked damaged (markDamaged), nothing was changed and
  // the exclusive lock has been given back. For a metric already known
  // damaged, the pages that can still be reached (GetReachablePages).
  std::optional<atree::PageLists> pagesToFree(std::uint32_t metricID, std::uint32_t rootPageNo,
                                              bool damaged);
  // Writes a full page to the metric's tree (append.cc). REQUIRES: the
  // metric's exclusive lock. None when the append failed, which changes
  // nothing: a damaged page of the tree (the metric is marked damaged), a full
  // disk (the space guard is told), anything else (logged). The caller answers
  // ErrUnexpected and gives the lock back.
  std::optional<redo::Report> appendDataPage(const atree::AppendDataPageReq& req);
  // A single append's outcome from the worker, finished (a new page written
  // and logged) and turned into its answer (append.cc).
  Answer appendOutcome(std::uint32_t metricID, std::uint32_t timestamp, double value,
                       tryAppendMeasureResult r);
  // Waits until the connection's pending single append, if any, has its
  // answer out: sent by the worker, or finished here and written to conn.
  void settleAppend(ByteSink& conn, PendingAnswer& pending);
  // Puts the metric into damaged_ and logs it the first time.
  void markDamaged(std::uint32_t metricID, const Error& err);
  // A damaged metric whose pages were all given up (deleted, or its measures
  // deleted) is sound again.
  void forgetDamage(std::uint32_t metricID);
  // The page store's report of a page that fails its check: logged once.
  void reportDamagedPage(atree::PageKind kind, std::uint32_t pageNo, const Error& err);
  // Answers ErrUnexpected and returns true when the metric is damaged.
  bool refuseDamaged(ByteSink& conn, std::uint32_t metricID);
  // Start-up recovery (recovery.cc, file steps in durability/recovery.h): brings the metric
  // table and the free lists to the state of the last durable change, creates
  // the log writer and replays interrupted page appends. Aborts on failure.
  void recovery();
  // One REDO file left by a page append whose record never became durable.
  // How one REDO file was handled.
  enum class REDOOutcome { kApplied, kAlreadyLogged, kIncompleteDeleted };
  // Errors: a file that cannot be read (other than one never completed), its
  // metric unknown. An incomplete file that cannot be deleted is no error: the
  // process stops with RemoveREDOFileFailed.
  [[nodiscard]] Result<REDOOutcome> replayREDOFile(const std::string& path);
  // After replay: every metric's tree must end at the page the recovered
  // state knows as its last (recovery.cc). Aborts when the tree holds pages
  // of acknowledged changes that the log lost; marks damaged the metrics
  // whose index pages fail their check or whose tree ends short.
  void checkTrees();
  // A tree one data page ahead of the metric: takes the page's entry out when
  // the page holds exactly the metric's in-memory page (recovery.h, 1b), and
  // returns whether it did. Errors: the page store's. A tree that still ends
  // elsewhere after the entry is taken out stops the process
  // (ReplayChangesFailed): the log lost acknowledged changes.
  [[nodiscard]] Result<bool> rollBackUnloggedAppend(std::uint32_t metricID, const _metric& m,
                                                    std::uint32_t dataPageNo);
  // Snapshots of the worker's state (recovery.cc; the file in
  // durability/snapshot.h). dumpSnapshot runs on the worker thread, or on
  // Start's thread during recovery; it returns the failures dumpSnapshotFile
  // returns and stops the process where that does (a previous file that
  // cannot be deleted).
  [[nodiscard]] Status dumpSnapshot(std::int64_t logNumber);
  [[nodiscard]] Status loadSnapshot(const std::string& fileName);
  [[nodiscard]] Result<bool> verifySnapshot(const std::string& fileName);
  SnapshotState snapshotState();
  // Blocks until the batch holding a record is durable and applied. (Waking
  // each waiter through a Signal of its own measured slower: the worker then
  // pays one wake-up per caller instead of one broadcast per batch.)
  // False when the record could not be logged (the server is stopping).
  static bool waitApplied(const std::shared_ptr<WaitHandle>& handle) {
    handle->wait();
    return !handle->failed();
  }
  // Called by the log writer after a failed flush (its handles closed as
  // failed): waits, within a bound, for the change requests in flight to be
  // answered, then returns so that the writer ends the process.
  void onLogFailure(const Error& err);

  // Set by New, read-only afterwards.
  std::string dir_;
  std::string databaseName_;
  std::string redoDir_;
  std::int64_t tcpPort_;
  std::int64_t maxConnsOption_;
  std::chrono::milliseconds sendTimeout_;
  ByteSink* logfile_;
  std::shared_ptr<WaitHandle> exitCh_;
  std::shared_ptr<WaitGroup> waitGroup_;
  fs::FileSystem& fs_;
  Logger logger_;
  SpaceGuard space_;
  const std::uint64_t cacheSize_;  // for the page store, once it opens
  PollPolicy poll_;                 // its own atomics; the worker has a pointer to it

  // The free lists have their own locks; the page store has its own.
  freelist::FreeList dataFreeList_;
  freelist::FreeList indexFreeList_;
  std::unique_ptr<atree::Atree> atree_;  // opened by ListenAndServe, then shared by all
  DamagedMetrics damaged_;               // its own lock

  Worker worker_;
  // Sends the worker's applied single appends' answers; started before the
  // worker, stopped after it.
  AnswerStage answers_;
  std::unique_ptr<txlog::Writer> txlog_;  // created by recovery(), then shared by all
  // Start's thread, then the listener thread, then Stop once that has ended;
  // Close from any thread.
  net::Listener listener_;
  // The threads Stop joins, in the order it ends them. Each is set once, by
  // Start (the log writer's by recovery, within Start), and joined by Stop.
  std::thread acceptThread_;
  std::thread txlogThread_;
  std::thread workerThread_;
  std::atomic<bool> stopAccepting_{false};
  ConnectionSet conns_;
  // Where Start and Stop are; guarded by lifeMu_.
  enum class Life { kNew, kStarting, kStarted, kStopping, kStopped };
  std::mutex lifeMu_;
  std::condition_variable lifeChanged_;
  Life life_ = Life::kNew;
  std::vector<std::function<void()>> attachedStops_;  // guarded by lifeMu_
  // Closed when Stop has ended the server (ListenAndServe waits on it).
  const std::shared_ptr<WaitHandle> stopped_ = std::make_shared<WaitHandle>();
  int port_ = 0;
  // Set once at start, before the first binary accept; the HTTP listener may
  // admit connections earlier, while no cap is known yet.
  std::atomic<int> maxConns_{std::numeric_limits<int>::max()};
  // Page appends in flight (the REDO file and its directory are open).
  std::counting_semaphore<kMaxConcurrentPageAppends> pageAppendSlots_{kMaxConcurrentPageAppends};
  // Connections being served, and those of their threads polling their socket
  // for the next request (awaitNextRequest).
  std::atomic<int> openConns_{0};
  std::atomic<int> pollingConns_{0};
  // Change requests (adds, appends, deletions) between their request and the
  // end of their answer, counted by the epoch they started in: a failed log
  // write moves the epoch on and waits only for the requests of the old one.
  std::atomic<int> changesEpoch_{0};
  std::atomic<int> changesInFlight_[2] = {0, 0};
};

}  // namespace quarvel::database
