// The changes-file reader over an arbitrary file. The first byte chooses the
// mode: bit 0 reads with AllowTornTail (the newest file), bit 1 builds the
// file from the rest of the input as packets with valid prefixes (each body
// a 16-bit length and that many bytes; a length beyond the input leaves the
// remaining bytes as a raw tail), so that the record decoding is reached
// past the checksum; otherwise the rest is the file as it is. The reader must
// end with Done or an error, its offsets must stay within the file, and a torn
// tail must end the file.
#define QUARVEL_FUZZ_UNWINDING_PANIC
#include <vector>

#include "durability/txlog_reader.h"
#include "foundation/bin.h"
#include "fuzz_util.h"
#include "platform/crc32.h"

namespace {

using namespace quarvel;

std::vector<std::uint8_t> Framed(fuzz::Consumer& in) {
  std::vector<std::uint8_t> file;
  std::uint32_t lsn = 1;
  while (!in.empty()) {
    const std::size_t want = in.U16();
    if (want > in.Rest().size()) {
      auto tail = in.Take(in.Rest().size());
      file.insert(file.end(), tail.begin(), tail.end());
      break;
    }
    auto body = in.Take(want);
    std::uint8_t prefix[12];
    bin::PutUint32(prefix, static_cast<std::uint32_t>(body.size()));
    bin::PutUint32(prefix + 8, lsn++);
    std::uint32_t crc = Crc32Update(0, std::span<const std::uint8_t>(prefix + 8, 4));
    crc = Crc32Update(crc, body);
    bin::PutUint32(prefix + 4, crc);
    file.insert(file.end(), prefix, prefix + 12);
    file.insert(file.end(), body.begin(), body.end());
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzz::Consumer in({data, size});
  const std::uint8_t mode = in.Byte();
  std::vector<std::uint8_t> file;
  if ((mode & 2) != 0) {
    file = Framed(in);
  } else {
    auto rest = in.Rest();
    file.assign(rest.begin(), rest.end());
  }
  const std::string path = fuzz::WriteScratchFile("1.changes", file);
  txlog::ReaderOptions opts;
  opts.FileName = path;
  // A small buffer makes packets straddle refills.
  opts.BufferSize = (mode & 4) != 0 ? 16 : txlog::kReaderBufferSize;
  opts.AllowTornTail = (mode & 1) != 0;
  auto reader = txlog::NewReader(opts);
  if (!reader) __builtin_trap();
  try {
    std::uint64_t last = 0;
    for (int i = 0; i <= static_cast<int>(file.size()); ++i) {
      auto p = (*reader)->ReadPacket();
      if (!p) break;
      const std::uint64_t off = (*reader)->Offset();
      if (off < last || off > file.size()) __builtin_trap();
      last = off;
      if (p->Done) {
        const auto& torn = (*reader)->TornTailFound();
        if (torn) {
          if (!opts.AllowTornTail || torn->Offset != off ||
              torn->Offset + torn->Size != file.size()) {
            __builtin_trap();
          }
        } else if (off != file.size()) {
          __builtin_trap();  // Done without a torn tail only at the end
        }
        break;
      }
    }
  } catch (const fuzz::Panicked&) {
  }
  (void)(*reader)->Close();
  return 0;
}
