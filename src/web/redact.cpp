#include "web/redact.h"

#include <utility>

#include "config/config.h"

namespace sw::web {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: "+" is a space, %XX a byte (a malformed escape stays as written).
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      out += char(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string AliasTable::Real(const std::string& v) const {
  auto it = toReal.find(v);
  return it == toReal.end() ? v : it->second;
}

AliasTable aliasTable(const std::vector<monitor::StreamSpec>& streams) {
  AliasTable t;
  for (const monitor::StreamSpec& s : streams) {
    std::string pub = config::PublicID(s.URL);
    t.toPublic[s.URL] = pub;
    t.toReal[pub] = s.URL;
  }
  return t;
}

std::string jsonEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

std::string redact(const AliasTable& t, std::string_view text) {
  std::string out(text);
  for (const auto& [url, pub] : t.toPublic) {
    if (url == pub) continue;
    replaceAll(out, jsonEscape(url), jsonEscape(pub));
    replaceAll(out, url, pub);
  }
  return out;
}

http::Handler redactForViewer(std::function<std::string(const http::Request&)> role,
                              std::function<std::vector<monitor::StreamSpec>()> list,
                              http::Handler next) {
  return [role = std::move(role), list = std::move(list), next = std::move(next)](
             const http::Request& req, http::Response& resp) {
    if (role(req) != "viewer") return next(req, resp);
    AliasTable t = aliasTable(list());

    // Query parameters naming streams come back as public identifiers.
    std::map<std::string, std::vector<std::string>> params;
    std::string_view q = req.Query;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (piece.empty()) continue;
      size_t eq = piece.find('=');
      std::string name = queryUnescape(piece.substr(0, eq));
      params[name].push_back(eq == std::string_view::npos ? ""
                                                          : queryUnescape(piece.substr(eq + 1)));
    }
    bool changed = false;
    for (const char* name : {"id", "a", "b", "source"}) {
      auto it = params.find(name);
      if (it == params.end()) continue;
      for (std::string& v : it->second) {
        std::string real = t.Real(v);
        if (real != v) {
          v = std::move(real);
          changed = true;
        }
      }
    }
    const http::Request* in = &req;
    http::Request clone;
    if (changed) {
      clone = req;
      clone.Query.clear();
      for (const auto& [name, values] : params) {
        for (const std::string& v : values) {
          if (!clone.Query.empty()) clone.Query += '&';
          clone.Query += queryEscape(name) + "=" + queryEscape(v);
        }
      }
      size_t qm = clone.Target.find('?');
      clone.Target = clone.Target.substr(0, qm) + "?" + clone.Query;
      in = &clone;
    }

    next(*in, resp);
    // Streamed answers and anything that is not JSON pass unchanged.
    if (resp.Streaming()) return;
    if (resp.Header.Get("Content-Type").find("application/json") == std::string::npos) return;
    resp.Body = redact(t, resp.Body);
    resp.Header.Del("Content-Length");
  };
}

}  // namespace sw::web
