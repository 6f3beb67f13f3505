/*
 * Checks how the load tool's ini settings are read, by writing small files to the test temp
 * directory and loading them back. A good file yields the two texts and two counts; a bad one
 * yields an error whose message is compared word for word. The texts may be left out, the counts
 * may not.
 */
#include "tools/pummel_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quarvel::pummel {
namespace {

std::string writeIni(const std::string& name, const std::string& text) {
  auto path = std::filesystem::path(testing::TempDir()) / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller loads the path.
  std::ofstream(path) << text;
  return path.string();
}

TEST(PummelConfigTest, ReadsTheFourKeys) {
  // The second connections key sits in another section and must not replace the 1000 above it.
  auto config = loadConfig(writeIni("pummel_full.ini",
                                    "databaseAddr    = :12345\n"
                                    "metricsInfo     = ../../datadir/metrics.info\n"
                                    "connections     = 1000\n"
                                    "requestsPerConn = 500\n"
                                    "[other]\nconnections = 3\n"));
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->database_addr, ":12345");
  EXPECT_EQ(config->metrics_info, "../../datadir/metrics.info");
  EXPECT_EQ(config->connections, 1000);
  EXPECT_EQ(config->requests_per_conn, 500);
}

// A count that is not a whole number, such as many or 2.5, is reported just like an absent one; -1
// does parse and gets its own message. Zero is accepted.
TEST(PummelConfigTest, TheCountsAreRequired) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"requestsPerConn = 5\n", "'connections' option is required in config file"},
      {"connections = many\nrequestsPerConn = 5\n",
       "'connections' option is required in config file"},
      {"connections = 5\n", "'requestsPerConn' option is required in config file"},
      {"connections = 5\nrequestsPerConn = 2.5\n",
       "'requestsPerConn' option is required in config file"},
      {"connections = -1\nrequestsPerConn = 5\n", "'connections' option must not be negative: -1"},
  };
  for (const Case& c : cases) {
    auto config = loadConfig(writeIni("pummel_case.ini", c.text));
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error().message(), c.message);
  }
  auto empty = loadConfig(writeIni("pummel_min.ini", "connections = 0\nrequestsPerConn = 0\n"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->database_addr, "");
  EXPECT_EQ(empty->metrics_info, "");
}

TEST(PummelConfigTest, AnUnreadableFileGivesTheReadersError) {
  std::string path = (std::filesystem::path(testing::TempDir()) / "no_such_pummel.ini").string();
  auto config = loadConfig(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace quarvel::pummel
