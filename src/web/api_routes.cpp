/*
 * Connects the API handlers to the web sink. RegisterAPI adds a tracker as a snapshot observer and
 * registers the paths; when a request arrives, its route gathers what the handler needs from the
 * sink into an environment or input object and passes it on. Optional parts of the sink become
 * empty callables or unset fields, which is how a handler learns that a feature is off. The routes
 * hold the sink by reference, so it must outlive them, while the tracker is shared between the
 * observer list and the routes that read it.
 */
#include "web/api_routes.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/text.h"
#include "web/api/admin.h"
#include "web/api/compare.h"
#include "web/api/diag.h"
#include "web/api/history.h"
#include "web/redact.h"

namespace sw::web {
namespace {

// Adapts the tracker to the sink's observer interface. Snapshots go in through Observe, Forget
// drops a stream, and the cue and comparison routes read the same `t`.
class trackerObserver : public SnapshotObserver {
 public:
  void Observe(const monitor::Snapshot& s) override { t.Observe(s); }
  void Forget(const std::string& id) override { t.Forget(id); }
  api::Tracker t;
};

// The environments are built per request: the stream API and the authenticator are only known
// once the sink's Handler has run.
api::AdminEnv adminEnv(const Sink& sink) {
  api::AdminEnv e;
  e.api = sink.API();
  e.authOn = sink.AuthOn();
  e.audioOn = sink.P.AudioOn;
  // The null check comes first because the stream API may not be there yet; relay then counts as
  // off.
  e.relayOn = e.api && e.api->RelayAnyAllowed();
  e.role = [&sink](const http::Request& r) { return sink.Role(r); };
  // Without an authenticator both checks stay empty, so a caller has to test them before use. The
  // lambdas hold their own shared_ptr, which keeps the authenticator alive as long as the
  // environment.
  if (std::shared_ptr<Authenticator> a = sink.Auth()) {
    e.isAdminUser = [a](const std::string& u) { return a->IsAdminUser(u); };
    e.checkAdminPassword = [a](const std::string& p) { return a->CheckAdminPassword(p); };
  }
  if (sink.P.RelayStatus) {
    e.relayStatus = [p = sink.P.RelayStatus](const std::string& id) { return p->Status(id); };
  }
  // Assigned only when set, so an unset option leaves the member as AdminEnv initialises it.
  if (sink.P.ClientAddr) e.clientAddr = sink.P.ClientAddr;
  return e;
}

// A missing reader leaves its callables empty, and the handlers answer 404 for them. Incidents and
// uptime come from the same reader, so they are present or absent together. `now` is not set here
// and keeps its default, the real clock.
api::HistoryEnv historyEnv(const Sink& sink) {
  api::HistoryEnv e;
  if (std::shared_ptr<HistoryReader> h = sink.P.History) {
    e.history = [h](const std::string& id, Time from, Time to, int max) {
      return h->History(id, from, to, max);
    };
  }
  if (std::shared_ptr<IncidentReader> r = sink.P.Incidents) {
    e.incidents = [r](const std::string& id, Time since, int limit) {
      return r->Incidents(id, since, limit);
    };
    e.uptime = [r](const std::string& id, Time since, Time until) {
      return r->Uptime(id, since, until);
    };
  }
  e.order = [&sink] { return sink.Order(); };
  return e;
}

// Mixes values copied now (time, stream list, flags, statistics) with callables that fetch relay
// status, snapshots and incidents when invoked, so those can be slightly newer than `now`. The
// callables refer to the sink and must not outlive it.
api::DiagInput diagInput(const Sink& sink, const http::Request& req) {
  api::DiagInput in;
  in.now = Time::Now();
  in.hostname = api::HostName();
  in.version = sink.Version();
  if (sink.API()) in.streams = sink.API()->List();
  // Depends on the request, because capabilities are worked out for the caller.
  in.capabilities = Json(sink.Capabilities(req));
  in.flags = sink.DiagFlags();
  if (sink.P.Self) in.self = Json(sink.P.Self->Sample());
  if (sink.P.Hub) in.hub = sink.P.Hub->Status();
  if (sink.P.RelayStatus) {
    in.relayStatus = [p = sink.P.RelayStatus](const std::string& id) { return p->Status(id); };
  }
  in.snapshot = [&sink](const std::string& id) { return sink.Latest(id); };
  if (std::shared_ptr<IncidentReader> r = sink.P.Incidents) {
    in.incidents = [r](const std::string& id, Time since, int limit) {
      return r->Incidents(id, since, limit);
    };
  }
  return in;
}

// The support account's view of the audit log: the window of /api/history's "since" and at most
// 5000 entries (500 when "limit" is absent, unreadable or not positive).
void serveAudit(const Sink& sink, const http::Request& req, http::Response& resp) {
  // The role is checked before the method, so other accounts get 403 whatever they send and learn
  // nothing about whether a log exists.
  if (sink.Role(req) != "super") {
    api::PlainError(resp, 403, "requiere la cuenta de soporte del fabricante");
    return;
  }
  if (req.Method != "GET") {
    api::MethodNotAllowed(resp);
    return;
  }
  std::shared_ptr<AuditReader> log = sink.P.Audit;
  if (!log) {
    // A missing log is a normal answer with status 200, which lets the page tell "off" apart from
    // a failed query.
    api::WriteJSON(resp, 200, Json{{"enabled", false}});
    return;
  }
  auto [since, until] = api::WindowSince(req, Time::Now());
  std::optional<int64_t> asked = ParseInt(req.QueryValue("limit"));
  // Asking for 10000 gives 5000, asking for -3 gives 500. The cap also keeps the value well within
  // int for the cast below.
  int64_t limit = asked && *asked > 0 ? std::min<int64_t>(*asked, 5000) : 500;
  Result<Json> entries = log->Query(since, int(limit));
  if (!entries) {
    api::PlainError(resp, 500, entries.error().Message());
    return;
  }
  api::WriteJSON(resp, 200,
                 Json{{"dropped", log->Dropped()},
                      {"enabled", true},
                      {"entries", std::move(*entries)},
                      {"path", log->Path()}});
}

}  // namespace

void RegisterAPI(Sink& sink, const api::DelayLimits& versus) {
  // Shared ownership: the sink holds it as an observer and two routes below capture it, so all of
  // them work on one tracker.
  auto tracker = std::make_shared<trackerObserver>();
  sink.AddObserver(tracker);
  using AdminFn = void (*)(const api::AdminEnv&, const http::Request&, http::Response&);
  for (auto [path, fn] : std::initializer_list<std::pair<const char*, AdminFn>>{
           {"/api/streams", api::HandleStreams},
           {"/api/thresholds", api::HandleThresholds},
           {"/api/groups", api::HandleGroups},
           {"/api/audio", api::HandleAudio},
           {"/api/snmp", api::HandleSNMP},
           {"/api/access", api::HandleAccess},
           {"/api/relay", api::HandleRelay},
           {"/api/premium/thumb-interval", api::HandleThumbInterval},
       }) {
    // `fn` is captured by value because the table it comes from is gone once the loop ends. The
    // environment is a temporary that lasts until the handler returns, so a handler must not keep
    // references to it.
    sink.Handle(path, [&sink, fn](const http::Request& req, http::Response& resp) {
      fn(adminEnv(sink), req, resp);
    });
  }
  using HistoryFn = void (*)(const api::HistoryEnv&, const http::Request&, http::Response&);
  for (auto [path, fn] : std::initializer_list<std::pair<const char*, HistoryFn>>{
           {"/api/history", api::HandleHistory},
           {"/api/incidents", api::HandleIncidents},
           {"/api/uptime", api::HandleUptime},
       }) {
    sink.Handle(path, [&sink, fn](const http::Request& req, http::Response& resp) {
      fn(historyEnv(sink), req, resp);
    });
  }
  sink.Handle("/api/scte35", [tracker](const http::Request& req, http::Response& resp) {
    api::HandleSCTE35(tracker->t, req, resp);
  });
  // `versus` is copied into the route: the parameter is a reference, and its default argument is a
  // temporary that dies when registration returns.
  sink.Handle("/api/versus", [&sink, tracker, versus](const http::Request& req,
                                                      http::Response& resp) {
    api::HandleVersus(
        tracker->t, [&sink](const std::string& id) { return sink.Latest(id); }, req, resp, versus);
  });
  sink.Handle("/api/premium/audit", [&sink](const http::Request& req, http::Response& resp) {
    serveAudit(sink, req, resp);
  });
  sink.Handle("/api/diag", [&sink](const http::Request& req, http::Response& resp) {
    // The input is passed as a function so that gathering it can wait until the role has been
    // accepted. It captures the request by reference and is valid only during this call.
    api::HandleDiag(
        sink.AuthOn(), sink.Role(req), [&] { return diagInput(sink, req); }, resp);
  });
}

}  // namespace sw::web
