// The audit entry of a write request: who, from where, and which stream it concerns.
#include <optional>

#include "audit/proxy.h"
#include "base/text.h"
#include "config/config.h"

namespace sw::audit {

namespace {

constexpr size_t kPeekMax = 65536;

// The member of an object whose name matches without regard to case (the last one wins, as a
// case-insensitive decoder would leave it).
const Json* member(const Json& obj, std::string_view name) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

// A text member: absent or null gives "", another type gives nullopt.
std::optional<std::string> textMember(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

struct peeked {
  std::string target;
  int64_t items = 0;
  bool bulk = false, replace = false;
};

// What a JSON body says: a list of {url} objects is a bulk import of its streams; an object with
// "streams" is one too (replacing the list when "replace" is true); otherwise its url or id names
// the stream.
peeked peekBody(const http::Request& req) {
  if (req.Body.empty()) return {};
  std::optional<int64_t> declared = ParseInt(req.Header.Get("Content-Length"));
  if (!declared || *declared < 1 || *declared > static_cast<int64_t>(kPeekMax)) return {};
  std::string ct = req.Header.Get("Content-Type");
  if (!ct.empty() && !HasPrefix(ct, "application/json")) return {};
  std::string_view body = TrimSpace(std::string_view(req.Body).substr(0, kPeekMax));
  if (body.empty()) return {};
  Result<Json> j = ParseJson(body);
  if (!j) return {};
  if (body.front() == '[') {
    if (!j->is_array()) return {};
    for (const Json& el : *j) {
      if (el.is_null()) continue;
      if (!el.is_object() || !textMember(el, "url")) return {};
    }
    return {"", static_cast<int64_t>(j->size()), true, false};
  }
  if (!j->is_object()) return {};
  std::optional<std::string> url = textMember(*j, "url"), id = textMember(*j, "id");
  if (!url || !id) return {};
  if (const Json* streams = member(*j, "streams"); streams && !streams->is_null()) {
    const Json* replace = member(*j, "replace");
    return {"", streams->is_array() ? static_cast<int64_t>(streams->size()) : 0, true,
            replace && replace->is_boolean() && replace->get<bool>()};
  }
  for (const std::string* v : {&*url, &*id}) {
    std::string_view t = TrimSpace(*v);
    if (!t.empty()) return {config::PublicID(t)};
  }
  return {};
}

}  // namespace

Entry TrustedProxies::FromRequest(const http::Request& req, std::string_view role,
                                  std::string_view user) const {
  Entry e;
  e.action = "write";
  std::tie(e.ip, e.via) = Resolve(req);
  e.role = std::string(role);
  e.user = std::string(user);
  e.method = req.Method;
  e.path = req.Path;
  if (std::string id = req.QueryValue("id"); !id.empty()) {
    e.target = config::PublicID(id);
  } else {
    peeked p = peekBody(req);
    e.target = std::move(p.target);
    e.items = p.items;
    e.bulk = p.bulk;
    e.replace = p.replace;
  }
  return e;
}

}  // namespace sw::audit
