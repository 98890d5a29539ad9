// Trusted reverse proxies (-trusted-proxies) and what they let the agent believe about a request:
// the client address from X-Forwarded-For and HTTPS from X-Forwarded-Proto, each only when the
// connection itself comes from a listed proxy. A client cannot choose its recorded address by
// writing X-Forwarded-For itself: only the items that listed proxies appended are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/audit.h"
#include "base/error.h"
#include "http/server.h"

namespace sw::audit {

class TrustedProxies {
 public:
  struct Prefix {
    bool v4 = true;
    std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
    int bits = 0;
    bool operator==(const Prefix&) const = default;
  };

  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<Prefix> p) : prefixes_(std::move(p)) {}

  bool Empty() const { return prefixes_.empty(); }
  const std::vector<Prefix>& Prefixes() const { return prefixes_; }
  // The trimmed text is an IP address (IPv4-mapped IPv6 counts as IPv4) inside one prefix.
  bool Contains(std::string_view addr) const;
  // (client address, the nearest trusted proxy that relayed it or empty).
  std::pair<std::string, std::string> Resolve(const http::Request& req) const;
  // The request came over HTTPS (as a listed proxy says in X-Forwarded-Proto).
  bool HTTPS(const http::Request& req) const;
  // A "write" entry for the request: address, role, user, method, path, and the stream concerned
  // (the query's id, or the JSON body's url/id) or the number of streams of a bulk body.
  Entry FromRequest(const http::Request& req, std::string_view role, std::string_view user) const;
  // The prefixes in canonical form joined by ",".
  std::string String() const;

 private:
  std::vector<Prefix> prefixes_;
};

// Comma-separated IP addresses and CIDR prefixes; empty or "off" gives an empty list. An item
// that does not parse fails the whole list: "proxy de confianza %q inválido: <cause>".
Result<TrustedProxies> ParseTrustedProxies(std::string_view text);

// The peer's address of a request: the host part of its remote address, an IPv4-mapped IPv6
// address written as IPv4.
std::string PeerAddress(const http::Request& req);

}  // namespace sw::audit
