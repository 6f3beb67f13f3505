// The changes-file reader.
//
// Invariants:
//   (1) offset_ is always a packet boundary reached through whole packets whose
//       checksums held and whose bodies decoded; a torn tail starts there.
//   (2) No body buffer is sized beyond the bytes left in the file, whatever the
//       length field says.
//   (3) Only the four shapes of a torn write count as a torn tail, and only when
//       no packet with a valid checksum ends at the end of the file after
//       offset_: bytes that could hold acknowledged records are never taken
//       for a tail.
//   (4) Without AllowTornTail every irregularity is an error, as the strict
//       reader reports it; with it, an irregularity that is not a torn tail
//       gets exactly the same error.
#include "durability/txlog_reader.h"

#include <algorithm>
#include <array>
#include <span>

#include "durability/txlog_writer.h"
#include "foundation/bin.h"
#include "platform/crc32.h"

namespace quarvel::txlog {
namespace {

Packet donePacket() {
  Packet p;
  p.Done = true;
  return p;
}

}  // namespace

Reader::Reader(std::unique_ptr<fs::File> file, std::uint64_t fileSize, int bufferSize,
               bool allowTornTail)
    : bufferSize_(bufferSize),
      allowTornTail_(allowTornTail),
      file_(std::move(file)),
      reader_(*file_, bufferSize),
      fileSize_(fileSize) {}

Reader::~Reader() {
  // Nothing was written through the file, so a close error loses nothing.
  (void)file_->Close();
}

Status Reader::Close() { return file_->Close(); }

Result<std::uint64_t> Reader::refreshSize() {
  auto size = file_->Size();
  if (!size) return Fail(size.error());
  fileSize_ = *size;
  return fileSize_;
}

Result<Packet> Reader::ReadPacket() {
  if (finished_) return donePacket();

  auto done = [this]() -> Result<Packet> {
    finished_ = true;
    return donePacket();
  };
  // The strict error, unless the rest of the file is a torn tail.
  auto troubled = [&](Trouble trouble, std::uint64_t bodyLength, Error strict) -> Result<Packet> {
    if (!allowTornTail_) return Fail(std::move(strict));
    auto torn = isTornTail(trouble, bodyLength);
    if (!torn) return Fail(torn.error());
    if (!*torn) return Fail(std::move(strict));
    tornTail_ = TornTail{offset_, fileSize_ - offset_};
    return done();
  };

  // The first byte through ReadByte: it is what refills the buffer, so that
  // small packets cost no system call each.
  std::array<std::uint8_t, packetPrefixSize> prefix;
  auto first = reader_.ReadByte();
  if (!first) {
    if (first.error().IsEndOfStream()) return done();
    return Fail(first.error().wrap("read packet prefix"));
  }
  prefix[0] = *first;
  IoResult got = reader_.Read(std::span<std::uint8_t>(prefix).subspan(1));
  if (got.err) {
    Error strict = got.err->wrap("read packet prefix");
    if (!got.err->IsEndOfStream()) return Fail(std::move(strict));
    return troubled(Trouble::kPrefixCutShort, 0, std::move(strict));
  }
  const std::uint64_t length = bin::GetUint32(prefix.data() + lengthIdx);
  const std::uint32_t stored = bin::GetUint32(prefix.data() + checksumIdx);
  const std::uint32_t lsn = bin::GetUint32(prefix.data() + lsnIdx);

  const std::uint64_t bodyStart = offset_ + packetPrefixSize;
  if (bodyStart + length > fileSize_) {
    auto size = refreshSize();
    if (!size) return Fail(size.error().wrap("read packet body"));
    if (bodyStart + length > *size) {
      return troubled(Trouble::kBodyCutShort, length,
                      Error::EndOfStream().wrap("read packet body"));
    }
  }
  body_.resize(static_cast<std::size_t>(length));
  // The size said the bytes are there, so a failure here is not a torn write.
  if (auto st = bin::ReadNInto(reader_, body_); !st) {
    return Fail(st.error().wrap("read packet body"));
  }

  const std::uint32_t calculated =
      Crc32Update(Crc32(std::span<const std::uint8_t>(prefix).subspan(lsnIdx, lsnSize)), body_);
  if (calculated != stored) {
    return troubled(Trouble::kChecksum, length,
                    Error(fmt::format("stored CRC {} != calculated CRC {}", stored, calculated)));
  }

  auto records = ParseRecords(body_);
  if (!records) return Fail(records.error());
  offset_ = bodyStart + length;
  return Packet{.LSN = lsn, .Records = std::move(*records), .Done = false};
}

Result<bool> Reader::isTornTail(Trouble trouble, std::uint64_t bodyLength) {
  auto size = refreshSize();
  if (!size) return Fail(size.error());
  const std::uint64_t end = *size;
  switch (trouble) {
    case Trouble::kPrefixCutShort:
      // Under 12 bytes: no whole packet can follow inside them.
      return end - offset_ < packetPrefixSize;
    case Trouble::kBodyCutShort: {
      auto later = wholePacketEndsAt(offset_, end);
      if (!later) return Fail(later.error());
      return !*later;
    }
    case Trouble::kChecksum: {
      if (offset_ + packetPrefixSize + bodyLength == end) {
        auto later = wholePacketEndsAt(offset_, end);
        if (!later) return Fail(later.error());
        return !*later;
      }
      // A zero prefix reads as an empty body whose checksum fails, so a run of
      // zeros shows up here first. Zeros hold no packet with a valid checksum.
      return allZero(offset_, end);
    }
  }
  return false;
}

Result<bool> Reader::allZero(std::uint64_t from, std::uint64_t size) {
  std::vector<std::uint8_t> chunk(
      static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize_, size - from)));
  for (std::uint64_t at = from; at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
    std::span<std::uint8_t> part(chunk.data(), n);
    if (auto st = file_->ReadAt(part, at); !st) return Fail(st.error());
    if (std::any_of(part.begin(), part.end(), [](std::uint8_t b) { return b != 0; })) {
      return false;
    }
    at += n;
  }
  return true;
}

