// The web dashboard's snapshot consumer and route table.
//
// Sink keeps, per stream, the latest snapshot already encoded as JSON, a short history ring and
// the stream's first-seen order, and fans every snapshot out to the browsers connected to
// /events. Handler builds the dashboard's route table (embedded pages, /events, /api/...) behind
// the viewer redaction layer.
//
// Live event stream: Update (on the runners' ticker thread) only encodes, records and offers
// the frame to each client. A client that keeps up gets every frame in order; once it has 32
// pending (it is not written to while its stream has not drained), a newer frame of a stream
// replaces that stream's pending one in place: a client that falls behind skips stale states, never
// a stream's newest. One pump task per Sink gathers what every client has pending and writes it,
// redacted for viewers, as one batch per client with a non-blocking write, but only to a client
// whose HTTP stream has drained below a low-water mark: a browser that stops reading costs one
// replacement per snapshot and nothing per pump round, never delays Update or the other clients,
// and is dropped once it has made no progress for the write deadline.
//
// Routes: the table is data (path, methods, who, handler). Other code of the dashboard fills in
// handlers with Handle (or adds rows with AddRoute) before Handler is called; rows left without a
// handler answer the 404 of "/". When logins are on, the "who" column is enforced here as well as
// by the gate that start-up wraps around the whole table.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/server.h"
#include "monitor/snapshot.h"
#include "ui/sinks.h"
#include "web/api/reply.h"
#include "web/media/media_routes.h"
#include "web/providers.h"
#include "web/redact.h"

namespace sw::web {

// Who may call a route when logins are on (without logins every caller is admin).
enum class Who {
  Everyone,           // no identity needed
  LoggedIn,           // any role
  ReadAnyWriteAdmin,  // reads: any role; mutating methods: admin or support
  AdminOrSupport,     // admin or super only
  Support,            // super only
};

struct Route {
  std::string Path;                  // exact, or a whole subtree when it ends in "/"
  std::vector<std::string> Methods;  // what the endpoint serves (empty: any); informative
  web::Who Who = Who::LoggedIn;
  bool LoginsOnly = false;  // the route exists only when logins are on
  http::Handler Handle;     // null: answered like an unknown path
};

// Headers of every dashboard answer: nosniff and no referrer everywhere, Cache-Control no-store
// on every /api/ answer, and on pages a Content-Security-Policy of their own origin (their inline
// scripts by hash) that no other site may frame.
http::Handler SecurityHeaders(http::Handler next);

// True for POST, PUT, PATCH and DELETE.
bool IsMutating(std::string_view method);

// A JSON answer with Content-Type "application/json; charset=utf-8".
void WriteJSON(http::Response& resp, int status, const Json& body);

class CutOff;

// The per-stream history kept for the live event stream's history frames. Samples that repeat
// the figures of the one before at the same step are kept as one run, so an idle stream's
// history takes a few bytes, not one record per interval.
class HistRing {
 public:
  // Appends one snapshot; beyond 2250 samples the oldest go so that the newest 1800 remain.
  void Append(const monitor::Snapshot& s);
  size_t size() const { return total_; }
  // The sample instants (milliseconds since the epoch), oldest first.
  std::vector<int64_t> Times() const;
  // The history frame's record: {"source":id,"t":[...],"mbps":[...],"cc":[...],"aux":[...],
  // "h":"<base64>"}.
  std::string EventJSON(const std::string& id) const;
  // Bytes held (for the memory figures).
  size_t Capacity() const { return runs_.capacity() * sizeof(run); }

  static constexpr size_t kTrimAbove = 2250;
  static constexpr size_t kKeep = 1800;

 private:
  // n samples with the same figures at t0, t0 + step, t0 + 2·step, ...
  struct run {
    int64_t t0 = 0;
    uint64_t cc = 0;
    int32_t step = 0;
    float mbps = 0;
    float aux = 0;
    uint16_t n = 0;
    uint8_t h = 0;
    int64_t at(size_t i) const { return t0 + int64_t(step) * int64_t(i); }
  };
  void trim();

  std::vector<run> runs_;
  size_t total_ = 0;
};

class Sink : public monitor::Sink, public monitor::SinkRemover {
 public:
  struct Options {
    std::string Version;
    // The option snapshot for the diagnostics bundle.
    std::function<std::map<std::string, std::string>()> DiagFlags;
    // An /events client whose stream has not drained for this long is cut off.
    Duration WriteDeadline = 20 * kSecond;
  };

  // Providers and settings; filled by start-up before Handler and never changed afterwards.
  struct Providers {
    // Raw stream, thumbnails, live preview and captures (absent: none of them).
    std::shared_ptr<MediaRoutes> Media;
    std::shared_ptr<IncidentReader> Incidents;
    std::shared_ptr<HistoryReader> History;
    int HistoryDays = 0;
    bool WebOpen = false;
    std::shared_ptr<SelfStatProvider> Self;
    std::shared_ptr<HubStatusProvider> Hub;
    std::shared_ptr<AuditReader> Audit;
    bool AudioOn = false;
    std::shared_ptr<RelayStatusProvider> RelayStatus;
    // The client address of a request (trusted proxies); empty: the peer address.
    std::function<std::string(const http::Request&)> ClientAddr;
  };

