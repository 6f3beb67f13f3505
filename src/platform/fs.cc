/*
 * Implements file access on POSIX calls, and path handling on text alone. Open turns the flag bits
 * into open(2) flags and gives the descriptor to a PosixFile, whose I/O methods first check that
 * it is still open and report failures as an Error naming the operation and the path. Transfers
 * that must be complete loop over short counts and interrupted calls. CleanPath is the base of
 * JoinPath and DirName, and MkdirAll climbs to missing parents through DirName.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.h"

namespace quarvel::fs {
namespace {

Error ClosedError(std::string_view op, std::string_view path) {
  return Error(fmt::format("{} {}: file already closed", op, path));
}

// Whether fd_ is valid is the only record of open or closed, so each new operation on the
// descriptor must test it first. The sequential offset lives in the kernel, not here.
class PosixFile final : public File {
 public:
  PosixFile(Fd fd, std::string path, bool append)
      : fd_(std::move(fd)), path_(std::move(path)), append_(append) {}
  ~PosixFile() override { fd_.reset(); }

  IoResult Read(std::span<std::uint8_t> buf) override {
    if (!fd_.valid()) return {0, ClosedError("read", path_)};
    // read(2) returns 0 for an empty buffer, which would be taken for the end of the file below.
    if (buf.empty()) return {};
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      // A short read is passed on as it is; a caller that needs a full buffer must call again or
      // use ReadAt.
      if (n > 0) return {n, std::nullopt};
      if (n == 0) return {0, Error::EndOfStream()};
      if (errno != EINTR) return {0, SysError("read", path_, errno)};
    }
  }

  IoResult Write(std::span<const std::uint8_t> buf) override {
    if (!fd_.valid()) return {0, ClosedError("write", path_)};
    // One seek is enough, since each partial write moves the offset on. That offset is shared with
    // Read, so a Read after an append starts behind the new bytes.
    if (append_ && ::lseek(fd_.get(), 0, SEEK_END) < 0) return {0, SysError("seek", path_, errno)};
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd_.get(), buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Bytes from earlier rounds stay in the file: if 100 of 300 were written before the disk
        // filled up, the result is 100 with the error.
        return {static_cast<std::ptrdiff_t>(done), SysError("write", path_, errno)};
      }
      done += static_cast<std::size_t>(n);
    }
    return {static_cast<std::ptrdiff_t>(done), std::nullopt};
  }

  Status ReadAt(std::span<std::uint8_t> buf, std::uint64_t off) override {
    if (!fd_.valid()) return Fail(ClosedError("read", path_));
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n =
          ::pread(fd_.get(), buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("read", path_, errno));
      }
      // With a 10-byte file and a 16-byte span at offset 0, the first round fills 10 bytes and the
      // second ends here. The Status does not tell how much of buf was filled.
      if (n == 0) return Fail(Error::EndOfStream());
      done += static_cast<std::size_t>(n);
    }
    return Ok();
  }

  Status WriteAt(std::span<const std::uint8_t> buf, std::uint64_t off) override {
    if (!fd_.valid()) return Fail(ClosedError("write", path_));
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n =
          ::pwrite(fd_.get(), buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        // As in ReadAt, the count is lost: part of the range may already hold the new bytes.
        return Fail(SysError("write", path_, errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return Ok();
  }

  Status Sync() override {
    if (!fd_.valid()) return Fail(ClosedError("sync", path_));
    if (::fdatasync(fd_.get()) != 0) return Fail(SysError("sync", path_, errno));
    return Ok();
  }

  Result<std::uint64_t> Size() override {
    if (!fd_.valid()) return Fail(ClosedError("stat", path_));
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return Fail(SysError("stat", path_, errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status Truncate(std::uint64_t size) override {
    if (!fd_.valid()) return Fail(ClosedError("truncate", path_));
    // A size beyond the present end extends the file with zero bytes. The sequential offset is not
    // moved in either case.
    while (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return Fail(SysError("truncate", path_, errno));
    }
    return Ok();
  }

  Status Reserve(std::uint64_t off, std::uint64_t len) override {
    if (!fd_.valid()) return Fail(ClosedError("reserve", path_));
    // fallocate refuses a length of zero with EINVAL, so an empty range is answered here.
    if (len == 0) return Ok();
    for (;;) {
      if (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                      static_cast<off_t>(len)) == 0) {
        return Ok();
      }
      if (errno == EINTR) continue;
      // Nothing to reserve with: writes then take their chances, as before.
      if (errno == EOPNOTSUPP || errno == ENOSYS) return Ok();
      return Fail(SysError("reserve", path_, errno));
    }
  }

  Status Close() override { return fd_.Close(path_); }

  const std::string& Path() const override { return path_; }

 private:
  Fd fd_;
  std::string path_;
  // kAppend is done here rather than with O_APPEND, under which Linux's
  // pwrite ignores its offset and appends too.
  const bool append_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, unsigned flags,
                                     unsigned mode) override {
    int oflags = O_CLOEXEC;
    // The access modes are not bits that can be combined: O_RDONLY is 0 on Linux, and O_RDONLY |
    // O_WRONLY is not O_RDWR. Each pairing therefore picks its own constant.
    if ((flags & kWrite) != 0) {
      oflags |= (flags & kRead) != 0 ? O_RDWR : O_WRONLY;
    } else {
      oflags |= O_RDONLY;
    }
    if ((flags & kCreate) != 0) oflags |= O_CREAT;
    if ((flags & kTruncate) != 0) oflags |= O_TRUNC;
    if ((flags & kExclusive) != 0) oflags |= O_EXCL;
    int fd;
    do {
      fd = ::open(path.c_str(), oflags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(SysError("open", path, errno));
    // kAppend is left out of oflags and travels to the PosixFile instead, which seeks before each
    // Write.
    return std::make_unique<PosixFile>(Fd(fd), path, (flags & kAppend) != 0);
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Ok();
    int err = errno;
    // unlink on a directory fails with EISDIR on Linux and EPERM under POSIX, but EPERM can also
    // concern a plain file. If rmdir then says ENOTDIR, the unlink error is the true reason and is
    // kept; otherwise the rmdir error, such as ENOTEMPTY, replaces it.
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return Ok();
      if (errno != ENOTDIR) err = errno;
    }
    return Fail(SysError("remove", path, err));
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(SysError("rename", fmt::format("{} {}", from, to), errno));
    }
    return Ok();
  }

  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(SysError("open", dir, errno));
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end. It
      // must be cleared before each call, since the work in between may have set it.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    // Saved before closedir, which may overwrite it.
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(SysError("readdirent", dir, err));
    std::sort(names.begin(), names.end());
    return names;
  }

  Status SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", dir, errno));
    Fd owner(fd);
    if (::fsync(fd) != 0) return Fail(SysError("sync", dir, errno));
    // Closed explicitly so that an error from closing reaches the caller.
    return owner.Close(dir);
  }

  Result<bool> Exists(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    // ENOTDIR arises when a parent in the path is a plain file, as for "a/b" where "a" is one.
    // Since stat follows links, a dangling symbolic link counts as missing too.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(SysError("stat", path, errno));
  }

  Result<std::uint64_t> FileSize(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<std::vector<std::uint8_t>> ReadFile(const std::string& path) override {
    auto file = Open(path, kRead, kDefaultMode);
    if (!file) return Fail(file.error());
    std::vector<std::uint8_t> data;
    auto size = (*file)->Size();
    // The size is only a hint to save reallocations. The file may change meanwhile, and files
    // under /proc report 0, so the loop below reads until EndOfStream and a failed Size is
    // ignored.
    if (size) data.reserve(static_cast<std::size_t>(*size));
    std::uint8_t chunk[64 * 1024];
    for (;;) {
      IoResult r = (*file)->Read(chunk);
      data.insert(data.end(), chunk, chunk + r.n);
      if (r.err) {
        if (r.err->IsEndOfStream()) break;
        return Fail(*r.err);
      }
    }
    return data;
  }

  Status MkdirAll(const std::string& path, unsigned mode) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Ok();
      return Fail(SysError("mkdir", path, ENOTDIR));
    }
    std::string parent = DirName(path);
    // These tests end the recursion. For "a/b/c" with only "a" present, the call for "a/b" finds
    // its parent and creates itself, then "a/b/c" is made. Every directory created gets the same
    // mode, so it must let the owner create entries inside.
    if (parent != path && parent != "." && parent != "/") {
      if (auto s = MkdirAll(parent, mode); !s) return s;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      int err = errno;
      // Another thread or process may have made it meanwhile.
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
      return Fail(SysError("mkdir", path, err));
    }
    return Ok();
  }
};

}  // namespace

Result<bool> FileSystem::IsRegularFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return S_ISREG(st.st_mode);
}

// For a File that does not override it: success here promises no space, and later writes may still
// run out.
Status File::Reserve(std::uint64_t, std::uint64_t) { return Ok(); }

Result<std::uint64_t> FileSystem::FreeSpace(const std::string& path) {
  struct statvfs st;
  while (::statvfs(path.c_str(), &st) != 0) {
    if (errno != EINTR) return Fail(SysError("statvfs", path, errno));
  }
  // Both factors are widened before multiplying, so the product is computed in 64 bits even where
  // the fields are narrower.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

FileSystem& DefaultFileSystem() {
  // Built on the first call; C++ makes this initialization thread-safe.
  static PosixFileSystem fs;
  return fs;
}

// The old contents go at Open, so a failure later leaves a partial file. Only the file is synced:
// a caller that needs a newly created name to survive a crash must also call SyncDir on its
// directory.
Status WriteFileSynced(FileSystem& fsys, const std::string& path,
                       std::span<const std::uint8_t> data, unsigned mode) {
  auto file = fsys.Open(path, kWrite | kCreate | kTruncate, mode);
  if (!file) return Fail(file.error());
  IoResult w = (*file)->Write(data);
  if (w.err) return Fail(*w.err);
  if (auto s = (*file)->Sync(); !s) return s;
  // The destructor would drop an error from closing, so it is returned from here.
  return (*file)->Close();
}

// Works on the text without asking the disk, so "link/.." becomes "." even if link points
// elsewhere.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    // Empty elements come from doubled, leading or trailing slashes.
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it unless that is itself a kept "..": "../a/.." becomes
      // "..". At the root there is nothing above, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  out.reserve(path.size() + 1);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0 || rooted) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  // Joining an empty dir as text would put a slash in front and turn "b" into the absolute "/b".
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return CleanPath("");
  // The slash stays in the cut so that "/b" yields "/" rather than ".". A trailing slash counts as
  // an empty last element: "a/b/" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes only has shrunk to "/" by now; the cut below would leave it empty.
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

}  // namespace quarvel::fs
