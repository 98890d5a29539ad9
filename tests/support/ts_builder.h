// Transport-stream builder for tests: packets with adaptation fields, PCR and discontinuity flag,
// PES headers with PTS, PAT/PMT/SCTE-35 sections split over packets with a good or broken CRC,
// and H.264/HEVC sequence parameter sets with or without emulation-prevention bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sw::testing {

using Bytes = std::vector<uint8_t>;

// One 188-byte packet.
struct PacketSpec {
  uint16_t pid = 0;
  uint8_t cc = 0;
  bool pusi = false;
  bool tei = false;
  uint8_t scrambling = 0;
  bool payload = true;      // adaptation_field_control payload bit
  bool adaptation = false;  // force an adaptation field even without PCR/flags
  bool discontinuity = false;
  bool randomAccess = false;      // random_access_indicator
  std::optional<uint64_t> pcr{};  // 27 MHz units
};

// Builds the packet. The payload is cut to what fits; a short payload is padded with adaptation
// stuffing when `stuffAdaptation`, else with 0xFF bytes after it (the PSI convention).
Bytes MakePacket(const PacketSpec& spec, std::span<const uint8_t> payload = {},
                 bool stuffAdaptation = false);

// PCR in 27 MHz units from milliseconds.
constexpr uint64_t PCRFromMs(double ms) { return static_cast<uint64_t>(ms * 27000.0); }

// Sections, complete with CRC-32/MPEG-2.
struct PATProgram {
  uint16_t number = 0;
  uint16_t pmtPID = 0;
};
Bytes PATSection(uint16_t tsid, uint8_t version, const std::vector<PATProgram>& programs);

struct PMTEntrySpec {
  uint8_t streamType = 0;
  uint16_t pid = 0;
  Bytes descriptors{};
};
Bytes PMTSection(uint16_t program, uint8_t version, uint16_t pcrPID,
                 const std::vector<PMTEntrySpec>& streams, const Bytes& programInfo = {});

// A descriptor: tag, length, body.
Bytes Descriptor(uint8_t tag, const Bytes& body);
Bytes RegistrationDescriptor(const std::string& fourcc);
// CA descriptor (tag 0x09) naming an ECM (in a PMT) or EMM (in a CAT) PID.
Bytes CADescriptor(uint16_t caSystem, uint16_t pid);
// A CAT section (table_id 0x01) with the given descriptors.
Bytes CATSection(uint8_t version, const Bytes& descriptors);

// DVB SDT (table_id 0x42 actual, 0x46 other) with one service descriptor per service; names
// and providers are written as given (a leading byte below 0x20 selects the character table).
struct SDTServiceSpec {
  uint16_t id = 0;
  uint8_t type = 0x01;
  std::string provider;
  std::string name;
};
Bytes SDTSection(uint16_t tsid, uint16_t onid, uint8_t version,
                 const std::vector<SDTServiceSpec>& services, uint8_t tableID = 0x42,
                 uint8_t sectionNumber = 0, uint8_t lastSection = 0);
// Any long-form section: header with table_id_extension, version and section number, the body,
// and the CRC.
Bytes LongSection(uint8_t tableID, uint16_t idExt, uint8_t version, const Bytes& body,
                  uint8_t sectionNumber = 0);
// TDT (table_id 0x70): a short section of five UTC bytes, no CRC.
Bytes TDTSection();

// splice_info_section around a command. `commandLength` overrides the length field (0xFFF).
struct SpliceSpec {
  uint8_t command = 0x05;
  Bytes commandBytes{};
  uint64_t ptsAdjustment = 0;
  bool encrypted = false;
  std::vector<Bytes> descriptors{};  // each tag, length, body
  std::optional<uint16_t> commandLength{};
};
Bytes SpliceSection(const SpliceSpec& spec);

