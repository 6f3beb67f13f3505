// What the fuzz targets share: a scratch directory per process, byte sources
// and sinks over memory, and the Panic that unwinds (for the decoder targets
// linked with --wrap, see fuzz/CMakeLists.txt).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bin.h"
#include "platform/crc32.h"
#include "platform/fs.h"
#include "platform/io.h"

namespace quarvel::fuzz {

// Thrown by the wrapped Panic: the decoder refused what it was given.
struct Panicked : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A directory of this process's own under /dev/shm (tmpfs, so syncs are cheap),
// or TMPDIR, created once and left for the system to clear.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    if (const char* t = std::getenv("QUARVEL_FUZZ_TMP")) base = t;
    std::string tmpl = base + "/quarvel-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

// The file a checksummed-file target reads: the input after its first byte;
// when that byte is odd, its last four bytes are made the CRC-32 of the rest,
// so that the decoding behind the checksum is reached too.
inline std::vector<std::uint8_t> FileWithOptionalChecksum(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) != 0 && file.size() >= 4) {
    const std::size_t body = file.size() - 4;
    bin::PutUint32(file.data() + body, Crc32(std::span<const std::uint8_t>(file.data(), body)));
  }
  return file;
}

// Writes the bytes as the file `name` in the scratch directory; its path.
inline std::string WriteScratchFile(std::string_view name, std::span<const std::uint8_t> bytes) {
  std::string path = fs::JoinPath(ScratchDir(), name);
  auto f = fs::DefaultFileSystem().Open(path, fs::kWrite | fs::kCreate | fs::kTruncate);
  if (!f) std::abort();
  if (!bytes.empty() && (*f)->Write(bytes).err) std::abort();
  if (!(*f)->Close()) std::abort();
  return path;
}

// The input as a byte stream that ends with EndOfStream; reads at most
// `step` bytes a call (1 cuts every read short, as a slow socket does).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data, std::size_t step = 1 << 30)
      : data_(data), step_(std::max<std::size_t>(step, 1)) {}
  IoResult Read(std::span<std::uint8_t> buf) override {
    if (pos_ >= data_.size()) return {0, Error::EndOfStream()};
    std::size_t n = std::min({buf.size(), data_.size() - pos_, step_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {static_cast<std::ptrdiff_t>(n), std::nullopt};
  }
  // Bytes handed out so far.
  std::size_t pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Takes everything, keeps nothing but a count.
class CountingSink final : public ByteSink {
 public:
  IoResult Write(std::span<const std::uint8_t> buf) override {
    bytes += buf.size();
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
  std::uint64_t bytes = 0;
};

// Takes the first bytes of the fuzz input as small integers.
class Consumer {
 public:
  explicit Consumer(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint8_t Byte() {
    if (data_.empty()) return 0;
    std::uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, data_.size());
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }
  std::span<const std::uint8_t> Rest() const { return data_; }
  bool empty() const { return data_.empty(); }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace quarvel::fuzz

// The wrapped Panic (see fuzz/CMakeLists.txt) of the decoder targets: it
// unwinds to the target instead of ending the process. Defined by the target
// that includes this with QUARVEL_FUZZ_UNWINDING_PANIC set.
#ifdef QUARVEL_FUZZ_UNWINDING_PANIC
extern "C" [[noreturn]] void __wrap__ZN7quarvel5PanicESt17basic_string_viewIcSt11char_traitsIcEE(
    std::string_view message) {
  throw quarvel::fuzz::Panicked(std::string(message));
}
#endif
