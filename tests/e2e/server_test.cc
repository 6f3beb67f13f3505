// The database program through its real binary: command line, configuration,
// start and stop, and the wire protocol over raw loopback sockets.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "foundation/bin.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "testutil/server_process.h"
#include "testutil/shared_server.h"

namespace quarvel {
namespace {

using testutil::ChildProcess;
using testutil::RunProgram;
using testutil::RunResult;
using testutil::ServerProcess;

using Bytes = std::vector<std::uint8_t>;

// ---- request encoding and response reading ----

void put32(Bytes& b, std::uint32_t v) {
  // Low byte first, whatever the host's byte order: 1000 (0x3E8) goes out as E8 03 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Seven bytes: the request type 6, the identifier in four, then type and digits. The answer is one
// byte on success and three on an error, so a caller of Conn::call has to pick the size it
// expects.
Bytes addMetric(std::uint32_t id, std::uint8_t type, std::uint8_t digits) {
  Bytes b = {6};
  put32(b, id);
  b.push_back(type);
  b.push_back(digits);
  return b;
}
Bytes idRequest(std::uint8_t type, std::uint32_t id) {
  Bytes b = {type};
  put32(b, id);
  return b;
}
Bytes getMetric(std::uint32_t id) { return idRequest(5, id); }
Bytes deleteMetric(std::uint32_t id) { return idRequest(12, id); }
Bytes currentValues(const std::vector<std::uint32_t>& ids) {
  // The count takes two bytes, low byte first, so a list longer than 65535 identifiers would not
  // match the count sent.
  Bytes b = {2, static_cast<std::uint8_t>(ids.size()), static_cast<std::uint8_t>(ids.size() >> 8)};
  for (auto id : ids) put32(b, id);
  return b;
}

const Bytes kSuccess = {252};
// An error answer is 253 and a two-byte code, low byte first: errorResp(7) is 253, 7, 0.
Bytes errorResp(std::uint16_t code) {
  return {253, static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8)};
}

// One client connection that speaks raw bytes. It does not parse answers, so what a test leaves
// unread stays in the stream and becomes the start of its next read.
class Conn {
 public:
  // A failed dial is recorded with ADD_FAILURE, because gtest's ASSERT macros cannot be used in a
  // constructor. The object then exists without a connected socket, and the test carries on with
  // it.
  explicit Conn(const std::string& addr) {
    auto s = net::Dial(addr);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    sock_ = std::move(*s);
    (void)sock_.SetReadTimeout(std::chrono::seconds(20));
  }
  // A failed ASSERT leaves only this function, not the test: call() still goes on to read after a
  // failed write.
  void send(const Bytes& b) { ASSERT_TRUE(sock_.WriteAll(b)); }
  // Exactly n bytes (fewer when the stream ends or fails first).
  Bytes read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      IoResult r = sock_.Read(std::span(out).subspan(got));
      // Counted before the error is looked at, so bytes that arrive together with an error are
      // kept.
      got += static_cast<std::size_t>(r.n);
      if (r.err) break;
    }
    // A short result is how callers learn of a cut stream or a timeout; comparing it with the
    // expected bytes then fails.
    out.resize(got);
    return out;
  }
  // With respSize above what the server sends, this waits for the read timeout or the close; with
  // respSize below it, the rest is taken for the next answer.
  Bytes call(const Bytes& req, std::size_t respSize) {
    send(req);
    return read(respSize);
  }
  // True when the server has closed the connection.
  bool closedByPeer() {
    // The read consumes a byte if one is waiting, so call this when no answer is due. A timeout or
    // a reset also yields false, as neither is an end of stream.
    std::uint8_t b;
    IoResult r = sock_.Read(std::span(&b, 1));
    return r.n == 0 && r.err && r.err->IsEndOfStream();
  }
  net::Socket& socket() { return sock_; }

 private:
  net::Socket sock_;
};

