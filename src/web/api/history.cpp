/*
 * Answers three dashboard queries from the callables in a HistoryEnv: a stream's history, its
 * incidents and its uptime. A handler first checks that the callables it depends on are set and
 * answers 404 if not, then turns the query string into times and limits, calls the store and
 * encodes the result as JSON. A store error becomes a plain-text 500 carrying the store's message.
 * Nothing is kept between requests; the clock also comes from the environment, so one reading of
 * it fixes both ends of a window.
 */
#include "web/api/history.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "web/api/reply.h"

namespace sw::web::api {
namespace {
// Sent when a callable is absent, so a feature that is switched off looks like a path that does
// not exist.
constexpr std::string_view kNoRoute = "404 page not found";

// Health codes are a byte array, which travels as one standard Base64 string.
std::string base64(const std::vector<uint8_t>& b) {
  // Base64 turns each started group of 3 bytes into 4 characters: 800 bytes make 267 groups, so
  // 1068 characters. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                          static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}
}  // namespace

std::pair<Time, Time> WindowSince(const http::Request& req, Time now) {
  Duration window = kDefaultWindow;
  if (std::string s = req.QueryValue("since"); !s.empty()) {
    if (Result<Duration> d = ParseDuration(s); d && *d > Duration::zero()) window = *d;
  }
  // The cap comes after parsing, so it covers whatever was accepted: 3000 hours become 2160, while
  // zero or a negative duration has already left the 24-hour default in place.
  window = std::min(window, kMaxWindow);
  return {now.Add(-window), now};
}

Time MsParam(const http::Request& req, const char* name, Time def) {
  std::optional<int64_t> ms = ParseInt(req.QueryValue(name));
  if (!ms) return def;
  // Milliseconds beyond what nanoseconds can hold are pinned to the representable ends.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000;
  // Clamping before multiplying keeps the product inside int64: the limit is 9223372036854 ms, and
  // a larger value would overflow when scaled to nanoseconds.
  return Time::FromUnixNano(std::clamp(*ms, -kLimit, kLimit) * 1'000'000);
}

void HandleHistory(const HistoryEnv& env, const http::Request& req, http::Response& resp) {
  if (!env.history) return PlainError(resp, 404, kNoRoute);
  std::string id = req.QueryValue("id");
  if (id.empty()) return PlainError(resp, 400, "falta id");
  Time now = env.now();
  Time from = MsParam(req, "from", now.Add(-24 * kHour));
  Time to = MsParam(req, "to", now);
  int max = kDefaultHistoryPoints;
  // Zero, negative or unreadable values keep the default of 800. Larger ones are capped before the
  // narrowing cast, so 3000000000 becomes 2147483647 instead of wrapping.
  if (std::optional<int64_t> m = ParseInt(req.QueryValue("max")); m && *m > 0) {
    max = static_cast<int>(std::min<int64_t>(*m, INT32_MAX));
  }
  Result<event::History> h = env.history(id, from, to, max);
  if (!h) return PlainError(resp, 500, h.error().Message());
  Json j = *h;
  // Set after the conversion of the whole history, so this text is what "h" holds in the answer.
  j["h"] = base64(h->H);
  WriteJSON(resp, 200, j);
}

void HandleIncidents(const HistoryEnv& env, const http::Request& req, http::Response& resp) {
  if (!env.incidents) return PlainError(resp, 404, kNoRoute);
  auto [since, until] = WindowSince(req, env.now());
  (void)until;
  Result<std::vector<event::Incident>> list =
      env.incidents(req.QueryValue("id"), since, kIncidentLimit);
  if (!list) return PlainError(resp, 500, list.error().Message());
  Json arr = Json::array();
  for (const event::Incident& i : *list) arr.push_back(i);
  WriteJSON(resp, 200, Json{{"incidents", std::move(arr)}});
}

void HandleUptime(const HistoryEnv& env, const http::Request& req, http::Response& resp) {
  if (!env.incidents || !env.uptime) return PlainError(resp, 404, kNoRoute);
  auto [since, until] = WindowSince(req, env.now());
  std::vector<std::string> ids;
  if (std::string id = req.QueryValue("id"); !id.empty()) {
    ids.push_back(id);
  } else if (env.order) {
    ids = env.order();
  }
  Json up = Json::object();
  // One failing stream fails the whole request, so a client never gets a partial map. With no id
  // and no order callable the list is empty and "uptime" is an empty object.
  for (const std::string& id : ids) {
    Result<event::UptimeStat> u = env.uptime(id, since, until);
    if (!u) return PlainError(resp, 500, u.error().Message());
    up[id] = *u;
  }
  WriteJSON(resp, 200, Json{{"since", since}, {"until", until}, {"uptime", std::move(up)}});
}

}  // namespace sw::web::api
