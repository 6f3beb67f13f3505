/*
 * Exercises a file system that works on real files but can fail chosen calls or simulate a power
 * cut. Faults are set by operation, call number and path, and then hit calls made through the
 * wrapper and the handles it opened. After TrackUnsynced, file data becomes durable through Sync
 * and directory entries through SyncDir; PowerCut puts the directory back to that durable state.
 * The tests read results through DefaultFileSystem, so checking the disk neither triggers faults
 * nor changes call counts.
 */
#include "platform/fault_fs.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil/temp_dir.h"

namespace quarvel::fs {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A read failure comes back as text in angle brackets instead of aborting, so a test can compare
// it or look for the leading '<'.
std::string Contents(const std::string& path) {
  auto data = DefaultFileSystem().ReadFile(path);
  if (!data) return "<" + data.error().message() + ">";
  return std::string(data->begin(), data->end());
}

TEST(FaultyFileSystem, FailsTheNthCallOfAKind) {
  testutil::TempDir dir;
  FaultyFileSystem fsys;
  auto f = fsys.Open(dir.file("log"), kWrite | kCreate);
  ASSERT_TRUE(f);
  fsys.FailNth(FsOp::kWrite, 2);
  EXPECT_FALSE((*f)->Write(Bytes("one")).err);
  IoResult second = (*f)->Write(Bytes("two"));
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.n, 0);
  // No errno was given to FailNth, and the failure reads as an input/output error.
  EXPECT_EQ(second.err->message(), "write " + dir.file("log") + ": input/output error");
  EXPECT_FALSE((*f)->Write(Bytes("three")).err);  // not sticky: only the second failed
  EXPECT_TRUE((*f)->Sync());
  EXPECT_EQ(Contents(dir.file("log")), "onethree");
  // The failed call is counted too: three writes were tried, though two reached the file.
  EXPECT_EQ(fsys.Calls(FsOp::kWrite), 3);
  EXPECT_EQ(fsys.FaultsFired(), 1);
}

TEST(FaultyFileSystem, StickyFaultsAndPathFilters) {
  testutil::TempDir dir;
  FaultyFileSystem fsys;
  Fault f;
  f.op = FsOp::kSync;
  f.nth = 1;
  f.sticky = true;
  // The filter picks m1.redo and passes over test.data. With nth 1 and sticky set, each of the
  // three syncs of the redo file fails while the data file's syncs succeed.
  f.path_contains = ".redo";
  f.errnum = ENOSPC;
  fsys.Inject(f);
  auto redo = fsys.Open(dir.file("m1.redo"), kWrite | kCreate);
  auto data = fsys.Open(dir.file("test.data"), kWrite | kCreate);
  ASSERT_TRUE(redo && data);
  for (int i = 0; i < 3; ++i) {
    auto s = (*redo)->Sync();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "sync " + dir.file("m1.redo") + ": no space left on device");
    EXPECT_TRUE((*data)->Sync());
  }
  fsys.ClearFaults();
  // Clearing takes effect on handles that are already open; no reopening is needed.
  EXPECT_TRUE((*redo)->Sync());

  fsys.FailNth(FsOp::kRename, 1);
  EXPECT_FALSE(fsys.Rename(dir.file("m1.redo"), dir.file("m2.redo")));
  EXPECT_EQ(Contents(dir.file("m2.redo")).front(), '<');  // the failed rename did nothing
  EXPECT_TRUE(fsys.Rename(dir.file("m1.redo"), dir.file("m2.redo")));
}