// A record stream of 16-byte current values: the records, then 254.
std::vector<std::pair<std::uint32_t, std::uint32_t>> readCurrentValues(Conn& c) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (;;) {
    Bytes code = c.read(1);
    if (code.size() != 1) {
      ADD_FAILURE() << "stream cut short";
      return out;
    }
    if (code[0] == 254) return out;
    if (code[0] != 255) {
      ADD_FAILURE() << "unexpected response code " << int(code[0]);
      return out;
    }
    Bytes q = c.read(4);
    std::uint32_t n = bin::GetUint32(q.data());
    // A block is 255, a four-byte count n, then n records of 16 bytes. Two records make 1 + 4 + 32
    // = 37 bytes, after which another 255 or the closing 254 follows.
    Bytes recs = c.read(16 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Keeps the identifier at offset 0 and the timestamp at offset 4 of a record; the remaining
      // eight bytes are skipped.
      out.push_back({bin::GetUint32(&recs[16 * i]), bin::GetUint32(&recs[16 * i + 4])});
    }
  }
}

// ---- the program: command line, configuration, start and stop ----

const std::string kUsage =
    "Quarvel project. Database. Version: 1.0\n"
    "\ndatabase.ini example:\n\ntcpPort      = 12345\ndir          = ../../datadir\n"
    "redoDir      = ../../datadir\ndatabaseName = test\n\n"
    "Usage:\n\tdatabase -c path/to/config.ini\n\n"
    "  -c string\n    \tpath to *.ini config file (default \"database.ini\")\n";

// The working directory matters because the default configuration path, database.ini, is relative.
// argv0 is set apart from the full path of the binary.
RunResult runDatabase(const std::vector<std::string>& args, const std::string& cwd) {
  ChildProcess::Options o;
  o.binary = testutil::BinPath("database");
  o.argv0 = "database";
  o.args = args;
  o.cwd = cwd;
  return RunProgram(o);
}

