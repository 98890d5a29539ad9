// The agent's listeners: their connection limits, the profiler, metrics and web listeners,
// and the figures of what their limits refused.
#include <algorithm>
#include <iterator>
#include <string_view>

#include "app/startup/agent_steps.h"
#include "app/version.h"
#include "audit/proxy.h"
#include "base/log.h"
#include "loginlimit/limiter.h"

namespace sw::startup {

namespace {

// The connection limits of a listener. Every listener together keeps at most half of the
// descriptors, so that clients can never take those of the streams; a guarded listener gives
// connections that have not authenticated the short idle time.
http::Limits listenerLimits(const app::Options& o, uint64_t files, bool guarded,
                            const std::string& name) {
  http::Limits l;
  size_t room = std::max<uint64_t>(16, files / 2 / 3);
  size_t cap = size_t(o.HTTPMaxConns);
  if (cap == 0 || cap > room) {
    if (cap > room) {
      Warnf("-http-max-conns {} no cabe en el límite de descriptores ({}): {} usa {}", cap, files,
            name, room);
    }
    cap = room;
  }
  l.MaxConns = cap;
  l.MaxConnsPerAddr = size_t(o.HTTPMaxConnsPerIP);
  if (guarded) l.AnonIdle = o.HTTPAnonIdle;
  if (Result<audit::TrustedProxies> p = audit::ParseTrustedProxies(o.TrustedProxies);
      p && !o.TrustedProxies.empty()) {
    l.Unlimited = [p = *p](const std::string& ip) { return p.Contains(ip); };
  }
  return l;
}

}  // namespace

// 9. The profiler listener: only on a local address or behind -auth, since the command line
// (with the URLs' passphrases) is one of its pages and anyone could trigger a CPU profile.
Result<void> Agent::profilerListener() {
  if (o_.Pprof.empty()) return Ok();
  if (!http::IsLocalAddress(o_.Pprof) && o_.Auth.empty()) {
    Warnf(
        "-pprof {} no es una dirección local y no hay -auth: /debug/pprof/cmdline devuelve la "
        "línea de comando (con las passphrases que vengan en las URLs) y el perfil de CPU lo "
        "dispara cualquiera, así que no se sirven. Bindealos a 127.0.0.1 (y llegá por un túnel "
        "SSH) o configurá -auth",
        o_.Pprof);
    return Ok();
  }
  auto profiler = std::make_unique<http::Profiler>();
  profiler->SetCommandLineFilter(app::MaskCommandLine);
  http::Handler h = profiler->Routes().AsHandler();
  if (adminCheck_) h = AdminGuard(sessions_, std::move(h));
  Result<std::unique_ptr<http::Server>> srv =
      http::Serve(run_, o_.Pprof, std::move(h), "pprof",
                  listenerLimits(o_, files_, adminCheck_ != nullptr, "pprof"));
  if (!srv) {
    Warnf("{} — perfiles desactivados (¿puerto ocupado?)", srv.error().Message());
    return Ok();
  }
  profiler_ = std::move(profiler);
  listeners_.push_back(std::move(*srv));
  // -pprof-contention: gperftools samples neither blocking nor lock contention; nothing to turn on.
  return Ok();
}

// 11. The Prometheus sink and its listener; left out of the sink list when the listener fails.
Result<void> Agent::metricsListener() {
  if (o_.Metrics.empty()) return Ok();
  auto sink = std::make_shared<prom::Sink>(promStats_, promRelay_);
  http::Router r;
  r.Handle("/metrics",
           [sink](const http::Request& q, http::Response& w) { sink->ServeHTTP(q, w); });
  http::Handler h = r.AsHandler();
  if (metricsGuard_) h = AdminGuard(sessions_, std::move(h));
  Result<std::unique_ptr<http::Server>> srv =
      http::Serve(run_, o_.Metrics, std::move(h), "metrics",
                  listenerLimits(o_, files_, metricsGuard_ != nullptr, "metrics"));
  if (!srv) {
    Warnf("{} — métricas desactivadas (¿puerto ocupado?)", srv.error().Message());
    return Ok();
  }
  listeners_.push_back(std::move(*srv));
  prom_ = sink;
  promSink_ = sink;
  appendSink(prom_);
  return Ok();
}

// 24. The thumbnailer and the web listener (served, or refused on an exposed address).
Result<void> Agent::webListener() {
  if (web_ && !toolPath_.empty()) {
    thumbs_ = StartThumbnailer(toolPath_, o_, run_, *mgr_,
                               [w = webSvc_.Sink](const std::string& id) { w->NotifyThumb(id); });
  }
  if (o_.Web.empty()) return Ok();
  // The audit reader and the web sink's providers are wired here.
  webOpen_ = !(sessions_ && sessions_->Enabled()) && !http::IsLocalAddress(o_.Web);
  bool served = !webOpen_ || o_.WebInsecure;
  if (!served) {
    Warnf(
        "-web {} no es una dirección local y no hay -auth: el dashboard y su API de "
        "administración (agregar y borrar streams, /api/raw con el TS crudo de las señales, la "
        "vista en vivo) NO se sirven — el puerto contesta 503 salvo /healthz y /version. "
        "Configurá -auth usuario:clave (o WEB_AUTH), bindealo a 127.0.0.1 y llegá por un túnel "
        "SSH, o pasá -web-insecure si lo querés abierto a propósito. El monitoreo sigue corriendo",
        o_.Web);
  } else if (webOpen_) {
    Warnf(
        "-web {} sin -auth y con -web-insecure: el dashboard y su API de administración quedan "
        "abiertos para quien alcance ese puerto, a pedido",
        o_.Web);
  }
  http::Handler h = http::RefusalHandler();
  bool logins = sessions_ && sessions_->Enabled();
  http::Limits limits = listenerLimits(o_, files_, logins && served, "web");
  if (webSvc_.Sink && served) {
    WebWiring w;
    w.Manager = mgr_.get();
    w.Relay = relay_;
    media_ = NewMediaRoutes(*mgr_, thumbs_.T, live_, webSvc_.Sink);
    w.Media = media_;
    w.WebOpen = webOpen_;
    w.AudioOn = audioMonitor_ != nullptr;
    w.RawMax = size_t(o_.RawMax);
    if (sessions_ && sessions_->Enabled()) {
      w.Auth = AuthenticatorOf(sessions_);
      w.Gate = GateOf(sessions_);
      // Handlers run on the I/O threads and a password check holds one for tens of
      // milliseconds: with as many threads more as checks may run at once, the others keep
      // being served.
      limits.Threads += loginlimit::kCheckSlots;
    }
    if (audit_) webSvc_.Sink->P.Audit = AuditReaderOf(audit_);
    // The command line has already checked the list.
    if (Result<audit::TrustedProxies> p = audit::ParseTrustedProxies(o_.TrustedProxies)) {
      webSvc_.Sink->P.ClientAddr = [p = *p](const http::Request& q) { return p.Resolve(q).first; };
    }
    webHandler_ = WebHandler(*webSvc_.Sink, w);
    h = webHandler_;
    // Without credentials no body is read: the gate answers from the headers alone.
    if (logins) limits.Admit = AdmitOf(sessions_, webHandler_);
  }
  Result<std::unique_ptr<http::Server>> srv =
      http::Serve(run_, o_.Web, std::move(h), "web", limits);
  if (!srv) {
    Warnf("{} — dashboard web desactivado (¿puerto ocupado?)", srv.error().Message());
    return Ok();
  }
  listeners_.push_back(std::move(*srv));
  return Ok();
}

namespace {

// A counter family of one sample, in the text exposition format.
template <class V>
void addCounter(std::string& out, std::string_view name, std::string_view help, V value) {
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} counter\n{0} {2}\n", name,
                 help, value);
}

}  // namespace

