// The diagnostics bundle: one ZIP made in memory on request with what a support person needs to
// understand an agent. In every file the listed stream URLs (as written and JSON-escaped) are
// replaced by their public identifiers before it is written, whoever asks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "event/event.h"
#include "http/server.h"
#include "monitor/manager.h"

namespace sw::web::api {

struct DiagInput {
  Time now;
  std::string hostname;
  std::string version;
  std::vector<monitor::StreamSpec> streams;  // the Manager's list, sorted by URL
  Json capabilities;                         // /api/config for the caller
  std::map<std::string, std::string> flags;  // options, sensitive values already "(definido)"
  std::optional<Json> self;                  // self statistics, when sampled
  std::optional<Json> hub;                   // hub reporter status, when reporting
  std::function<std::optional<Json>(const std::string& id)> relayStatus;
  std::function<std::shared_ptr<const std::string>(const std::string& id)> snapshot;
  // Absent without an event store.
  std::function<Result<std::vector<event::Incident>>(const std::string& id, Time since, int limit)>
      incidents;
};

// The file names of the bundle in the order they are written.
std::vector<std::string> DiagFiles(const DiagInput& in);
// The ZIP bytes.
Result<std::string> BuildDiag(const DiagInput& in);
// "sigwarden-diag-HOST-YYYYMMDD-HHMM.zip" with the host name reduced to safe characters.
std::string DiagFileName(std::string_view hostname, Time now);

// GET /api/diag: role check ("admin" and "super" only when logins are on), then the bundle.
// `input` gathers everything at request time.
void HandleDiag(bool authOn, const std::string& role, const std::function<DiagInput()>& input,
                http::Response& resp);

// This machine's host name.
std::string HostName();

}  // namespace sw::web::api