// splice_insert command bytes: program splice, optional splice time and break duration (90 kHz).
struct SpliceInsertSpec {
  uint32_t eventID = 1;
  bool cancel = false;
  bool outOfNetwork = true;
  bool immediate = false;
  std::optional<uint64_t> spliceTime{};
  std::optional<uint64_t> duration{};
};
Bytes SpliceInsertCommand(const SpliceInsertSpec& spec);
// time_signal command bytes; no time gives time_specified_flag 0.
Bytes TimeSignalCommand(std::optional<uint64_t> pts);

// Recomputes or breaks the last four bytes of a section.
void FixCRC(Bytes& section);
void BreakCRC(Bytes& section);

// A PES header with a PTS (90 kHz).
Bytes PESHeader(uint8_t streamID, uint64_t pts);

// Writes packets into one buffer, keeping a continuity counter per PID.
class TSWriter {
 public:
  // One packet; the counter of spec.pid is used and advanced when the packet has payload.
  void Packet(PacketSpec spec, std::span<const uint8_t> payload = {}, bool stuffAdaptation = false);
  // A section split over as many packets as needed (pointer field 0, 0xFF padding).
  void Section(uint16_t pid, const Bytes& section, uint8_t scrambling = 0);
  // Sections written back to back as a multiplexer packs them: a packet where a section starts
  // has PUSI and a pointer field to that start, the bytes before it end the previous section,
  // and the last packet is padded with 0xFF.
  void PackedSections(uint16_t pid, const std::vector<Bytes>& sections);
  // A PES packet (header with PTS + data) split over packets; the first may carry a PCR.
  void PES(uint16_t pid, uint8_t streamID, uint64_t pts, std::span<const uint8_t> data,
           std::optional<uint64_t> pcr = std::nullopt);
  // An adaptation-only packet with a PCR (no payload, counter unchanged).
  void PCROnly(uint16_t pid, uint64_t pcr, bool discontinuity = false);
  void Null(int count = 1);
  // Raw bytes (foreign headers, garbage).
  void Raw(std::span<const uint8_t> b);

  uint8_t& cc(uint16_t pid) { return cc_[pid]; }
  Bytes& bytes() { return out_; }
  size_t packets() const { return out_.size() / 188; }

 private:
  Bytes out_;
  std::array<uint8_t, 8192> cc_{};
};

// The same packets with a 4-byte timecode before each (stride 192) or 16 parity bytes after each
// (stride 204).
Bytes Restride(std::span<const uint8_t> ts188, size_t stride);

// MSB-first bit writer with Exp-Golomb codes, for building parameter sets.
class BitWriter {
 public:
  void Bit(uint32_t b);
  void Bits(uint64_t v, int n);
  void UE(uint64_t v);
  void SE(int64_t v);
  // rbsp_trailing_bits: a 1 then zeros to the byte boundary.
  void Trailing();
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
  int bit_ = 0;
};

// Inserts emulation-prevention bytes (00 00 0x -> 00 00 03 0x for x <= 3).
Bytes EscapeRBSP(std::span<const uint8_t> rbsp);
// 00 00 00 01 followed by the NAL unit.
Bytes AnnexB(std::span<const uint8_t> nal);

struct H264SPSSpec {
  uint8_t profile = 100;
  uint8_t level = 40;
  uint32_t widthMbsMinus1 = 119;
  uint32_t heightMapUnitsMinus1 = 67;
  bool frameMbsOnly = true;
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 4;
  bool scalingMatrix = false;  // writes one present 4x4 list
  uint32_t pocType = 0;
  std::optional<std::pair<uint32_t, uint32_t>> timing{};  // num_units_in_tick, time_scale
};
// NAL unit (header byte 0x67 + payload); `escape` inserts emulation-prevention bytes.
Bytes H264SPS(const H264SPSSpec& spec, bool escape = true);

struct HEVCSPSSpec {
  uint8_t profile = 2;  // Main 10
  uint8_t level = 153;
  uint32_t width = 3840;
  uint32_t height = 2160;
  uint32_t chroma = 1;
  uint32_t maxSubLayersMinus1 = 0;
  std::optional<std::array<uint32_t, 4>> conformance{};  // left, right, top, bottom
};
Bytes HEVCSPS(const HEVCSPSSpec& spec, bool escape = true);

}  // namespace sw::testing
