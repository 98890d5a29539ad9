/*
 * Turns a destination URL into a Dest, refusing what its scheme does not support, and decides
 * whether sending to a Dest would feed a given source. ParseURL picks a parser by scheme, and both
 * parsers read the query with repeated names removed. LoopCheck resolves the destination once, in
 * its constructor; Into then compares transport, port and addresses for one source at a time. The
 * address helpers keep IPv4 in mapped 16-byte form, so that comparing bytes is enough for either
 * family.
 */
#include "relay/url.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "base/text.h"
#include "config/config.h"
#include "config/url.h"

namespace sw::relay {

namespace {

using IP = IPAddr;

// An IP address literal (IPv4 or IPv6 without brackets), in 16-byte form (IPv4 mapped).
std::optional<IP> parseIP(const std::string& s) {
  IP ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.a.s6_addr[10] = 0xff;
    ip.a.s6_addr[11] = 0xff;
    std::memcpy(&ip.a.s6_addr[12], &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), &ip.a) == 1) {
    ip.v4 = IN6_IS_ADDR_V4MAPPED(&ip.a);
    return ip;
  }
  return std::nullopt;
}

bool isMulticast(const IP& ip) {
  // Bytes 12 to 15 hold the IPv4 address. The mask accepts first octets 224 to 239: 239 is 0xef,
  // which gives 0xe0, while 192 is 0xc0 and fails.
  if (ip.v4) return (ip.a.s6_addr[12] & 0xf0) == 0xe0;
  return ip.a.s6_addr[0] == 0xff;
}

bool isUnspecified(const IP& ip) {
  if (ip.v4)
    return ip.a.s6_addr[12] == 0 && ip.a.s6_addr[13] == 0 && ip.a.s6_addr[14] == 0 &&
           ip.a.s6_addr[15] == 0;
  return IN6_IS_ADDR_UNSPECIFIED(&ip.a);
}

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.a.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&ip.a);
}

// The query's parameters, each name once with its first value, in order of appearance.
config::QueryPairs uniqueParams(const std::string& rawQuery) {
  config::QueryPairs out;
  std::set<std::string> seen;
  for (auto& [k, v] : config::ParseQuery(rawQuery)) {
    // With ttl=1&ttl=9 the second insert fails, so 1 is kept and 9 is dropped without being
    // validated.
    if (seen.insert(k).second) out.emplace_back(k, v);
  }
  return out;
}

// pkt_size: whole TS packets within the transport's limit; `unit` names what it cuts.
Result<int> parsePktSize(const std::string& v, const char* unit, int max, const char* tooLarge) {
  // 1316 is 7 × 188 and passes; 1400 leaves a remainder of 84 and is refused. The next multiple,
  // 1504, exceeds both transports' limits, so 1316 is the largest size accepted. The limit is
  // checked on the 64-bit value, before it is narrowed to int.
  std::optional<int64_t> n = ParseInt(v);
  if (!n || *n < 1) return Errorf("pkt_size {} inválido", Quote(v));
  if (*n % kTSPacket != 0) {
    return Errorf("pkt_size {} no es múltiplo de {} (un {} no puede cortar un paquete TS)", *n,
                  kTSPacket, unit);
  }
  // The format text is a parameter, hence fmt::runtime; it must take the size and then the limit.
  if (*n > max) return Errorf(fmt::runtime(tooLarge), *n, max);
  return static_cast<int>(*n);
}

Result<void> checkHostPort(const config::URL& u, const std::string& raw) {
  if (u.Port().empty()) return Errorf("destino sin puerto: {}", Quote(raw));
  if (u.Hostname().empty()) return Errorf("destino sin host: {}", Quote(raw));
  return Ok();
}

Result<Dest> parseUDP(const config::URL& u, const std::string& raw) {
  Dest d;
  d.Scheme = "udp";
  if (u.hasUser) {
    return Errorf("destino con {}: el multicast va por dirección, sin @ (udp://239.x.x.x:puerto)",
                  Quote("@"));
  }
  if (auto r = checkHostPort(u, raw); !r) return r.error();
  d.Addr = u.host;
  for (const auto& [k, v] : uniqueParams(u.rawQuery)) {
    if (k == "ttl") {
      std::optional<int64_t> n = ParseInt(v);
      if (!n || *n < 1 || *n > 255) return Errorf("ttl {} inválido: se espera 1..255", Quote(v));
      d.TTL = static_cast<int>(*n);
    } else if (k == "pkt_size") {
      Result<int> n = parsePktSize(v, "datagrama", kMaxUDPPkt,
                                   "pkt_size {} supera la MTU útil de {} bytes: se fragmentaría");
      if (!n) return n.error();
      d.PktSize = *n;
    } else if (k == "localaddr") {
      if (!parseIP(v)) return Errorf("localaddr {} no es una IP", Quote(v));
      d.LocalAddr = v;
    } else {
      return Errorf(
          "parámetro {} no soportado en la salida UDP (se aceptan pkt_size, ttl, localaddr)",
          Quote(k));
    }
  }
  // The multicast rules wait until the whole query is read, since parameters come in any order.
  // Only a literal address can count as multicast: a host name is treated as unicast, so ttl and
  // localaddr are refused with it.
  std::string host = u.Hostname();
  std::optional<IP> ip = parseIP(host);
  d.Multicast = ip && isMulticast(*ip);
  // Zero can only mean that no ttl was given, because the parser refuses ttl=0.
  if (!d.Multicast && d.TTL > 0) return Errorf("ttl solo aplica a multicast; {} es unicast", host);
  if (!d.Multicast && !d.LocalAddr.empty()) {
    return Errorf("localaddr solo aplica a multicast; {} es unicast", host);
  }
  return d;
}

