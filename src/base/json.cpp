/*
 * Converts instants and text to and from JSON: ParseJson returns failures as an Error, while a
 * malformed instant throws the library's exception.
 */
#include "base/json.h"

namespace sw {

void to_json(Json& j, const Time& t) { j = FormatRFC3339(t); }

void from_json(const Json& j, Time& t) {
  auto r = ParseRFC3339(j.get<std::string>());
  if (!r) throw nlohmann::json::other_error::create(501, r.error().Message(), &j);
  t = *r;
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

std::string DumpJson(const Json& j) {
  // Invalid UTF-8 is replaced instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sw