// Usage text is expected on standard error even when help is asked for; the status tells the cases
// apart, 0 for help and 2 for a bad flag.
TEST(DatabaseProgram, CommandLine) {
  std::string dir = testutil::MakeTempDir();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-c"}, 2, "flag needs an argument: -c\n" + kUsage},
  };
  for (const Case& c : cases) {
    RunResult r = runDatabase(c.args, dir);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

// A fatal line: the local date and time, then the message.
std::string fatalLine(const std::string& message) {
  // The message goes into the pattern unescaped, so a dot in it matches any character, and a
  // message with other special characters would need escaping first.
  return "^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + message + "\n$";
}

// The cases also fix where a check happens: a missing or non-numeric port is refused while the
// file is read, whereas port 0 parses and is refused by database.New. With both Dir and
// DatabaseName missing, Dir is the one reported.
TEST(DatabaseProgram, ConfigurationErrorsEndWithStatusOne) {
  struct Case {
    std::string name;
    std::string ini;  // empty: no file
    std::string message;
  } cases[] = {
      {"no file", "", "open database.ini: no such file or directory"},
      {"port not a number", "tcpPort = abc\ndir = d\nredoDir = d\ndatabaseName = n\n",
       "'tcpPort' option is required in config file"},
      {"no port", "dir = d\nredoDir = d\ndatabaseName = n\n",
       "'tcpPort' option is required in config file"},
      {"port zero", "tcpPort = 0\ndir = d\nredoDir = d\ndatabaseName = n\n",
       "database.New: TCPPort option is required"},
      {"no dir and no name", "tcpPort = 5\nredoDir = d\n", "database.New: Dir option is required"},
      {"no name", "tcpPort = 5\ndir = d\nredoDir = d\n",
       "database.New: DatabaseName option is required"},
      {"no redo dir", "tcpPort = 5\ndir = d\ndatabaseName = n\n",
       "database.New: RedoDir option is required"},
      {"keys in a section", "[server]\ntcpPort = 5\ndir = d\nredoDir = d\ndatabaseName = n\n",
       "'tcpPort' option is required in config file"},
      {"reserve not a number",
       "tcpPort = 5\ndir = d\nredoDir = d\ndatabaseName = n\nminFreeSpace = 64M\n",
       "'minFreeSpace' option must be a number of bytes, 0 or more"},
      {"negative reserve",
       "tcpPort = 5\ndir = d\nredoDir = d\ndatabaseName = n\nminFreeSpace = -1\n",
       "'minFreeSpace' option must be a number of bytes, 0 or more"},
      {"cache size not a number",
       "tcpPort = 5\ndir = d\nredoDir = d\ndatabaseName = n\ncacheSize = 64M\n",
       "'cacheSize' option must be a number of bytes, 0 or more"},
      {"negative cache size",
       "tcpPort = 5\ndir = d\nredoDir = d\ndatabaseName = n\ncacheSize = -1\n",
       "'cacheSize' option must be a number of bytes, 0 or more"},
      {"polling neither auto, on nor off",
       "tcpPort = 5\ndir = d\nredoDir = d\ndatabaseName = n\npolling = sometimes\n",
       "'polling' option must be auto, on or off"},
      {"time slice below the kernel's shortest",
       "tcpPort = 5\ndir = d\nredoDir = d\ndatabaseName = n\ntimeSlice = 50\n",
       "'timeSlice' option must be 0 or a number of microseconds from 100 to 100000"},
      {"time slice not a number",
       "tcpPort = 5\ndir = d\nredoDir = d\ndatabaseName = n\ntimeSlice = 1ms\n",
       "'timeSlice' option must be 0 or a number of microseconds from 100 to 100000"},
  };
  for (const Case& c : cases) {
    // A new directory per case keeps one case's database.ini from being picked up by the next,
    // above all by the case that needs the file to be absent.
    std::string dir = testutil::MakeTempDir();
    if (!c.ini.empty()) testutil::WriteFile(dir + "/database.ini", c.ini);
    RunResult r = runDatabase({}, dir);
    EXPECT_EQ(r.status, 1) << c.name;
    // regex_match has to cover the whole of standard error, so any extra line before or after the
    // fatal one fails the case.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(fatalLine(c.message)))) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// Both signals must lead to the same orderly end: status 0, the closing line last on standard
// output and nothing on standard error.
TEST(DatabaseProgram, StartsPrintsItsOptionsAndStopsOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto server = ServerProcess::Start();
    ASSERT_TRUE(server) << ServerProcess::LastError();
    std::string expected = fmt::format(
        "database \"test\" started on port {0}.\nstarting options:\ntcpPort      = {0}\n"
        "dir          = {1}\nredoDir      = {1}\ndatabaseName = test\n\n",
        server->port(), server->dir());
    // Usually first, but the listener's log line may overtake it, and the
    // start is reported as soon as that line is seen.
    EXPECT_TRUE(server->process().WaitForStdout(expected)) << server->Stdout();
    // Taken again after the wait, so that the searches below run on output that already holds the
    // options block.
    std::string out = server->Stdout();
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} database started\\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(" page decoder: (avx512-vbmi2|bmi2|portable)\\n")))
        << out;
    EXPECT_EQ(server->Stop(sig), 0);
    // Read again once the process has ended, since the closing line is written during the stop.
    out = server->Stdout();
    EXPECT_TRUE(out.ends_with("database stopped.\n")) << out;
    EXPECT_EQ(server->Stderr(), "");
  }
}

