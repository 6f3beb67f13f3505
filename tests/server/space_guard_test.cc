/*
 * Runs SpaceGuard against a scripted disk and a log kept in memory. A test sets the free bytes of
 * a directory, sleeps past the check interval with nextCheck so that the guard asks again, and
 * then looks at what AdmitAppend answers and how often a message stands in the log. NoteNoSpace
 * and NoteAppendSucceeded feed in the outcome of appends, which also decides what is logged.
 * Without the sleep, a changed number may not be noticed yet.
 */
#include "server/space_guard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

namespace quarvel::database {
namespace {

// Free space per directory as the test sets it; everything else unused.
class FakeSpace final : public fs::FileSystem {
 public:
  std::map<std::string, std::uint64_t> free;

  Result<std::uint64_t> FreeSpace(const std::string& path) override {
    // A path that is not in the map is an error, not 0 bytes free.
    auto it = free.find(path);
    if (it == free.end()) return Fail("statvfs " + path + ": no such file or directory");
    return it->second;
  }
  Result<std::unique_ptr<fs::File>> Open(const std::string&, unsigned, unsigned) override {
    return Fail("unused");
  }
  Status Remove(const std::string&) override { return Fail("unused"); }
  Status Rename(const std::string&, const std::string&) override { return Fail("unused"); }
  Result<std::vector<std::string>> ListDir(const std::string&) override { return Fail("unused"); }
  Status SyncDir(const std::string&) override { return Fail("unused"); }
  Result<bool> Exists(const std::string&) override { return Fail("unused"); }
  Result<std::uint64_t> FileSize(const std::string&) override { return Fail("unused"); }
  Result<std::vector<std::uint8_t>> ReadFile(const std::string&) override { return Fail("unused"); }
  Status MkdirAll(const std::string&, unsigned) override { return Fail("unused"); }
};

struct Lines final : ByteSink {
  IoResult Write(std::span<const std::uint8_t> buf) override {
    text.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
  int count(std::string_view what) const {
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }
  std::string text;
};

// Waits out the check interval, so that the next call asks the disk again.
void nextCheck() { std::this_thread::sleep_for(SpaceGuard::kCheckInterval * 2); }

TEST(SpaceGuard, RefusesBelowTheReserveOnEitherDirectoryAndLogsEachEpisodeOnce) {
  FakeSpace disk;
  disk.free = {{"data", 100}, {"redo", 100}};
  Lines lines;
  Logger logger(lines);
  SpaceGuard guard({"data", "redo"}, 50, disk, logger);
  EXPECT_TRUE(guard.AdmitAppend());

  // One byte below the reserve of 50. "data" still has 100, so a single short directory is enough
  // to refuse.
  disk.free["redo"] = 49;
  nextCheck();
  EXPECT_FALSE(guard.AdmitAppend());
  // The second check finds the same shortage, which continues the episode and must not add a line.
  nextCheck();
  EXPECT_FALSE(guard.AdmitAppend());
  EXPECT_EQ(lines.count("appends refused: 49 bytes free in redo, below minFreeSpace 50"), 1)
      << lines.text;

  // Exactly the reserve is enough: only fewer than 50 bytes refuse.
  disk.free["redo"] = 50;
  nextCheck();
  EXPECT_TRUE(guard.AdmitAppend());
  EXPECT_TRUE(guard.AdmitAppend());
  EXPECT_EQ(lines.count("appends accepted again: 50 bytes free in redo"), 1) << lines.text;

  disk.free["data"] = 10;
  nextCheck();
  EXPECT_FALSE(guard.AdmitAppend());
  EXPECT_EQ(lines.count("appends refused: 10 bytes free in data"), 1) << lines.text;
}

// A page append that finds the disk full although the guard let it in (the
// disk filled between two checks) starts an episode at once.
TEST(SpaceGuard, AFailedAppendStartsAnEpisodeUntilSpaceIsBack) {
  FakeSpace disk;
  disk.free = {{"data", 100}};
  Lines lines;
  Logger logger(lines);
  SpaceGuard guard({"data"}, 50, disk, logger);
  EXPECT_TRUE(guard.AdmitAppend());
  // The disk still reports 100 bytes and no check interval is waited out, so the refusal below
  // comes from these notes alone.
  guard.NoteNoSpace(Error("reserve data/test.data: no space left on device"));
  guard.NoteNoSpace(Error("reserve data/test.data: no space left on device"));
  EXPECT_FALSE(guard.AdmitAppend());
  EXPECT_EQ(lines.count("append answered Unexpected, the disk is full: reserve data/test.data"), 1)
      << lines.text;
  nextCheck();
  EXPECT_TRUE(guard.AdmitAppend());  // 100 bytes free again
  EXPECT_EQ(lines.count("appends accepted again"), 1) << lines.text;
}

// A reserve of 0 never refuses; failed appends are still logged once per run
// of failures.
TEST(SpaceGuard, NoReserveNeverRefusesAndLogsEachRunOfFailuresOnce) {
  FakeSpace disk;
  Lines lines;
  Logger logger(lines);
  SpaceGuard guard({"data"}, 0, disk, logger);
  const Error full("write redo/m1.redo: no space left on device");
  guard.NoteNoSpace(full);
  guard.NoteNoSpace(full);
  EXPECT_TRUE(guard.AdmitAppend());
  // A success ends the run of failures, so the next one is logged again: three failures, two
  // lines.
  guard.NoteAppendSucceeded();
  guard.NoteNoSpace(full);
  EXPECT_EQ(lines.count("append answered Unexpected, the disk is full: write redo/m1.redo"), 2)
      << lines.text;
  EXPECT_EQ(lines.count("appends refused"), 0) << lines.text;
}

}  // namespace
}  // namespace quarvel::database
