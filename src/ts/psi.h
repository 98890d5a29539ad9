// PSI sections: assembly from packet payloads, PAT and PMT parsing, stream-type names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sw::ts {

// Gathers the sections of one PID as ISO/IEC 13818-1 packs them: the bytes before a pointer
// field finish the section in progress, and further sections may follow one another in the same
// payload until 0xFF stuffing. Its buffer never holds more than one section plus one payload.
class SectionAssembler {
 public:
  // Calls onSection(span) for every section completed by this payload, in order. A span is valid
  // only during its call, and the callback must not destroy the assembler.
  template <class F>
  void Feed(std::span<const uint8_t> payload, bool pusi, F&& onSection);
  bool Active() const { return active_; }
  size_t Buffered() const { return buf_.size(); }

 private:
  static size_t sectionSize(std::span<const uint8_t> b) {
    return static_cast<size_t>(((b[1] & 0x0F) << 8) | b[2]) + 3;
  }
  // Appends to the section in progress; true when it is complete (the first need_ bytes of buf_).
  bool append(std::span<const uint8_t> b);

  std::vector<uint8_t> buf_;
  size_t need_ = 0;
  bool active_ = false;
};

template <class F>
void SectionAssembler::Feed(std::span<const uint8_t> payload, bool pusi, F&& onSection) {
  if (!pusi) {
    // Without a start, whatever follows the end of the section is stuffing.
    if (active_ && append(payload)) {
      active_ = false;
      onSection(std::span<const uint8_t>(buf_.data(), need_));
    }
    return;
  }
  if (payload.empty()) return;
  const size_t p = payload[0];
  // A pointer past the payload: nothing here can be trusted; keep what was gathered.
  if (payload.size() < p + 2) return;
  if (active_ && p > 0 && append(payload.subspan(1, p))) {
    onSection(std::span<const uint8_t>(buf_.data(), need_));
  }
  // A section still unfinished at the pointer was cut short and is dropped.
  active_ = false;
  buf_.clear();
  need_ = 0;
  auto rest = payload.subspan(p + 1);
  while (!rest.empty() && rest[0] != 0xFF) {
    if (rest.size() < 3 || rest.size() < sectionSize(rest)) {
      active_ = true;
      (void)append(rest);
      return;
    }
    const size_t n = sectionSize(rest);
    onSection(rest.first(n));
    rest = rest.subspan(n);
  }
}

struct PATEntry {
  uint16_t ProgramNumber = 0;
  uint16_t PMTPID = 0;
};

struct PAT {
  uint16_t TransportStreamID = 0;
  uint8_t Version = 0;
  std::vector<PATEntry> Programs;
};

struct PMTStream {
  uint8_t StreamType = 0;
  uint16_t PID = 0;
  bool AC3 = false;
  bool EAC3 = false;
  bool Teletext = false;
  bool Subtitles = false;
  std::string Registration;      // format_identifier of a registration descriptor
  std::vector<uint16_t> CAPIDs;  // ECM PIDs of its CA descriptors

  std::string TypeName() const;
  bool IsAudio() const;
};

struct PMT {
  uint16_t ProgramNumber = 0;
  uint8_t Version = 0;
  uint16_t PCRPID = 0;
  std::vector<PMTStream> Streams;  // section order
  std::vector<uint16_t> CAPIDs;    // ECM PIDs of the program's CA descriptors
};

std::optional<PAT> parsePAT(std::span<const uint8_t> section);
std::optional<PMT> parsePMT(std::span<const uint8_t> section);
void parseESDescriptors(std::span<const uint8_t> d, PMTStream& s);

// Calls f(CA_PID) for every complete CA descriptor (tag 0x09) of a descriptor loop.
template <class F>
void forEachCAPID(std::span<const uint8_t> d, F&& f) {
  for (size_t i = 0; d.size() - i >= 2 && d.size() - i >= size_t{d[i + 1]} + 2;
       i += size_t{d[i + 1]} + 2) {
    if (d[i] == 0x09 && d[i + 1] >= 4)
      f(static_cast<uint16_t>(((d[i + 4] & 0x1F) << 8) | d[i + 5]));
  }
}

// Label of a stream_type ("H.264/AVC", "type 0x%02X" for unknown ones).
std::string streamTypeLabel(uint8_t streamType);

}  // namespace sw::ts
