// Stream administration handlers: the stream list and its changes, thresholds, groups, audio
// switches, SNMP traps, viewer access, relay destinations and the thumbnail cadence. Each handler
// validates its input and calls one operation of the Manager, which persists the change. The role
// gate in front of them has already refused viewers' writes and audited accepted ones.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "http/server.h"
#include "monitor/manager.h"

namespace sw::web::api {

struct AdminEnv {
  monitor::Manager* api = nullptr;
  bool authOn = false;
  bool audioOn = false;
  // Relay output available (-relay).
  bool relayOn = false;
  // The caller's role ("admin" when logins are off).
  std::function<std::string(const http::Request&)> role;
  // Logins: whether a name is the -auth user, whether a password is the administrator's.
  std::function<bool(const std::string&)> isAdminUser;
  std::function<bool(const std::string&)> checkAdminPassword;
  // The relay controller's status of a stream, when it reports one.
  std::function<std::optional<Json>(const std::string&)> relayStatus;
  // The client address for log lines ("ip", or "ip (vía proxy)").
  std::function<std::string(const http::Request&)> clientAddr;
  // bcrypt cost of passwords set from the dashboard.
  int bcryptCost = 10;
};

void HandleStreams(const AdminEnv& env, const http::Request& req, http::Response& resp);
void HandleThresholds(const AdminEnv& env, const http::Request& req, http::Response& resp);
void HandleGroups(const AdminEnv& env, const http::Request& req, http::Response& resp);
void HandleAudio(const AdminEnv& env, const http::Request& req, http::Response& resp);
void HandleSNMP(const AdminEnv& env, const http::Request& req, http::Response& resp);
void HandleAccess(const AdminEnv& env, const http::Request& req, http::Response& resp);
void HandleRelay(const AdminEnv& env, const http::Request& req, http::Response& resp);
void HandleThumbInterval(const AdminEnv& env, const http::Request& req, http::Response& resp);

}  // namespace sw::web::api
