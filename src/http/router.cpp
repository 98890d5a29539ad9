// Requests and routing: header fields, query values, the route table, the Basic guard, cookies
// and the refusal page.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "http/internal.h"

namespace sw::http {

namespace detail {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// matter too: tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Percent-decoding; plusAsSpace for query values. Malformed escapes are kept as written.
std::string unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must be inside the text, so "100%" and "a%4" pass through unchanged. "%41" gives
    // 4 * 16 + 1 = 65, 'A'. A decoded "%2B" stays a plus even with plusAsSpace, because the
    // continue skips the replacement below.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace detail

using detail::iequals;
using detail::unescape;

// Headers ------------------------------------------------------------------------------------

void Headers::Set(std::string_view name, std::string_view value) {
  // The field moves to the end of the order. The views must not point into this object's own
  // fields, which Del may erase before Add copies them.
  Del(name);
  Add(name, value);
}
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  return "";
}
bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return iequals(f.first, name); });
}
void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

// Splits on '&' and '=' before decoding, so an escaped %26 or %3D inside a value does not cut it.
// With "a=1&b=x+y", asking for b skips the first piece and returns "x y". A parameter without '='
// gives an empty string, the same as an absent one.
std::string Request::QueryValue(std::string_view name) const {
  std::string_view q = Query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = piece.find('=');
    if (unescape(piece.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? "" : unescape(piece.substr(eq + 1), true);
  }
  return "";
}

// Router ---------------------------------------------------------------------------------------

void Router::Handle(std::string pattern, Handler h) { routes_[std::move(pattern)] = std::move(h); }

// Scans every route and keeps the longest match. "/debug/pprof/profile" matches both the subtree
// "/debug/pprof/" (13 characters) and its own exact pattern (20), so the exact one wins. Two
// matching patterns cannot tie, as both are prefixes of the same path.
void Router::operator()(const Request& req, Response& resp) const {
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, h] : routes_) {
    bool match = pattern.back() == '/' ? req.Path.starts_with(pattern) : req.Path == pattern;
    if (match && pattern.size() >= bestLen) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  if (!best) {
    resp.Status = 404;
    resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
    resp.Body = "404 page not found\n";
    return;
  }
  (*best)(req, resp);
}

Handler Router::AsHandler() const {
  // The handler holds a copy of the routes, so patterns added afterwards do not reach it.
  return [r = *this](const Request& req, Response& resp) { r(req, resp); };
}

// Guards ---------------------------------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> BasicAuth(const Request& req) {
  std::string h = req.Header.Get("Authorization");
  constexpr std::string_view kPrefix = "basic ";
  if (h.size() < kPrefix.size() || !iequals(std::string_view(h).substr(0, 6), kPrefix)) {
    return std::nullopt;
  }
  std::string_view enc = TrimSpace(std::string_view(h).substr(kPrefix.size()));
  // Base64 comes in groups of four characters, and unpadded input is refused. The upper bound also
  // keeps the size well within the int that the decoder takes.
  if (enc.empty() || enc.size() % 4 != 0 || enc.size() > 8192) return std::nullopt;
  std::string dec(enc.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(dec.data()),
                          reinterpret_cast<const unsigned char*>(enc.data()),
                          static_cast<int>(enc.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. "YTpiYw==" has
  // 8 characters and decodes to n = 6; two '=' leave 4 bytes, "a:bc".
  size_t pad = 0;
  if (enc.back() == '=') ++pad;
  if (enc.size() >= 2 && enc[enc.size() - 2] == '=') ++pad;
  dec.resize(static_cast<size_t>(n) - pad);
  // The first colon separates the two, so a password may contain colons but a user name may not:
  // "u:a:b" gives "u" and "a:b".
  size_t colon = dec.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(dec.substr(0, colon), dec.substr(colon + 1));
}

CredentialCheck FixedCredentials(std::string user, std::string password) {
  // Compare digests, so the time taken says nothing about where the texts differ.
  auto digest = [](std::string_view s) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
    return d;
  };
  // The closure keeps the digests, not the texts. Both comparisons finish before the results are
  // combined, so a wrong user does not skip the password comparison.
  return [u = digest(user), p = digest(password), digest](std::string_view user,
                                                          std::string_view password) {
    auto du = digest(user), dp = digest(password);
    bool okU = CRYPTO_memcmp(du.data(), u.data(), u.size()) == 0;
    bool okP = CRYPTO_memcmp(dp.data(), p.data(), p.size()) == 0;
    return okU && okP;
  };
}

