/*
 * Decides which address a request is recorded under and whether it came over HTTPS, given a list
 * of proxies whose headers are believed. ParseTrustedProxies turns the option text into prefixes
 * with their host bits cleared, and Contains tests an address against them. Resolve and HTTPS
 * first take the connection's own address from PeerAddress and read no forwarding header unless
 * that address is listed. Both sides of a comparison go through parseAddr, so the same IPv4
 * address matches whether written plainly or mapped into IPv6.
 */
#include "audit/proxy.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "base/text.h"

namespace sw::audit {

namespace {

using Prefix = TrustedProxies::Prefix;

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An IP address as a host prefix; IPv4-mapped IPv6 becomes IPv4 when unmap is set.
std::optional<Prefix> parseAddr(const std::string& s, bool unmap) {
  Prefix p;
  if (inet_pton(AF_INET, s.c_str(), p.addr.data()) == 1) {
    p.bits = 32;
    return p;
  }
  if (inet_pton(AF_INET6, s.c_str(), p.addr.data()) != 1) return std::nullopt;
  if (unmap && std::memcmp(p.addr.data(), kMappedPrefix, 12) == 0) {
    std::memmove(p.addr.data(), p.addr.data() + 12, 4);
    std::memset(p.addr.data() + 4, 0, 12);
    p.bits = 32;
    return p;
  }
  p.v4 = false;
  p.bits = 128;
  return p;
}

void clearHostBits(Prefix& p) {
  int total = p.v4 ? 32 : 128;
  for (int i = p.bits; i < total; ++i) p.addr[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
}

bool inPrefix(const Prefix& p, const Prefix& a) {
  if (p.v4 != a.v4) return false;
  int full = p.bits / 8, rest = p.bits % 8;
  if (std::memcmp(p.addr.data(), a.addr.data(), static_cast<size_t>(full)) != 0) return false;
  // Returning here also keeps a full-length IPv6 prefix from reading addr[16], past the end of the
  // array.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (p.addr[full] & mask) == (a.addr[full] & mask);
}

std::string addrText(const Prefix& p) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(p.v4 ? AF_INET : AF_INET6, p.addr.data(), buf, sizeof buf);
  return buf;
}

std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t c = s.find(',');
    out.push_back(TrimSpace(s.substr(0, c)));
    if (c == std::string_view::npos) return out;
    s = s.substr(c + 1);
  }
}

}  // namespace

Result<TrustedProxies> ParseTrustedProxies(std::string_view text) {
  text = TrimSpace(text);
  std::vector<Prefix> out;
  if (text.empty() || text == "off") return TrustedProxies();
  for (std::string_view item : splitComma(text)) {
    if (item.empty()) continue;
    auto bad = [&](std::string_view why) {
      return Error(fmt::format("proxy de confianza {} inválido: {}", Quote(item), why));
    };
    size_t slash = item.find('/');
    if (slash == std::string_view::npos) {
      std::optional<Prefix> p = parseAddr(std::string(item), true);
      if (!p) return bad("no es una dirección IP");
      out.push_back(*p);
      continue;
    }
    // No unmapping here: the length after the slash of an IPv6 prefix counts over all 128 bits.
    std::optional<Prefix> p = parseAddr(std::string(item.substr(0, slash)), false);
    std::string_view bits = item.substr(slash + 1);
    bool digits = !bits.empty() && bits.size() <= 3 &&
                  bits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!p || !digits) return bad("no es un prefijo CIDR");
    // At most three digits were let through, so the number exists and fits an int.
    int n = static_cast<int>(*ParseInt(bits));
    if (n > (p->v4 ? 32 : 128)) return bad("no es un prefijo CIDR");
    p->bits = n;
    clearHostBits(*p);
    out.push_back(*p);
  }
  return TrustedProxies(std::move(out));
}

bool TrustedProxies::Contains(std::string_view addr) const {
  if (prefixes_.empty()) return false;
  std::optional<Prefix> a = parseAddr(std::string(TrimSpace(addr)), true);
  if (!a) return false;
  for (const Prefix& p : prefixes_) {
    if (inPrefix(p, *a)) return true;
  }
  return false;
}

std::string TrustedProxies::String() const {
  std::string out;
  for (const Prefix& p : prefixes_) {
    if (!out.empty()) out += ",";
    out += fmt::format("{}/{}", addrText(p), p.bits);
  }
  return out;
}

std::string PeerAddress(const http::Request& req) {
  std::string host, port;
  if (!http::SplitHostPort(req.RemoteAddr, host, port)) host = req.RemoteAddr;
  if (host.find(':') != std::string::npos) {
    std::optional<Prefix> p = parseAddr(host, true);
    if (p && p->v4) return addrText(*p);
  }
  return host;
}

std::pair<std::string, std::string> TrustedProxies::Resolve(const http::Request& req) const {
  std::string peer = PeerAddress(req);
  if (!Contains(peer)) return {peer, ""};
  std::string hop = peer;
  std::vector<std::string_view> items;
  for (const auto& [k, v] : req.Header.All()) {
    if (!EqualFold(k, "X-Forwarded-For")) continue;
    for (std::string_view item : splitComma(v)) items.push_back(item);
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->empty()) continue;
    if (!Contains(*it)) return {std::string(*it), hop};
    hop = std::string(*it);
  }
  // Every item was a listed proxy, or there was none: the farthest hop reached stands as the
  // client.
  return {hop, ""};
}

bool TrustedProxies::HTTPS(const http::Request& req) const {
  if (!Contains(PeerAddress(req))) return false;
  std::string proto = req.Header.Get("X-Forwarded-Proto");
  // Of a list such as "https, http" the first item counts; without a comma the whole value does.
  return EqualFold(TrimSpace(std::string_view(proto).substr(0, proto.find(','))), "https");
}

}  // namespace sw::audit