  explicit Sink(Options o);
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Update(const monitor::Snapshot& s) override;
  void RemoveSource(const std::string& id) override;
  void NotifyThumb(const std::string& id);
  void NotifyCapture();

  Providers P;

  // Observers see every snapshot and every forgotten stream, under the sink's lock. Add them
  // before the first Update.
  void AddObserver(std::shared_ptr<SnapshotObserver> o);

  // Route table.
  using Gate = std::function<http::Handler(http::Handler)>;
  // Sets the handler of a row of the table (adds a LoggedIn row when the path is not in it).
  void Handle(const std::string& path, http::Handler h);
  void AddRoute(Route r);
  // Builds the route table on the stream API and the authenticator (null: logins off), behind
  // the viewer redaction layer; with logins on, the result is wrapped in gate (when given).
  http::Handler Handler(StreamAPI* api, std::shared_ptr<Authenticator> auth, Gate gate = {});
  // The rows of the table as built by Handler (only the rows that exist).
  std::vector<Route> Routes() const;

  // Valid once Handler has run.
  StreamAPI* API() const { return api_; }
  bool AuthOn() const { return authOn_; }
  // The authenticator (null when logins are off).
  std::shared_ptr<Authenticator> Auth() const { return auth_; }
  // The /api/config object for this caller (keys in sorted order).
  nlohmann::json Capabilities(const http::Request& req) const;
  // The caller's role: the authenticator's when logins are on, else "admin".
  std::string Role(const http::Request& req) const;
  const std::string& Version() const { return opt_.Version; }
  std::map<std::string, std::string> DiagFlags() const;

  // The latest encoded snapshot of a stream (null when none), the streams in first-seen order,
  // and whether a video elementary stream of the stream is scrambled.
  std::shared_ptr<const std::string> Latest(const std::string& id) const;
  std::vector<std::string> Order() const;
  bool VideoScrambled(const std::string& id) const;
  // The stream's history record (as in its history frame); nullopt when it has none.
  std::optional<std::string> HistoryJSON(const std::string& id) const;

  // Live event stream figures, for tests and benchmarks: clients, frames a client skipped
  // because a newer one of the same stream replaced them, clients cut off by the deadline.
  size_t Clients() const;
  uint64_t DroppedFrames() const;
  uint64_t CutClients() const;

  // Ends the request's long answer (event stream, raw stream, preview) once the identity that
  // opened it logs out or loses its credentials. Valid once Handler has run.
  void HoldUntilRevoked(const http::Request& req);

 private:
  struct frame {
    std::shared_ptr<const std::string> text;
    std::string id;  // the stream it names (empty for capture frames)
  };
  struct client;
  struct stream {
    // The newest snapshot's encoding; an idle repeat's is made whole only when something reads it.
    mutable ui::Line json;
    HistRing hist;
    bool vidScr = false;
  };

  // Offers f to every client under its slot: the stream's state, its thumbnail, or captures.
  enum class Slot : char { State = 's', Thumb = 't', Capture = 'c' };
  void offerLocked(const frame& f, Slot slot);
  void serveEvents(const http::Request& req, http::Response& resp);
  // The frames a new client gets first.
  std::deque<frame> initialBurstLocked(bool onlyOne, const std::string& wanted) const;
  void pump(std::stop_token stop);
  // Writes one batch of what the client has (its burst first); true when some is left.
  bool drain(client& c, std::vector<frame>& taken, std::vector<std::string>& keys);
  std::string render(client& c, const frame& f);
  // With logins on: long answers are held until their identity is revoked.
  void startCutOff();
  void buildTable();
  void serveRoute(const Route& r, const http::Request& req, http::Response& resp) const;

  const Options opt_;
  StreamAPI* api_ = nullptr;
  std::shared_ptr<Authenticator> auth_;
  bool authOn_ = false;
  std::vector<Route> extra_;
  std::map<std::string, http::Handler> handlers_;
  std::vector<Route> table_;
  std::vector<std::shared_ptr<SnapshotObserver>> observers_;
  std::string appETag_;

  mutable std::mutex mu_;
  monitor::SlotMap<stream> streams_;  // snaps, hist, vidScr
  std::vector<std::string> order_;
  std::vector<std::shared_ptr<client>> clients_;
  uint64_t dropped_ = 0;
  uint64_t cut_ = 0;
  std::shared_ptr<CutOff> cutoff_;
  bool wake_ = false;
  std::condition_variable_any cv_;
  std::jthread pump_;
};

}  // namespace sw::web