Result<bool> Reader::wholePacketEndsAt(std::uint64_t from, std::uint64_t size) {
  if (size < from + 1 + packetPrefixSize) return false;
  const std::uint64_t lastStart = size - packetPrefixSize;
  // Windows overlap by 3 bytes so that every candidate start's length field is
  // read whole; a window always reaches at least one full prefix.
  const std::size_t window = static_cast<std::size_t>(std::max<std::uint64_t>(bufferSize_, 64)) + 3;
  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min<std::uint64_t>(window, size - from - 1)));
  std::vector<std::uint8_t> crcBuf;
  for (std::uint64_t at = from + 1; at <= lastStart;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    if (auto st = file_->ReadAt(std::span<std::uint8_t>(buf.data(), n), at); !st) {
      return Fail(st.error());
    }
    for (std::size_t i = 0; i + 4 <= n && at + i <= lastStart; ++i) {
      const std::uint64_t start = at + i;
      if (bin::GetUint32(buf.data() + i) != size - start - packetPrefixSize) continue;
      // A candidate: its length field points exactly at the end of the file.
      std::uint8_t head[8];
      if (auto st = file_->ReadAt(head, start + checksumIdx); !st) return Fail(st.error());
      const std::uint32_t stored = bin::GetUint32(head);
      std::uint32_t crc = Crc32(std::span<const std::uint8_t>(head + 4, lsnSize));
      if (crcBuf.empty()) crcBuf.resize(static_cast<std::size_t>(bufferSize_));
      for (std::uint64_t pos = start + packetPrefixSize; pos < size;) {
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(crcBuf.size(), size - pos));
        std::span<std::uint8_t> part(crcBuf.data(), m);
        if (auto st = file_->ReadAt(part, pos); !st) return Fail(st.error());
        crc = Crc32Update(crc, part);
        pos += m;
      }
      if (crc == stored) return true;
    }
    if (at + n >= size) break;
    at += n - 3;
  }
  return false;
}

Result<std::unique_ptr<Reader>> NewReader(ReaderOptions opts) {
  if (opts.FileName.empty()) return Fail("FileName option is required");
  if (opts.BufferSize <= 0) return Fail("BufferSize option is required");
  fs::FileSystem& fsys = opts.FileSystem != nullptr ? *opts.FileSystem : fs::DefaultFileSystem();
  auto file = fsys.Open(opts.FileName, fs::kRead);
  if (!file) return Fail(file.error());
  auto size = (*file)->Size();
  if (!size) return Fail(size.error());
  return std::unique_ptr<Reader>(
      new Reader(std::move(*file), *size, opts.BufferSize, opts.AllowTornTail));
}

Result<std::optional<TornTail>> FindTornTail(fs::FileSystem& fsys, const std::string& path,
                                             int bufferSize) {
  auto reader = NewReader(
      {.FileName = path, .BufferSize = bufferSize, .AllowTornTail = true, .FileSystem = &fsys});
  if (!reader) return Fail(reader.error());
  for (;;) {
    auto packet = (*reader)->ReadPacket();
    if (!packet) return Fail(packet.error());
    if (packet->Done) break;
  }
  std::optional<TornTail> tail = (*reader)->TornTailFound();
  if (auto st = (*reader)->Close(); !st) return Fail(st.error());
  return tail;
}

std::string TornTailFileName(std::int64_t logNumber, std::uint64_t offset) {
  return fmt::format("torn-tail-of-log-{}-at-{}.bin", logNumber, offset);
}

}  // namespace quarvel::txlog
