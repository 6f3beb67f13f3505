// A connection fed arbitrary bytes: the real request reading and dispatch
// (Database::processRequest) of a real Database on a scratch directory, one
// request after another until the bytes run out or a request fails, as a
// connection thread does. The first byte chooses how many bytes each read of
// the stream returns (a slow socket cuts requests anywhere). Metrics the input
// added are deleted afterwards, so each input starts from (nearly) the same
// state and the files stay small. A server abort is a finding.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>

#include "foundation/bufreader.h"
#include "fuzz_util.h"
#include "server/database.h"

namespace {

using namespace quarvel;

// The server's log lines, shown only when asked for.
class LogSink final : public ByteSink {
 public:
  IoResult Write(std::span<const std::uint8_t> buf) override {
    if (std::getenv("QUARVEL_FUZZ_LOG") != nullptr) (void)!::write(2, buf.data(), buf.size());
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
};

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// Started on first use; stopped when the process exits normally (the static's
// destructor), so that a run's last changes end as on a server's shut-down.
database::Database& TheDatabase() {
  static LogSink log;
  static std::unique_ptr<database::Database> db = [] {
    const std::string dir = fs::JoinPath(fuzz::ScratchDir(), "db");
    const std::string redo = fs::JoinPath(fuzz::ScratchDir(), "redo");
    if (!fs::DefaultFileSystem().MkdirAll(dir) || !fs::DefaultFileSystem().MkdirAll(redo)) {
      std::abort();
    }
    database::Options opts;
    opts.tcp_port = FreePort();
    opts.dir = dir;
    opts.database_name = "fuzz";
    opts.redo_dir = redo;
    opts.logfile = &log;
    opts.exit_ch = std::make_shared<WaitHandle>();
    opts.wait_group = std::make_shared<WaitGroup>();
    opts.min_free_space = 0;  // tmpfs may be small; refusals for space are not the subject
    auto made = database::Database::New(std::move(opts));
    if (!made) std::abort();
    if (Status st = (*made)->Start(); !st) {
      std::fprintf(stderr, "Start: %s\n", st.error().message().c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return *db;
}

constexpr std::uint8_t kTypeAddMetric = 6;

}  // namespace

// An abort of the server is a crash libFuzzer reports, with the input saved.
extern "C" [[noreturn]] void __wrap__ZN7quarvel5AbortEiSt17basic_string_viewIcSt11char_traitsIcEE(
    int code, std::string_view message) {
  std::fprintf(stderr, "server abort %d: %.*s\n", code, static_cast<int>(message.size()),
               message.data());
  std::abort();
}
extern "C" [[noreturn]] void __wrap__ZN7quarvel5AbortEiRKNS_5ErrorE(int code,
                                                                    const quarvel::Error& err) {
  __wrap__ZN7quarvel5AbortEiSt17basic_string_viewIcSt11char_traitsIcEE(code, err.message());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  database::Database& db = TheDatabase();
  if (size == 0) return 0;
  const std::size_t step = data[0] < 128 ? (1u << 30) : (data[0] & 0x7f) + 1u;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  fuzz::MemorySource src(stream, step);
  bufreader::BufferedReader reader(src, database::kConnReadBufSize);
  fuzz::CountingSink out;
  std::set<std::uint32_t> added;
  for (;;) {
    // Where this request starts: what was read so far less what is buffered.
    const std::size_t start = src.pos() - reader.Buffered();
    Status st = db.processRequest(out, reader);
    if (start + 5 <= stream.size() && stream[start] == kTypeAddMetric) {
      added.insert(bin::GetUint32(stream.data() + start + 1));
    }
    if (!st) break;
  }
  for (std::uint32_t id : added) (void)db.DeleteMetric(id);
  return 0;
}
