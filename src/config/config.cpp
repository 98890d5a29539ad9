#include "config/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/text.h"
#include "config/redactor.h"
#include "config/url.h"

namespace sw::config {

namespace {

// The first value given for exactly this name; empty counts as not given.
std::string first(const QueryPairs& q, std::string_view name) {
  for (const auto& [k, v] : q) {
    if (k == name) return v;
  }
  return "";
}

bool isMulticastLiteral(const std::string& host) {
  unsigned char a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) return (a[0] & 0xf0) == 0xe0;
  if (inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), a) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, a)) return (a[12] & 0xf0) == 0xe0;
    return a[0] == 0xff;
  }
  return false;
}

bool hasCRLFNUL(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Canonical header form: each dash-separated word capitalised (the name is a valid token).
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// A header name the URL may set: a token (RFC 9110) that neither frames the request nor routes
// it. Those are the client's to write; a URL that could set them could smuggle a second request
// or send the credentials to another virtual host.
bool allowedHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!tokenChar(c)) return false;
  }
  static const std::string_view kReserved[] = {
      "host",       "content-length", "transfer-encoding", "connection",
      "keep-alive", "upgrade",        "proxy-connection",  "te",
      "trailer",    "expect"};
  std::string lower = ToLower(name);
  return std::find(std::begin(kReserved), std::end(kReserved), lower) == std::end(kReserved);
}

bool validScheme(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return false;
  }
  return true;
}

// scheme://[@]host[:port]path, credentials dropped; the "@" of the multicast form is kept.
std::string base(const URL& u) {
  std::string out = u.scheme + "://";
  if (u.hasUser && u.userinfo.empty()) out += "@";
  out += u.host;
  out += u.path;
  return out;
}

Result<StreamConfig> parseSRT(StreamConfig c, const URL& u, const QueryPairs& q) {
  if (u.Port().empty()) return Error("srt: falta puerto (srt://host:puerto)");
  c.Kind = std::string(kKindSRT);
  c.Address = u.host;
  std::string mode = first(q, "mode");
  if (mode.empty()) {
    mode = u.Hostname().empty() ? "listener" : "caller";
  } else if (mode != "caller" && mode != "listener") {
    return Errorf("srt: mode={} inválido (caller|listener)", Quote(mode));
  }
  if (mode == "caller" && u.Hostname().empty()) return Error("srt: mode=caller requiere host");
  c.Mode = mode;
  if (std::string lat = first(q, "latency"); !lat.empty()) {
    auto bad = [&] { return Errorf("srt: latency inválida {}", Quote(lat)); };
    if (auto ms = ParseInt(lat)) {
      if (*ms < 0 || *ms > INT64_MAX / kMillisecond.count()) return bad();
      c.Latency = *ms * kMillisecond;
    } else {
      auto d = ParseDuration(lat);
      if (!d || d->count() < 0) return bad();
      c.Latency = *d;
    }
  }
  c.Passphrase = first(q, "passphrase");
  c.StreamID = first(q, "streamid");
  return c;
}

Result<StreamConfig> parseUDP(StreamConfig c, const URL& u, const QueryPairs& q, bool atForm) {
  if (u.Port().empty()) return Errorf("{}: falta puerto", u.scheme);
  c.Address = u.host;
  c.RTP = u.scheme == "rtp";
  if (std::string rb = first(q, "rcvbuf"); !rb.empty()) {
    auto n = ParseInt(rb);
    // The size ends up in an int socket option.
    if (!n || *n < 1 || *n > INT_MAX) return Errorf("{}: rcvbuf inválido {}", u.scheme, Quote(rb));
    c.RcvBuf = static_cast<int>(*n);
  }
  std::string host = u.Hostname();
  if (atForm || isMulticastLiteral(host)) {
    c.Kind = std::string(kKindMulticast);
    c.Group = host;
    c.Interface = first(q, "iface");
    c.SSMSource = first(q, "source");
  } else {
    c.Kind = std::string(kKindUDP);
  }
  return c;
}

