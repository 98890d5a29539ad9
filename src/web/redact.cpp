/*
 * Hides stream URLs from callers whose role is "viewer", in both directions. redactForViewer wraps
 * a handler: it builds an AliasTable from the current stream list, turns public identifiers in the
 * query into URLs, runs the handler, then rewrites a JSON body with the same table. redact makes a
 * textual pass for the listed streams and masks SRT stream ids; publishIDs then walks the parsed
 * JSON for URLs the table does not hold. Other roles go straight to the wrapped handler.
 */
#include "web/redact.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/replace.h"
#include "config/config.h"
#include "config/url.h"

namespace sw::web {

namespace {

// Members whose text value names a stream (or a relay destination) when it is a URL.
bool namesStream(std::string_view key) {
  for (std::string_view k :
       {"source", "SourceID", "id", "url", "URL", "dest", "updated", "target", "a", "b"}) {
    if (key == k) return true;
  }
  return false;
}

bool isURL(std::string_view s) { return s.find("://") != std::string_view::npos; }

// "(streamid=ID)" in the status detail of an SRT listener: ID is the stream id its publisher
// brought, which may be an access key. The detail ends the JSON string; ID runs to its last ")".
std::string maskStreamIDs(std::string text) {
  // The text is raw JSON, so the scan for the closing quote steps over two bytes at a backslash:
  // an escaped quote inside an ID does not end it. "up (streamid=k)1)" becomes "up
  // (streamid=***)", because the last ")" counts, not the first.
  constexpr std::string_view kOpen = "(streamid=";
  for (size_t at = 0; (at = text.find(kOpen, at)) != std::string::npos;) {
    size_t from = at + kOpen.size();
    size_t end = from;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    // A backslash as the last byte moves end one past the text, so it is clamped before use.
    end = std::min(end, text.size());
    size_t close = text.rfind(')', end);
    // Without a ")" before the end of the string, everything up to that end is masked.
    if (close == std::string::npos || close < from) close = end;
    text.replace(from, close - from, "***");
    // The search resumes after the three asterisks, so a masked ID is not matched again.
    at = from + 3;
  }
  return text;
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

std::string jsonEscape(std::string_view s) { return JsonEscape(s, true); }

const config::Redactor& AliasTable::Redactor() const {
  // Staleness is judged by the number of entries alone, so entries may be added but not exchanged
  // one for another. The cache is filled without a lock; redactForViewer makes a table per
  // request.
  if (!redactor_ || redactorFor_ != toPublic.size()) {
    auto r = std::make_shared<config::Redactor>();
    for (const auto& [url, pub] : toPublic) r->Add(url);
    redactor_ = std::move(r);
    redactorFor_ = toPublic.size();
  }
  return *redactor_;
}

std::string redact(const AliasTable& t, std::string_view text) {
  return maskStreamIDs(t.Redactor().Apply(text));
}

bool publishIDs(Json& j) {
  bool changed = false;
  if (j.is_array()) {
    for (Json& e : j) changed |= publishIDs(e);
    return changed;
  }
  if (!j.is_object()) return false;
  bool keys = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Keys are only noted here and renamed after the loop, since renaming would disturb the object
    // being iterated.
    keys |= isURL(it.key()) && config::PublicID(it.key()) != it.key();
    if (it->is_string() && namesStream(it.key())) {
      const std::string& v = it->get_ref<const std::string&>();
      if (isURL(v)) {
        std::string pub = config::PublicID(v);
        if (pub != v) {
          *it = std::move(pub);
          changed = true;
        }
      }
    } else {
      // Strings under other member names end here with false; only arrays and objects are
      // descended into.
      changed |= publishIDs(*it);
    }
  }
  if (keys) {
    Json renamed = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      renamed[isURL(it.key()) ? config::PublicID(it.key()) : it.key()] = std::move(*it);
    }
    j = std::move(renamed);
    changed = true;
  }
  return changed;
}

http::Handler redactForViewer(std::function<std::string(const http::Request&)> role,
                              std::function<std::vector<monitor::StreamSpec>()> list,
                              http::Handler next) {
  return [role = std::move(role), list = std::move(list), next = std::move(next)](
             const http::Request& req, http::Response& resp) {
    // The role is asked before the table is built, so other callers do not pay for listing the
    // streams.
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
      std::string name = config::QueryUnescape(piece.substr(0, eq));
      params[name].push_back(
          eq == std::string_view::npos ? "" : config::QueryUnescape(piece.substr(eq + 1)));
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
      // The map sorts by name, so the rebuilt query may change its order: "id=P&from=1" becomes
      // "from=1&id=" and the escaped URL. Repeated values of one name keep their order.
      for (const auto& [name, values] : params) {
        for (const std::string& v : values) {
          if (!clone.Query.empty()) clone.Query += '&';
          clone.Query += QueryEscape(name) + "=" + QueryEscape(v);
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
    // Streams that are no longer listed (incidents, captures) and relay destinations.
    if (resp.Body.find("://") != std::string::npos) {
      if (Result<Json> j = ParseJson(resp.Body); j && publishIDs(*j)) {
        bool nl = resp.Body.ends_with('\n');
        resp.Body = DumpJson(*j) + (nl ? "\n" : "");
      }
    }
    // The body may have changed size, so a length set by the handler no longer holds.
    resp.Header.Del("Content-Length");
  };
}

}  // namespace sw::web
