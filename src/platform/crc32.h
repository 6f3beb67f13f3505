// CRC-32 with the IEEE polynomial (zlib's crc32), one-shot and running:
// Crc32Update(Crc32Update(0, a), b) == Crc32(a ++ b).
#pragma once

#include <cstdint>
#include <span>

namespace quarvel {

std::uint32_t Crc32Update(std::uint32_t crc, std::span<const std::uint8_t> data);
inline std::uint32_t Crc32(std::span<const std::uint8_t> data) { return Crc32Update(0, data); }

}  // namespace quarvel
