// MPEG transport stream packet header decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sw::ts {

constexpr size_t kPacketSize = 188;
constexpr uint8_t kSyncByte = 0x47;
constexpr uint16_t kNullPID = 0x1FFF;
constexpr size_t kPIDCount = 8192;

struct PacketHeader {
  uint16_t PID = 0;
  bool TEI = false;
  bool PUSI = false;
  uint8_t CC = 0;
  uint8_t Scrambling = 0;
  bool HasAdaptation = false;
  bool HasPayload = false;
  bool Discontinuity = false;
  bool HasPCR = false;
  uint64_t PCR = 0;  // 27 MHz units
  int PayloadOffset = 0;
};

// Decodes one 188-byte packet; none when it is short, lacks the sync byte or its adaptation
// field claims more than the packet holds.
inline std::optional<PacketHeader> ParsePacket(std::span<const uint8_t> p) {
  if (p.size() < kPacketSize || p[0] != kSyncByte) return std::nullopt;
  PacketHeader h;
  h.TEI = (p[1] & 0x80) != 0;
  h.PUSI = (p[1] & 0x40) != 0;
  h.PID = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  h.Scrambling = static_cast<uint8_t>(p[3] >> 6);
  h.HasAdaptation = (p[3] & 0x20) != 0;
  h.HasPayload = (p[3] & 0x10) != 0;
  h.CC = p[3] & 0x0F;
  int offset = 4;
  if (h.HasAdaptation) {
    const int afl = p[4];
    if (afl > 183) return std::nullopt;
    if (afl > 0) {
      h.Discontinuity = (p[5] & 0x80) != 0;
      if ((p[5] & 0x10) != 0 && afl >= 7) {
        h.HasPCR = true;
        const uint64_t base = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) |
                              (uint64_t{p[8]} << 9) | (uint64_t{p[9]} << 1) | (p[10] >> 7);
        const uint64_t ext = (static_cast<uint64_t>(p[10] & 0x01) << 8) | p[11];
        h.PCR = base * 300 + ext;
      }
    }
    offset = 5 + afl;
  }
  if (h.HasPayload) h.PayloadOffset = offset;
  return h;
}

}  // namespace sw::ts
