/*
 * Turns section bytes into program tables. The assembler's append collects payloads until the
 * length in the section header is reached. parsePAT and parsePMT each expect one whole section,
 * refuse it unless table id, CRC and current_next_indicator fit, and read big-endian fields at
 * fixed offsets. Stream descriptors set flags in a PMTStream, from which TypeName and IsAudio
 * later tell apart the streams of type 0x06.
 */
#include "ts/psi.h"

#include <fmt/format.h>

#include "ts/crc.h"

namespace sw::ts {

bool SectionAssembler::append(std::span<const uint8_t> b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  // The length sits in the first three bytes, which may arrive over several payloads. sectionSize
  // counts those three too, so a known need_ is at least 3 and 0 can mean "not known yet".
  if (need_ == 0 && buf_.size() > 2) need_ = sectionSize(buf_);
  return need_ > 0 && buf_.size() >= need_;
}

std::optional<PAT> parsePAT(std::span<const uint8_t> s) {
  if (s.size() < 12 || s[0] != 0x00 || !crcOK(s) || (s[5] & 0x01) == 0) return std::nullopt;
  PAT pat;
  pat.TransportStreamID = static_cast<uint16_t>((s[3] << 8) | s[4]);
  pat.Version = static_cast<uint8_t>((s[5] >> 1) & 0x1F);
  // Entries of four bytes run from byte 8 up to the CRC: a 16-byte section holds one, a 12-byte
  // section none.
  for (size_t i = 8; i + 4 <= s.size() - 4; i += 4) {
    pat.Programs.push_back(PATEntry{static_cast<uint16_t>((s[i] << 8) | s[i + 1]),
                                    static_cast<uint16_t>(((s[i + 2] & 0x1F) << 8) | s[i + 3])});
  }
  return pat;
}

std::optional<PMT> parsePMT(std::span<const uint8_t> s) {
  if (s.size() < 16 || s[0] != 0x02 || !crcOK(s) || (s[5] & 0x01) == 0) return std::nullopt;
  PMT pmt;
  pmt.ProgramNumber = static_cast<uint16_t>((s[3] << 8) | s[4]);
  pmt.Version = static_cast<uint8_t>((s[5] >> 1) & 0x1F);
  pmt.PCRPID = static_cast<uint16_t>(((s[8] & 0x1F) << 8) | s[9]);
  const size_t progInfoLen = ((s[10] & 0x0F) << 8) | s[11];
  const size_t end = s.size() - 4;
  // The size check above keeps end at 12 or more, so end - 12 cannot wrap.
  forEachCAPID(s.subspan(12, std::min(progInfoLen, end - 12)),
               [&](uint16_t pid) { pmt.CAPIDs.push_back(pid); });
  size_t i = 12 + progInfoLen;
  while (i + 5 <= end) {
    PMTStream st;
    st.StreamType = s[i];
    st.PID = static_cast<uint16_t>(((s[i + 1] & 0x1F) << 8) | s[i + 2]);
    const size_t esLen = ((s[i + 3] & 0x0F) << 8) | s[i + 4];
    const size_t dStart = i + 5;
    // A length that overruns the section is cut here for the descriptors, while i still advances
    // by the full esLen and so ends the loop.
    const size_t dEnd = std::min(dStart + esLen, end);
    parseESDescriptors(s.subspan(dStart, dEnd - dStart), st);
    pmt.Streams.push_back(std::move(st));
    i = dStart + esLen;
  }
  return pmt;
}

void parseESDescriptors(std::span<const uint8_t> d, PMTStream& s) {
  size_t i = 0;
  while (d.size() - i >= 2) {
    const uint8_t tag = d[i];
    const size_t len = d[i + 1];
    // Stopping at a descriptor that does not fit keeps i within d.size(), so the unsigned
    // subtraction in the loop condition cannot wrap.
    if (d.size() - i < len + 2) break;
    switch (tag) {
      case 0x05:
        if (len >= 4) s.Registration.assign(reinterpret_cast<const char*>(&d[i + 2]), 4);
        break;
      case 0x09:
        // The PID follows the two-byte CA system id, in the low 13 bits: E1 23 gives 0x0123.
        if (len >= 4)
          s.CAPIDs.push_back(static_cast<uint16_t>(((d[i + 4] & 0x1F) << 8) | d[i + 5]));
        break;
      case 0x56:
        s.Teletext = true;
        break;
      case 0x59:
        s.Subtitles = true;
        break;
      case 0x6A:
        s.AC3 = true;
        break;
      case 0x7A:
        s.EAC3 = true;
        break;
      default:
        break;
    }
    i += len + 2;
  }
}

std::string streamTypeLabel(uint8_t t) {
  switch (t) {
    case 0x01:
      return "MPEG-1 Video";
    case 0x02:
      return "MPEG-2 Video";
    case 0x03:
      return "MPEG-1 Audio";
    case 0x04:
      return "MPEG-2 Audio";
    case 0x05:
      return "Private Sections";
    case 0x06:
      return "Private PES";
    case 0x0F:
      return "AAC (ADTS)";
    case 0x11:
      return "AAC (LATM)";
    case 0x15:
      return "Metadata (PES)";
    case 0x1B:
      return "H.264/AVC";
    case 0x24:
      return "H.265/HEVC";
    case 0x33:
      return "H.266/VVC";
    case 0x81:
      return "AC-3";
    case 0x86:
      return "SCTE-35";
    case 0x87:
      return "E-AC-3";
    default:
      return fmt::format("type 0x{:02X}", t);
  }
}

std::string PMTStream::TypeName() const {
  // Type 0x06 says only that the data is private, so descriptors decide; the dedicated ones win
  // over the registration identifier.
  if (StreamType == 0x06) {
    if (AC3) return "AC-3";
    if (EAC3) return "E-AC-3";
    if (Teletext) return "Teletexto";
    if (Subtitles) return "Subtítulos DVB";
    if (Registration == "AC-3") return "AC-3";
    if (Registration == "EAC3") return "E-AC-3";
    if (Registration == "Opus") return "Opus";
  }
  return streamTypeLabel(StreamType);
}

bool PMTStream::IsAudio() const {
  switch (StreamType) {
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x11:
    case 0x81:
    case 0x87:
      return true;
    case 0x06:
      return AC3 || EAC3 || Registration == "AC-3" || Registration == "EAC3" ||
             Registration == "Opus";
    default:
      return false;
  }
}

}  // namespace sw::ts