Result<Dest> parseSRT(const config::URL& u, const std::string& raw) {
  Dest d;
  d.Scheme = "srt";
  if (u.hasUser) return Errorf("destino con {}: la salida SRT va srt://host:puerto", Quote("@"));
  if (auto r = checkHostPort(u, raw); !r) return r.error();
  d.Addr = u.host;
  for (const auto& [k, v] : uniqueParams(u.rawQuery)) {
    if (k == "latency") {
      std::optional<int64_t> n = ParseInt(v);
      if (!n || *n < 0) return Errorf("latency {} inválido: se esperan milisegundos", Quote(v));
      d.Latency = *n * kMillisecond;
    } else if (k == "pbkeylen") {
      std::optional<int64_t> n = ParseInt(v);
      if (!n || (*n != 16 && *n != 24 && *n != 32)) {
        return Errorf("pbkeylen {} inválido: se esperan 16, 24 o 32", Quote(v));
      }
      d.PBKeyLen = static_cast<int>(*n);
    } else if (k == "pkt_size") {
      Result<int> n =
          parsePktSize(v, "mensaje", kMaxSRTPkt, "pkt_size {} supera el máximo de SRT ({} bytes)");
      if (!n) return n.error();
      d.PktSize = *n;
    } else if (k == "streamid") {
      // The size is in bytes, so a non-ASCII character in UTF-8 counts more than once.
      if (v.size() > kMaxStreamID) {
        return Errorf("streamid demasiado largo ({} bytes; el máximo es 512)", v.size());
      }
      d.StreamID = v;
    } else if (k == "passphrase") {
      return Error(
          "la passphrase no va en la URL: se carga en su propio campo, que no se devuelve por la "
          "API (el destino sí: se muestra en el panel y va al journal)");
    } else {
      return Errorf(
          "parámetro {} no soportado en la salida SRT (se aceptan latency, streamid, pbkeylen, "
          "pkt_size)",
          Quote(k));
    }
  }
  std::string host = u.Hostname();
  // Only literals are checked here; a name is not resolved. The wildcard address is refused for
  // SRT, whereas parseUDP accepts it and LoopCheck treats it as loopback.
  if (std::optional<IP> ip = parseIP(host)) {
    if (isMulticast(*ip)) {
      return Errorf("srt es punto a punto y {} es multicast: para multicast la salida es udp://",
                    host);
    }
    if (isUnspecified(*ip)) {
      return Errorf(
          "{} no es un destino: es la dirección comodín (sirve para escuchar, no para "
          "conectarse). Poné el host del servidor SRT",
          host);
    }
  }
  return d;
}

// host:port with an optional [v6] host; false when it does not split.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  // The last colon separates the port, so [::1]:9000 gives ::1 and 9000, and :9000 gives an empty
  // host. A bracketed address without a port splits inside the brackets and fails the closing
  // bracket test. The port text is not checked.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 host must be bracketed
  }
  return true;
}

IP loopback4() { return *parseIP("127.0.0.1"); }
IP loopback6() { return *parseIP("::1"); }