Result<StreamConfig> parseHLS(StreamConfig c, const URL& u, const QueryPairs& q) {
  c.Kind = std::string(kKindHLS);
  if (std::string v = first(q, "sw_variant"); !v.empty()) {
    if (v != "highest" && v != "lowest" && !ParseInt(v)) {
      return Errorf("hls: sw_variant={} inválido (highest|lowest|N)", Quote(v));
    }
    c.Variant = v;
  }
  if (std::string t = first(q, "sw_timeout"); !t.empty()) {
    auto d = ParseDuration(t);
    if (!d || d->count() <= 0) return Errorf("hls: sw_timeout inválido {}", Quote(t));
    c.Timeout = *d;
  }

  std::map<std::string, std::string> headers;
  std::optional<std::string> bearer;
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : q) {
    // Only the first value of each parameter counts.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    std::string lower = ToLower(name);
    if (HasPrefix(lower, "sw_hdr_")) {
      std::string_view hname = std::string_view(name).substr(7);
      if (hname.empty()) return Errorf("hls: {} sin nombre de header", name);
      if (!allowedHeaderName(hname) || hasCRLFNUL(value)) {
        return Errorf("hls: header inválido {}", Quote(name));
      }
      headers.emplace(canonicalHeader(hname), value);
    } else if (lower == "sw_bearer" && !bearer) {
      bearer = value;
    }
  }
  if (bearer && !bearer->empty()) {
    if (hasCRLFNUL(*bearer)) return Error("hls: sw_bearer inválido");
    // An explicit Authorization header wins over the bearer token.
    headers.emplace("Authorization", "Bearer " + *bearer);
  }
  if (!headers.empty()) c.Headers = std::move(headers);

  // The sw_ options are ours: they never reach the server. Everything else stays as written.
  std::string query;
  if (!u.rawQuery.empty()) {
    for (std::string_view piece : Split(u.rawQuery, '&')) {
      std::string_view name = piece.substr(0, piece.find('='));
      if (HasPrefix(ToLower(name), "sw_")) continue;
      if (!query.empty()) query += '&';
      query += piece;
    }
  }
  std::string addr = u.scheme + ":";
  if (!u.opaque.empty()) {
    addr += u.opaque;
  } else {
    addr += "//";
    if (u.hasUser) addr += u.userinfo + "@";
    addr += u.host;
    addr += u.path;
  }
  if (!query.empty()) addr += "?" + query;
  if (!u.fragment.empty()) addr += "#" + u.fragment;
  c.Address = std::move(addr);
  return c;
}

// The words of a parameter name: split at every character that is not a letter or digit, and
// where a lower-case letter or digit is followed by an upper-case one (apiKey).
std::vector<std::string_view> nameWords(std::string_view name) {
  std::vector<std::string_view> out;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); i++) {
    bool cut =
        i == name.size() || !alnum(name[i]) || (i > start && upper(name[i]) && !upper(name[i - 1]));
    if (!cut) continue;
    if (i > start) out.push_back(name.substr(start, i - start));
    start = (i < name.size() && alnum(name[i])) ? i : i + 1;
  }
  return out;
}

// A lower-case word that marks a parameter as secret (plurals included).
bool secretWord(std::string_view w) {
  static const std::string_view kWords[] = {"token",      "key",          "secret",     "signature",
                                            "sig",        "password",     "passphrase", "auth",
                                            "credential", "authorization"};
  if (w.size() > 1 && w.back() == 's') {
    std::string_view singular = w.substr(0, w.size() - 1);
    if (std::find(std::begin(kWords), std::end(kWords), singular) != std::end(kWords)) return true;
  }
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// "name=***" when the piece is name=value with a secret name, nullopt otherwise. secret is set
// when the value was not empty.
std::optional<std::string> maskedParam(std::string_view piece, bool& secret) {
  size_t eq = piece.find('=');
  if (eq == std::string_view::npos || !IsSecretParam(QueryUnescape(piece.substr(0, eq)))) {
    return std::nullopt;
  }
  if (eq + 1 < piece.size()) secret = true;
  return std::string(piece.substr(0, eq)) + "=***";
}

// One "&"-separated piece of a query with its secret value masked. A piece whose name is not
// secret may still carry ";"-separated parameters (a=1;token=x): those are masked one by one.
std::string maskPiece(std::string_view piece, bool& secret) {
  if (auto m = maskedParam(piece, secret)) return *m;
  if (piece.find(';') == std::string_view::npos) return std::string(piece);
  std::string out;
  for (std::string_view part : Split(piece, ';')) {
    if (part.data() != piece.data()) out += ';';  // every part but the first
    out += maskedParam(part, secret).value_or(std::string(part));
  }
  return out;
}

// The text as a URL with a scheme and a host, the only form that has a public rendering.
std::optional<URL> hostURL(std::string_view text) {
  auto u = ParseURL(text);
  if (!u || u->scheme.empty() || u->host.empty()) return std::nullopt;
  return std::move(*u);
}

}  // namespace

