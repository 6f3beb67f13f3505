/*
 * Checks how a log line is built, how a Logger hands lines to its sink, and how the fatal helpers
 * end the process. Line texts are compared for fixed times, the threaded test collects output in
 * memory, and the fatal calls run in child processes because they do not return.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace quarvel {
namespace {

// Has no lock of its own, so the threaded test relies on the Logger to let one write in at a time.
class StringSink : public ByteSink {
 public:
  IoResult Write(std::span<const std::uint8_t> buf) override {
    ++writes;
    text.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
  std::string text;
  int writes = 0;
};

TEST(LogLine, PrefixIsLocalDateAndTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-12-20 09:05:07 UTC
  EXPECT_EQ(LogLine(1797757507, "database started"), "2026/12/20 09:05:07 database started\n");
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EXPECT_EQ(LogPrefix(1797757507), "2026/12/20 10:05:07 ");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LogLine, AddsALineBreakOnlyWhenMissing) {
  struct Case {
    std::string msg, tail;
  } cases[] = {{"a", "a\n"}, {"a\n", "a\n"}, {"", "\n"}, {"a\n\n", "a\n\n"}, {"a\nb", "a\nb\n"}};
  for (const auto& c : cases) {
    std::string line = LogLine(0, c.msg);
    // The prefix "YYYY/MM/DD hh:mm:ss " has 10 + 1 + 8 + 1 = 20 characters in every time zone, so
    // the rest is message and line break.
    EXPECT_EQ(line.substr(20), c.tail);
  }
}

TEST(Logger, OneWritePerLineFromManyThreads) {
  StringSink sink;
  Logger log(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i) log.Printf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sink.writes, 200);
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread \d line \d+\n)");
  std::size_t pos = 0, lines = 0;
  while (pos < sink.text.size()) {
    std::size_t nl = sink.text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    // The piece includes its line feed, which the pattern demands; interleaved threads would break
    // the match.
    EXPECT_TRUE(std::regex_match(sink.text.substr(pos, nl + 1 - pos), line));
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 200u);
}

TEST(LoggerDeathTest, FatalWritesThePrefixedLineToStandardErrorAndExitsWithOne) {
  EXPECT_EXIT(Fatal("open database.ini: no such file or directory"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "open database.ini: no such file or directory\n$");
  // This message brings its own line break, and the pattern allows no second one.
  EXPECT_EXIT(Fatalf("database.New: {}\n", "Dir option is required"), ::testing::ExitedWithCode(1),
              "^[0-9/: ]{20}database.New: Dir option is required\n$");
}

}  // namespace
}  // namespace quarvel
