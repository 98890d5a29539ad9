// History, incidents and uptime: query parameters turned into calls of the event store, and the
// answers encoded. The store decides the resolution of the history and the uptime arithmetic.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "event/event.h"
#include "http/server.h"

namespace sw::web::api {

inline constexpr Duration kDefaultWindow = 24 * kHour;
inline constexpr Duration kMaxWindow = 2160 * kHour;  // 90 days
inline constexpr int kDefaultHistoryPoints = 800;
inline constexpr int kIncidentLimit = 500;

// (since, until) of the "since" parameter: until is now; an absent, unreadable or non-positive
// window is 24 hours; a longer one is cut to 90 days.
std::pair<Time, Time> WindowSince(const http::Request& req, Time now);
// A parameter read as signed Unix milliseconds; def when absent or unreadable.
Time MsParam(const http::Request& req, const char* name, Time def);

struct HistoryEnv {
  // Absent without a history (no event store, or history off).
  std::function<Result<event::History>(const std::string& id, Time from, Time to, int max)> history;
  // Absent without an event store.
  std::function<Result<std::vector<event::Incident>>(const std::string& id, Time since, int limit)>
      incidents;
  std::function<Result<event::UptimeStat>(const std::string& id, Time since, Time until)> uptime;
  // The streams that delivered snapshots, in arrival order (the uptime list without id).
  std::function<std::vector<std::string>()> order;
  std::function<Time()> now = [] { return Time::Now(); };
};

void HandleHistory(const HistoryEnv& env, const http::Request& req, http::Response& resp);
void HandleIncidents(const HistoryEnv& env, const http::Request& req, http::Response& resp);
void HandleUptime(const HistoryEnv& env, const http::Request& req, http::Response& resp);

}  // namespace sw::web::api