TEST(DatabaseProgram, PortInUseEndsWithStatusOne) {
  // Port 0 lets the system choose a free port. The listener stays open to the end of the test,
  // which is what makes the server's own listen fail.
  auto taken = net::Listener::Listen(0);
  ASSERT_TRUE(taken);
  ServerProcess::Options opts;
  opts.port = taken->Port();
  // The start line is not going to appear here, so Start must not wait for it; the test waits for
  // the exit instead.
  opts.waitStarted = false;
  auto server = ServerProcess::Start(opts);
  ASSERT_TRUE(server) << ServerProcess::LastError();
  EXPECT_EQ(server->process().Wait(), 1);
  EXPECT_TRUE(std::regex_search(
      server->Stderr(), std::regex("net\\.Listen: .*address already in use; port=" +
                                   std::to_string(taken->Port()) + "\\n$")))
      << server->Stderr();
}

TEST(DatabaseProgram, APageStoreThatCannotOpenEndsWithStatusOne) {
  // The data directory cannot be made: a regular file stands where its parent
  // should be.
  std::string base = testutil::MakeTempDir();
  testutil::WriteFile(base + "/file", "");
  std::string unmakeable = base + "/file/data";
  testutil::WriteFile(base + "/database.ini",
                      testutil::DatabaseIni(testutil::FreePort(), unmakeable, unmakeable, "test"));
  ChildProcess::Options c;
  c.binary = testutil::BinPath("database");
  c.args = {"-c", "database.ini"};
  c.cwd = base;
  RunResult r = RunProgram(c);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(" atree\\.New: .+\\n$"))) << r.err;
}

// Two runs share one base directory: the first makes the directories and adds metric 7, the second
// has to find that metric again. Both must leave a snapshot on stopping.
TEST(DatabaseProgram, MakesMissingDirectoriesAndLogsItsSnapshots) {
  // A fresh installation: neither the data nor the REDO directory exists yet,
  // and both are nested below directories that do not exist either.
  std::string base = testutil::MakeTempDir();
  // Relative on purpose: the program resolves these against its working directory, base, so the
  // checks below put base in front.
  const std::string dir = "var/data";
  const std::string redoDir = "var/redo/pages";
  const int port = testutil::FreePort();
  testutil::WriteFile(base + "/database.ini", testutil::DatabaseIni(port, dir, redoDir, "test"));
  for (int round = 0; round < 2; ++round) {
    ChildProcess::Options c;
    c.binary = testutil::BinPath("database");
    c.args = {"-c", "database.ini"};
    c.cwd = base;
    auto child = ChildProcess::Spawn(c);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitForStdout("database started")) << child->Stdout() << child->Stderr();
    {
      // The inner scope closes this connection before the signal is sent.
      Conn conn("127.0.0.1:" + std::to_string(port));
      if (round == 0) {
        EXPECT_EQ(conn.call(addMetric(7, 2, 1), 1), kSuccess);
      } else {
        // The metric added in the first round came back from the new directories.
        EXPECT_EQ(conn.call(getMetric(7), 7), (Bytes{251, 7, 0, 0, 0, 2, 1}));
      }
    }
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(), 0) << child->Stderr();
    const std::string out = child->Stdout();
    // The snapshot of the shut-down, with its size and how long it took.
    std::smatch m;
    // The \1 ties the "written" line to the same snapshot number as the "writing" line, and the
    // lazy group lets other log lines stand between them. m points into out, so out has to outlive
    // its use.
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex("\\d\\d:\\d\\d:\\d\\d snapshot (\\d+): writing 1 metrics\\n"
                           "(?:.*\\n)*?\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d snapshot \\1: "
                           "written, (\\d+) bytes in \\d+ ms\\n")))
        << out;
    // The first group names the file and the second is the size the log claims, so the log is
    // checked against the disk.
    EXPECT_EQ(std::filesystem::file_size(base + "/" + dir + "/" + m[1].str() + ".snapshot"),
              std::stoull(m[2].str()));
  }
  // The mask can be read only by setting it, hence the zero and the immediate restore. The server
  // inherits it, so the expected mode follows it: with 022, 0770 becomes 0750.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const std::string& d : {dir, redoDir}) {
    struct stat st;
    ASSERT_EQ(::stat((base + "/" + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 0777, 0770u & ~mask) << d;
  }
  EXPECT_TRUE(std::filesystem::exists(base + "/" + dir + "/test.data"));
}

