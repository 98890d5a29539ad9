// The seams of the web dashboard: what the route table reads from the services built by other
// packages. Each is a small abstract class; start-up plugs in adapters over the real services and
// leaves a provider null when its service does not exist. Records of services that the dashboard
// only passes through to the browser travel as JSON values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "event/event.h"
#include "http/server.h"
#include "monitor/manager.h"
#include "monitor/tap.h"
#include "selfstat/sampler.h"

namespace sw::web {

// The stream administration the dashboard drives: the Manager itself.
using StreamAPI = monitor::Manager;

// Login sessions. Role is "admin", "viewer", "super", or empty when the request carries no
// identity.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual bool Enabled() const = 0;
  virtual std::string Role(const http::Request& req) = 0;
  virtual void Login(http::Response& resp, const http::Request& req) = 0;
  virtual void Logout(http::Response& resp, const http::Request& req) = 0;
  virtual bool IsAdminUser(std::string_view user) = 0;
  virtual bool CheckAdminPassword(std::string_view password) = 0;
  // Long answers end when their identity does. Revocation(req), asked while the gate serves req,
  // gives a check that turns true once that identity has logged out or lost its credentials
  // (null: never); the hook given to OnRevoke runs after every logout and credential change.
  virtual std::function<bool()> Revocation(const http::Request&) { return nullptr; }
  virtual void OnRevoke(std::function<void()>) {}
};

class AuditReader {
 public:
  virtual ~AuditReader() = default;
  virtual uint64_t Dropped() = 0;
  virtual std::string Path() = 0;
  // Entries at or after since, at most limit (0: no limit), as a JSON array.
  virtual Result<Json> Query(Time since, int limit) = 0;
};

class HubStatusProvider {
 public:
  virtual ~HubStatusProvider() = default;
  // The hub reporter's status record.
  virtual Json Status() = 0;
};

class RelayStatusProvider {
 public:
  virtual ~RelayStatusProvider() = default;
  // The relay status record of one stream, when it has one.
  virtual std::optional<Json> Status(const std::string& id) = 0;
};

class SelfStatProvider {
 public:
  virtual ~SelfStatProvider() = default;
  virtual selfstat::Sample Sample() = 0;
};

class HistoryReader {
 public:
  virtual ~HistoryReader() = default;
  virtual Result<event::History> History(const std::string& id, Time from, Time to,
                                         int maxPoints) = 0;
};

class IncidentReader {
 public:
  virtual ~IncidentReader() = default;
  virtual Result<std::vector<event::Incident>> Incidents(const std::string& id, Time since,
                                                         int limit) = 0;
  virtual Result<event::UptimeStat> Uptime(const std::string& id, Time since, Time until) = 0;
};

// Sees every snapshot the dashboard receives and every stream it forgets; called under the web
// sink's lock, so it must only record (no I/O, no call back into the sink).
class SnapshotObserver {
 public:
  virtual ~SnapshotObserver() = default;
  virtual void Observe(const monitor::Snapshot& s) = 0;
  virtual void Forget(const std::string& id) = 0;
};

}  // namespace sw::web