// Every address a host stands for: the literal itself, or what the resolver answers (all
// families). Empty when it does not resolve.
std::vector<IP> resolveHost(const std::string& host) {
  if (std::optional<IP> ip = parseIP(host)) return {*ip};
  std::vector<IP> out;
  if (host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from repeating an address for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf,
                  sizeof buf);
    } else {
      continue;
    }
    // Going through text and parseIP gives resolved addresses the same form as literals, including
    // the v4 flag of mapped ones; repeats are skipped.
    if (std::optional<IP> ip = parseIP(buf);
        ip && std::find(out.begin(), out.end(), *ip) == out.end()) {
      out.push_back(*ip);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::vector<IP> localAddresses() {
  std::vector<IP> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and reachesLocal then recognises loopback addresses alone.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface entry may carry no address.
    if (!i->ifa_addr) continue;
    IP ip;
    if (i->ifa_addr->sa_family == AF_INET) {
      ip.v4 = true;
      // This must build the same mapped form as parseIP, or local IPv4 addresses would never
      // match.
      ip.a.s6_addr[10] = ip.a.s6_addr[11] = 0xff;
      std::memcpy(&ip.a.s6_addr[12], &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ip.a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    out.push_back(ip);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

Result<Dest> ParseURL(const std::string& url) {
  Result<config::URL> u = config::ParseURL(url);
  if (!u) return Errorf("url inválida: {}", u.error());
  if (u->scheme == "udp") return parseUDP(*u, url);
  if (u->scheme == "srt") return parseSRT(*u, url);
  return Errorf("la salida debe ser udp:// o srt://, no {}", Quote(u->scheme));
}

Result<void> ValidatePassphrase(const std::string& passphrase) {
  size_t n = passphrase.size();
  if (n == 0 || (n >= kMinPassphrase && n <= kMaxPassphrase)) return Ok();
  return Errorf("la passphrase debe tener entre {} y {} caracteres (tiene {})", kMinPassphrase,
                kMaxPassphrase, n);
}

// Resolving here may block on the resolver, and the answer is kept for the object's life. An
// address that does not split leaves valid_ false, and Into then answers false for any source.
LoopCheck::LoopCheck(const Dest& dest) : dest_(dest) {
  if (!splitHostPort(dest.Addr, host_, port_)) {
    valid_ = false;
    return;
  }
  for (const IP& ip : resolveHost(host_)) {
    // Sending to the unspecified address reaches this host's loopback.
    addrs_.push_back(isUnspecified(ip) ? (ip.v4 ? loopback4() : loopback6()) : ip);
  }
}

bool LoopCheck::reachesLocal(const IP& ip) const {
  if (isLoopback(ip)) return true;
  // The interfaces are read at the first non-loopback address and then cached. This const method
  // fills the cache without a lock, so threads must not share one LoopCheck without their own
  // locking.
  if (!local_) local_ = localAddresses();
  return std::find(local_->begin(), local_->end(), ip) != local_->end();
}

// A socket bound to `bound` receives what is sent to `to`.
bool LoopCheck::delivers(const IP& bound, const IP& to) const {
  if (!isUnspecified(bound)) return bound == to;
  // An IPv4 wildcard socket receives no IPv6 traffic; an IPv6 one is dual-stack.
  if (bound.v4 && !to.v4) return false;
  return reachesLocal(to);
}

// Transport, stream ID and port are compared first, so most mismatches are settled before the
// source's host has to be resolved.
bool LoopCheck::Into(const std::string& sourceURL) const {
  if (!valid_) return false;
  Result<config::StreamConfig> src = config::Parse(sourceURL);
  if (!src) return false;
  const bool srt = src->Kind == config::kKindSRT;
  if (dest_.Scheme == "udp") {
    if (src->Kind != config::kKindUDP && src->Kind != config::kKindMulticast) return false;
  } else if (dest_.Scheme == "srt") {
    // SRT streams can share an address and port, so a different stream ID means a different
    // stream.
    if (!srt || src->StreamID != dest_.StreamID) return false;
  } else {
    return false;
  }

  std::string shost, sport;
  if (!splitHostPort(src->Address, shost, sport)) return false;
  // Ports are compared as numbers; text that does not parse on either side means no loop.
  std::optional<int64_t> sp = ParseInt(sport), dp = ParseInt(port_);
  if (!sp || !dp || *sp != *dp) return false;

  if (addrs_.empty()) {
    // A destination that does not resolve reaches nothing today; a name equal to the source's
    // would once it does.
    return !shost.empty() && EqualFold(shost, host_);
  }
  // What our socket is bound to: the group of a multicast source, the listener's address (all
  // addresses when none is written); a caller's peer for an SRT caller, reached as written.
  std::vector<IP> bound;
  if (src->Kind == config::kKindMulticast) {
    bound = resolveHost(src->Group);
  } else if (shost.empty()) {
    bound.push_back(*parseIP("0.0.0.0"));  // the sources bind IPv4 0.0.0.0 when no host is given
  } else {
    bound = resolveHost(shost);
  }
  // A caller binds no listening address here: its address is the remote peer it pulls from. The
  // loop exists when the destination is that same peer, so plain equality replaces the wildcard
  // rules of delivers.
  const bool caller = srt && src->Mode == "caller";
  for (const IP& b : bound) {
    // Either side may have several addresses, and one matching pair is enough.
    for (const IP& d : addrs_) {
      if (caller ? b == d : delivers(b, d)) return true;
    }
  }
  return false;
}

bool LoopsInto(const std::string& sourceURL, const Dest& dest) {
  // This resolves the destination on every call; to test many sources, keep one LoopCheck.
  return LoopCheck(dest).Into(sourceURL);
}

}  // namespace sw::relay