// ---- the wire protocol ----

class ServerTest : public testutil::SharedServerTest<ServerTest> {
 protected:
  // Waits until the server's log holds a line with text.
  static bool logged(const std::string& text) {
    return server_->process().WaitForStdout(text, std::chrono::seconds(10));
  }
  // A fresh metric identifier per call, so that tests share one server.
  static std::uint32_t freshID() { return nextID_++; }

  // A plain integer without a lock: take identifiers on the test's main thread, before any worker
  // threads start.
  static std::uint32_t nextID_;
};
// Starting at 1000 leaves the small identifiers that some requests use literally, such as 1, 2 and
// 3, out of the range handed out.
std::uint32_t ServerTest::nextID_ = 1000;

TEST_F(ServerTest, UnknownMessageTypesCloseOnlyThatConnection) {
  // Opened before the bad requests and used after them, to show that an existing connection
  // survives the closing of the others.
  Conn other(server_->addr());
  for (std::uint8_t type : {0, 7, 9, 13, 200, 251}) {
    Conn c(server_->addr());
    c.send({type, 1, 2, 3});
    EXPECT_TRUE(c.closedByPeer()) << int(type);
    EXPECT_TRUE(logged(fmt::format(" unknown messageType: {}\n", type))) << int(type);
  }
  std::uint32_t id = freshID();
  EXPECT_EQ(other.call(addMetric(id, 2, 1), 1), kSuccess);
}

TEST_F(ServerTest, CutShortBodiesAreLoggedAndExecuteNothing) {
  std::uint32_t id = freshID();
  // Each request stops at a different point of its body, and the log must name that point. For
  // example 2, 2 0, 1 0 0 0 announces two identifiers and brings one, so the second, #1, is
  // reported. The add carries three of its identifier's four bytes.
  struct Case {
    Bytes bytes;
    std::string log;
  } cases[] = {
      {{6, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), 0},
       "proto.ReadAddMetricReq: read req: "},
      {{5, 1}, "proto.ReadGetMetricReq: read req: "},
      {{12}, "proto.ReadDeleteMetricReq: read req: "},
      {{2, 2, 0, 1, 0, 0, 0}, "proto.ListCurrentValuesReq: read metricID (#1): "},
      {{11, 1, 0, 0, 0, 2, 0}, "proto.ReadAppendMeasuresReq: read timestamp (#0): "},
      {{10, 1, 0, 0, 0, 1, 2, 3, 4, 5}, "proto.ReadAppendMeasureReq: read req: "},
      {{1, 1, 0}, "proto.ReadDeleteMeasuresReq: read req: "},
  };
  for (const Case& c : cases) {
    Conn conn(server_->addr());
    conn.send(c.bytes);
    // Closing just the sending half gives the server its end of stream while this side can still
    // read and see the server close.
    ASSERT_TRUE(conn.socket().ShutdownWrite());
    EXPECT_TRUE(conn.closedByPeer()) << c.log;
    EXPECT_TRUE(logged(c.log)) << c.log;
  }
  // The cut add was never executed.
  Conn conn(server_->addr());
  EXPECT_EQ(conn.call(getMetric(id), 3), errorResp(1));
}

// Four requests go out in one write: add, get, delete, get. The two gets are identical, so only
// execution in order gives the value first and "not found" afterwards.
TEST_F(ServerTest, RequestsSentBackToBackAreAnsweredInOrder) {
  std::uint32_t id = freshID();
  Conn c(server_->addr());
  Bytes both = addMetric(id, 1, 4);
  Bytes get = getMetric(id);
  both.insert(both.end(), get.begin(), get.end());
  Bytes del = deleteMetric(id);
  both.insert(both.end(), del.begin(), del.end());
  both.insert(both.end(), get.begin(), get.end());
  c.send(both);
  Bytes want = {252, 251};
  put32(want, id);
  // The rest of the value (type 1, digits 4), the success of the deletion, then error 1. With the
  // two leading bytes and the identifier this makes 12 bytes.
  want.insert(want.end(), {1, 4, 252, 253, 1, 0});
  EXPECT_EQ(c.read(want.size()), want);
}

