// Transport-stream packet alignment shared by the consumers of a stream's recent bytes (the TS
// ring holds bytes as received, so a copy of it may begin in the middle of a packet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sw::preview {

constexpr size_t kPacket = 188;
constexpr uint8_t kSync = 0x47;

// The first offset below 188 at which three sync bytes stand 188 apart, all inside data.
inline std::optional<size_t> PacketStart(std::span<const uint8_t> data) {
  for (size_t o = 0; o < kPacket && o + 2 * kPacket < data.size(); ++o) {
    if (data[o] == kSync && data[o + kPacket] == kSync && data[o + 2 * kPacket] == kSync) return o;
  }
  return std::nullopt;
}

}  // namespace sw::preview
