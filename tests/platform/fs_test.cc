/*
 * Tests the file layer against the real system: descriptor ownership, file and directory
 * operations, error texts and path helpers. Files live in a temporary directory and are reached
 * through DefaultFileSystem, mostly by writing with one call and checking with another. Failures
 * come back as values whose messages name the operation and the path, and the tests compare these
 * texts exactly.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/fd.h"
#include "testutil/temp_dir.h"

namespace quarvel::fs {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string Text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(SysError, GoStyleTexts) {
  EXPECT_EQ(SysError("open", "database.ini", ENOENT).message(),
            "open database.ini: no such file or directory");
  // With an empty path, the path and the space before it are left out.
  EXPECT_EQ(SysError("connect", "", ECONNREFUSED).message(), "connect: connection refused");
}

TEST(Fd, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd r(fds[0]);
  {
    Fd w(fds[1]);
    Fd moved = std::move(w);
    // Looking at w after the move is intended: it must have given up the descriptor, or both
    // destructors would close the same number.
    EXPECT_FALSE(w.valid());
    EXPECT_TRUE(moved.valid());
  }  // write end closed exactly here
  char c;
  // If a write end were still open, this read would block instead of returning 0.
  EXPECT_EQ(::read(r.get(), &c, 1), 0);  // end of file: the write end is gone
  // After release the caller owns the descriptor; close returning 0 below shows that it was still
  // open.
  int raw = r.release();
  EXPECT_FALSE(r.valid());
  EXPECT_EQ(::close(raw), 0);
}

TEST(PosixFileSystem, ReadWritePositionalAndSize) {
  testutil::TempDir dir;
  FileSystem& fsys = DefaultFileSystem();
  std::string path = JoinPath(dir.path(), "1.changes");
  auto f = fsys.Open(path, kRead | kWrite | kCreate | kAppend);
  ASSERT_TRUE(f) << f.error().message();
  File& file = **f;
  EXPECT_EQ(file.Path(), path);
  ASSERT_FALSE(file.Write(Bytes("hello ")).err);
  ASSERT_FALSE(file.Write(Bytes("world")).err);
  ASSERT_TRUE(file.Sync());
  EXPECT_EQ(*file.Size(), 11u);

  std::uint8_t buf[5];
  ASSERT_TRUE(file.ReadAt(buf, 6));
  EXPECT_EQ(std::string(buf, buf + 5), "world");
  // The file has 11 bytes, so 3 remain at offset 8 while 5 are wanted. A partly filled buffer
  // counts as end of stream, not as success.
  auto past = file.ReadAt(buf, 8);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().IsEndOfStream());

  // The file was opened for appending, yet the bytes must land at offset 0. On Linux a plain
  // pwrite to an O_APPEND descriptor appends instead. The text becomes "HELLO world", then 8 bytes
  // of it stay.
  ASSERT_TRUE(file.WriteAt(Bytes("HELLO"), 0));
  ASSERT_TRUE(file.Truncate(8));
  EXPECT_EQ(Text(*fsys.ReadFile(path)), "HELLO wo");
  EXPECT_EQ(*fsys.FileSize(path), 8u);

  ASSERT_TRUE(file.Close());
  ASSERT_TRUE(file.Close());  // idempotent
  IoResult after = file.Write(Bytes("x"));
  ASSERT_TRUE(after.err);
  EXPECT_EQ(after.err->message(), "write " + path + ": file already closed");
}

TEST(PosixFileSystem, SequentialReadEndsWithEndOfStream) {
  testutil::TempDir dir;
  FileSystem& fsys = DefaultFileSystem();
  std::string path = dir.file("r");
  ASSERT_TRUE(WriteFileSynced(fsys, path, Bytes("abc")));
  auto f = fsys.Open(path, kRead);
  ASSERT_TRUE(f);
  std::uint8_t buf[8];
  IoResult r = (*f)->Read(buf);
  EXPECT_EQ(r.n, 3);
  // The short first read already took the three bytes; the end shows up here as zero bytes
  // together with an error.
  r = (*f)->Read(buf);
  EXPECT_EQ(r.n, 0);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->IsEndOfStream());
}

TEST(PosixFileSystem, DirectoryOperations) {
  testutil::TempDir dir;
  FileSystem& fsys = DefaultFileSystem();
  std::string sub = JoinPath(dir.path(), "a/b/c");
  ASSERT_TRUE(fsys.MkdirAll(sub));
  ASSERT_TRUE(fsys.MkdirAll(sub));  // already there
  for (const char* name : {"2.snapshot", "10.changes", "1.changes"}) {
    ASSERT_TRUE(WriteFileSynced(fsys, JoinPath(sub, name), Bytes(name)));
  }
  // The order is by character, not by number or creation: '.' sorts before '0', so 1.changes
  // precedes 10.changes, and 10.changes precedes 2.snapshot.
  EXPECT_EQ(*fsys.ListDir(sub),
            (std::vector<std::string>{"1.changes", "10.changes", "2.snapshot"}));
  // The destination exists and is replaced, so its content afterwards is that of the renamed file.
  ASSERT_TRUE(fsys.Rename(JoinPath(sub, "2.snapshot"), JoinPath(sub, "1.changes")));
  EXPECT_EQ(Text(*fsys.ReadFile(JoinPath(sub, "1.changes"))), "2.snapshot");
  ASSERT_TRUE(fsys.Remove(JoinPath(sub, "10.changes")));
  ASSERT_TRUE(fsys.SyncDir(sub));
  EXPECT_EQ(*fsys.ListDir(sub), (std::vector<std::string>{"1.changes"}));
  EXPECT_TRUE(*fsys.Exists(JoinPath(sub, "1.changes")));
  EXPECT_FALSE(*fsys.Exists(JoinPath(sub, "10.changes")));
  // Here a plain file stands where a directory is needed; that answers false and is not an error.
  EXPECT_FALSE(*fsys.Exists(JoinPath(sub, "1.changes/x")));
  ASSERT_TRUE(fsys.Remove(JoinPath(sub, "1.changes")));
  ASSERT_TRUE(fsys.Remove(sub));  // an empty directory
  EXPECT_FALSE(*fsys.Exists(sub));
}

TEST(PosixFileSystem, ErrorTexts) {
  testutil::TempDir dir;
  FileSystem& fsys = DefaultFileSystem();
  std::string missing = dir.file("m1.redo");
  EXPECT_EQ(fsys.Open(missing, kRead).error().message(),
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(fsys.Remove(missing).error().message(),
            "remove " + missing + ": no such file or directory");
  EXPECT_EQ(fsys.Rename(missing, dir.file("x")).error().message(),
            "rename " + missing + " " + dir.file("x") + ": no such file or directory");
  // The text names the underlying step, so listing reports "open" and FileSize reports "stat".
  EXPECT_EQ(fsys.ListDir(missing).error().message(),
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(fsys.FileSize(missing).error().message(),
            "stat " + missing + ": no such file or directory");
  ASSERT_TRUE(WriteFileSynced(fsys, dir.file("f"), Bytes("1")));
  // kExclusive turns an existing file into an error, where kCreate without it would open the file.
  EXPECT_EQ(fsys.Open(dir.file("f"), kWrite | kCreate | kExclusive).error().message(),
            "open " + dir.file("f") + ": file exists");
}

TEST(Paths, CleanJoinDirBase) {
  // Cleaning works on the text alone: "b/.." cancels out, ".." at the root is dropped, and leading
  // ".." parts of a relative path stay.
  struct Case {
    std::string in, want;
  } clean[] = {{"", "."},        {"a/./b/../c", "a/c"},
               {"/../a", "/a"},  {"../../x", "../../x"},
               {"a//b/", "a/b"}, {"/", "/"},
               {"a/..", "."},    {"./data", "data"}};
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("../../datadir", "test.index"), "../../datadir/test.index");
  EXPECT_EQ(JoinPath("dir/", "m7.redo"), "dir/m7.redo");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(DirName("a/b"), "a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
  // DirName cuts at the last slash, so a trailing slash costs just itself, whereas BaseName drops
  // trailing slashes first and gives "a" for "a/".
  EXPECT_EQ(DirName("/x/y/"), "/x/y");
  EXPECT_EQ(BaseName("a/b"), "b");
  EXPECT_EQ(BaseName("a/"), "a");
  EXPECT_EQ(BaseName(""), ".");
}

}  // namespace
}  // namespace quarvel::fs
