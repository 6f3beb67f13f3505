/*
 * Feeds short INI texts to the parser, mostly through a file in a fresh temporary directory, and
 * checks either the values it yields or the exact text of its error. Each result is asserted to
 * hold a value, or to hold none, before it is looked into. Successful results are then queried in
 * three ways: for presence, with a fallback, and as an optional integer.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testutil/temp_dir.h"

namespace quarvel {
namespace {

// The stream is a temporary that is destroyed at the end of its statement, so the text is flushed
// and the file closed before the caller opens the path.
std::string WriteText(const testutil::TempDir& dir, const std::string& name,
                      const std::string& text) {
  std::string path = dir.file(name);
  std::ofstream(path) << text;
  return path;
}

TEST(ReadIniFile, OnlyTheDefaultSectionWithCaseSensitiveKeys) {
  testutil::TempDir dir;
  std::string path = WriteText(dir, "database.ini",
                               "; a comment\n"
                               "# another comment\n"
                               "tcpPort      = 12345\n"
                               "dir          =  ../../datadir  \n"
                               "TcpPort = 1\n"
                               "empty =\n"
                               "\n"
                               "[server]\n"
                               "redoDir = /elsewhere\n"
                               "databaseName = hidden\n");
  auto ini = ReadIniFile(path);
  ASSERT_TRUE(ini) << ini.error().message();
  EXPECT_EQ(ini->GetInt("tcpPort", -1), 12345);
  EXPECT_EQ(ini->GetInt("TcpPort", -1), 1);
  EXPECT_EQ(ini->GetString("dir"), "../../datadir");
  EXPECT_TRUE(ini->Has("empty"));
  // A key with nothing after the equals sign is present with an empty value, so the fallback "x"
  // is not used.
  EXPECT_EQ(ini->GetString("empty", "x"), "");
  // Keys below [server] are dropped, not merged, so asking for one yields the fallback.
  EXPECT_FALSE(ini->Has("redoDir"));
  EXPECT_FALSE(ini->Has("databaseName"));
  EXPECT_FALSE(ini->Has("tcpport"));
  EXPECT_EQ(ini->GetString("redoDir", "default"), "default");
}

TEST(ReadIniFile, IntegerValues) {
  testutil::TempDir dir;
  // The whole value must be an integer: "1.5" gives nothing rather than 1, while a 0x prefix
  // selects base 16.
  auto ini = ReadIniFile(WriteText(dir, "x.ini", "a = abc\nb = 0x10\nc = -5\nd =\ne = 1.5\n"));
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->LookupInt("a"), std::nullopt);
  EXPECT_EQ(ini->GetInt("a", 7), 7);
  EXPECT_EQ(ini->LookupInt("b"), 16);
  EXPECT_EQ(ini->LookupInt("c"), -5);
  EXPECT_EQ(ini->LookupInt("d"), std::nullopt);
  EXPECT_EQ(ini->LookupInt("e"), std::nullopt);
  EXPECT_EQ(ini->LookupInt("missing"), std::nullopt);
}

TEST(ReadIniFile, LastOfRepeatedKeysWinsAndCrLfIsFine) {
  testutil::TempDir dir;
  auto ini = ReadIniFile(WriteText(dir, "x.ini", "k = 1\r\nk = 2\r\n"));
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->GetString("k"), "2");
}

TEST(ReadIniFile, MissingAndUnreadableFiles) {
  testutil::TempDir dir;
  std::string missing = dir.file("database.ini");
  auto r = ReadIniFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");

  // A directory can be opened for reading and fails only at the first read, hence "read" and not
  // "open" in the message.
  auto d = ReadIniFile(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + dir.path() + ": is a directory");

  if (::geteuid() != 0) {  // root reads anything
    std::string locked = WriteText(dir, "locked.ini", "a = 1\n");
    ::chmod(locked.c_str(), 0);
    auto l = ReadIniFile(locked);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "open " + locked + ": permission denied");
  }
}

TEST(ReadIniFile, SyntaxErrorsNameTheLine) {
  testutil::TempDir dir;
  std::string path = WriteText(dir, "bad.ini", "a = 1\njust words\nb = 2\n");
  auto r = ReadIniFile(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), path + ": syntax error on line 2");

  // inih would split a line longer than its buffer and read half a value.
  std::string long_value(300, 'x');
  std::string long_path = WriteText(dir, "long.ini", "a = 1\ndir = " + long_value + "\n");
  auto l = ReadIniFile(long_path);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), long_path + ": syntax error on line 2: line too long");

  // A line that just fits is fine.
  std::string fits(199 - 4, 'y');
  // "k = " takes 4 characters, so with 195 of value the line has 199 before its line feed.
  auto f = ParseIni("k = " + fits + "\n", "fits.ini");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->GetString("k"), fits);
}

}  // namespace
}  // namespace quarvel
