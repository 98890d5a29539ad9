/*
 * Shared helpers that decode request bodies and fill in responses. Reading reports problems as
 * error Results and leaves the choice of status to the caller; the writers set status and body
 * directly, replacing what the response held.
 */
#include "web/api/reply.h"

#include <fmt/format.h>

namespace sw::web::api {

Result<Json> ReadBody(const http::Request& req, size_t limit) {
  // The size is checked before parsing, so an oversized body costs no parse. A body of exactly
  // `limit` bytes passes.
  if (req.Body.size() > limit) {
    return Errorf("body demasiado grande (más de {} bytes)", limit);
  }
  return ParseJson(req.Body);
}

// Three outcomes: an error for a wrong type, nullopt for absent or null, and otherwise the text,
// where an empty string still counts as a value.
Result<std::optional<std::string>> StringMember(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Errorf("json: el campo \"{}\" debe ser texto", name);
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<bool>> BoolMember(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::optional<bool>{};
  // There is no coercion: 1 or "true" is an error, not true.
  if (!it->is_boolean()) return Errorf("json: el campo \"{}\" debe ser true o false", name);
  return std::optional<bool>(it->get<bool>());
}

void WriteJSON(http::Response& resp, int status, const Json& body) {
  resp.Status = status;
  resp.Header.Set("Content-Type", kJSONType);
  resp.Body = DumpJson(body);
  resp.Body += '\n';
}

void WriteNoContent(http::Response& resp) {
  resp.Status = 204;
  // A 204 answer carries no body, so anything written earlier is dropped; headers already set
  // stay.
  resp.Body.clear();
}

void JSONError(http::Response& resp, int status, std::string_view message) {
  WriteJSON(resp, status, Json{{"error", message}});
}

void PlainError(http::Response& resp, int status, std::string_view message) {
  resp.Status = status;
  resp.Header.Set("Content-Type", "text/plain; charset=utf-8");
  resp.Header.Set("X-Content-Type-Options", "nosniff");
  resp.Body = fmt::format("{}\n", message);
}

void MethodNotAllowed(http::Response& resp) { PlainError(resp, 405, "método no permitido"); }

}  // namespace sw::web::api