Handler BasicGuard(CredentialCheck check, Handler next) {
  return [check = std::move(check), next = std::move(next)](const Request& req, Response& resp) {
    auto creds = BasicAuth(req);
    // An empty check refuses everyone; testing it first avoids the exception that calling an empty
    // std::function throws.
    if (creds && check && check(creds->first, creds->second)) {
      resp.Authenticated = true;
      return next(req, resp);
    }
    resp.Status = 401;
    resp.Header.Set("WWW-Authenticate", "Basic realm=\"sigwarden\"");
    resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
    resp.Body = "no autorizado\n";
  };
}

// Cookies ---------------------------------------------------------------------------------------

std::optional<std::string> RequestCookie(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.Header.All()) {
    if (!iequals(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(pair.substr(eq + 1));
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Every text part goes through clean, so a value cannot start a new attribute or header line: "a
// b;c" becomes "abc". A negative MaxAge is written as Max-Age=0, while zero writes no attribute
// and leaves a session cookie.
std::string FormatCookie(const Cookie& c) {
  // RFC 6265 cookie-octets: no controls, blanks, quotes, commas, semicolons or backslashes.
  auto clean = [](std::string_view s) {
    std::string out;
    for (char ch : s) {
      auto u = static_cast<unsigned char>(ch);
      if (u > 0x20 && u < 0x7f && ch != '"' && ch != ',' && ch != ';' && ch != '\\') {
        out.push_back(ch);
      }
    }
    return out;
  };
  std::string out = clean(c.Name) + "=" + clean(c.Value);
  if (!c.Path.empty()) out += "; Path=" + clean(c.Path);
  if (c.MaxAge > 0) out += fmt::format("; Max-Age={}", c.MaxAge);
  if (c.MaxAge < 0) out += "; Max-Age=0";
  if (c.HttpOnly) out += "; HttpOnly";
  if (c.Secure) out += "; Secure";
  if (!c.SameSite.empty()) out += "; SameSite=" + clean(c.SameSite);
  return out;
}

// Uses Add rather than Set because each cookie needs its own header; Set would drop the cookies
// already there.
void SetCookie(Response& resp, const Cookie& c) { resp.Header.Add("Set-Cookie", FormatCookie(c)); }

const std::string_view kRefusalText =
    "sigwarden: el dashboard no se sirve sin clave en una dirección que sale del equipo.\n"
    "\n"
    "Cualquiera que alcance este puerto podría agregar y borrar señales, bajar el video crudo\n"
    "y abrir la vista en vivo. El monitoreo sigue corriendo; lo que está cerrado es el tablero.\n"
    "\n"
    "Para abrirlo, en el servicio del agente:\n"
    "  - poner una clave: -auth usuario:clave (o la variable WEB_AUTH), o\n"
    "  - escuchar solo en el equipo: -web 127.0.0.1:8080, y llegar por un túnel SSH, o\n"
    "  - dejarlo abierto a propósito: -web-insecure\n";

Handler RefusalHandler() {
  return [](const Request&, Response& resp) {
    resp.Status = 503;
    resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
    // Keeps caches from showing this page after the dashboard has been opened.
    resp.Header.Set("Cache-Control", "no-store");
    resp.Body = std::string(kRefusalText);
  };
}

}  // namespace sw::http
