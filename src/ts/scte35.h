// SCTE-35 splice_info_section decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sw::ts {

struct SpliceInfo {
  uint8_t Command = 0;
  std::string CommandName;
  bool Encrypted = false;
  uint32_t EventID = 0;
  bool Cancel = false;
  bool OutOfNetwork = false;
  bool Immediate = false;
  bool HasSpliceTime = false;
  uint64_t SpliceTime = 0;  // 90 kHz, 33 bits, pts_adjustment applied
  bool HasDuration = false;
  uint64_t Duration = 0;  // 90 kHz
  int Descriptors = 0;
};

// "splice_insert", "time_signal", ... or "desconocido".
std::string spliceCommandName(uint8_t command);

// None unless the section is long enough, has table_id 0xFC and a good CRC.
std::optional<SpliceInfo> parseSpliceInfo(std::span<const uint8_t> section);
void parseSpliceInsert(SpliceInfo& info, std::span<const uint8_t> b, uint64_t ptsAdjustment);

}  // namespace sw::ts
