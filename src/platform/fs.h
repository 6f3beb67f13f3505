// The file system interface.
//
// Every file operation of the server goes through a FileSystem so that tests
// can put a fault-injecting one in its place (fault_fs.h). DefaultFileSystem()
// is the POSIX implementation; it holds no state and is safe for concurrent
// use. Error texts follow one style: "OP PATH: reason", e.g.
// "open data/1.changes: no such file or directory".
//
// A File keeps one sequential offset for Read and Write (shared, as with
// read(2)/write(2)); ReadAt and WriteAt ignore it and may run concurrently with
// each other and with Sync and Size. With kAppend each Write goes to the end
// of the file as it is then; the file must have one writer only (this
// process, one thread at a time), since appends are not atomic against other
// writers. Close must not race any other call on the same File. Paths are plain strings; JoinPath
// and DirName treat '/' as the separator and clean their result the way Go's path/filepath does.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace quarvel::fs {

enum OpenFlags : unsigned {
  kRead = 1,
  kWrite = 2,
  kCreate = 4,
  kTruncate = 8,
  kAppend = 16,
  kExclusive = 32,
};

inline constexpr unsigned kDefaultMode = 0770;

class File : public ByteSource, public ByteSink {
 public:
  // Read (sequential) returns EndOfStream at the end of the file. Write
  // (sequential, or at the end with kAppend) writes the whole span or returns
  // the count written so far with an error.

  // Fills the whole span from offset off; EndOfStream if the file ends first.
  [[nodiscard]] virtual Status ReadAt(std::span<std::uint8_t> buf, std::uint64_t off) = 0;
  // Writes the whole span at offset off (independent of kAppend).
  [[nodiscard]] virtual Status WriteAt(std::span<const std::uint8_t> buf, std::uint64_t off) = 0;
  // Forces the file's data (and the size) to stable storage: fdatasync.
  [[nodiscard]] virtual Status Sync() = 0;
  [[nodiscard]] virtual Result<std::uint64_t> Size() = 0;
  [[nodiscard]] virtual Status Truncate(std::uint64_t size) = 0;
  // Sets aside disk space for the bytes [off, off + len) without changing the
  // file's size (fallocate with FALLOC_FL_KEEP_SIZE), so that later writes
  // there cannot fail for want of space. All or nothing: a full disk gives an
  // error of kind kNoSpace and reserves nothing a caller relies on. A file
  // system that cannot reserve (no fallocate) succeeds without reserving.
  [[nodiscard]] virtual Status Reserve(std::uint64_t off, std::uint64_t len);
  // Idempotent; later calls on the File fail with "... file already closed".
  // The destructor closes too, ignoring the error.
  [[nodiscard]] virtual Status Close() = 0;
  // The path the file was opened with.
  virtual const std::string& Path() const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // flags: OpenFlags or'ed; neither kRead nor kWrite means kRead. mode only
  // matters with kCreate (the umask applies).
  [[nodiscard]] virtual Result<std::unique_ptr<File>> Open(const std::string& path, unsigned flags,
                                                           unsigned mode = kDefaultMode) = 0;
  // Removes a file or an empty directory.
  [[nodiscard]] virtual Status Remove(const std::string& path) = 0;
  // Atomically replaces `to` if it exists.
  [[nodiscard]] virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Entry names, sorted bytewise, without "." and "..".
  [[nodiscard]] virtual Result<std::vector<std::string>> ListDir(const std::string& dir) = 0;
  // Makes the directory's entries (creations, renames, removals) durable.
  [[nodiscard]] virtual Status SyncDir(const std::string& dir) = 0;
  // False only when the path does not exist; other failures (permission) are errors.
  [[nodiscard]] virtual Result<bool> Exists(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> FileSize(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> ReadFile(const std::string& path) = 0;
  // Creates the directory and any missing parents; an existing directory is fine.
  [[nodiscard]] virtual Status MkdirAll(const std::string& path, unsigned mode = kDefaultMode) = 0;
  // Whether the entry is a regular file. A symbolic link is not followed, so it
  // is not one; a missing entry is an error ("stat PATH: no such file or
  // directory"). The default asks the real disk, which is where a wrapping
  // file system's entries live too.
  [[nodiscard]] virtual Result<bool> IsRegularFile(const std::string& path);
  // Bytes an unprivileged writer may still put into the file system holding
  // path (statvfs: available blocks times the fragment size).
  [[nodiscard]] virtual Result<std::uint64_t> FreeSpace(const std::string& path);
};

// The POSIX file system.
FileSystem& DefaultFileSystem();

// Writes the whole file: create or truncate, write, Sync, Close.
[[nodiscard]] Status WriteFileSynced(FileSystem& fsys, const std::string& path,
                                     std::span<const std::uint8_t> data,
                                     unsigned mode = kDefaultMode);

// Go's filepath.Clean: the shortest equivalent path ("a/./b/../c" -> "a/c",
// "" -> ".").
std::string CleanPath(std::string_view path);
// The elements joined by '/', cleaned; empty elements are skipped and all empty
// gives "". JoinPath("../../datadir", "test.index") == "../../datadir/test.index".
std::string JoinPath(std::string_view dir, std::string_view name);
// All but the last element, cleaned: DirName("a/b") == "a", DirName("b") == ".",
// DirName("/b") == "/".
std::string DirName(std::string_view path);
// The last element: BaseName("a/b") == "b", BaseName("a/") == "a", BaseName("") == ".".
std::string BaseName(std::string_view path);

}  // namespace quarvel::fs
