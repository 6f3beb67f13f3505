// Damaged files through the real database binary: a data directory filled by
// the server itself, one file of it damaged the way a disk, an operator or a
// crash can damage it, and the server started on it. Each case says what the
// server must do: refuse to start with the log-damage exit status and a
// message naming the file, or start and serve every acknowledged measure of
// the metrics the damage does not touch, answering Unexpected for the one it
// does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quarvel/client.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "durability/txlog_reader.h"
#include "foundation/bin.h"
#include "testutil/files.h"
#include "testutil/server_process.h"
#include "testutil/temp_dir.h"

namespace quarvel {
namespace {

namespace sfs = std::filesystem;
using ::testing::HasSubstr;
using testutil::ReadBytes;
using testutil::ServerProcess;
using testutil::TempDir;
using testutil::WriteBytes;
using Bytes = std::vector<std::uint8_t>;
using Series = std::vector<std::pair<std::uint32_t, double>>;

constexpr int kKilled = 128 + SIGKILL;
constexpr int kReplayChangesFailed = 28;
constexpr int kGetRecoveryRecipeFailed = 26;
constexpr std::uint16_t kUnexpected = 9;
const std::vector<std::uint32_t> kMetrics = {1, 2, 3};

// What the server acknowledged, per metric, oldest first.
using Acked = std::map<std::uint32_t, Series>;

client::Connection connect(const ServerProcess& s) {
  auto c = client::Connection::Connect(s.addr());
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return std::move(*c);
}

// Oldest first, or the protocol error code (0 for any other failure).
std::variant<Series, std::uint16_t> listAll(client::Connection& c, std::uint32_t id) {
  auto r = c.ListAllInstantMeasures(id);
  if (!r) return r.error().is_protocol() ? r.error().code() : std::uint16_t{0};
  Series out;
  for (const auto& m : *r) out.emplace_back(m.timestamp, m.value);
  std::reverse(out.begin(), out.end());
  return out;
}

// Appends rounds of batches to every metric, each value distinct enough that
// pages fill after a few thousand measures, and records what was answered.
// Stops at the first failed call (the server died) and returns false then.
bool load(client::Connection& c, Acked& acked, int rounds, std::uint32_t& t, std::uint32_t& seed,
          const std::vector<std::uint32_t>& ids, int batchSize) {
  for (int round = 0; round < rounds; ++round) {
    for (std::uint32_t id : ids) {
      std::vector<client::Measure> batch;
      for (int i = 0; i < batchSize; ++i) {
        seed = seed * 1103515245u + 12345u;
        t += 1 + (seed >> 16) % 50;
        batch.push_back({t, static_cast<double>(seed % 2000001) - 1000000});
      }
      if (!c.AppendMeasures({id, batch})) return false;
      for (const auto& m : batch) acked[id].emplace_back(m.timestamp, m.value);
    }
  }
  return true;
}

// A data directory the server filled (three metrics, several data pages
// each) and was then killed in: one changes file, no snapshot. With crashAt,
// the server dies at that crash point instead, and acked holds what was
// answered before.
std::string makeBase(Acked& acked, const std::string& crashAt = "") {
  const std::string dir = testutil::MakeTempDir("quarvel-damage-base");
  ServerProcess::Options o;
  o.dir = dir;
  if (!crashAt.empty()) o.env = {{"QUARVEL_CRASH_AT", crashAt}};
  auto s = ServerProcess::Start(o);
  EXPECT_TRUE(s) << ServerProcess::LastError();
  if (!s) return dir;
  auto c = connect(*s);
  for (std::uint32_t id : kMetrics) {
    EXPECT_TRUE(c.AddMetric({id, MetricType::Instant, 0}));
    acked[id] = {};
  }
  std::uint32_t t = 1'700'000'000;
  std::uint32_t seed = 7;
  // Each metric fills a page or two before the next one starts: metric 1's
  // root is index page 1 and its first data page data page 1, and every page
  // write from the seventh on goes to a tree that already has pages.
  bool finished = true;
  for (std::uint32_t id : kMetrics) finished = finished && load(c, acked, 1, t, seed, {id}, 6000);
  finished = finished && load(c, acked, 12, t, seed, kMetrics, 1000);
  if (crashAt.empty()) {
    EXPECT_TRUE(finished);
    // A few in memory only, after the last page.
    for (std::uint32_t id : kMetrics) {
      EXPECT_TRUE(c.AppendMeasures({id, {{t + id, 1.0}}}));
      acked[id].emplace_back(t + id, 1.0);
    }
    EXPECT_EQ(s->Kill(), kKilled);
  } else {
    EXPECT_FALSE(finished) << "the crash point " << crashAt << " was never reached";
    EXPECT_EQ(s->process().Wait(), kKilled) << s->Stdout();
  }
  return dir;
}

// The offsets of a changes file's packet boundaries, 0 and its end included.
std::vector<std::uint64_t> boundaries(const std::string& path) {
  std::vector<std::uint64_t> out{0};
  auto r = txlog::NewReader({path, txlog::kReaderBufferSize});
  EXPECT_TRUE(r.has_value());
  if (!r) return out;
  for (;;) {
    auto p = (*r)->ReadPacket();
    EXPECT_TRUE(p.has_value()) << p.error().message();
    if (!p || p->Done) break;
    out.push_back((*r)->Offset());
  }
  return out;
}

void truncateTo(const std::string& path, std::uint64_t size) { sfs::resize_file(path, size); }

void flipByte(const std::string& path, std::uint64_t at) {
  Bytes b = ReadBytes(path);
  ASSERT_LT(at, b.size()) << path;
  b[at] ^= 0x5A;
  WriteBytes(path, b);
}

// The data directory a crash between a switch of changes files and the
// snapshot that follows leaves: changes file 1 cut at a packet boundary near
// its middle, the rest in changes file 2, no snapshot. (The run that wrote
// both numbers its packets on across the switch, as here.) Returns the
// boundaries of the new changes file 1.
std::vector<std::uint64_t> splitLog(const std::string& dir) {
  const std::string one = dir + "/1.changes";
  const std::vector<std::uint64_t> at = boundaries(one);
  EXPECT_GE(at.size(), 20u);
  const std::uint64_t middle = at[at.size() / 2];
  const Bytes all = ReadBytes(one);
  WriteBytes(dir + "/2.changes",
             Bytes(all.begin() + static_cast<std::ptrdiff_t>(middle), all.end()));
  truncateTo(one, middle);
  return std::vector<std::uint64_t>(at.begin(), at.begin() + at.size() / 2 + 1);
}

std::string copyOf(const std::string& base) {
  const std::string dir = testutil::MakeTempDir("quarvel-damage");
  sfs::copy(base, dir, sfs::copy_options::recursive | sfs::copy_options::overwrite_existing);
  return dir;
}

struct Outcome {
  int status = 0;             // 0: the server starts and serves
  std::string message;        // in its output
  std::uint32_t damaged = 0;  // with status 0: the metric answered Unexpected
};

// Starts the server on dir and checks the outcome. A server that starts must
// serve every acknowledged measure of each metric but the damaged one (more
// may be there: a batch cut short by a crash), keep serving after new pages
// are written to every tree, and keep all of it across a restart.
void expectOutcome(const std::string& dir, const Outcome& want, const Acked& acked, bool exact) {
  ServerProcess::Options o;
  o.dir = dir;
  o.waitStarted = false;
  auto s = ServerProcess::Start(o);
  ASSERT_TRUE(s) << ServerProcess::LastError();
  if (want.status != 0) {
    EXPECT_EQ(s->process().Wait(), want.status) << s->Stdout();
    EXPECT_THAT(s->Stdout(), HasSubstr(want.message));
    return;
  }
  ASSERT_TRUE(s->process().WaitForStdout("database started")) << s->Stdout();
  EXPECT_THAT(s->Stdout(), HasSubstr(want.message));
  auto check = [&](client::Connection& c, const Acked& a) {
    for (std::uint32_t id : kMetrics) {
      SCOPED_TRACE(::testing::Message() << "metric " << id);
      auto got = listAll(c, id);
      if (id == want.damaged) {
        ASSERT_TRUE(std::holds_alternative<std::uint16_t>(got));
        EXPECT_EQ(std::get<std::uint16_t>(got), kUnexpected);
        EXPECT_FALSE(c.AppendMeasures({id, {{4'000'000'000u, 1.0}}}));
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<Series>(got)) << std::get<std::uint16_t>(got);
      const Series& list = std::get<Series>(got);
      const Series& want_ = a.at(id);
      if (exact) {
        EXPECT_EQ(list, want_);
      } else {
        EXPECT_TRUE(std::includes(list.begin(), list.end(), want_.begin(), want_.end()))
            << list.size() << " listed, " << want_.size() << " acknowledged";
      }
    }
  };
  Acked after = acked;
  {
    auto c = connect(*s);
    check(c, acked);
    // Fill new pages on every tree: an append that meets a tree which
    // disagrees with the metric would stop the server here.
    Acked more;
    std::uint32_t t = 3'000'000'000u;
    std::uint32_t seed = 11;
    for (std::uint32_t id : kMetrics) {
      if (id == want.damaged) continue;
      std::vector<client::Measure> batch;
      for (int i = 0; i < 8000; ++i) {
        seed = seed * 1103515245u + 12345u;
        t += 1 + (seed >> 16) % 50;
        batch.push_back({t, static_cast<double>(seed % 2000001) - 1000000});
      }
      ASSERT_TRUE(c.AppendMeasures({id, batch}));
      auto list = listAll(c, id);
      ASSERT_TRUE(std::holds_alternative<Series>(list));
      after[id] = std::get<Series>(list);
    }
  }
  EXPECT_EQ(s->Stop(), 0) << s->Stdout();
  ServerProcess::Options again;
  again.dir = dir;
  auto s2 = ServerProcess::Start(again);
  ASSERT_TRUE(s2) << ServerProcess::LastError();
  auto c = connect(*s2);
  check(c, after);
  EXPECT_EQ(s2->Stop(), 0) << s2->Stdout();
}

struct Case {
  const char* name;
  std::function<void(const std::string& dir, const std::vector<std::uint64_t>& older)> damage;
  Outcome want;
};

// The changes files and the snapshot. Changes file 1 is the older one: every
// damage of it stops the start (before the fix, an emptied one was accepted
// and half the acknowledged measures were gone). Changes file 2 is the
// newest: a torn last write is cut, anything that takes acknowledged records
// with it stops the start.
TEST(DamagedLog, EachDamageStopsTheStartOrCostsNothingAcknowledged) {
  Acked acked;
  const std::string base = makeBase(acked);
  const std::vector<Case> cases = {
      {"older changes file emptied",
       [](const std::string& d, const auto&) { truncateTo(d + "/1.changes", 0); },
       {kReplayChangesFailed, "1.changes: empty at offset 0, but "}},
      {"older changes file cut at a packet boundary",
       [](const std::string& d, const auto& at) {
         truncateTo(d + "/1.changes", at[at.size() / 2]);
       },
       {kReplayChangesFailed, "the packets between them were lost"}},
      {"older changes file cut inside a packet",
       [](const std::string& d, const auto& at) {
         truncateTo(d + "/1.changes", at[at.size() / 2] + 20);
       },
       {kReplayChangesFailed, "read packet body: EOF"}},
      {"older changes file with a byte flipped",
       [](const std::string& d, const auto& at) { flipByte(d + "/1.changes", at[3] + 30); },
       {kReplayChangesFailed, "stored CRC "}},
      {"newest changes file with a byte flipped",
       [](const std::string& d, const auto&) { flipByte(d + "/2.changes", 100); },
       {kReplayChangesFailed, "stored CRC "}},
      {"newest changes file emptied",
       [](const std::string& d, const auto&) { truncateTo(d + "/2.changes", 0); },
       {kReplayChangesFailed, "the log lost acknowledged changes"}},
      {"newest changes file zeroed",
       [](const std::string& d, const auto&) {
         WriteBytes(d + "/2.changes", Bytes(sfs::file_size(d + "/2.changes"), 0));
       },
       {kReplayChangesFailed, "the log lost acknowledged changes"}},
      {"newest changes file with a torn last write",
       [](const std::string& d, const auto&) {
         // The start of a packet whose body never reached the disk: a copy
         // of the first packet's first 40 bytes, or of all but its last byte
         // when it is shorter (an overflow record's packet is 36 bytes), so
         // that the copy never holds a whole packet, whatever the grouping of
         // records into packets was.
         Bytes b = ReadBytes(d + "/2.changes");
         const std::size_t first = 12 + bin::GetUint32(b.data());
         const Bytes head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min<std::size_t>(40, first - 1)));
         b.insert(b.end(), head.begin(), head.end());
         WriteBytes(d + "/2.changes", b);
       },
       {0, "are a torn last write, 0 whole records dropped"}},
      {"snapshot damaged",
       [](const std::string& d, const auto&) {
         // A clean stop writes snapshot 2; the data is then in it alone.
         ServerProcess::Options o;
         o.dir = d;
         auto s = ServerProcess::Start(o);
         ASSERT_TRUE(s) << ServerProcess::LastError();
         ASSERT_EQ(s->Stop(), 0);
         std::vector<std::string> snapshots;
         for (const auto& e : sfs::directory_iterator(d)) {
           if (e.path().extension() == ".snapshot") snapshots.push_back(e.path().string());
         }
         ASSERT_EQ(snapshots.size(), 1u);
         flipByte(snapshots[0], sfs::file_size(snapshots[0]) / 2);
       },
       {kGetRecoveryRecipeFailed, "verifySnapshot "}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = copyOf(base);
    const std::vector<std::uint64_t> older = splitLog(dir);
    k.damage(dir, older);
    if (::testing::Test::HasFatalFailure()) return;
    expectOutcome(dir, k.want, acked, /*exact=*/true);
  }
}

// The page files: a flipped byte in a page of metric 1's tree (its root index
// page is the first index page, its first data page the first data page)
// costs metric 1 only.
TEST(DamagedPages, ADamagedPageCostsOnlyItsMetric) {
  Acked acked;
  const std::string base = makeBase(acked);
  const std::vector<Case> cases = {
      {"index page flipped",
       [](const std::string& d, const auto&) { flipByte(d + "/test.index", 10); },
       {0, "test.index: index page 1 is damaged: calculatedCRC ", 1}},
      {"data page flipped",
       [](const std::string& d, const auto&) { flipByte(d + "/test.data", 100); },
       {0, "", 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = copyOf(base);
    k.damage(dir, {});
    if (k.want.damaged != 0) {
      expectOutcome(dir, k.want, acked, /*exact=*/true);
      // Deleting its measures gives up the damaged tree: the metric is
      // served again, now and after a restart.
      for (int run = 0; run < 2; ++run) {
        ServerProcess::Options o;
        o.dir = dir;
        auto s = ServerProcess::Start(o);
        ASSERT_TRUE(s) << ServerProcess::LastError();
        auto c = connect(*s);
        if (run == 0) {
          EXPECT_TRUE(c.DeleteMeasures({k.want.damaged, 0}));
          EXPECT_TRUE(c.AppendMeasures({k.want.damaged, {{100, 1.0}, {200, 2.0}}}));
        }
        auto got = listAll(c, k.want.damaged);
        ASSERT_TRUE(std::holds_alternative<Series>(got)) << std::get<std::uint16_t>(got);
        EXPECT_EQ(std::get<Series>(got), (Series{{100, 1.0}, {200, 2.0}}));
        EXPECT_EQ(s->Stop(), 0) << s->Stdout();
        if (run == 0) {
          EXPECT_THAT(s->Stdout(), HasSubstr("it is served again"));
        }
      }
      continue;
    }
    // A damaged data page fails the listings that read it, and only them:
    // the newest measures still list, appends and a deletion still work.
    ServerProcess::Options o;
    o.dir = dir;
    auto s = ServerProcess::Start(o);
    ASSERT_TRUE(s) << ServerProcess::LastError();
    auto c = connect(*s);
    for (int i = 0; i < 2; ++i) {
      auto got = listAll(c, 1);
      ASSERT_TRUE(std::holds_alternative<std::uint16_t>(got));
      EXPECT_EQ(std::get<std::uint16_t>(got), kUnexpected);
    }
    const auto& newest = acked.at(1).back();
    auto tail = c.ListInstantMeasures({1, newest.first, UINT32_MAX, 0});
    ASSERT_TRUE(tail) << tail.error().Text();
    EXPECT_EQ(tail->size(), 1u);
    for (std::uint32_t id : {2u, 3u}) {
      auto got = listAll(c, id);
      ASSERT_TRUE(std::holds_alternative<Series>(got));
      EXPECT_EQ(std::get<Series>(got), acked.at(id));
    }
    EXPECT_TRUE(c.AppendMeasures({1, {{newest.first + 100, 5.0}}}));
    EXPECT_TRUE(c.DeleteMeasures({1, 0}));
    auto empty = listAll(c, 1);
    ASSERT_TRUE(std::holds_alternative<Series>(empty));
    EXPECT_TRUE(std::get<Series>(empty).empty());
    EXPECT_EQ(s->Stop(), 0) << s->Stdout();
    const std::string out = s->Stdout();
    const std::string line = "test.data: data page 1 is damaged: calculatedCRC ";
    EXPECT_THAT(out, HasSubstr(line));
    EXPECT_EQ(out.find(line), out.rfind(line)) << "logged once";
  }
}

// The REDO file of an append whose pages were written but whose record never
// became durable (the process killed right after the page write): whether
// the file is intact, damaged or gone, the start goes on, nothing
// acknowledged is lost, and every tree takes new pages afterwards.
TEST(DamagedREDO, AnAppendWhoseREDOFileIsDamagedOrGoneLosesNothingAcknowledged) {
#ifndef QUARVEL_CRASH_POINTS
  GTEST_SKIP() << "crash points are compiled into test builds only";
#endif
  Acked acked;
  const std::string base = makeBase(acked, "atree.after-write:12");
  auto redoFile = [](const std::string& d) {
    std::string found;
    for (const auto& e : sfs::directory_iterator(d)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".redo")) found = e.path().string();
    }
    EXPECT_FALSE(found.empty()) << "no REDO file in " << d;
    return found;
  };
  {
    // The append cut short is one of a metric with acknowledged pages.
    const std::string name = sfs::path(redoFile(base)).filename().string();
    const std::uint32_t id = static_cast<std::uint32_t>(std::stoul(name.substr(1)));
    ASSERT_GE(acked.at(id).size(), 6000u) << name;
  }
  const std::vector<Case> cases = {
      {"REDO file intact", [](const std::string&, const auto&) {}, {0, "redone and logged"}},
      {"REDO file removed",
       [&](const std::string& d, const auto&) { sfs::remove(redoFile(d)); },
       {0, "whose REDO file is gone and whose record was never durable"}},
      {"REDO file with a byte flipped",
       [&](const std::string& d, const auto&) { flipByte(redoFile(d), 5000); },
       {0, "whose REDO file is gone and whose record was never durable"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = copyOf(base);
    k.damage(dir, {});
    expectOutcome(dir, k.want, acked, /*exact=*/false);
  }
}

}  // namespace
}  // namespace quarvel
