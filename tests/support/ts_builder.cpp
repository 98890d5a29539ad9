/*
 * Builds transport-stream test data bottom-up: section, command and PES builders return byte
 * vectors, MakePacket wraps payload into 188-byte packets, and TSWriter splits larger units across
 * packets and appends them to one buffer. Sections are filled in first and then closed by
 * finishSection or FixCRC, because the length and CRC depend on the final contents. TSWriter's
 * counter table is shared by its packet-building methods, so call order determines continuity
 * counters. BitWriter separately assembles H.264 and HEVC parameter sets, whose payload is escaped
 * only after the trailing bits are written.
 */
#include "support/ts_builder.h"

#include <algorithm>
#include <boost/crc.hpp>

namespace sw::testing {

namespace {

// Initial value all ones, no bit reflection and no final XOR: with these parameters, running the
// CRC over a section including its stored CRC gives zero.
uint32_t crc32(std::span<const uint8_t> b) {
  boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> c;
  c.process_bytes(b.data(), b.size());
  return c.checksum();
}

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Header bytes 0..7 of a long-form section with the given table_id; length fixed up later.
Bytes sectionHead(uint8_t tableID, uint16_t idExt, uint8_t version) {
  // 0xB0 sets the section syntax and reserved bits and leaves the upper four length bits zero for
  // finishSection to fill.
  Bytes b{tableID, 0xB0, 0x00};
  put16(b, idExt);
  // 0xC1 supplies two reserved bits and current_next_indicator; the version sits between them.
  // Version 3 gives 0xC7, and versions wrap at 32.
  b.push_back(static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)));
  b.push_back(0x00);  // section_number
  b.push_back(0x00);  // last_section_number
  return b;
}

// Sets section_length for a section whose CRC is still to be appended, then appends the CRC.
void finishSection(Bytes& b) {
  // The length excludes the first three bytes but includes the four CRC bytes. A PAT with one
  // program has 12 bytes here, so the length is 12 - 3 + 4 = 13. It must be stored before the CRC
  // is computed, since the CRC covers it.
  const size_t len = b.size() - 3 + 4;
  b[1] = static_cast<uint8_t>((b[1] & 0xF0) | ((len >> 8) & 0x0F));
  b[2] = static_cast<uint8_t>(len);
  b.resize(b.size() + 4);
  FixCRC(b);
}

