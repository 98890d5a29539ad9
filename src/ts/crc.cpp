/*
 * Computes a CRC a byte at a time through a table built at compile time, and checks a section by
 * comparing the CRC of all but its last four bytes with those four.
 */
#include "ts/crc.h"

#include <array>

namespace sw::ts {

namespace {

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

uint32_t crc32MPEG2(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  // One lookup stands for eight single-bit shifts of the register.
  for (uint8_t b : data) c = (c << 8) ^ kTable[((c >> 24) ^ b) & 0xFF];
  return c;
}

bool crcOK(std::span<const uint8_t> s) {
  // Below four bytes the subtraction for n would wrap.
  if (s.size() < 4) return false;
  const size_t n = s.size() - 4;
  const uint32_t want = (uint32_t{s[n]} << 24) | (uint32_t{s[n + 1]} << 16) |
                        (uint32_t{s[n + 2]} << 8) | uint32_t{s[n + 3]};
  return crc32MPEG2(s.first(n)) == want;
}

}  // namespace sw::ts
