// Relay destinations: the udp:// and srt:// URL a stream is re-emitted to, the rule for an SRT
// passphrase, and the test that refuses a destination feeding a stream the agent monitors.
#pragma once

#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// An IP address in 16-byte form (IPv4 mapped).
struct IPAddr {
  in6_addr a{};
  bool v4 = false;
  bool operator==(const IPAddr& o) const { return std::memcmp(&a, &o.a, sizeof a) == 0; }
};

// LoopsInto for one destination and many sources: the destination is resolved once. Endpoints
// are compared, not texts: the destination's addresses (the unspecified address meaning this
// host's loopback) against what each listener is bound to, where a wildcard listener receives
// on the loopback and on every address of the host's interfaces.
class LoopCheck {
 public:
  explicit LoopCheck(const Dest& dest);
  bool Into(const std::string& sourceURL) const;

 private:
  bool delivers(const IPAddr& bound, const IPAddr& to) const;
  bool reachesLocal(const IPAddr& ip) const;

  Dest dest_;
  std::string host_, port_;
  bool valid_ = true;
  std::vector<IPAddr> addrs_;
  mutable std::optional<std::vector<IPAddr>> local_;  // the host's addresses, read when needed
};

}  // namespace sw::relay
