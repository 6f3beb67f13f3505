// changes_bench: durable changes per second through the server, with 1, 16 and
// 256 connections, and the log syncs that carried them.
//
// It starts the database program itself in a new temporary directory on a free
// port, so that it can count the log's packets afterwards: the log writer makes
// one write and one fdatasync per packet, so packets per second are syncs per
// second. Every connection sends AddMetric of fresh identifiers one after
// another and waits for each answer (one client thread polls them all), which the server gives only after the
// record is durable and applied; every answer is checked.
//
//   changes_bench [-bin build-release/bin/database] [-seconds 3] [-conns 1,16,256] [-tmp /tmp]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/bin.h"
#include "platform/flags.h"
#include "platform/net.h"

namespace {

using Clock = std::chrono::steady_clock;
using quarvel::net::Socket;

// Packets in every changes file of dir: a packet is a 12-byte prefix whose
// first field is the body length.
long countPackets(const std::string& dir) {
  long packets = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".changes") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t off = 0;
    while (off + 12 <= data.size()) {
      std::uint32_t len = quarvel::bin::GetUint32(reinterpret_cast<const std::uint8_t*>(&data[off]));
      off += 12 + len;
      ++packets;
    }
  }
  return packets;
}

struct Server {
  pid_t pid = -1;
  std::string dir;
  int port = 0;
};

Server startServer(const std::string& bin, const std::string& parent) {
  Server s;
  std::string tmpl = parent + "/changes-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  s.dir = tmpl;
  auto probe = quarvel::net::Listener::Listen(0);
  if (!probe) {
    std::fprintf(stderr, "%s\n", probe.error().message().c_str());
    std::exit(1);
  }
  s.port = probe->Port();
  probe->Close();
  std::ofstream(s.dir + "/database.ini")
      << fmt::format("tcpPort = {}\ndir = {}\nredoDir = {}\ndatabaseName = bench\n", s.port, s.dir,
                     s.dir);
  std::string log = s.dir + "/server.log";
  s.pid = ::fork();
  if (s.pid == 0) {
    std::freopen(log.c_str(), "w", stdout);
    ::execl(bin.c_str(), bin.c_str(), "-c", (s.dir + "/database.ini").c_str(), nullptr);
    std::_Exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("database started") != std::string::npos) return s;
    int st;
    if (::waitpid(s.pid, &st, WNOHANG) == s.pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "the server did not start (%s)\n", bin.c_str());
  std::exit(1);
}

struct PhaseResult {
  long ops = 0;
  long failures = 0;
  double seconds = 0;
  long packets = 0;
  std::vector<double> latenciesUs;
};

PhaseResult runPhase(const Server& server, int conns, double seconds, std::uint32_t& nextID) {
  std::vector<Socket> sockets;
  for (int i = 0; i < conns; ++i) {
    auto s = quarvel::net::Dial(fmt::format("127.0.0.1:{}", server.port));
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      std::exit(1);
    }
    sockets.push_back(std::move(*s));
  }
  // Each connection takes identifiers from its own range.
  const std::uint32_t perConn = 10'000'000 / 256;
  std::uint32_t base = nextID;
  nextID += perConn * static_cast<std::uint32_t>(conns);

  long packetsBefore = countPackets(server.dir);
  // One client thread drives every connection through poll(2), so that the
  // client's own threads do not compete with the server's for the cores.
  std::vector<std::uint32_t> ids(conns);
  std::vector<Clock::time_point> sentAt(conns);
  std::vector<pollfd> fds(conns);
  PhaseResult res;
  auto sendNext = [&](int i) {
    std::uint8_t req[7] = {6, 0, 0, 0, 0, 2, 0};
    quarvel::bin::PutUint32(&req[1], ++ids[i]);
    sentAt[i] = Clock::now();
    if (!sockets[i].WriteAll(req)) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
  };
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
  for (int i = 0; i < conns; ++i) {
    ids[i] = base + perConn * static_cast<std::uint32_t>(i);
    fds[i] = {sockets[i].fd(), POLLIN, 0};
    sendNext(i);
  }
  int outstanding = conns;
  bool stopping = false;
  while (outstanding > 0) {
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) {
      std::perror("poll");
      std::exit(1);
    }
    auto now = Clock::now();
    if (now >= deadline) stopping = true;
    for (int i = 0; i < conns; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::uint8_t resp = 0;
      quarvel::IoResult r = sockets[i].Read(std::span(&resp, 1));
      if (r.n != 1) {
        std::fprintf(stderr, "connection %d: no answer\n", i);
        std::exit(1);
      }
      res.latenciesUs.push_back(std::chrono::duration<double, std::micro>(now - sentAt[i]).count());
      if (resp == 252) {
        ++res.ops;
      } else {
        ++res.failures;
      }
      if (stopping) {
        fds[i].fd = -1;
        --outstanding;
      } else {
        sendNext(i);
      }
    }
  }
  res.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  res.packets = countPackets(server.dir) - packetsBefore;
  std::sort(res.latenciesUs.begin(), res.latenciesUs.end());
  return res;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  quarvel::FlagSet flags("changes_bench");
  std::string* bin = flags.String("bin", "build-release/bin/database", "the database program");
  std::int64_t* seconds = flags.Int("seconds", 3, "seconds per phase");
  std::string* connList = flags.String("conns", "1,16,256", "connection counts, comma-separated");
  std::string* parent = flags.String("tmp", "/tmp", "where the server's data directory is made");
  if (auto r = flags.Parse(argc, argv); !r.ok()) return r.exit_code();

  std::vector<int> connCounts;
  std::stringstream ss(*connList);
  for (std::string item; std::getline(ss, item, ',');) connCounts.push_back(std::stoi(item));

  Server server = startServer(*bin, *parent);
  std::uint32_t nextID = 1;
  std::printf("%6s %12s %10s %12s %10s %10s %10s %9s\n", "conns", "changes/s", "syncs/s",
              "changes/sync", "p50 us", "p99 us", "p99.9 us", "failures");
  double single = 0;
  for (int conns : connCounts) {
    PhaseResult r = runPhase(server, conns, static_cast<double>(*seconds), nextID);
    double rate = static_cast<double>(r.ops) / r.seconds;
    if (conns == 1) single = rate;
    std::printf("%6d %12.0f %10.0f %12.1f %10.0f %10.0f %10.0f %9ld", conns, rate,
                static_cast<double>(r.packets) / r.seconds,
                r.packets ? static_cast<double>(r.ops) / static_cast<double>(r.packets) : 0.0,
                percentile(r.latenciesUs, 0.5), percentile(r.latenciesUs, 0.99),
                percentile(r.latenciesUs, 0.999), r.failures);
    if (single > 0 && conns != 1) std::printf("   %.1fx the single connection", rate / single);
    std::printf("\n");
    std::fflush(stdout);
  }
  ::kill(server.pid, SIGTERM);
  int st = 0;
  ::waitpid(server.pid, &st, 0);
  std::filesystem::remove_all(server.dir);
  return 0;
}