TEST_F(ServerTest, APeerClosingBetweenRequestsLogsNothing) {
  std::string before = server_->Stdout();
  {
    Conn c(server_->addr());
    EXPECT_EQ(c.call(getMetric(freshID()), 3), errorResp(1));
  }
  // A later request's answer shows the server has handled the close.
  Conn c(server_->addr());
  EXPECT_EQ(c.call(getMetric(freshID()), 3), errorResp(1));
  // Gives a stray log line time to reach the captured output before the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server_->Stdout(), before);
}

// The steps depend on one another and run in order on one connection. They also pin which check
// wins: type 5 with 9 digits gives error 4, so digits are checked before the type, which gives 3.
// Seven digits pass and eight do not. Adding a again gives 2 even though type and digits differ.
TEST_F(ServerTest, RegistryRules) {
  std::uint32_t a = freshID(), b = freshID(), c = freshID();
  struct Step {
    Bytes req;
    Bytes resp;
  } steps[] = {
      {addMetric(0, 5, 9), errorResp(7)},  // the first rule that fails: the empty id
      {addMetric(a, 5, 9), errorResp(4)},
      {addMetric(a, 5, 7), errorResp(3)},
      {addMetric(a, 0, 0), errorResp(3)},
      {addMetric(a, 2, 8), errorResp(4)},
      {addMetric(a, 2, 7), kSuccess},
      {addMetric(a, 1, 0), errorResp(2)},
      {getMetric(0), errorResp(1)},
      {getMetric(b), errorResp(1)},
      {deleteMetric(b), errorResp(1)},
      {addMetric(b, 1, 0), kSuccess},
      {deleteMetric(b), kSuccess},
      {deleteMetric(b), errorResp(1)},
      {getMetric(b), errorResp(1)},
      {addMetric(b, 2, 3), kSuccess},  // the identifier is free again
      {addMetric(c, 1, 2), kSuccess},
  };
  Conn conn(server_->addr());
  for (const Step& s : steps) {
    // The expected answer sets how much is read, so after one mismatch of length the later steps
    // may fail as well.
    EXPECT_EQ(conn.call(s.req, s.resp.size()), s.resp) << int(s.req[0]) << " " << int(s.req[1]);
  }
  Bytes value = {251};
  put32(value, a);
  value.insert(value.end(), {2, 7});
  EXPECT_EQ(conn.call(getMetric(a), 7), value);

  // Current values: in request order, unknown identifiers left out, metrics
  // without measures at timestamp 0.
  conn.send(currentValues({b, 999999, a, b}));
  auto values = readCurrentValues(conn);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {{b, 0}, {a, 0}, {b, 0}};
  EXPECT_EQ(values, want);
  conn.send(currentValues({}));
  // An empty request gets the end mark alone, with no block before it.
  EXPECT_EQ(conn.read(1), Bytes{254});
}