// Writes a 33-bit value in five bytes. topBits holds the flag and reserved bits and must leave bit
// 0 clear for bit 32 of the value; higher bits of v are dropped.
void put33(Bytes& b, uint8_t topBits, uint64_t v) {
  b.push_back(static_cast<uint8_t>(topBits | ((v >> 32) & 0x01)));
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Bytes MakePacket(const PacketSpec& s, std::span<const uint8_t> payload, bool stuffAdaptation) {
  // Prefilling with 0xFF means that adaptation stuffing and padding after a PSI payload need no
  // separate writes.
  Bytes p(188, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((s.tei ? 0x80 : 0) | (s.pusi ? 0x40 : 0) | ((s.pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(s.pid);
  size_t afLen = 0;  // bytes of the adaptation field including its length byte
  const bool needFlags = s.adaptation || s.discontinuity || s.randomAccess || s.pcr.has_value();
  // The two bytes are the length and the flags; a PCR adds six, leaving 176 bytes for payload.
  if (needFlags) afLen = 2 + (s.pcr ? 6 : 0);
  size_t n = s.payload ? std::min(payload.size(), 184 - afLen) : 0;
  if (!s.payload) {
    // Without payload the adaptation field has to occupy the whole remainder, so its length byte
    // becomes 183.
    afLen = 184;
  } else if (stuffAdaptation && afLen + n < 184) {
    // Growing the adaptation field pushes the payload to the packet's end. With 100 payload bytes
    // afLen is 84, the length byte is 83 and the payload starts at index 88.
    afLen = 184 - n;
  }
  const bool hasAF = afLen > 0;
  p[3] = static_cast<uint8_t>((s.scrambling << 6) | (hasAF ? 0x20 : 0) | (s.payload ? 0x10 : 0) |
                              (s.cc & 0x0F));
  if (hasAF) {
    p[4] = static_cast<uint8_t>(afLen - 1);
    // A 183-byte payload leaves room for the length byte alone, which is then 0; writing flags
    // would overwrite the payload's place.
    if (afLen > 1) {
      p[5] = static_cast<uint8_t>((s.discontinuity ? 0x80 : 0) | (s.randomAccess ? 0x40 : 0) |
                                  (s.pcr ? 0x10 : 0));
      if (s.pcr) {
        // The PCR splits into a 33-bit 90 kHz base and a 9-bit 27 MHz remainder. For 27000100 the
        // base is 90000 and the extension 100.
        const uint64_t base = *s.pcr / 300;
        const uint64_t ext = *s.pcr % 300;
        p[6] = static_cast<uint8_t>(base >> 25);
        p[7] = static_cast<uint8_t>(base >> 17);
        p[8] = static_cast<uint8_t>(base >> 9);
        p[9] = static_cast<uint8_t>(base >> 1);
        // This byte joins the lowest base bit, six reserved ones and the top extension bit.
        p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
        p[11] = static_cast<uint8_t>(ext);
      }
    }
  }
  std::copy_n(payload.begin(), n, p.begin() + 4 + static_cast<ptrdiff_t>(afLen));
  return p;
}

Bytes PATSection(uint16_t tsid, uint8_t version, const std::vector<PATProgram>& programs) {
  Bytes b = sectionHead(0x00, tsid, version);
  for (const auto& p : programs) {
    put16(b, p.number);
    // The top three bits are reserved ones above the 13-bit PID, so PID 0x100 is stored as 0xE100.
    put16(b, static_cast<uint16_t>(0xE000 | p.pmtPID));
  }
  finishSection(b);
  return b;
}

Bytes PMTSection(uint16_t program, uint8_t version, uint16_t pcrPID,
                 const std::vector<PMTEntrySpec>& streams, const Bytes& programInfo) {
  Bytes b = sectionHead(0x02, program, version);
  put16(b, static_cast<uint16_t>(0xE000 | pcrPID));
  // Four reserved ones precede a 12-bit byte count; the same layout is used for each stream's
  // descriptors below.
  put16(b, static_cast<uint16_t>(0xF000 | programInfo.size()));
  b.insert(b.end(), programInfo.begin(), programInfo.end());
  for (const auto& s : streams) {
    b.push_back(s.streamType);
    put16(b, static_cast<uint16_t>(0xE000 | s.pid));
    put16(b, static_cast<uint16_t>(0xF000 | s.descriptors.size()));
    b.insert(b.end(), s.descriptors.begin(), s.descriptors.end());
  }
  finishSection(b);
  return b;
}

Bytes Descriptor(uint8_t tag, const Bytes& body) {
  // The length is a single byte, so a body may hold at most 255 bytes.
  Bytes b{tag, static_cast<uint8_t>(body.size())};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes RegistrationDescriptor(const std::string& fourcc) {
  return Descriptor(0x05, Bytes(fourcc.begin(), fourcc.end()));
}

Bytes CADescriptor(uint16_t caSystem, uint16_t pid) {
  return Descriptor(0x09, {static_cast<uint8_t>(caSystem >> 8), static_cast<uint8_t>(caSystem),
                           static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid)});
}

Bytes CATSection(uint8_t version, const Bytes& descriptors) {
  // The two 0xFF bytes fill the place where other long sections carry their identifier extension.
  Bytes s = {0x01, 0, 0, 0xFF, 0xFF, static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)), 0, 0};
  s.insert(s.end(), descriptors.begin(), descriptors.end());
  const size_t len = s.size() - 3 + 4;
  s[1] = static_cast<uint8_t>(0xB0 | (len >> 8));
  s[2] = static_cast<uint8_t>(len);
  s.resize(s.size() + 4);
  FixCRC(s);
  return s;
}

Bytes SDTSection(uint16_t tsid, uint16_t onid, uint8_t version,
                 const std::vector<SDTServiceSpec>& services, uint8_t tableID,
                 uint8_t sectionNumber, uint8_t lastSection) {
  Bytes b = sectionHead(tableID, tsid, version);
  // The numbers replace sectionHead's zeros before finishSection runs, so the CRC covers them.
  b[6] = sectionNumber;
  b[7] = lastSection;
  put16(b, onid);
  b.push_back(0xFF);  // reserved_future_use
  for (const auto& svc : services) {
    // Provider and name each follow their own one-byte length. A provider of 3 bytes and a name of
    // 4 give a 10-byte body.
    Bytes d{svc.type, static_cast<uint8_t>(svc.provider.size())};
    d.insert(d.end(), svc.provider.begin(), svc.provider.end());
    d.push_back(static_cast<uint8_t>(svc.name.size()));
    d.insert(d.end(), svc.name.begin(), svc.name.end());
    const Bytes desc = Descriptor(0x48, d);
    put16(b, svc.id);
    b.push_back(0xFC);                                      // EIT flags off
    // 0x8000 is running status 4 in the top three bits with the scrambling bit clear; the low 12
    // bits hold the descriptor length.
    put16(b, static_cast<uint16_t>(0x8000 | desc.size()));  // running, not scrambled
    b.insert(b.end(), desc.begin(), desc.end());
  }
  finishSection(b);
  return b;
}

Bytes LongSection(uint8_t tableID, uint16_t idExt, uint8_t version, const Bytes& body,
                  uint8_t sectionNumber) {
  Bytes b = sectionHead(tableID, idExt, version);
  b[6] = sectionNumber;
  // The section names itself as the last one, whatever its number, so number 2 is also announced
  // as last section 2.
  b[7] = sectionNumber;
  b.insert(b.end(), body.begin(), body.end());
  finishSection(b);
  return b;
}

// The length byte 5 counts only the time field: a 16-bit day number and three BCD bytes for hours,
// minutes and seconds.
Bytes TDTSection() { return {0x70, 0x70, 0x05, 0xE4, 0x6E, 0x12, 0x00, 0x00}; }

Bytes SpliceSection(const SpliceSpec& s) {
  // The 0x30 nibble leaves the section syntax bit clear, and finishSection preserves it when it
  // stores the length.
  Bytes b{0xFC, 0x30, 0x00, 0x00};  // table_id, flags+length, protocol_version
  // The encrypted option sets only the flag bit; the command and descriptors are still written in
  // the clear.
  put33(b, static_cast<uint8_t>((s.encrypted ? 0x80 : 0) | 0x7E), s.ptsAdjustment);
  b.push_back(0x00);  // cw_index
  // An override changes only the declared length, not the bytes written. Passing 0xFFF therefore
  // declares an unspecified length while the full command still follows.
  const uint16_t len = s.commandLength.value_or(static_cast<uint16_t>(s.commandBytes.size()));
  b.push_back(0xFF);  // tier (high 8 bits)
  b.push_back(static_cast<uint8_t>(0xF0 | ((len >> 8) & 0x0F)));
  b.push_back(static_cast<uint8_t>(len));
  b.push_back(s.command);
  b.insert(b.end(), s.commandBytes.begin(), s.commandBytes.end());
  size_t loop = 0;
  for (const auto& d : s.descriptors) loop += d.size();
  put16(b, static_cast<uint16_t>(loop));
  for (const auto& d : s.descriptors) b.insert(b.end(), d.begin(), d.end());
  finishSection(b);
  return b;
}

Bytes SpliceInsertCommand(const SpliceInsertSpec& s) {
  Bytes b;
  b.push_back(static_cast<uint8_t>(s.eventID >> 24));
  b.push_back(static_cast<uint8_t>(s.eventID >> 16));
  b.push_back(static_cast<uint8_t>(s.eventID >> 8));
  b.push_back(static_cast<uint8_t>(s.eventID));
  b.push_back(static_cast<uint8_t>((s.cancel ? 0x80 : 0) | 0x7F));
  // A cancelled event ends after the ID and cancel byte, five bytes in total.
  if (s.cancel) return b;
  // 0x40 marks a whole-program splice, so no component list follows; the low four bits are
  // reserved ones.
  b.push_back(static_cast<uint8_t>((s.outOfNetwork ? 0x80 : 0) | 0x40 | (s.duration ? 0x20 : 0) |
                                   (s.immediate ? 0x10 : 0) | 0x0F));
  // An immediate splice carries no time field. Otherwise the field is five bytes with a time, or
  // the single byte 0x7F saying none is specified.
  if (!s.immediate) {
    if (s.spliceTime) {
      put33(b, 0xFE, *s.spliceTime);
    } else {
      b.push_back(0x7F);
    }
  }
  // In a break duration the top bit of 0xFE means automatic return, not that a time is present.
  if (s.duration) put33(b, 0xFE, *s.duration);
  b.push_back(0x00);  // unique_program_id
  b.push_back(0x01);
  b.push_back(0x00);  // avail_num
  b.push_back(0x00);  // avails_expected
  return b;
}

Bytes TimeSignalCommand(std::optional<uint64_t> pts) {
  Bytes b;
  if (pts) {
    put33(b, 0xFE, *pts);
  } else {
    b.push_back(0x7F);
  }
  return b;
}

// Overwrites the final four bytes, so the section must already have room for them. Call it again
// after editing any earlier byte.
void FixCRC(Bytes& s) {
  const size_t n = s.size() - 4;
  const uint32_t c = crc32(std::span<const uint8_t>(s).first(n));
  s[n] = static_cast<uint8_t>(c >> 24);
  s[n + 1] = static_cast<uint8_t>(c >> 16);
  s[n + 2] = static_cast<uint8_t>(c >> 8);
  s[n + 3] = static_cast<uint8_t>(c);
}

// XOR with a nonzero constant is certain to change the byte; a second call restores it.
void BreakCRC(Bytes& s) { s.back() ^= 0x5A; }

Bytes PESHeader(uint8_t streamID, uint64_t pts) {
  // The packet length is 0, meaning unbounded, which is allowed for video streams in a transport
  // stream. The last three bytes announce a PTS alone in five bytes of optional header.
  Bytes b{0x00, 0x00, 0x01, streamID, 0x00, 0x00, 0x80, 0x80, 0x05};
  // The PTS is split 3, 15 and 15 bits, each part followed by a marker bit of 1. A PTS of 90000
  // produces 21 00 05 BF 21.
  b.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
  b.push_back(static_cast<uint8_t>(pts >> 22));
  b.push_back(static_cast<uint8_t>(((pts >> 14) & 0xFE) | 0x01));
  b.push_back(static_cast<uint8_t>(pts >> 7));
  b.push_back(static_cast<uint8_t>(((pts << 1) & 0xFE) | 0x01));
  return b;
}

void TSWriter::Packet(PacketSpec spec, std::span<const uint8_t> payload, bool stuffAdaptation) {
  // The writer's counter replaces whatever the caller put in spec.cc. The PID indexes a fixed
  // table and must be below 8192.
  spec.cc = cc_[spec.pid];
  // Packets without payload repeat the next counter value without consuming it; the mask wraps 15
  // to 0.
  if (spec.payload) cc_[spec.pid] = (cc_[spec.pid] + 1) & 0x0F;
  Bytes p = MakePacket(spec, payload, stuffAdaptation);
  out_.insert(out_.end(), p.begin(), p.end());
}

void TSWriter::Section(uint16_t pid, const Bytes& section, uint8_t scrambling) {
  // The pointer field belongs to the first packet only, so prepending it lets the loop cut evenly.
  // A 200-byte section becomes 201 bytes: 184 in the first packet and 17 in the second, which
  // MakePacket pads with 0xFF.
  Bytes data{0x00};  // pointer_field
  data.insert(data.end(), section.begin(), section.end());
  size_t off = 0;
  bool first = true;
  while (off < data.size()) {
    const size_t n = std::min<size_t>(184, data.size() - off);
    PacketSpec s;
    s.pid = pid;
    s.pusi = first;
    s.scrambling = scrambling;
    Packet(s, std::span<const uint8_t>(data).subspan(off, n));
    off += n;
    first = false;
  }
}

void TSWriter::PackedSections(uint16_t pid, const std::vector<Bytes>& sections) {
  Bytes data;
  std::vector<size_t> starts;
  for (const auto& sec : sections) {
    // Offsets are into the joined data without pointer fields, which are added per packet later.
    starts.push_back(data.size());
    data.insert(data.end(), sec.begin(), sec.end());
  }
  size_t off = 0;
  while (off < data.size()) {
    // The first section start inside this packet's room, if any.
    std::optional<size_t> start;
    for (size_t st : starts) {
      if (st >= off && st < off + 183) {
        start = st;
        break;
      }
    }
    Bytes payload;
    // The pointer counts bytes between itself and the first section start. Two 100-byte sections
    // give a first packet with pointer 0 and 183 data bytes; the remaining 17 bytes contain no
    // start, so their packet has neither pointer nor PUSI. Later starts in a packet are found
    // through section lengths.
    if (start) payload.push_back(static_cast<uint8_t>(*start - off));
    const size_t n = std::min(data.size() - off, 184 - payload.size());
    payload.insert(payload.end(), data.begin() + static_cast<ptrdiff_t>(off),
                   data.begin() + static_cast<ptrdiff_t>(off + n));
    Packet(PacketSpec{.pid = pid, .pusi = start.has_value()}, payload);
    off += n;
  }
}

void TSWriter::PES(uint16_t pid, uint8_t streamID, uint64_t pts, std::span<const uint8_t> data,
                   std::optional<uint64_t> pcr) {
  Bytes pes = PESHeader(streamID, pts);
  pes.insert(pes.end(), data.begin(), data.end());
  size_t off = 0;
  bool first = true;
  while (off < pes.size()) {
    PacketSpec s;
    s.pid = pid;
    s.pusi = first;
    if (first) s.pcr = pcr;
    // The 8 bytes must match the adaptation field MakePacket builds for a PCR. Otherwise it would
    // cut the payload while off still advanced past the lost bytes.
    const size_t room = 184 - (s.pcr ? 8 : 0);
    const size_t n = std::min(room, pes.size() - off);
    // Stuffing keeps padding out of the PES data. With 314 bytes and a PCR, the packets carry 176
    // and 138 bytes, the second behind a 46-byte adaptation field.
    Packet(s, std::span<const uint8_t>(pes).subspan(off, n), true);
    off += n;
    first = false;
  }
}

void TSWriter::PCROnly(uint16_t pid, uint64_t pcr, bool discontinuity) {
  PacketSpec s;
  s.pid = pid;
  s.payload = false;
  s.pcr = pcr;
  s.discontinuity = discontinuity;
  Packet(s);
}

void TSWriter::Null(int count) {
  for (int i = 0; i < count; ++i) {
    PacketSpec s;
    s.pid = 0x1FFF;
    // The empty payload leaves 184 bytes of 0xFF, and the null PID's counter advances like any
    // other.
    Packet(s);
  }
}

// Counters are untouched, and since packets() only divides the buffer size by 188, raw bytes shift
// its count too.
void TSWriter::Raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

Bytes Restride(std::span<const uint8_t> ts188, size_t stride) {
  Bytes out;
  uint32_t timecode = 0x12345678;
  // An incomplete packet at the end is dropped. Strides other than 192 and 204 copy the whole
  // packets unchanged.
  for (size_t off = 0; off + 188 <= ts188.size(); off += 188) {
    if (stride == 192) {
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(timecode >> (8 * i)));
      // The timecode advances by a constant 2700 per packet and wraps at 32 bits.
      timecode += 2700;
    }
    out.insert(out.end(), ts188.begin() + static_cast<ptrdiff_t>(off),
               ts188.begin() + static_cast<ptrdiff_t>(off + 188));
    if (stride == 204) out.insert(out.end(), 16, 0xA5);
  }
  return out;
}

void BitWriter::Bit(uint32_t b) {
  // bit_ is the next free position counted from the top; 0 means that the last byte is full or
  // none exists yet.
  if (bit_ == 0) out_.push_back(0);
  if (b & 1) out_.back() |= static_cast<uint8_t>(0x80 >> bit_);
  bit_ = (bit_ + 1) & 7;
}

// Writes the low n bits, highest first; n may be at most 64, and 0 writes nothing.
void BitWriter::Bits(uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) Bit(static_cast<uint32_t>((v >> i) & 1));
}

// Writes v + 1 in binary, preceded by one zero fewer than it has digits. For v = 4, x is 101, len
// is 2 and the output is 00101.
void BitWriter::UE(uint64_t v) {
  const uint64_t x = v + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  Bits(0, len);
  Bits(x, len + 1);
}

void BitWriter::SE(int64_t v) {
  // Positive values map to odd codes and the rest to even ones: 0, 1, -1, 2 become 0, 1, 2, 3.
  UE(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v));
}