TEST(FaultyFileSystem, PowerCutDropsWhatWasNeverSynced) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  // On the disk before tracking starts: durable.
  for (const char* name : {"old", "gone", "gone2", "target"}) {
    // Written through the plain file system, so the tracker sees these four files as existing
    // state and not as changes to undo.
    ASSERT_TRUE(WriteFileSynced(DefaultFileSystem(), dir.file(name), Bytes(name)));
  }
  FaultyFileSystem fsys;
  fsys.TrackUnsynced();

  // Made durable by the SyncDir below.
  auto log = fsys.Open(dir.file("1.changes"), kWrite | kCreate | kAppend);
  ASSERT_TRUE(log);
  ASSERT_FALSE((*log)->Write(Bytes("abc")).err);
  ASSERT_TRUE((*log)->Sync());
  ASSERT_TRUE(WriteFileSynced(fsys, dir.file("target.tmp"), Bytes("new snapshot")));
  ASSERT_TRUE(fsys.Rename(dir.file("target.tmp"), dir.file("target")));
  ASSERT_TRUE(fsys.Remove(dir.file("gone2")));
  // This one call makes three entry changes durable: the creation of 1.changes, the rename over
  // target and the removal of gone2. The file contents were synced separately before it.
  ASSERT_TRUE(fsys.SyncDir(d));

  // Never made durable.
  ASSERT_FALSE((*log)->Write(Bytes("def")).err);
  // Truncation is an unsynced change like a write, so the cut must bring back the three bytes
  // "old" and not leave an empty file.
  auto over = fsys.Open(dir.file("old"), kWrite | kTruncate);
  ASSERT_TRUE(over);
  ASSERT_FALSE((*over)->Write(Bytes("BBBB")).err);
  ASSERT_TRUE(fsys.Remove(dir.file("gone")));
  ASSERT_TRUE(fsys.Rename(dir.file("old"), dir.file("moved")));
  auto fresh = fsys.Open(dir.file("fresh"), kWrite | kCreate);
  ASSERT_TRUE(fresh);
  ASSERT_FALSE((*fresh)->Write(Bytes("x")).err);
  ASSERT_TRUE((*fresh)->Sync());  // the data is durable, its entry is not

  ASSERT_TRUE(fsys.PowerCut());

  // gone2 stays removed because its removal came before SyncDir. The later removal of gone and the
  // rename of old to moved are undone, and fresh vanishes although its data was synced, because
  // its entry was not.
  EXPECT_EQ(*DefaultFileSystem().ListDir(d),
            (std::vector<std::string>{"1.changes", "gone", "old", "target"}));
  EXPECT_EQ(Contents(dir.file("1.changes")), "abc");
  EXPECT_EQ(Contents(dir.file("gone")), "gone");
  EXPECT_EQ(Contents(dir.file("old")), "old");
  EXPECT_EQ(Contents(dir.file("target")), "new snapshot");

  // Files opened before the cut are dead.
  auto w = (*fresh)->Write(Bytes("y"));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->message(), "write " + dir.file("fresh") + ": file lost in a power cut");
}

TEST(FaultyFileSystem, ADurableRenameKeepsTheLastSyncedData) {
  testutil::TempDir dir;
  ASSERT_TRUE(WriteFileSynced(DefaultFileSystem(), dir.file("a"), Bytes("synced")));
  FaultyFileSystem fsys;
  fsys.TrackUnsynced();
  auto f = fsys.Open(dir.file("a"), kWrite | kAppend);
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->Write(Bytes("+unsynced")).err);
  // The rename carries unsynced data along. SyncDir then makes the name b durable but not the
  // appended bytes, so the cut leaves b with "synced" and no a.
  ASSERT_TRUE(fsys.Rename(dir.file("a"), dir.file("b")));
  ASSERT_TRUE(fsys.SyncDir(dir.path()));
  ASSERT_TRUE(fsys.PowerCut());
  EXPECT_EQ(*DefaultFileSystem().ListDir(dir.path()), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Contents(dir.file("b")), "synced");
}

TEST(FaultyFileSystem, UnsyncedTailOfADurableFileIsCutBack) {
  testutil::TempDir dir;
  FaultyFileSystem fsys;
  fsys.TrackUnsynced();
  auto log = fsys.Open(dir.file("7.changes"), kWrite | kCreate | kAppend);
  ASSERT_TRUE(log);
  // Makes the still empty file's entry durable; without this the cut would drop the whole file
  // instead of cutting it back to "batch1".
  ASSERT_TRUE(fsys.SyncDir(dir.path()));
  ASSERT_FALSE((*log)->Write(Bytes("batch1")).err);
  ASSERT_TRUE((*log)->Sync());
  ASSERT_FALSE((*log)->Write(Bytes("batch2")).err);
  // Overwrites a byte that was already synced, so restoring the file takes more than shortening
  // it: the first byte must become 'b' again.
  ASSERT_TRUE((*log)->WriteAt(Bytes("X"), 0));
  ASSERT_TRUE(fsys.PowerCut());
  EXPECT_EQ(Contents(dir.file("7.changes")), "batch1");

  // Tracking goes on after the cut, starting from the disk as it is.
  auto again = fsys.Open(dir.file("7.changes"), kWrite | kAppend);
  ASSERT_TRUE(again);
  ASSERT_FALSE((*again)->Write(Bytes("batch3")).err);
  ASSERT_TRUE(fsys.PowerCut());
  EXPECT_EQ(Contents(dir.file("7.changes")), "batch1");
}

