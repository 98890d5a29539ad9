/*
 * Assembles the dashboard's sink in two steps, so that other services can be created in between.
 * NewWebSink makes the sink with what is known early: the version, the store's readers, the
 * self-statistics and the hub status. WebHandler later adds the relay, media and access wiring and
 * asks the sink for the final handler. The small adapter classes turn concrete services into the
 * provider interfaces, and each shares ownership of the service it wraps.
 */
#include "app/startup/web.h"

#include <filesystem>

#include "app/version.h"
#include "web/api_routes.h"

namespace sw::startup {

namespace {

class selfStat : public web::SelfStatProvider {
 public:
  selfStat(std::shared_ptr<selfstat::Sampler> s, std::shared_ptr<event::sqlitestore::Queue> q)
      : s_(std::move(s)), q_(std::move(q)) {}
  selfstat::Sample Sample() override {
    selfstat::Sample x = s_->Sample();
    // The queue is optional; without it the history field stays as the sampler left it.
    if (q_) x.history = HistoryStatus(*q_);
    return x;
  }

 private:
  std::shared_ptr<selfstat::Sampler> s_;
  std::shared_ptr<event::sqlitestore::Queue> q_;
};

class hubStatus : public web::HubStatusProvider {
 public:
  explicit hubStatus(std::shared_ptr<report::Reporter> r) : r_(std::move(r)) {}
  Json Status() override { return Json(r_->Status()); }

 private:
  std::shared_ptr<report::Reporter> r_;
};

class relayStatus : public web::RelayStatusProvider {
 public:
  explicit relayStatus(std::shared_ptr<relay::Controller> c) : c_(std::move(c)) {}
  std::optional<Json> Status(const std::string& id) override {
    auto [st, found] = c_->Status(id);
    // An unknown id gives nullopt, which keeps it apart from a relay whose status is merely empty.
    if (!found) return std::nullopt;
    return Json(st);
  }

 private:
  std::shared_ptr<relay::Controller> c_;
};

// One object serves both reader interfaces, so NewWebSink can offer incidents alone when no
// history is retained.
class storeReader : public web::HistoryReader, public web::IncidentReader {
 public:
  explicit storeReader(std::shared_ptr<event::sqlitestore::Store> s) : s_(std::move(s)) {}
  Result<event::History> History(const std::string& id, Time from, Time to,
                                 int maxPoints) override {
    return s_->History(id, from, to, maxPoints);
  }
  Result<std::vector<event::Incident>> Incidents(const std::string& id, Time since,
                                                 int limit) override {
    return s_->Incidents(id, since, limit);
  }
  Result<event::UptimeStat> Uptime(const std::string& id, Time since, Time until) override {
    return s_->Uptime(id, since, until);
  }

 private:
  std::shared_ptr<event::sqlitestore::Store> s_;
};

}  // namespace

WebServices NewWebSink(const app::Options& o, const Context& run, const HistoryServices& history,
                       const std::shared_ptr<report::Reporter>& hub) {
  WebServices w;
  if (o.Web.empty()) return w;
  web::Sink::Options so;
  so.Version = std::string(app::kVersion);
  // The lambda owns its copy of the snapshot and so does not depend on o after this function
  // returns.
  so.DiagFlags = [snap = o.Snapshot] { return snap; };
  so.WriteDeadline = o.EventsWriteTimeout;
  w.Sink = std::make_shared<web::Sink>(so);
  web::RegisterAPI(*w.Sink,
                   web::api::DelayLimits{size_t(o.VersusMinSamples), Seconds(o.VersusMaxSpread)});
  if (history.Store) {
    auto reader = std::make_shared<storeReader>(history.Store);
    w.Sink->P.Incidents = reader;
    if (o.HistoryRetention > Duration{0}) {
      w.Sink->P.History = reader;
      // Whole days, rounded down: a retention of 36 hours gives 1, and one under 24 hours gives 0.
      w.Sink->P.HistoryDays = int(o.HistoryRetention / kHour / 24);
    }
  }
  std::string diskDir;
  if (!o.State.empty()) {
    // A bare file name has no parent path, so "." stands for its directory; with no state file
    // diskDir stays empty.
    diskDir = std::filesystem::path(o.State).parent_path().string();
    if (diskDir.empty()) diskDir = ".";
  }
  w.Self = std::make_shared<selfstat::Sampler>(diskDir, o.Events);
  w.SelfTask = std::jthread([s = w.Self, run](std::stop_token st) {
    Context ctx = run.Child();
    // Turns the jthread's stop request into a cancel of the child context, which is how Run is
    // told to end when SelfTask is destroyed. The callback is declared after ctx so that it is
    // unregistered before ctx goes.
    std::stop_callback stop(st, [&ctx] { ctx.Cancel(); });
    s->Run(ctx);
  });
  w.Sink->P.Self = std::make_shared<selfStat>(w.Self, history.Queue);
  if (hub) w.Sink->P.Hub = std::make_shared<hubStatus>(hub);
  return w;
}

http::Handler WebHandler(web::Sink& sink, const WebWiring& w) {
  sink.P.WebOpen = w.WebOpen;
  sink.P.AudioOn = w.AudioOn;
  if (w.Relay) sink.P.RelayStatus = std::make_shared<relayStatus>(w.Relay);
  if (w.Media) {
    sink.P.Media = w.Media;
    // The media paths are registered before sink.Handler is called below, so that they are there
    // when the table is composed.
    web::MediaRoutes::Register(w.Media, [&sink](const std::string& path, http::Handler h) {
      sink.Handle(path, std::move(h));
    });
  }
  http::Handler h = sink.Handler(w.Manager, w.Auth, w.Gate);
  if (w.Media) {
    w.Media->RawMax = w.RawMax;
    w.Media->Hold = [&sink](const http::Request& req) { sink.HoldUntilRevoked(req); };
  }
  return h;
}

}  // namespace sw::startup
