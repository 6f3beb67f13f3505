#include "platform/crc32.h"

#include <zlib.h>

namespace quarvel {

std::uint32_t Crc32Update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace quarvel
