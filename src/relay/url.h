// Relay destinations: the udp:// and srt:// URL a stream is re-emitted to, the rule for an SRT
// passphrase, and the test that refuses a destination feeding a stream the agent monitors.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace sw::relay {

// Seven TS packets per datagram or SRT message unless the URL says otherwise.
constexpr int kDefaultPktSize = 1316;
constexpr int kTSPacket = 188;
// Largest UDP payload that leaves an Ethernet MTU unfragmented.
constexpr int kMaxUDPPkt = 1472;
// Largest SRT live payload.
constexpr int kMaxSRTPkt = 1456;
constexpr size_t kMaxStreamID = 512;
constexpr size_t kMinPassphrase = 10;
constexpr size_t kMaxPassphrase = 80;

struct Dest {
  std::string Scheme;  // "udp" or "srt"
  std::string Addr;    // host and port exactly as written
  int PktSize = kDefaultPktSize;
  int TTL = 0;            // UDP multicast time-to-live; 0 = system default
  std::string LocalAddr;  // UDP multicast: local IP address to send from
  bool Multicast = false;
  Duration Latency{0};   // SRT latency; 0 = the stack's default
  std::string StreamID;  // SRT stream ID
  int PBKeyLen = 0;      // SRT key length in bytes (16, 24, 32); 0 = the stack's default
};

Result<Dest> ParseURL(const std::string& url);

// Empty (no encryption) or 10 to 80 bytes.
Result<void> ValidatePassphrase(const std::string& passphrase);

// Whether sending to dest would deliver into the monitored stream whose URL is sourceURL.
bool LoopsInto(const std::string& sourceURL, const Dest& dest);

}  // namespace sw::relay
