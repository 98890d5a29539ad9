// JSON helpers on nlohmann::ordered_json: instants as RFC 3339 with fractional seconds,
// durations as integer nanoseconds, absent optionals as null, never-filled lists as null.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace sw {

using Json = nlohmann::ordered_json;

void to_json(Json& j, const Time& t);
void from_json(const Json& j, Time& t);

// A list that distinguishes "never filled" (null) from "filled and empty" ([]).
template <class T>
struct List {
  std::optional<std::vector<T>> items;

  bool IsNull() const { return !items.has_value(); }
  std::vector<T>& Fill() {
    if (!items) items.emplace();
    return *items;
  }
  void Add(T v) { Fill().push_back(std::move(v)); }
  size_t size() const { return items ? items->size() : 0; }
  bool empty() const { return size() == 0; }
  auto begin() const { return items ? items->begin() : typename std::vector<T>::const_iterator{}; }
  auto end() const { return items ? items->end() : typename std::vector<T>::const_iterator{}; }
  bool operator==(const List&) const = default;
};

template <class T>
void to_json(Json& j, const List<T>& l) {
  if (!l.items) {
    j = nullptr;
  } else {
    j = *l.items;
  }
}
template <class T>
void from_json(const Json& j, List<T>& l) {
  if (j.is_null()) {
    l.items.reset();
  } else {
    l.items = j.get<std::vector<T>>();
  }
}

// Parses text into a Json value, turning the library's exception into an Error.
Result<Json> ParseJson(std::string_view text);
// Compact encoding (no spaces), as written on the wire.
std::string DumpJson(const Json& j);

}  // namespace sw

namespace nlohmann {

// Durations are integer nanoseconds.
template <>
struct adl_serializer<std::chrono::nanoseconds> {
  static void to_json(ordered_json& j, const std::chrono::nanoseconds& d) { j = d.count(); }
  static void to_json(json& j, const std::chrono::nanoseconds& d) { j = d.count(); }
  template <class J>
  static void from_json(const J& j, std::chrono::nanoseconds& d) {
    d = std::chrono::nanoseconds(j.template get<int64_t>());
  }
};

// Absent optionals are null.
template <class T>
struct adl_serializer<std::optional<T>> {
  template <class J>
  static void to_json(J& j, const std::optional<T>& o) {
    if (o) {
      j = *o;
    } else {
      j = nullptr;
    }
  }
  template <class J>
  static void from_json(const J& j, std::optional<T>& o) {
    if (j.is_null()) {
      o.reset();
    } else {
      o = j.template get<T>();
    }
  }
};

}  // namespace nlohmann