TEST(FaultyFileSystem, SyncKeepsEveryKindOfChange) {
  testutil::TempDir dir;
  FaultyFileSystem fsys;
  fsys.TrackUnsynced();
  const std::string path = dir.file("test.index");
  auto f = fsys.Open(path, kRead | kWrite | kCreate | kAppend);
  ASSERT_TRUE(f);
  ASSERT_TRUE(fsys.SyncDir(dir.path()));
  File& file = **f;
  ASSERT_FALSE(file.Write(Bytes("0123456789")).err);
  ASSERT_TRUE(file.Sync());
  // The offset counts even on an append handle: "0123456789" becomes "01ab456789", and the append
  // then gives "01ab456789XY". The second Sync keeps both changes, so the cut undoes just the
  // truncation to 5.
  ASSERT_TRUE(file.WriteAt(Bytes("ab"), 2));  // in the middle
  ASSERT_FALSE(file.Write(Bytes("XY")).err);  // appended
  ASSERT_TRUE(file.Sync());
  ASSERT_TRUE(file.Truncate(5));  // never synced
  ASSERT_TRUE(fsys.PowerCut());
  EXPECT_EQ(Contents(path), "01ab456789XY");

  auto g = fsys.Open(path, kWrite);
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->Truncate(4));
  ASSERT_TRUE((*g)->Sync());
  // The file is 4 bytes long here, so writing at 8 makes it 9 with a gap of zeros between; the cut
  // must take away both the gap and the 'Z'.
  ASSERT_TRUE((*g)->WriteAt(Bytes("Z"), 8));  // leaves a hole, never synced
  ASSERT_TRUE(fsys.PowerCut());
  EXPECT_EQ(Contents(path), "01ab");

  // A second handle's Sync makes the first handle's writes durable too, as
  // fdatasync of any descriptor of a file does.
  auto w = fsys.Open(path, kWrite | kAppend);
  auto r = fsys.Open(path, kRead);
  ASSERT_TRUE(w && r);
  ASSERT_FALSE((*w)->Write(Bytes("++")).err);
  // Sync is called on the read-only handle, so durability has to be tracked per file and not per
  // handle.
  ASSERT_TRUE((*r)->Sync());
  ASSERT_TRUE(fsys.PowerCut());
  EXPECT_EQ(Contents(path), "01ab++");
}

}  // namespace
}  // namespace quarvel::fs

namespace quarvel::fs {
namespace {

// The cut comes at the chosen call, in place of it: the write it would have
// made never happens, what was synced before stays, and the callback runs.
TEST(FaultyFileSystem, CutPowerAtTheNthCallInsteadOfIt) {
  testutil::TempDir dir;
  ASSERT_TRUE(DefaultFileSystem().SyncDir(dir.path()));
  FaultyFileSystem fsys;
  fsys.TrackUnsynced();
  auto f = fsys.Open(dir.file("log"), kWrite | kCreate | kAppend);
  ASSERT_TRUE(f);
  ASSERT_TRUE(fsys.SyncDir(dir.path()));
  int cuts = 0;
  // Counts writes from here on: "one" goes through and is synced, then "two" sets off the cut. The
  // open and SyncDir calls above are other operations and do not count.
  fsys.CutPowerAt(FsOp::kWrite, 2, [&] { ++cuts; });
  ASSERT_FALSE((*f)->Write(Bytes("one")).err);
  ASSERT_TRUE((*f)->Sync());
  IoResult second = (*f)->Write(Bytes("two"));
  EXPECT_TRUE(second.err);
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(Contents(dir.file("log")), "one");
  EXPECT_TRUE((*f)->Write(Bytes("three")).err) << "files opened before the cut are gone";
  EXPECT_FALSE(fsys.ClearCut()) << "a cut fires once";
}

}  // namespace
}  // namespace quarvel::fs