// What the limits refused, on /metrics.
void Agent::exposeRefusals() {
  if (!promSink_) return;
  // The counters, not the listeners: a scrape may run while the listeners shut down.
  std::vector<std::pair<std::string, std::shared_ptr<const std::atomic<uint64_t>>>> servers;
  for (const auto& l : listeners_) servers.emplace_back(l->Name(), l->RefusedCounter());
  std::shared_ptr<ui::LineSink> lines = std::dynamic_pointer_cast<ui::LineSink>(output_);
  promSink_->AddFigures([servers, media = media_, sink = webSvc_.Sink, cap = live_.Capturer,
                         thumbs = thumbs_.T, lines] {
    std::string out =
        "# HELP sigwarden_http_refused_connections_total Connections refused by the connection "
        "caps.\n# TYPE sigwarden_http_refused_connections_total counter\n";
    for (const auto& [name, srv] : servers) {
      out += fmt::format("sigwarden_http_refused_connections_total{{listener=\"{}\"}} {}\n", name,
                         srv->load());
    }
    if (media) {
      addCounter(out, "sigwarden_raw_refused_total", "Raw stream requests refused by -raw-max.",
                 media->RawRefused());
    }
    if (sink) {
      addCounter(out, "sigwarden_events_cut_clients_total",
                 "Event stream clients disconnected for not reading.", sink->CutClients());
      addCounter(out, "sigwarden_events_skipped_frames_total",
                 "Event frames replaced by a newer one of the same stream before a slow client "
                 "took them.",
                 sink->DroppedFrames());
    }
    if (cap) {
      addCounter(out, "sigwarden_captures_lost_total",
                 "Forensic captures the disk refused (could not be created, written or stored).",
                 cap->Lost());
      addCounter(out, "sigwarden_captures_skipped_total",
                 "Falls not recorded because -capture-max recordings were already under way.",
                 cap->Skipped());
    }
    if (lines) {
      addCounter(out, "sigwarden_output_lines_dropped_total",
                 "Lines of -o text/json dropped because the output did not take them in time.",
                 lines->Dropped());
      addCounter(out, "sigwarden_output_lines_lost_total",
                 "Lines of -o text/json lost to a failed write.", lines->Lost());
    }
    if (thumbs) {
      const thumb::Thumbnailer::Usage u = thumbs->Costs();
      addCounter(out, "sigwarden_thumbnail_runs_total", "Runs of ffmpeg for the thumbnails.",
                 u.Runs);
      addCounter(out, "sigwarden_thumbnail_cpu_seconds_total", "CPU time of those runs.",
                 std::chrono::duration<double>(u.ToolCPU).count());
      addCounter(out, "sigwarden_thumbnail_paused_seconds_total",
                 "Pauses of the thumbnail cycle that keep it within -thumb-cpu.",
                 std::chrono::duration<double>(u.Paused).count());
    }
    return out;
  });
}

}  // namespace sw::startup