void BitWriter::Trailing() {
  // On an aligned buffer this opens a new byte, so the result ends in 0x80.
  Bit(1);
  while (bit_ != 0) Bit(0);
}

Bytes EscapeRBSP(std::span<const uint8_t> rbsp) {
  Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(0x03);
      // The inserted byte breaks the zero run, and b is then counted afresh. Four zero bytes come
      // out as 00 00 03 00 00.
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes AnnexB(std::span<const uint8_t> nal) {
  Bytes b{0x00, 0x00, 0x00, 0x01};
  b.insert(b.end(), nal.begin(), nal.end());
  return b;
}

Bytes H264SPS(const H264SPSSpec& s, bool escape) {
  BitWriter w;
  w.Bits(s.profile, 8);
  w.Bits(0, 8);  // constraint flags
  w.Bits(s.level, 8);
  w.UE(0);  // seq_parameter_set_id
  // These profiles carry the chroma, bit-depth and scaling fields; writing them for another
  // profile would shift every later field for a parser.
  const bool high = s.profile == 100 || s.profile == 110 || s.profile == 122 || s.profile == 244 ||
                    s.profile == 44 || s.profile == 83 || s.profile == 86 || s.profile == 118 ||
                    s.profile == 128 || s.profile == 138 || s.profile == 139 || s.profile == 134 ||
                    s.profile == 135;
  if (high) {
    w.UE(1);  // chroma_format_idc 4:2:0
    w.UE(0);
    w.UE(0);
    w.Bit(0);
    w.Bit(s.scalingMatrix ? 1 : 0);
    if (s.scalingMatrix) {
      for (int i = 0; i < 8; ++i) {
        // All eight presence flags are written, but only the first list has data: sixteen deltas
        // of 1, which raise the scale from its initial 8 to 9 and on up to 24.
        w.Bit(i == 0 ? 1 : 0);
        if (i == 0) {
          for (int j = 0; j < 16; ++j) w.SE(1);
        }
      }
    }
  }
  w.UE(0);  // log2_max_frame_num_minus4
  w.UE(s.pocType);
  // Each type has its own fields. Type 1 declares a cycle of two and must then supply two offsets,
  // here -1 and 3; type 2 adds nothing.
  if (s.pocType == 0) {
    w.UE(2);
  } else if (s.pocType == 1) {
    w.Bit(0);
    w.SE(0);
    w.SE(0);
    w.UE(2);
    w.SE(-1);
    w.SE(3);
  }
  w.UE(1);  // max_num_ref_frames
  w.Bit(0);
  // The defaults give (119 + 1) * 16 = 1920 by (67 + 1) * 16 = 1088; a bottom crop of 4 units of
  // two rows reduces the height to 1080.
  w.UE(s.widthMbsMinus1);
  w.UE(s.heightMapUnitsMinus1);
  w.Bit(s.frameMbsOnly ? 1 : 0);
  // The macroblock-adaptive flag exists in the syntax only when field coding is possible.
  if (!s.frameMbsOnly) w.Bit(0);
  w.Bit(1);  // direct_8x8_inference_flag
  const bool crop = s.cropLeft || s.cropRight || s.cropTop || s.cropBottom;
  w.Bit(crop ? 1 : 0);
  if (crop) {
    w.UE(s.cropLeft);
    w.UE(s.cropRight);
    w.UE(s.cropTop);
    w.UE(s.cropBottom);
  }
  w.Bit(s.timing ? 1 : 0);  // vui_parameters_present_flag
  if (s.timing) {
    w.Bit(1);  // aspect_ratio_info_present_flag
    w.Bits(1, 8);
    w.Bit(0);  // overscan
    w.Bit(1);  // video_signal_type_present_flag
    w.Bits(5, 3);
    w.Bit(0);
    w.Bit(1);  // colour_description_present_flag
    w.Bits(0x010101, 24);
    w.Bit(0);  // chroma_loc_info_present_flag
    w.Bit(1);  // timing_info_present_flag
    // The frame rate is time_scale / (2 * num_units_in_tick), so 1001 and 60000 give about 29.97.
    w.Bits(s.timing->first, 32);
    w.Bits(s.timing->second, 32);
    w.Bit(1);  // fixed_frame_rate_flag
    w.Bit(0);
    w.Bit(0);
    w.Bit(0);
    w.Bit(0);
  }
  w.Trailing();
  Bytes nal{0x67};
  // Escaping covers the payload after the trailing bits; the header byte is added outside it.
  const Bytes body = escape ? EscapeRBSP(w.bytes()) : w.bytes();
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}

Bytes HEVCSPS(const HEVCSPSSpec& s, bool escape) {
  BitWriter w;
  w.Bits(0, 4);  // sps_video_parameter_set_id
  w.Bits(s.maxSubLayersMinus1, 3);
  w.Bit(1);
  w.Bits(0, 2);
  w.Bit(0);
  w.Bits(s.profile, 5);
  // Sets the compatibility flag for the chosen profile, with flag 0 as the highest bit. Profile 2
  // gives 0x20000000.
  w.Bits(uint64_t{1} << (31 - s.profile), 32);
  // The leading 9 marks the source as progressive and frame-only; the other constraint bits stay
  // zero.
  w.Bits(0x900000000000ull, 48);
  w.Bits(s.level, 8);
  for (uint32_t i = 0; i < s.maxSubLayersMinus1; ++i) {
    w.Bit(1);  // sub_layer_profile_present_flag
    w.Bit(1);  // sub_layer_level_present_flag
  }
  if (s.maxSubLayersMinus1 > 0) {
    // When sub-layers exist, their flags are padded to eight two-bit pairs. With two sub-layers,
    // six zero pairs follow, so 16 bits are written in total.
    for (uint32_t i = s.maxSubLayersMinus1; i < 8; ++i) w.Bits(0, 2);
  }
  for (uint32_t i = 0; i < s.maxSubLayersMinus1; ++i) {
    w.Bits(0, 32);
    w.Bits(0, 32);
    w.Bits(0, 24);  // 88 bits of sub-layer profile
    w.Bits(0x5A, 8);
  }
  w.UE(0);  // sps_seq_parameter_set_id
  w.UE(s.chroma);
  // The separate-plane flag is present only for 4:4:4 chroma.
  if (s.chroma == 3) w.Bit(0);
  w.UE(s.width);
  w.UE(s.height);
  w.Bit(s.conformance ? 1 : 0);
  if (s.conformance) {
    for (uint32_t v : *s.conformance) w.UE(v);
  }
  // Both depth fields hold 2, meaning 10 bits for luma and chroma.
  w.UE(2);  // bit_depth_luma_minus8
  w.UE(2);
  w.UE(4);
  w.Trailing();
  // HEVC uses a two-byte NAL header: 0x42 is type 33 shifted left by one, and 0x01 is layer 0 with
  // temporal ID 0.
  Bytes nal{0x42, 0x01};
  const Bytes body = escape ? EscapeRBSP(w.bytes()) : w.bytes();
  nal.insert(nal.end(), body.begin(), body.end());
  return nal;
}

}  // namespace sw::testing
