// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no reflection, no final XOR.
#pragma once

#include <cstdint>
#include <span>

namespace sw::ts {

uint32_t crc32MPEG2(std::span<const uint8_t> data);

// True when the last four bytes (big-endian) are the CRC of everything before them.
bool crcOK(std::span<const uint8_t> section);

}  // namespace sw::ts
