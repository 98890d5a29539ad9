// Stream URL grammar: one URL names a stream and carries its whole transport configuration. Also
// the helpers that make such a URL safe to show or publish.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace sw::config {

// Transport of a configuration. RTP is not a kind: it is a flag on a udp or multicast config.
using Kind = std::string;
inline constexpr std::string_view kKindSRT = "srt";
inline constexpr std::string_view kKindUDP = "udp";
inline constexpr std::string_view kKindMulticast = "multicast";
inline constexpr std::string_view kKindHLS = "hls";

struct StreamConfig {
  std::string Raw;      // the URL exactly as received
  config::Kind Kind;    // "srt", "udp", "multicast" or "hls"
  std::string Address;  // srt/udp/multicast: host:port as written (host may be empty);
                        // hls: the playlist URL without its sw_ parameters

  // srt
  std::string Mode;        // "caller" or "listener"
  Duration Latency{0};     // zero: the source's own default
  std::string Passphrase;  // empty: no encryption
  std::string StreamID;    // empty: none

  // multicast
  std::string Group;      // group address (host without port)
  std::string Interface;  // empty: the system's choice
  std::string SSMSource;  // empty: any source

  // udp and multicast
  int RcvBuf = 0;    // requested SO_RCVBUF in bytes, 0 for the default
  bool RTP = false;  // scheme rtp: the datagrams carry RTP

  // hls
  std::string Variant;  // "highest", "lowest", a number, or empty for the default
  Duration Timeout{0};  // zero: the default request timeout
  std::optional<std::map<std::string, std::string>> Headers;  // absent when there are none
};

// Parses a stream URL into its configuration; errors carry the Spanish message for the user.
Result<StreamConfig> Parse(std::string_view url);

// The URL without query, fragment and user credentials (one trailing "/" removed).
std::string PublicURL(std::string_view url);

// A stable identifier that is safe to publish: the public URL, plus "#" and a short hash of the
// whole text when anything was removed. Idempotent.
std::string PublicID(std::string_view url);

// The URL with the values of secret parameters masked and credentials dropped, for display.
std::string RedactSecrets(std::string_view url);

// First 4 bytes of SHA-256 of s as 8 lowercase hex digits.
std::string ShortHash(std::string_view s);

// True when s already has the form PublicID produces for a URL that carried secrets.
bool IsPublicID(std::string_view s);

// Whether a query parameter name (any case) names a secret.
bool IsSecretParam(std::string_view name);

}  // namespace sw::config
