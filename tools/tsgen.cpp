/*
 * Builds a transport stream packet by packet, on a clock derived from the number of packets
 * already written, not from real time. Next optionally writes an RTP header, then calls packet
 * seven times; packet picks a table, a PCR packet or plain filler by comparing that clock with the
 * next due times. Each PID has its own continuity counter, so calls must follow one another on the
 * same object and every datagram must be sent in order.
 */
#include "tsgen.h"

#include <boost/crc.hpp>
#include <cstring>

namespace sw::tools {

namespace {
constexpr double kPSIPeriod = 0.1;   // s
constexpr double kPCRPeriod = 0.02;  // s
}  // namespace

uint32_t CRC32MPEG2(std::span<const uint8_t> data) {
  boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

// A rate of zero or less becomes 1, as streamSeconds divides by it.
TSGen::TSGen(double mbps, uint32_t ssrc) : mbps_(mbps > 0 ? mbps : 1), ssrc_(ssrc) {}

double TSGen::streamSeconds() const {
  // At 10 Mbit/s each packet adds 150.4 µs.
  return static_cast<double>(packets_) * kTSPacket * 8 / (mbps_ * 1e6);
}

void TSGen::psi(uint8_t* p, uint16_t pid, uint8_t& cc, bool pmt) {
  p[0] = 0x47;
  p[1] = 0x40 | static_cast<uint8_t>(pid >> 8);
  p[2] = static_cast<uint8_t>(pid);
  // The 8-bit counter wraps at 256, a multiple of 16, so the 4-bit value stays continuous.
  p[3] = 0x10 | (cc++ & 0x0F);
  p[4] = 0;  // pointer field
  uint8_t* s = p + 5;
  size_t n = 0;
  if (!pmt) {
    // The length byte counts what follows it, CRC included: 9 bytes here plus 4 gives 13. The PMT
    // below has 14 plus 4, hence 18. Adding an entry means changing it.
    const uint8_t pat[] = {0x00,
                           0xB0,
                           13,
                           0x00,
                           0x01,
                           0xC1,
                           0x00,
                           0x00,
                           0x00,
                           0x01,
                           static_cast<uint8_t>(0xE0 | (kPMTPID >> 8)),
                           static_cast<uint8_t>(kPMTPID)};
    n = sizeof pat;
    std::memcpy(s, pat, n);
  } else {
    const uint8_t sec[] = {0x02,
                           0xB0,
                           18,
                           0x00,
                           0x01,
                           0xC1,
                           0x00,
                           0x00,
                           static_cast<uint8_t>(0xE0 | (kVideoPID >> 8)),
                           static_cast<uint8_t>(kVideoPID),
                           0xF0,
                           0x00,
                           0x1B,  // H.264
                           static_cast<uint8_t>(0xE0 | (kVideoPID >> 8)),
                           static_cast<uint8_t>(kVideoPID),
                           0xF0,
                           0x00};
    n = sizeof sec;
    std::memcpy(s, sec, n);
  }
  uint32_t crc = CRC32MPEG2({s, n});
  s[n] = static_cast<uint8_t>(crc >> 24);
  s[n + 1] = static_cast<uint8_t>(crc >> 16);
  s[n + 2] = static_cast<uint8_t>(crc >> 8);
  s[n + 3] = static_cast<uint8_t>(crc);
  std::memset(s + n + 4, 0xFF, kTSPacket - 5 - n - 4);
}

void TSGen::packet(uint8_t* p) {
  double t = streamSeconds();
  packets_++;
  if (t >= nextPSI_) {
    // PAT, then PMT in the next packet.
    if (!pmtNext_) {
      psi(p, 0, ccPAT_, false);
      pmtNext_ = true;
      return;
    }
    // nextPSI_ moves on only after the PMT, so the packet following a PAT gets here. A PCR falling
    // due meanwhile waits for the next video packet.
    psi(p, kPMTPID, ccPMT_, true);
    pmtNext_ = false;
    nextPSI_ += kPSIPeriod;
    return;
  }
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(kVideoPID >> 8);
  p[2] = static_cast<uint8_t>(kVideoPID);
  if (t >= nextPCR_) {
    nextPCR_ += kPCRPeriod;
    p[3] = 0x30 | (ccVideo_++ & 0x0F);  // adaptation field + payload
    p[4] = 7;
    p[5] = 0x10;  // PCR flag
    // Uses this packet's own time, so a delayed PCR is still exact. The first one is packet three:
    // at 10 Mbit/s, t = 300.8 µs gives 8121, so base 27 and extension 21.
    auto pcr = static_cast<uint64_t>(t * 27e6);
    uint64_t base = (pcr / 300) & ((uint64_t{1} << 33) - 1);
    uint64_t ext = pcr % 300;
    p[6] = static_cast<uint8_t>(base >> 25);
    p[7] = static_cast<uint8_t>(base >> 17);
    p[8] = static_cast<uint8_t>(base >> 9);
    p[9] = static_cast<uint8_t>(base >> 1);
    // Holds the lowest base bit, six reserved bits set to one and the top bit of the 9-bit
    // extension.
    p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
    p[11] = static_cast<uint8_t>(ext);
    std::memset(p + 12, 0xA5, kTSPacket - 12);
    return;
  }
  p[3] = 0x10 | (ccVideo_++ & 0x0F);
  std::memset(p + 4, 0xA5, kTSPacket - 4);
}

size_t TSGen::Next(uint8_t* out, bool rtp) {
  size_t off = 0;
  if (rtp) {
    // Read before the packets are written, so it is the time of the datagram's first packet.
    auto ts = static_cast<uint32_t>(streamSeconds() * 90000);
    out[0] = 0x80;
    out[1] = 33;  // MP2T
    out[2] = static_cast<uint8_t>(rtpSeq_ >> 8);
    out[3] = static_cast<uint8_t>(rtpSeq_);
    rtpSeq_++;
    for (int i = 0; i < 4; i++) out[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(ssrc_ >> (24 - 8 * i));
    off = kRTPHeader;
  }
  for (size_t i = 0; i < kPacketsPerDatagram; i++) packet(out + off + i * kTSPacket);
  return off + kTSDatagram;
}

}  // namespace sw::tools
