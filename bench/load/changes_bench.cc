// changes_bench: durable changes per second through the server, with 1, 16 and
// 256 connections, and the log syncs that carried them.
//
// It starts the database program itself in a new temporary directory on a free
// port, so that it can count the log's packets afterwards: the log writer makes
// one write and one fdatasync per packet, so packets per second are syncs per
// second. Every connection sends AddMetric of fresh identifiers one after
// another and waits for each answer (a few client threads poll them), which the server gives only after the
// record is durable and applied; every answer is checked.
//
//   changes_bench [-bin <this program's directory>/database] [-seconds 3] [-conns 1,16,256] [-tmp /tmp]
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

constexpr int kClientThreads = 8;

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
  // A few client threads, each driving a slice of the connections through
  // poll(2): far fewer threads than connections, so the client competes little
  // with the server for the cores, and one descheduled client thread does not
  // hold every connection back.
  const int clientThreads = std::min(conns, kClientThreads);
  std::vector<PhaseResult> parts(clientThreads);
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clientThreads; ++c) {
    threads.emplace_back([&, c] {
      PhaseResult& part = parts[c];
      std::vector<int> mine;
      for (int i = c; i < conns; i += clientThreads) mine.push_back(i);
      std::vector<std::uint32_t> ids(mine.size());
      std::vector<Clock::time_point> sentAt(mine.size());
      std::vector<pollfd> fds(mine.size());
      auto sendNext = [&](std::size_t k) {
        std::uint8_t req[7] = {6, 0, 0, 0, 0, 2, 0};
        quarvel::bin::PutUint32(&req[1], ++ids[k]);
        sentAt[k] = Clock::now();
        if (!sockets[mine[k]].WriteAll(req)) {
          std::fprintf(stderr, "write failed\n");
          std::exit(1);
        }
      };
      for (std::size_t k = 0; k < mine.size(); ++k) {
        ids[k] = base + perConn * static_cast<std::uint32_t>(mine[k]);
        fds[k] = {sockets[mine[k]].fd(), POLLIN, 0};
        sendNext(k);
      }
      std::size_t outstanding = mine.size();
      bool stopping = false;
      while (outstanding > 0) {
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) {
          std::perror("poll");
          std::exit(1);
        }
        auto now = Clock::now();
        if (now >= deadline) stopping = true;
        for (std::size_t k = 0; k < mine.size(); ++k) {
          if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          std::uint8_t resp = 0;
          quarvel::IoResult r = sockets[mine[k]].Read(std::span(&resp, 1));
          if (r.n != 1) {
            std::fprintf(stderr, "connection %d: no answer\n", mine[k]);
            std::exit(1);
          }
          part.latenciesUs.push_back(
              std::chrono::duration<double, std::micro>(now - sentAt[k]).count());
          if (resp == 252) {
            ++part.ops;
          } else {
            ++part.failures;
          }
          if (stopping) {
            fds[k].fd = -1;
            --outstanding;
          } else {
            sendNext(k);
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  PhaseResult res;
  for (PhaseResult& p : parts) {
    res.ops += p.ops;
    res.failures += p.failures;
    res.latenciesUs.insert(res.latenciesUs.end(), p.latenciesUs.begin(), p.latenciesUs.end());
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
  // The server built with this program, wherever the build tree is.
  const std::string self = argc > 0 ? argv[0] : "changes_bench";
  std::string* bin = flags.String(
      "bin", (std::filesystem::path(self).parent_path() / "database").string(),
      "the database program");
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
