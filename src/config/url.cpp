/*
 * Cuts the text of a URL into its parts and takes its query apart into names and values. ParseURL
 * peels the text from the outside in: fragment, scheme, query, then authority and path, each cut
 * shortening what the next step sees. The parts are checked but kept as written, with percent
 * escapes still in them; only ParseQuery decodes, through QueryUnescape. Host and port stay
 * together in the parsed URL, and Hostname and Port split them again at each call.
 */
#include "config/url.h"

#include <fmt/format.h>

#include "base/text.h"

namespace sw::config {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked c with isHex: whatever is not a digit or a to f is computed as an
// upper-case letter.
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool hasCTL(std::string_view s) {
  for (char c : s) {
    // Where char is signed, a byte from 0x80 up would compare as negative and UTF-8 text would be
    // taken for control characters.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view p) {
  // A lone ":" passes too, so "host:" is accepted and its port reads as empty.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters a host may carry unescaped (besides alphanumerics and bytes >= 0x80).
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

// Only validates, nothing is decoded. With host set, unescaped characters must also pass hostChar.
Result<void> checkEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
      }
      // In a host only %25 (a zone separator) and escaped non-ASCII bytes make sense.
      if (host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
      }
      i += 2;
    } else if (host && !hostChar(c)) {
      return Errorf("invalid character {} in host name", Quote(std::string_view(&s[i], 1)));
    }
  }
  return Ok();
}

Result<void> checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The colons of an IPv6 address sit inside the brackets, so a port is looked for only after
    // the last "]".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return Errorf("invalid port {} after host", Quote(colonPort));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return Errorf("invalid port {} after host", Quote(colonPort));
    }
  }
  return checkEscapes(host, true);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "[::1]:80" gives host "::1" and port "80". In "[::1]" the last colon is followed by "1]", which
// is no port, so only the brackets go. Both results are views into hostport.
void splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  host = hostport;
  port = {};
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h, p;
  splitHostPort(host, h, p);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h, p;
  splitHostPort(host, h, p);
  return std::string(p);
}

// Gives one more piece than there are separators, so empty text yields one empty piece. The pieces
// are views into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = text.find(sep);
    out.push_back(text.substr(0, i));
    if (i == std::string_view::npos) break;
    text.remove_prefix(i + 1);
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  if (hasCTL(text)) return Error("invalid control character in URL");
  URL u;
  std::string_view rest = text;
  // The fragment goes first, so that a "?", "/" or "@" inside it is not taken for a delimiter.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }

  // Scheme: a letter, then letters, digits, "+", "-" or "."; anything else means there is none.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      u.scheme = ToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = rest;
      if (auto r = checkEscapes(u.fragment, false); !r) return r.error();
      return u;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    // The last "@" separates, so a password may contain one: "u:p@ss@h:1" has userinfo "u:p@ss"
    // and host "h:1".
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto r = checkHost(host); !r) return r.error();
    u.host = host;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return Error("invalid userinfo");
      if (auto r = checkEscapes(userinfo, false); !r) return r.error();
      // Tells "//@h" from "//h", as userinfo is empty in both.
      u.hasUser = true;
      u.userinfo = userinfo;
    }
  }
  if (auto r = checkEscapes(rest, false); !r) return r.error();
  u.path = rest;
  if (auto r = checkEscapes(u.fragment, false); !r) return r.error();
  return u;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // One malformed escape returns the whole input undecoded, including the escapes before it.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::string(s);
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Pairs keep their order and duplicates, which lets callers apply a first-value rule. "a" and "a="
// both give an empty value, and "a=b=c" gives "b=c".
QueryPairs ParseQuery(std::string_view rawQuery) {
  QueryPairs out;
  if (rawQuery.empty()) return out;
  for (std::string_view piece : Split(rawQuery, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    out.emplace_back(QueryUnescape(name), QueryUnescape(value));
  }
  return out;
}

}  // namespace sw::config
