// The database server program: reads its INI file, starts the Database on a
// thread of its own, and waits for SIGINT or SIGTERM; then it stops the
// Database, which returns once the last batch of the log has been applied and
// its snapshot written.
//
// Exit statuses: 0 after a signal, 1 on a configuration or start-up failure
// (one fatal log line on standard error), 2 on a bad command line, an abort
// code on an internal fault.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/stats.h"
#include "http/http_server.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/format.h"
#include "platform/ini.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "platform/sync.h"
#include "server/database.h"
#include "server/fd_sink.h"
#include "server/pending_answer.h"

namespace {

using quarvel::Result;

// Every step of a change's chain (its connection, the log writer, the page
// syncer, the worker) is a thread woken by the one before. While other
// programs keep every processor busy, a woken thread with the kernel's default
// slice waits for a running program's slice of some milliseconds to end, at
// each step; with 100 us it runs soon after its wake-up. It gets no more
// processor time than before, only sooner. Paired, with 15 busy programs in a
// session of their own, batch ingest over 8 connections ran 40-65% faster;
// on a quiet machine nothing changes.
constexpr std::int64_t kDefaultTimeSliceMicros = 100;
constexpr std::int64_t kMinTimeSliceMicros = 100;
constexpr std::int64_t kMaxTimeSliceMicros = 100'000;

struct Config {
  std::int64_t TcpPort = 0;
  std::string Dir;
  std::string REDODir;
  std::string DatabaseName;
  // Not part of the printed options: the text of those is fixed.
  std::uint64_t MinFreeSpace = quarvel::database::kDefaultMinFreeSpace;
  // The HTTP interface: off while HTTPPort is 0. Not part of the printed
  // starting options, whose text stays as it always was.
  std::int64_t HTTPPort = 0;
  std::string HTTPAddress;
  std::uint64_t HTTPMaxBody = quarvel::http::kDefaultMaxBody;
  std::int64_t HTTPTimeout = quarvel::http::kDefaultIOTimeout.count();
  std::uint64_t CacheSize = quarvel::atree::kDefaultCacheSize;
  // Optional limits; zero where absent (see database.h for what zero means).
  std::int64_t MaxConnections = 0;
  std::int64_t SendTimeoutSeconds = 0;
  quarvel::database::PollMode Polling = quarvel::database::PollMode::kAuto;
  // The time slice every server thread asks the kernel for; 0 keeps the
  // kernel's.
  std::int64_t TimeSliceMicros = kDefaultTimeSliceMicros;

