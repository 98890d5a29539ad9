// PSI sections: assembly from packet payloads, PAT and PMT parsing, stream-type names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sw::ts {

// Gathers one section at a time from the payloads of one PID. Its buffer never holds more than
// one section plus one payload.
class SectionAssembler {
 public:
  // Returns the complete section (valid until the next call), or an empty span.
  std::span<const uint8_t> Feed(std::span<const uint8_t> payload, bool pusi);
  bool Active() const { return active_; }
  size_t Buffered() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
  size_t need_ = 0;
  bool active_ = false;
};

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
  std::string Registration;  // format_identifier of a registration descriptor

  std::string TypeName() const;
  bool IsAudio() const;
};

struct PMT {
  uint16_t ProgramNumber = 0;
  uint8_t Version = 0;
  uint16_t PCRPID = 0;
  std::vector<PMTStream> Streams;  // section order
};

std::optional<PAT> parsePAT(std::span<const uint8_t> section);
std::optional<PMT> parsePMT(std::span<const uint8_t> section);
void parseESDescriptors(std::span<const uint8_t> d, PMTStream& s);

// Label of a stream_type ("H.264/AVC", "type 0x%02X" for unknown ones).
std::string streamTypeLabel(uint8_t streamType);

}  // namespace sw::ts
