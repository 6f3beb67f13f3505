// The changes-file reader: one changes file, packet by packet, front to back.
//
// Start-up recovery is its only user. A Reader is opened on one file, read once
// from start to end by one thread, and closed (Close, or the destructor) on
// every way out. Each ReadPacket reads the 12-byte prefix, then exactly the
// body its length field announces, checks the CRC-32 of the LSN and body, and
// decodes the body's records (ParseRecords of txlog_records.h) into their plain
// forms. The LSN is reported, not checked. The file goes through an
// fs::FileSystem (tests inject faults) and a buffered reader of BufferSize
// bytes (recovery passes kReaderBufferSize, 1 MiB); each body is decoded from
// memory.
//
// Strict by default: only an end of file that falls exactly between two
// packets ends the log (Done). Everything else fails, with these messages:
//   prefix cut short or unreadable      "read packet prefix: %s"   (e.g. EOF)
//   body shorter than its length field  "read packet body: %s"     (e.g. EOF)
//   checksum mismatch                   "stored CRC %d != calculated CRC %d"
//   unknown record code (also 3)        "unknown record type code: %d"
//   record cut short inside the body    the reading function's error
// The length field is trusted before the checksum can be checked, so a damaged
// one could announce up to 4 GiB: the body is never allocated larger than the
// bytes left in the file; a length beyond them fails as a body cut short
// ("read packet body: EOF") without reading or allocating it.
//
// Torn tails (AllowTornTail). A crash during a log write can leave the newest
// changes file with a torn tail, and only the newest: the writer syncs each
// packet before it writes the next one and before it creates the next file, so
// at most the one packet being written is incomplete, and it is the last thing
// in the file. None of its records was acknowledged (clients hear back only
// after the sync). With AllowTornTail the reader treats as a torn tail, at a
// packet boundary X reached through whole, valid packets:
//   (1) fewer than 12 bytes from X to the end of the file (a cut-short prefix);
//   (2) a prefix whose body would run past the end of the file;
//   (3) a packet that ends exactly at the end of the file and fails its
//       checksum;
//   (4) nothing but zero bytes from X to the end of the file (an append whose
//       new size reached the disk before its data).
// Cases (2) and (3) are also what a damaged length field in the middle of the
// file can look like, with good packets after it. Those packets would have been
// acknowledged, so they must not be dropped: if any offset after X starts a
// packet with a valid checksum that ends exactly at the end of the file, the
// tail is real damage. (A torn write holds the bytes of one packet only, so
// finding such a packet inside it would take both a 32-bit length and a 32-bit
// checksum to match by chance.)
// A torn tail ends the log: ReadPacket returns Done and TornTailFound() tells
// where the valid prefix ends and how many bytes follow it. Anything else (a
// bad packet followed by more data, an unknown record code, a record cut short
// inside a body whose checksum holds, a read error) fails with the strict
// message above. Recovery asks for this mode on the newest changes file only;
// an older file is read strictly.
//
// What recovery does with a torn tail: it cuts the file back to Offset, keeps
// the dropped bytes beside it as TornTailFileName(logNumber, Offset) in the
// database directory, e.g. "torn-tail-of-log-7-at-4096.bin", a name that
// neither "(\d+)\.changes" nor "(\d+)\.snapshot" matches anywhere (so the
// recovery advisor ignores it), logs one line with the count of bytes dropped,
// and goes on; the writer then appends after the last whole packet.
// FindTornTail does the same scan without replaying, for callers that want to
// cut the file before they read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "durability/txlog_records.h"
#include "foundation/bufreader.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace quarvel::txlog {

// The buffer recovery reads changes files through: 1 MiB.
inline constexpr int kReaderBufferSize = 1048576;

struct ReaderOptions {
  std::string FileName;  // path of the changes file
  int BufferSize = 0;    // bytes of the read buffer; must be positive
  // End the log at a torn tail instead of failing (see above). Newest file only.
  bool AllowTornTail = false;
  // Not a user setting: tests inject faults here. Null means the real file system.
  fs::FileSystem* FileSystem = nullptr;
};

// One ReadPacket result. Done: the file ended at a packet boundary (or, with
// AllowTornTail, at the start of a torn tail); LSN and Records are then empty.
struct Packet {
  std::uint32_t LSN = 0;
  std::vector<LogRecord> Records;  // in body order
  bool Done = false;
};

// Where a changes file's valid prefix ends: Offset is a packet boundary, and
// the Size bytes from there to the end of the file are the torn tail.
struct TornTail {
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
  bool operator==(const TornTail&) const = default;
};

class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // The next packet, or Done; errors as listed above. Further calls after Done
  // repeat Done; a reader that failed is only to be closed.
  [[nodiscard]] Result<Packet> ReadPacket();

  // Set once ReadPacket has returned Done at a torn tail (AllowTornTail only).
  const std::optional<TornTail>& TornTailFound() const { return tornTail_; }

  // Bytes of whole, valid packets read so far: the offset of the next packet.
  std::uint64_t Offset() const { return offset_; }

  // Closes the file; later calls do nothing more.
  [[nodiscard]] Status Close();

 private:
  friend Result<std::unique_ptr<Reader>> NewReader(ReaderOptions opts);
  Reader(std::unique_ptr<fs::File> file, std::uint64_t fileSize, int bufferSize,
         bool allowTornTail);

  enum class Trouble : std::uint8_t { kPrefixCutShort, kBodyCutShort, kChecksum };
  // With AllowTornTail: whether the bytes from offset_ to the end of the file
  // are a torn tail. bodyLength is the packet's length field (kChecksum only).
  [[nodiscard]] Result<bool> isTornTail(Trouble trouble, std::uint64_t bodyLength);
  // Whether some offset in (from, size - 12] starts a packet with a valid
  // checksum that ends exactly at size.
  [[nodiscard]] Result<bool> wholePacketEndsAt(std::uint64_t from, std::uint64_t size);
  [[nodiscard]] Result<bool> allZero(std::uint64_t from, std::uint64_t size);
  // The file's size now (it may have grown since it was opened).
  [[nodiscard]] Result<std::uint64_t> refreshSize();

  const int bufferSize_;
  const bool allowTornTail_;
  std::unique_ptr<fs::File> file_;
  bufreader::BufferedReader reader_;  // over *file_
  std::uint64_t fileSize_;            // as last seen
  std::uint64_t offset_ = 0;          // start of the next packet
  bool finished_ = false;             // Done was returned
  std::vector<std::uint8_t> body_;    // the current packet's body, reused
  std::optional<TornTail> tornTail_;
};

// Checks the options ("FileName option is required", "BufferSize option is
// required" for 0 or less), then opens the file read-only; an open error is
// returned unchanged.
[[nodiscard]] Result<std::unique_ptr<Reader>> NewReader(ReaderOptions opts);

// Reads the whole file with AllowTornTail (records are decoded, so an unknown
// code still fails) and returns its torn tail, or none when the file ends at a
// packet boundary. Errors are the reader's.
[[nodiscard]] Result<std::optional<TornTail>> FindTornTail(fs::FileSystem& fsys,
                                                           const std::string& path,
                                                           int bufferSize = kReaderBufferSize);

// "torn-tail-of-log-<logNumber>-at-<offset>.bin": the name, in the database
// directory, under which recovery keeps the bytes it cut from changes file
// logNumber at offset. The offset keeps two tears of the same file apart.
std::string TornTailFileName(std::int64_t logNumber, std::uint64_t offset);

}  // namespace quarvel::txlog