  std::string String() const {
    return fmt::format(
        "starting options:\ntcpPort      = {}\ndir          = {}\nredoDir      = {}\n"
        "databaseName = {}\n",
        TcpPort, Dir, REDODir, DatabaseName);
  }
};

// Checks that tcpPort is an integer, minFreeSpace and cacheSize (when given)
// byte counts, maxConnections and sendTimeout (in seconds, 0 for no limit)
// and polling (auto, on or off) when they are given; Database::New checks the
// rest.
Result<Config> loadConfig(const std::string& path) {
  auto ini = quarvel::ReadIniFile(path);
  if (!ini) return quarvel::Fail(ini.error());
  Config cfg;
  auto port = ini->LookupInt("tcpPort");
  if (!port) return quarvel::Fail("'tcpPort' option is required in config file");
  cfg.TcpPort = *port;
  cfg.Dir = ini->GetString("dir");
  cfg.REDODir = ini->GetString("redoDir");
  cfg.DatabaseName = ini->GetString("databaseName");
  if (ini->Has("minFreeSpace")) {
    auto minFree = ini->LookupInt("minFreeSpace");
    if (!minFree || *minFree < 0) {
      return quarvel::Fail("'minFreeSpace' option must be a number of bytes, 0 or more");
    }
    cfg.MinFreeSpace = static_cast<std::uint64_t>(*minFree);
  }
  if (ini->Has("httpPort")) {
    auto http = ini->LookupInt("httpPort");
    if (!http || *http < 0 || *http > 65535) {
      return quarvel::Fail("'httpPort' option must be a port number (0 or absent: no HTTP)");
    }
    cfg.HTTPPort = *http;
  }
  cfg.HTTPAddress = ini->GetString("httpAddress", "0.0.0.0");
  if (ini->Has("httpMaxBody")) {
    auto limit = ini->LookupInt("httpMaxBody");
    if (!limit || *limit <= 0) {
      return quarvel::Fail("'httpMaxBody' option must be a positive number of bytes");
    }
    cfg.HTTPMaxBody = static_cast<std::uint64_t>(*limit);
  }
  if (ini->Has("httpTimeout")) {
    auto timeout = ini->LookupInt("httpTimeout");
    if (!timeout || *timeout <= 0) {
      return quarvel::Fail("'httpTimeout' option must be a positive number of seconds");
    }
    cfg.HTTPTimeout = *timeout;
  }
  if (ini->Has("cacheSize")) {
    auto cacheSize = ini->LookupInt("cacheSize");
    if (!cacheSize || *cacheSize < 0) {
      return quarvel::Fail("'cacheSize' option must be a number of bytes, 0 or more");
    }
    cfg.CacheSize = static_cast<std::uint64_t>(*cacheSize);
  }
  if (ini->Has("polling")) {
    auto mode = quarvel::database::ParsePollMode(ini->GetString("polling"));
    if (!mode) return quarvel::Fail("'polling' option must be auto, on or off");
    cfg.Polling = *mode;
  }
  if (ini->Has("timeSlice")) {
    auto slice = ini->LookupInt("timeSlice");
    if (!slice || (*slice != 0 && (*slice < kMinTimeSliceMicros || *slice > kMaxTimeSliceMicros))) {
      return quarvel::Fail(fmt::format(
          "'timeSlice' option must be 0 or a number of microseconds from {} to {}",
          kMinTimeSliceMicros, kMaxTimeSliceMicros));
    }
    cfg.TimeSliceMicros = *slice;
  }
  cfg.SendTimeoutSeconds = quarvel::database::kDefaultSendTimeout.count() / 1000;
  for (auto [key, field] : {std::pair{"maxConnections", &cfg.MaxConnections},
                            std::pair{"sendTimeout", &cfg.SendTimeoutSeconds}}) {
    if (!ini->Has(key)) continue;
    auto v = ini->LookupInt(key);
    if (!v || *v < 0) {
      return quarvel::Fail(
          fmt::format("'{}' option must be a non-negative integer in config file", key));
    }
    *field = *v;
  }
  return cfg;
}

void writeStdout(const std::string& text) {
  quarvel::database::FdSink out(STDOUT_FILENO);
  (void)out.Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The HTTP interface, beside the binary protocol: it answers /healthz at once
// and its API once recovery has finished. The Database stops it first when it
// stops.
std::unique_ptr<quarvel::http::HttpServer> startHTTP(const Config& cfg,
                                                     quarvel::database::Database& db) {
  if (cfg.HTTPPort == 0) return nullptr;
  quarvel::http::Options opts;
  opts.address = cfg.HTTPAddress;
  opts.port = static_cast<int>(cfg.HTTPPort);
  opts.max_body = cfg.HTTPMaxBody;
  opts.io_timeout = std::chrono::seconds(cfg.HTTPTimeout);
  opts.db = &db;
  opts.data_file = cfg.Dir + "/" + cfg.DatabaseName + ".data";
  opts.index_file = cfg.Dir + "/" + cfg.DatabaseName + ".index";
  auto http = quarvel::http::HttpServer::Start(std::move(opts));
  if (!http) quarvel::Fatal(http.error().message());
  writeStdout(fmt::format("http listening on port {}\n", (*http)->port()));
  db.AttachListener([h = http->get()] { h->Stop(); });
  return std::move(*http);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only
  // the main thread takes the signals.
  quarvel::BlockTerminationSignals();
  // Only a connection thread waiting for its client may take the wake-up
  // signal of a pending answer; every other thread inherits it blocked.
  quarvel::database::PendingAnswer::BlockWakeSignal();
  // Every connection thread gets a malloc arena of its own, and glibc gives a
  // thread arena's free top back to the kernel (madvise) as soon as a freed
  // chunk touches it. With hundreds of connection threads each request then
  // pays a madvise and the TLB shoot-down it sends to every core; the server's
  // memory is small, so keep what was once allocated.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Setting the trim threshold also fixes glibc's mmap threshold at its
  // 128 KiB default, and a batch of 10,000 measures (160 KB as decoded, and
  // again as its log record) is larger: each would be a fresh mmap, its
  // pages faulted in, and a munmap with a TLB shoot-down, per request. Above
  // the largest batch (65,535 measures, 1 MiB) and a group commit's packet,
  // such buffers come from the arenas and are reused.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);

  const std::string programName = argc > 0 ? argv[0] : "database";
  quarvel::FlagSet flags(programName);
  flags.SetUsage([&flags, &programName] {
    std::ostream& out = flags.Output();
    out << "Quarvel project. Database. Version: 1.0\n"
        << "\ndatabase.ini example:\n\ntcpPort      = 12345\ndir          = ../../datadir\n"
           "redoDir      = ../../datadir\ndatabaseName = test\n\n"
        << "Usage:\n\t" << programName << " -c path/to/config.ini\n\n";
    flags.PrintDefaults();
  });
  std::string* configPath = flags.String("c", "database.ini", "path to *.ini config file");
  quarvel::ParseResult parsed = flags.Parse(argc, argv);
  if (!parsed.ok()) return parsed.exit_code();

  auto cfg = loadConfig(*configPath);
  if (!cfg) quarvel::Fatal(cfg.error().message());
  // Still the only thread: every thread of the server inherits the slice.
  std::string sliceFailure;
  if (cfg->TimeSliceMicros != 0) {
    if (quarvel::Status st =
            quarvel::RequestTimeSlice(std::chrono::microseconds(cfg->TimeSliceMicros));
        !st) {
      sliceFailure = st.error().message();
    }
  }

  auto exitCh = std::make_shared<quarvel::WaitHandle>();
  auto waitGroup = std::make_shared<quarvel::WaitGroup>();
  static quarvel::database::FdSink logfile(STDOUT_FILENO);

  quarvel::database::Options opts;
  opts.tcp_port = cfg->TcpPort;
  opts.dir = cfg->Dir;
  opts.database_name = cfg->DatabaseName;
  opts.redo_dir = cfg->REDODir;
  opts.logfile = &logfile;
  opts.exit_ch = exitCh;
  opts.wait_group = waitGroup;
  opts.min_free_space = cfg->MinFreeSpace;
  opts.cache_size = cfg->CacheSize;
  opts.max_connections = cfg->MaxConnections;
  opts.send_timeout =
      std::chrono::seconds(std::min<std::int64_t>(cfg->SendTimeoutSeconds, 1 << 30));
  opts.poll_mode = cfg->Polling;
  auto db = quarvel::database::Database::New(std::move(opts));
  if (!db) quarvel::Fatalf("database.New: {}\n", db.error().message());

  (void)quarvel::stats::Global();  // the uptime counts from here
  std::unique_ptr<quarvel::database::Database> server = std::move(*db);
  // Start-up (recovery included) runs beside the HTTP interface, which
  // answers /healthz meanwhile. A signal during start-up stops the server
  // once it has started (Stop waits for Start).
  try {
    std::thread([s = server.get()] {
      ::pthread_setname_np(::pthread_self(), "start");
      if (quarvel::Status st = s->Start(); !st) quarvel::Fatal(st.error().message());
    }).detach();
  } catch (const std::system_error& e) {
    quarvel::Fatalf("start listener: {}", e.what());
  }

  writeStdout(fmt::format("database {} started on port {}.\n{}\n",
                          quarvel::Quote(cfg->DatabaseName), cfg->TcpPort, cfg->String()));
  if (!sliceFailure.empty()) {
    quarvel::Logger(STDOUT_FILENO).Printf("time slice left to the kernel: {}", sliceFailure);
  }
  std::unique_ptr<quarvel::http::HttpServer> http = startHTTP(*cfg, *server);

  (void)quarvel::WaitForTerminationSignal();
  server->Stop();
  writeStdout("database stopped.\n");
  http.reset();
  server.reset();
  return 0;
}