bool IsSecretParam(std::string_view name) {
  static const std::string_view kNames[] = {"passphrase", "token", "key", "secret",
                                            "password",   "auth",  "sig", "signature",
                                            "hmac",       "hdnts", "md5", "sw_bearer"};
  std::string lower = ToLower(name);
  if (std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames)) return true;
  if (HasPrefix(lower, "sw_hdr_")) return true;
  // Names built from words (access_token, X-Amz-Signature, apiKey): any secret-looking word.
  for (std::string_view word : nameWords(name)) {
    if (secretWord(ToLower(word))) return true;
  }
  return false;
}

Result<StreamConfig> Parse(std::string_view text) {
  StreamConfig c;
  c.Raw = std::string(text);
  std::string s(text);
  bool atForm = false;
  if (size_t i = s.find("://@"); i != std::string::npos) {
    s.erase(i + 3, 1);
    atForm = true;
  }
  auto u = ParseURL(s);
  if (!u) return Errorf("URL inválida {}: {}", Quote(text), u.error());
  QueryPairs q = ParseQuery(u->rawQuery);
  const std::string& scheme = u->scheme;
  if (scheme == "srt") return parseSRT(std::move(c), *u, q);
  if (scheme == "udp" || scheme == "rtp") return parseUDP(std::move(c), *u, q, atForm);
  if (scheme == "http" || scheme == "https") return parseHLS(std::move(c), *u, q);
  return Errorf("esquema no soportado {} (srt://, udp://, rtp://, http(s)://)", Quote(scheme));
}

std::string PublicURL(std::string_view text) {
  auto u = hostURL(text);
  if (!u) {
    // Keep the scheme as a hint only when it really is one: anything else in front of "://"
    // could be part of a secret.
    size_t i = text.find("://");
    if (i != std::string_view::npos && i > 0 && validScheme(text.substr(0, i))) {
      return std::string(text.substr(0, i)) + "://…";
    }
    return "…";
  }
  std::string out = base(*u);
  // All trailing slashes go, so that the result is its own public form.
  size_t keep = out.size();
  while (keep > 0 && out[keep - 1] == '/' && keep > u->scheme.size() + 3) keep--;
  out.resize(keep);
  return out;
}

std::string ShortHash(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
}

bool IsPublicID(std::string_view s) {
  size_t h = s.rfind('#');
  if (h == std::string_view::npos) return false;
  std::string_view tail = s.substr(h + 1);
  if (tail.size() != 8) return false;
  for (char c : tail) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  auto u = ParseURL(s);
  return u && u->rawQuery.empty() && u->userinfo.empty();
}

std::string PublicID(std::string_view text) {
  if (IsPublicID(text)) return std::string(text);
  std::string p = PublicURL(text);
  auto u = hostURL(text);
  if (u && u->rawQuery.empty() && u->userinfo.empty()) return p;
  return p + "#" + ShortHash(text);
}

std::string RedactSecrets(std::string_view text) {
  auto u = hostURL(text);
  if (!u) return PublicURL(text);
  bool secret = false;
  std::string query;
  if (!u->rawQuery.empty()) {
    bool firstPiece = true;
    for (std::string_view piece : Split(u->rawQuery, '&')) {
      if (!firstPiece) query += "&";
      firstPiece = false;
      query += maskPiece(piece, secret);
    }
  }
  if (!secret && u->userinfo.empty()) return std::string(text);
  std::string out = base(*u);
  if (!ParseQuery(u->rawQuery).empty()) out += "?" + query;
  return out;
}

Redactor::Redactor(const std::vector<std::string>& urls) {
  for (const std::string& u : urls) Add(u);
}

void Redactor::Add(std::string_view url) {
  std::string pub = PublicID(url);
  if (pub == url) return;
  r_.Add(std::string(url), pub);
  for (bool html : {false, true}) r_.Add(JsonEscape(url, html), JsonEscape(pub, html));
}

}  // namespace sw::config
