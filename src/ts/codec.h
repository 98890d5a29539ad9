// Video parameter sets: the H.264 and HEVC sequence parameter sets, found in Annex B byte streams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ts/stats.h"

namespace sw::ts {

// Reads bits most significant first; reading past the end yields zero bits.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}
  uint32_t Bit();
  uint64_t Bits(int n);
  void Skip(uint64_t n) { pos_ += n; }
  // Unsigned and signed Exp-Golomb.
  uint64_t UE();
  int64_t SE();
  bool Exhausted() const { return pos_ >= data_.size() * 8; }

 private:
  std::span<const uint8_t> data_;
  uint64_t pos_ = 0;
};

// The first NAL unit of the given type after a 00 00 01 start code; empty when there is none.
std::span<const uint8_t> findParamSet(std::span<const uint8_t> b, bool hevc, int nalType);

// Payload after the NAL header with the emulation-prevention bytes removed.
std::vector<uint8_t> unescapeRBSP(std::span<const uint8_t> payload);

std::optional<VideoInfo> parseH264SPS(std::span<const uint8_t> nal);
std::optional<VideoInfo> parseHEVCSPS(std::span<const uint8_t> nal);

// Stream type 0x1B (H.264) or 0x24 (HEVC): the parameters of the first SPS in the bytes.
std::optional<VideoInfo> videoFromES(std::span<const uint8_t> b, uint8_t streamType);
// The same search over bytes that only grow between calls: it starts at resume, before which no
// SPS start code lies, and leaves there where the next search may start. An SPS is parsed only
// once the start code after it has arrived; until then resume stays on it. An SPS that does not
// parse is passed over.
std::optional<VideoInfo> videoFromES(std::span<const uint8_t> b, uint8_t streamType,
                                     size_t& resume);

}  // namespace sw::ts
