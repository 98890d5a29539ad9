#include "relay/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <set>

#include "base/text.h"
#include "config/url.h"

namespace sw::relay {

namespace {

// An IP address literal (IPv4 or IPv6 without brackets), in 16-byte form (IPv4 mapped).
struct IP {
  in6_addr a{};
  bool v4 = false;
  bool operator==(const IP& o) const { return std::memcmp(&a, &o.a, sizeof a) == 0; }
};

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
    if (seen.insert(k).second) out.emplace_back(k, v);
  }
  return out;
}

// pkt_size: whole TS packets within the transport's limit; `unit` names what it cuts.
Result<int> parsePktSize(const std::string& v, const char* unit, int max, const char* tooLarge) {
  std::optional<int64_t> n = ParseInt(v);
  if (!n || *n < 1) return Errorf("pkt_size {} inválido", Quote(v));
  if (*n % kTSPacket != 0) {
    return Errorf("pkt_size {} no es múltiplo de {} (un {} no puede cortar un paquete TS)", *n,
                  kTSPacket, unit);
  }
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
  std::string host = u.Hostname();
  std::optional<IP> ip = parseIP(host);
  d.Multicast = ip && isMulticast(*ip);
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

bool LoopsInto(const std::string& sourceURL, const Dest& dest) {
  Result<config::URL> src = config::ParseURL(sourceURL);
  if (!src) return false;
  if (dest.Scheme == "udp") {
    if (src->scheme != "udp" && src->scheme != "rtp") return false;
  } else if (dest.Scheme == "srt") {
    if (src->scheme != "srt") return false;
    std::string sid;
    for (const auto& [k, v] : uniqueParams(src->rawQuery)) {
      if (k == "streamid") sid = v;
    }
    if (sid != dest.StreamID) return false;
  } else {
    return false;
  }

  std::string dhost, dport;
  if (!splitHostPort(dest.Addr, dhost, dport)) return false;
  if (dport != src->Port()) return false;

  std::string shost = src->Hostname();
  std::optional<IP> dip = parseIP(dhost);
  std::optional<IP> sip = parseIP(shost);
  if (dip && sip) return *dip == *sip || (isUnspecified(*sip) && isLoopback(*dip));
  if (!shost.empty()) return EqualFold(shost, dhost);
  return (dip && isLoopback(*dip)) || EqualFold(dhost, "localhost");
}

}  // namespace sw::relay