// Eight connections race to add the same identifier in each of 20 rounds. The check for a
// duplicate and the add must act as one step in the server, or two of them could succeed.
TEST_F(ServerTest, ConnectionsAddingOneIdentifierAtOnceGetOneSuccess) {
  constexpr int kConns = 8;
  std::vector<std::unique_ptr<Conn>> conns;
  // Connected before the first round, so that dialing does not spread the adds out in time.
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<Conn>(server_->addr()));
  for (int round = 0; round < 20; ++round) {
    std::uint32_t id = freshID();
    std::vector<Bytes> answers(kConns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConns; ++i) {
      // i is captured by value because the loop goes on changing it. Each thread writes just its
      // own element of answers, and the join comes before the reading, so no lock is needed.
      threads.emplace_back([&, i] {
        answers[i] = conns[i]->call(addMetric(id, 2, 0), 1);
        // The length of the answer is known only from its first byte: 252 stands alone, 253 has
        // two more bytes to fetch.
        if (answers[i] == Bytes{253}) {
          Bytes rest = conns[i]->read(2);
          answers[i].insert(answers[i].end(), rest.begin(), rest.end());
        }
      });
    }
    for (auto& t : threads) t.join();
    int successes = 0, duplicates = 0;
    for (const Bytes& a : answers) {
      successes += a == kSuccess;
      duplicates += a == errorResp(2);
    }
    EXPECT_EQ(successes, 1) << "round " << round;
    EXPECT_EQ(duplicates, kConns - 1) << "round " << round;
  }
}

