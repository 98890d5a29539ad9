// Reading JSON request bodies and writing the dashboard's answers: JSON objects with the UTF-8
// content type, JSON errors {"error": ...}, and plain-text errors (with "nosniff" and a newline).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "http/server.h"

namespace sw::web::api {

inline constexpr std::string_view kJSONType = "application/json; charset=utf-8";
inline constexpr size_t kBodyMiB = 1 << 20;     // stream additions, bulk lists included
inline constexpr size_t kBody64KiB = 64 << 10;  // stream changes, group order, access settings
// Bodies without a stated limit (thresholds, audio, SNMP, relay, thumbnail cadence).
inline constexpr size_t kBodyDefault = kBodyMiB;

// The body as one JSON value; a body over `limit` bytes counts as undecodable.
Result<Json> ReadBody(const http::Request& req, size_t limit);

// Typed members of a decoded object: absent and null are the same (nullopt); another type is an
// error naming the member.
Result<std::optional<std::string>> StringMember(const Json& obj, const char* name);
Result<std::optional<bool>> BoolMember(const Json& obj, const char* name);

void WriteJSON(http::Response& resp, int status, const Json& body);
void WriteNoContent(http::Response& resp);
// {"error": message}
void JSONError(http::Response& resp, int status, std::string_view message);
// Plain-text error: the message and a newline.
void PlainError(http::Response& resp, int status, std::string_view message);
// 405 "método no permitido".
void MethodNotAllowed(http::Response& resp);

}  // namespace sw::web::api
