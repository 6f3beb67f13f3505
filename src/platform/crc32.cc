#include "platform/crc32.h"

#include <zlib.h>

namespace quarvel {

std::uint32_t Crc32Update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  // zlib answers a null buffer with the initial value 0 whatever crc is, and
  // an empty span may carry a null pointer: an empty body would then check
  // against a stored 0, and a run of zeros read as a row of empty packets.
  if (data.empty()) return crc;
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace quarvel
