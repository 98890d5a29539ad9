// Synthetic, continuity-correct MPEG-TS for load tests and benchmarks: PAT and PMT with valid
// CRCs, a program PID carrying PCR, and filler payload; optionally wrapped in RTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sw::tools {

constexpr size_t kTSPacket = 188;
constexpr size_t kPacketsPerDatagram = 7;
constexpr size_t kTSDatagram = kTSPacket * kPacketsPerDatagram;  // 1316
constexpr size_t kRTPHeader = 12;

constexpr uint16_t kPMTPID = 0x1000;
constexpr uint16_t kVideoPID = 0x100;

// CRC-32/MPEG-2 of a PSI section.
uint32_t CRC32MPEG2(std::span<const uint8_t> data);

class TSGen {
 public:
  // mbps: the nominal rate of the stream, which the PCR follows.
  explicit TSGen(double mbps, uint32_t ssrc = 0x5157A4D0);

  // Writes the next 7 packets (1316 bytes); with rtp, prefixed by a 12-byte RTP header.
  // Returns the bytes written.
  size_t Next(uint8_t* out, bool rtp);

  uint64_t Packets() const { return packets_; }

 private:
  void packet(uint8_t* p);
  void psi(uint8_t* p, uint16_t pid, uint8_t& cc, bool pmt);
  double streamSeconds() const;

  double mbps_;
  uint32_t ssrc_;
  uint64_t packets_ = 0;
  uint16_t rtpSeq_ = 0;
  uint8_t ccPAT_ = 0, ccPMT_ = 0, ccVideo_ = 0;
  double nextPSI_ = 0, nextPCR_ = 0;
  bool pmtNext_ = false;
};

}  // namespace sw::tools
