/*
 * Decodes a splice_info_section into a SpliceInfo. parseSpliceInfo checks table id and CRC, cuts
 * out the command bytes and counts descriptors, then reads a time_signal itself or hands a
 * splice_insert to parseSpliceInsert. Splice times have the section's PTS adjustment added. A
 * command that ends early leaves the fields read so far instead of failing the section.
 */
#include "ts/scte35.h"

#include "ts/crc.h"

namespace sw::ts {

namespace {

// PTS values wrap at 33 bits, so sums are masked: 2^33 - 1 plus an adjustment of 2 gives 1.
constexpr uint64_t kPTSMask = (uint64_t{1} << 33) - 1;

// Needs five bytes; the upper seven bits of the first are ignored, as they hold flags or reserved
// bits.
uint64_t read33(std::span<const uint8_t> b) {
  return (uint64_t{b[0] & 0x01u} << 32) | (uint64_t{b[1]} << 24) | (uint64_t{b[2]} << 16) |
         (uint64_t{b[3]} << 8) | uint64_t{b[4]};
}

}  // namespace

std::string spliceCommandName(uint8_t c) {
  switch (c) {
    case 0x00:
      return "splice_null";
    case 0x04:
      return "splice_schedule";
    case 0x05:
      return "splice_insert";
    case 0x06:
      return "time_signal";
    case 0x07:
      return "bandwidth_reservation";
    case 0xFF:
      return "private_command";
    default:
      return "desconocido";
  }
}

std::optional<SpliceInfo> parseSpliceInfo(std::span<const uint8_t> s) {
  if (s.size() < 18 || s[0] != 0xFC || !crcOK(s)) return std::nullopt;
  SpliceInfo info;
  info.Encrypted = (s[4] & 0x80) != 0;
  info.Command = s[13];
  info.CommandName = spliceCommandName(info.Command);
  if (info.Encrypted) return info;
  const uint64_t ptsAdj = read33(s.subspan(4, 5));
  const size_t cmdLen = ((s[11] & 0x0F) << 8) | s[12];
  std::span<const uint8_t> cmd;
  // 0xFFF marks an unspecified length; 18 is the 14 bytes before the command plus the four of the
  // CRC.
  if (cmdLen != 0xFFF && s.size() >= cmdLen + 18) {
    cmd = s.subspan(14, cmdLen);
    // Descriptor loop, counted while each descriptor fits in both the loop and the section.
    size_t i = 14 + cmdLen;
    if (i + 2 <= s.size()) {
      const size_t loopLen = (size_t{s[i]} << 8) | s[i + 1];
      i += 2;
      const size_t loopEnd = i + loopLen;
      while (i + 2 <= loopEnd && i + 2 <= s.size()) {
        const size_t end = i + 2 + s[i + 1];
        if (end > loopEnd || end > s.size()) break;
        info.Descriptors++;
        i = end;
      }
    }
  } else {
    cmd = s.subspan(14);
  }
  if (info.Command == 0x05) {
    parseSpliceInsert(info, cmd, ptsAdj);
  } else if (info.Command == 0x06) {
    if (cmd.size() >= 5 && (cmd[0] & 0x80) != 0) {
      info.HasSpliceTime = true;
      info.SpliceTime = (read33(cmd) + ptsAdj) & kPTSMask;
    }
  }
  return info;
}

void parseSpliceInsert(SpliceInfo& info, std::span<const uint8_t> b, uint64_t ptsAdj) {
  if (b.size() < 5) return;
  info.EventID = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  info.Cancel = (b[4] & 0x80) != 0;
  if (info.Cancel || b.size() < 6) return;
  const uint8_t flags = b[5];
  info.OutOfNetwork = (flags & 0x80) != 0;
  const bool programSplice = (flags & 0x40) != 0;
  const bool durationFlag = (flags & 0x20) != 0;
  info.Immediate = (flags & 0x10) != 0;
  size_t i = 6;
  if (programSplice) {
    if (!info.Immediate) {
      if (i < b.size() && (b[i] & 0x80) != 0 && b.size() - i >= 5) {
        info.HasSpliceTime = true;
        info.SpliceTime = (read33(b.subspan(i, 5)) + ptsAdj) & kPTSMask;
        i += 5;
      } else {
        return;
      }
    }
  } else {
    if (i >= b.size()) return;
    const int count = b[i++];
    // Component times are stepped over, not stored, just to reach the duration: one byte of tag,
    // plus five of time unless the splice is immediate.
    for (int c = 0; c < count; ++c) {
      if (i >= b.size()) return;
      ++i;  // component_tag
      if (!info.Immediate) {
        if (b.size() - i < 5 || (b[i] & 0x80) == 0) return;
        i += 5;
      }
    }
  }
  // The duration is a length, not a point in time, so ptsAdj is not added.
  if (durationFlag && i < b.size() && b.size() - i >= 5) {
    info.HasDuration = true;
    info.Duration = read33(b.subspan(i, 5));
  }
}

}  // namespace sw::ts