TEST_F(ServerTest, ManyConnectionsShareLogPackets) {
  // Each add is answered only after its record is durable; many at once must
  // still all be answered (they share the writer's batches).
  constexpr int kConns = 32;
  std::vector<std::thread> threads;
  // Ints rather than bools: vector<bool> packs its elements into shared words, and threads writing
  // neighbouring ones would race.
  std::vector<int> ok(kConns, 0);
  std::uint32_t base = nextID_;
  // Reserves 320 identifiers in one step, so the threads need not touch nextID_. Thread i takes
  // base + i * 10 up to base + i * 10 + 9, the last being base + 319.
  nextID_ += kConns * 10;
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back([&, i] {
      Conn c(server_->addr());
      for (int j = 0; j < 10; ++j) {
        ok[i] += c.call(addMetric(base + i * 10 + j, 1, 0), 1) == kSuccess;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(ok[i], 10);
  Conn c(server_->addr());
  // The first and the last identifier of the range; unknown ones are left out of the answer, so
  // two records mean both exist.
  c.send(currentValues({base, base + kConns * 10 - 1}));
  EXPECT_EQ(readCurrentValues(c).size(), 2u);
  // Every acknowledged add is in the log, and concurrent ones shared packets
  // (one write and one sync each): fewer packets than records.
  long packets = 0, addRecords = 0;
  for (const auto& e : std::filesystem::directory_iterator(server_->dir())) {
    if (e.path().extension() != ".changes") continue;
    std::ifstream in(e.path(), std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A packet is a 12-byte header, whose first four bytes hold the length of what follows, and
    // then the records. Two adds give a length of 14, and the next packet starts 26 bytes on.
    for (std::size_t off = 0; off + 12 <= data.size();) {
      std::uint32_t len = bin::GetUint32(&data[off]);
      for (std::size_t r = off + 12; r < off + 12 + len && r < data.size();) {
        // Only adds and deletions of metrics without pages reach this log:
        // both are 7 bytes (a deletion's two empty page lists are one byte each).
        if (data[r] != 1 && data[r] != 2) break;
        std::uint32_t id = bin::GetUint32(&data[r + 1]);
        // The server is shared, so its log holds other tests' records too; the range test picks
        // out this test's adds.
        addRecords += data[r] == 1 && id >= base && id < base + kConns * 10;
        r += 7;
      }
      // Moves by the stored length and not by where the record loop stopped, so a packet left
      // early does not upset the walk.
      off += 12 + len;
      ++packets;
    }
  }
  EXPECT_EQ(addRecords, kConns * 10);
  // Every packet in the log is counted, those of other tests included, so the limit of 320 holds
  // for the whole log.
  EXPECT_LT(packets, kConns * 10);
}

TEST_F(ServerTest, APeerClosingInsideAnAnswerDoesNotHurtTheServer) {
  // Many requests written at once and the socket closed without reading: the
  // server's writes fail (no SIGPIPE), the connection ends, others go on.
  std::uint32_t id = freshID();
  {
    Conn c(server_->addr());
    Bytes many;
    // Each request is 3 + 12 = 15 bytes, so 30000 bytes go out in one write with 2000 answers due.
    for (int i = 0; i < 2000; ++i) {
      Bytes r = currentValues({1, 2, 3});
      many.insert(many.end(), r.begin(), r.end());
    }
    c.send(many);
  }
  Conn c(server_->addr());
  EXPECT_EQ(c.call(addMetric(id, 1, 1), 1), kSuccess);
}

// The slice the kernel gives a thread ("se.slice" in its sched file, in
// nanoseconds); nothing where the kernel does not show it.
std::optional<long long> threadSlice(const std::string& schedFile) {
  std::ifstream in(schedFile);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix and does not search the rest of the line.
    if (line.rfind("se.slice", 0) != 0) continue;
    return std::stoll(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

// Every thread of the server runs with the slice timeSlice asks for, threads
// made long after the start (a connection's) as well; 0 leaves the kernel's.
TEST(DatabaseProgram, EveryThreadRunsWithTheTimeSliceOfItsConfiguration) {
  // The test's own thread supplies the reference for the "timeSlice = 0" case, so its slice must
  // still be the kernel's when this is read.
  const std::optional<long long> kernelDefault = threadSlice("/proc/thread-self/sched");
  if (!kernelDefault) GTEST_SKIP() << "this kernel does not show its threads' slices";
  {
    // A kernel before custom slices accepts the request and ignores it.
    OneShot<std::optional<long long>> probe;
    // Done in a thread of its own so that the changed slice ends with it and the test's main
    // thread keeps the default.
    std::thread([&probe] {
      (void)RequestTimeSlice(std::chrono::microseconds(300));
      probe.set(threadSlice("/proc/thread-self/sched"));
    }).join();
    // The request was 300 microseconds and the kernel reports nanoseconds, hence 300'000.
    if (probe.get() != 300'000) GTEST_SKIP() << "this kernel does not honour custom slices";
  }
  // The option is in microseconds, the expected slice in nanoseconds: 2000 becomes 2'000'000.
  // Without the option the server is expected to use 100 microseconds.
  struct Case {
    std::string ini;
    long long slice;
  } cases[] = {
      {"", 100'000},
      {"timeSlice = 2000\n", 2'000'000},
      {"timeSlice = 0\n", *kernelDefault},
  };
  for (const Case& c : cases) {
    testutil::ServerProcess::Options opts;
    opts.extraIni = c.ini;
    auto server = testutil::ServerProcess::Start(opts);
    ASSERT_TRUE(server) << testutil::ServerProcess::LastError();
    // The connection's thread exists once the server has answered on it.
    Conn conn(server->addr());
    // This server is new and holds no metrics, so asking for metric 1 gives error 1.
    EXPECT_EQ(conn.call(getMetric(1), 3), errorResp(1));
    int threads = 0;
    const std::string tasks = "/proc/" + std::to_string(server->process().pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      const std::optional<long long> slice = threadSlice(task.path().string() + "/sched");
      if (!slice) continue;  // the thread ended meanwhile
      EXPECT_EQ(*slice, c.slice) << c.ini << " thread " << task.path().filename();
      ++threads;
    }
    // Without this the test would pass if no thread's slice could be read; at least four threads
    // must have been checked.
    EXPECT_GT(threads, 3) << c.ini;
    EXPECT_EQ(server->Stop(), 0);
  }
}

// The signal follows directly on the answer to an add, with the connection still open, and the
// stop must nevertheless end with status 0 and the closing line.
TEST(DatabaseShutdown, AnInterruptRightAfterStartStillWaitsForTheLastBatch) {
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server) << ServerProcess::LastError();
  Conn c(server->addr());
  EXPECT_EQ(c.call(addMetric(1, 1, 0), 1), kSuccess);
  EXPECT_EQ(server->Stop(SIGINT), 0);
  EXPECT_TRUE(server->Stdout().ends_with("database stopped.\n"));
}

}  // namespace
}  // namespace quarvel
