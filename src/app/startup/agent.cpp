#include "app/startup/agent.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "app/startup/access.h"
#include "app/startup/alarms.h"
#include "app/startup/history.h"
#include "app/startup/media.h"
#include "app/startup/preview.h"
#include "app/startup/relay.h"
#include "app/startup/web.h"
#include "app/startup/webaccess.h"
#include "app/version.h"
#include "audit/proxy.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "http/pprof.h"
#include "http/server.h"
#include "loginlimit/limiter.h"
#include "prom/prom.h"
#include "source/pool/pool.h"

namespace sw::startup {

namespace {

// Bytes of the TS ring when the dashboard's media tools or captures need the recent past.

int fail(const Error& e) {
  std::fprintf(stderr, "error: %s\n", e.Message().c_str());
  return 1;
}

// Raises the soft descriptor limit to the hard one (a service started with 1024 has room for
// its streams and its clients); returns the soft limit in force.
uint64_t raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? uint64_t(1) << 20 : uint64_t(rl.rlim_cur);
}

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

// The start-up of one agent process. Services are built in this fixed order, each step finishing
// before the next begins; a step that returns an error ends the start-up (exit status 1):
//
//   1. credentials (-auth, -super-auth) and the metrics guard    15. audio monitor
//   2. warning for unguarded metrics on a non-local address      16. capturer
//   3. run context (SIGINT/SIGTERM; made by main, passed in)     17. live-preview encoder choice
//   4. trusted proxies for the sessions                          18. output sink from -o
//   5. audit log                                                 19. fan-out of snapshots
//   6. event store, recorder, sampler, pruner (+ exit actions)   20. base options of every stream
//   7. hub reporter                                              21. manager and its wiring
//   8. SNMP sink                                                 22. relay and problems switches
//   9. profiler listener                                         23. relay controller wiring
//  10. relay controller (first of the sink list)                 24. thumbnailer, web listener
//  11. Prometheus sink and metrics listener                      25. command-line streams
//  12. web sink and self-statistics sampler                      26. state file
//  13. recorder, sampler, reporter and SNMP join the sink list   27. run, wait, exit actions
//  14. media tool lookup
//
// Each step is one member function below; services built by a step live in the members, and a
// service that is not configured stays null.
class Agent {
 public:
  Agent(const app::Options& o, const Context& run, AgentServices services)
      : o_(o), run_(run), services_(std::move(services)), files_(raiseFileLimit()) {}
  ~Agent() { runExitActions(); }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  int Run();

 private:
  using Step = Result<void> (Agent::*)();

  Result<void> credentials();           // 1
  Result<void> warnUnguardedMetrics();  // 2
  Result<void> trustedProxies();        // 4
  void exposeRefusals();
  Result<void> auditLog();            // 5
  Result<void> eventStore();          // 6
  Result<void> hubReporter();         // 7
  Result<void> snmpSink();            // 8
  Result<void> profilerListener();    // 9
  Result<void> relayController();     // 10
  Result<void> metricsListener();     // 11
  Result<void> webSink();             // 12
  Result<void> historySinks();        // 13
  Result<void> mediaTool();           // 14
  Result<void> audioMonitor();        // 15
  Result<void> capturer();            // 16
  Result<void> livePreview();         // 17
  Result<void> outputSink();          // 18
  Result<void> fanOut();              // 19
  Result<void> baseOptions();         // 20
  Result<void> manager();             // 21
  Result<void> switches();            // 22
  Result<void> relayWiring();         // 23
  Result<void> webListener();         // 24
  Result<void> commandLineStreams();  // 25
  Result<void> persistence();         // 26
  int runUntilCancelled();            // 27

  // Registers fn to run at exit; exit actions run in the reverse order of registration.
  void atExit(std::function<void()> fn) { exitActions_.push_back(std::move(fn)); }
  void runExitActions();
  // Start-up failed after runners or tasks may have started: stop them before returning 1.
  int abort(const Error& e);

  // The media services use the manager: they end before it goes (the run context has ended).
  void stopMedia() {
    if (audioMonitor_) audioMonitor_->Close();
    if (videoMonitor_) videoMonitor_->Close();
    thumbs_.Stop();
    media_.reset();  // waits for the media requests' tasks, which end with the run context
    live_.Stop();
  }

  void appendSink(std::shared_ptr<monitor::Sink> s) {
    if (s) sinks_.push_back(std::move(s));
  }

  const app::Options& o_;
  Context run_;
  AgentServices services_;
  std::vector<std::function<void()>> exitActions_;

  // Steps 1, 4, 5: the dashboard sessions (with the login limiter and the support account), the
  // admin check behind the Basic guard of the profiler (absent without -auth) and of the metrics
  // listener (absent: no guard), and the audit log.
  std::shared_ptr<auth::Sessions> sessions_;  // null without -auth
  std::shared_ptr<audit::Log> audit_;         // 5: null without -auth or with -audit off
  http::CredentialCheck adminCheck_;
  http::CredentialCheck metricsGuard_;

  // What the exposition reads besides the snapshots: the store's history figures (step 6) and
  // the relay controller's outputs (step 10); each null when absent.
  std::shared_ptr<prom::StatsProvider> promStats_;
  std::shared_ptr<prom::RelayProvider> promRelay_;
  // The dashboard's handler (routes, behind the role gate when there are sessions); until the
  // web sink provides it a served dashboard answers 404 outside the probes.
  http::Handler webHandler_;
  // Open dashboard: no -auth on an address that leaves the machine (step 24).
  bool webOpen_ = false;

  // The profiler must outlive its listener: listeners_ is destroyed (and shut down) first.
  std::unique_ptr<http::Profiler> profiler_;
  std::vector<std::unique_ptr<http::Server>> listeners_;

  // Snapshot consumers built by the steps, each null when not configured.
  std::shared_ptr<relay::Controller> relay_;  // 10
  std::shared_ptr<monitor::Sink> prom_;       // 11
  std::shared_ptr<prom::Sink> promSink_;      // 11, for the agent's own figures
  std::shared_ptr<monitor::Sink> web_;        // 12
  WebServices webSvc_;                        // 12: the web sink and its self-statistics
  std::shared_ptr<monitor::Sink> recorder_;   // 6
  std::shared_ptr<monitor::Sink> sampler_;    // 6
  std::shared_ptr<monitor::Sink> reporter_;   // 7
  std::shared_ptr<monitor::Sink> snmp_;       // 8
  std::shared_ptr<monitor::Sink> audio_;      // 15
  std::shared_ptr<monitor::Sink> video_;      // 15
  std::shared_ptr<monitor::Sink> capture_;    // 16

  HistoryServices history_;  // 6: store, recorder and sampler when -events is set
  // 6: the store as the hub reporter's outbox, and the recorder's problem categories.
  std::shared_ptr<report::Outbox> outbox_;
  snmp::Categorizer categorize_;
  std::shared_ptr<report::Reporter> hub_;  // 7, also the web's hub-status provider
  std::shared_ptr<snmp::Sink> snmpSink_;   // 8, also the manager's SNMP settings

  audio::EventFn onSilence_;  // 6: the recorder's silence events, when it exists
  std::string toolPath_;      // 14: the media tool, empty when not found or off
  std::shared_ptr<audio::Monitor> audioMonitor_;  // 15
  std::shared_ptr<video::Monitor> videoMonitor_;  // 15
  video::EventFn onPicture_;                      // 6: the recorder's picture events
  Thumbnails thumbs_;                             // 24
  LiveMedia live_;                           // 16 capturer, 17 preview encoder, 21 preview muxer
  std::shared_ptr<web::MediaRoutes> media_;  // 24: the media endpoints

  // The sink list after the output sink, in fan-out order (steps 10-16).
  std::vector<std::shared_ptr<monitor::Sink>> sinks_;
  Dashboard dash_;                         // 18, -o tui
  std::shared_ptr<monitor::Sink> output_;  // 18
  std::shared_ptr<ui::MultiSink> multi_;   // 19
  monitor::Options base_;                  // 20
  std::unique_ptr<monitor::Manager> mgr_;  // 21
  uint64_t files_ = 0;                     // the descriptor limit after raising it
};

int Agent::Run() {
  // A reader that goes away must not kill the agent: writes then fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  http::SetVersion(app::kVersion);
  static constexpr Step kSteps[] = {
      &Agent::credentials,     &Agent::warnUnguardedMetrics,
      &Agent::trustedProxies,  &Agent::auditLog,
      &Agent::eventStore,      &Agent::hubReporter,
      &Agent::snmpSink,        &Agent::profilerListener,
      &Agent::relayController, &Agent::metricsListener,
      &Agent::webSink,         &Agent::historySinks,
      &Agent::mediaTool,       &Agent::audioMonitor,
      &Agent::capturer,        &Agent::livePreview,
      &Agent::outputSink,      &Agent::fanOut,
      &Agent::baseOptions,     &Agent::manager,
      &Agent::switches,        &Agent::relayWiring,
      &Agent::webListener,     &Agent::commandLineStreams,
      &Agent::persistence,
  };
  for (Step step : kSteps) {
    if (Result<void> r = (this->*step)(); !r) return abort(r.error());
  }
  return runUntilCancelled();
}

// 1. -auth and -super-auth; the metrics guard.
Result<void> Agent::credentials() {
  Result<std::shared_ptr<auth::Sessions>> s = NewSessions(o_);
  if (!s) return s.error();
  sessions_ = *s;
  // The guards follow an admin password changed from the dashboard.
  adminCheck_ = AdminCheck(sessions_);
  if (o_.MetricsAuth == "on") metricsGuard_ = adminCheck_;
  return Ok();
}

// 2. Metrics without a guard on an address that leaves the machine.
Result<void> Agent::warnUnguardedMetrics() {
  if (o_.MetricsAuth == "off" && !o_.Metrics.empty() && !http::IsLocalAddress(o_.Metrics)) {
    Warnf(
        "-metrics-auth=off y -metrics {} no es una dirección local: las métricas (nombres y URLs "
        "de los streams, estado, bitrates) quedan accesibles sin autenticación para quien "
        "alcance ese puerto. Acotalo por red o volvé a -metrics-auth=on",
        o_.Metrics);
  }
  return Ok();
}

// 4. The sessions learn which peers may name the client in X-Forwarded-For.
Result<void> Agent::trustedProxies() {
  if (!sessions_) return Ok();
  return GiveTrustedProxies(*sessions_, o_);
}

// 5. The audit log, when a path is set and there are sessions.
Result<void> Agent::auditLog() {
  audit_ = StartAuditLog(o_, sessions_.get(), run_);
  // The last exit action: the entries of the final requests reach the file.
  if (audit_) atExit([log = audit_] { log->Close(); });
  return Ok();
}

// 6. The event store with its recorder, sampler and retention pruner. Registers the store's
// closing and then the recorder's stop as exit actions, so the recorder stops first.
Result<void> Agent::eventStore() {
  Result<HistoryServices> h = StartHistory(o_, run_);
  if (!h) return h.error();
  atExit(h->AtExit);
  recorder_ = h->Recorder;
  sampler_ = h->Sampler;
  categorize_ = event::Categorize;
  if (h->Store) {
    outbox_ = NewStoreOutbox(h->Store);
    promStats_ = NewStoreStats(h->Store, h->Queue);
  }
  if (h->Recorder) {
    onSilence_ = [rec = h->Recorder](const audio::SilenceEvent& e) {
      rec->RecordAudioSilence(e.SourceID, e.At, e.Start, e.Duration);
    };
    onPicture_ = [rec = h->Recorder](const video::Event& e) {
      rec->RecordVideo(e.SourceID, e.At, e.What == video::Change::Black, e.Start, e.Duration);
    };
  }
  history_ = std::move(*h);
  return Ok();
}

// 7. The hub reporter (needs the store).
Result<void> Agent::hubReporter() {
  Result<std::shared_ptr<report::Reporter>> r = StartReporter(o_, outbox_, run_);
  if (!r) return r.error();
  hub_ = *r;
  reporter_ = hub_;
  return Ok();
}

// 8. The SNMP sink (-snmp-trap, or disabled but present with -web).
Result<void> Agent::snmpSink() {
  snmpSink_ = StartSNMP(o_, run_, categorize_);
  snmp_ = snmpSink_;
  return Ok();
}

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

// 10. The relay controller: always present, first of the sink list.
Result<void> Agent::relayController() {
  relay_ = NewRelayController(run_);
  promRelay_ = RelayFigures(relay_);
  appendSink(relay_);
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

// 12. The web sink and its self-statistics sampler.
Result<void> Agent::webSink() {
  webSvc_ = NewWebSink(o_, run_, history_, hub_);
  web_ = webSvc_.Sink;
  appendSink(web_);
  return Ok();
}

// 13. The history and alarm sinks, in this order.
Result<void> Agent::historySinks() {
  appendSink(recorder_);
  appendSink(sampler_);
  appendSink(reporter_);
  appendSink(snmp_);
  return Ok();
}

// 14. The media tool (-ffmpeg) for thumbnails, live preview and audio measurement.
Result<void> Agent::mediaTool() {
  toolPath_ = LocateMediaTool(o_);
  return Ok();
}

// 15. The audio monitor, whenever the media tool was found; its silences go to the recorder.
Result<void> Agent::audioMonitor() {
  audioMonitor_ = NewAudioMonitor(o_, run_, toolPath_, onSilence_);
  audio_ = audioMonitor_;
  appendSink(audio_);
  // The picture check (-video-check), beside it and on the same tool.
  videoMonitor_ = NewVideoMonitor(o_, run_, toolPath_, onPicture_);
  video_ = videoMonitor_;
  appendSink(video_);
  return Ok();
}

// 16. The capturer (-web and -capture).
Result<void> Agent::capturer() {
  std::function<void()> onNew;
  if (webSvc_.Sink) onNew = [w = webSvc_.Sink] { w->NotifyCapture(); };
  if (Result<void> r = StartCapturer(o_, run_, std::move(onNew), live_); !r) return r.error();
  capture_ = live_.Capturer;
  appendSink(capture_);
  return Ok();
}

// 17. Whether the live preview is on, and its encoder.
Result<void> Agent::livePreview() {
  ResolvePreview(o_, toolPath_, live_);
  return Ok();
}

// 18. The output sink chosen by -o. A state path that is not a regular file is refused first:
// a FIFO would hang the start-up and a directory must never be renamed.
Result<void> Agent::outputSink() {
  if (!o_.State.empty()) {
    if (Result<void> r = monitor::CheckStatePath(o_.State); !r) return r.error();
  }
  if (o_.O == "tui") {
    if (!services_.TUI) return Error("-o tui no está disponible en esta compilación");
    dash_ = services_.TUI(o_);
    output_ = dash_.Sink;
    return Ok();
  }
  ui::Writer out = services_.Stdout ? services_.Stdout : ui::StdoutWriter();
  // Standard output closed (`| head -1`): the agent ends as on a signal, unless it also serves
  // -web or -metrics, which go on.
  const bool serving = !o_.Web.empty() || !o_.Metrics.empty();
  auto onClosed = [run = run_, serving] {
    if (serving) {
      Warn("la salida estándar se cerró: se deja de escribir en ella (-web/-metrics siguen)");
    } else {
      run.Cancel();
    }
  };
  Result<std::shared_ptr<monitor::Sink>> s = OutputSink(o_, out, onClosed);
  if (!s) return s.error();
  output_ = *s;
  return Ok();
}

// 19. One fan-out: the output sink first, then the sink list.
Result<void> Agent::fanOut() {
  multi_ = std::make_shared<ui::MultiSink>();
  multi_->Add(output_);
  for (auto& s : sinks_) multi_->Add(s);
  for (auto& s : services_.Sinks) multi_->Add(s);
  return Ok();
}

// 20. Runner options of every stream.
Result<void> Agent::baseOptions() {
  bool ring = (web_ && !toolPath_.empty()) || capture_;
  base_ = BaseOptions(o_, 0);
  if (ring) base_.Ring = RingOf(o_, capture_ != nullptr);
  base_.Audio = AudioQueryOf(audioMonitor_);
  base_.Video = VideoQueryOf(videoMonitor_);
  return Ok();
}

// 21. The manager, then its wiring to the services that follow its settings.
Result<void> Agent::manager() {
  auto validate = [](const std::string& url) -> Result<void> {
    Result<config::StreamConfig> r = config::Parse(url);
    if (!r) return r.error();
    return Ok();
  };
  FactoryOptions factory = services_.Factory;
  factory.Stall = o_.Stall;
  // Datagram streams are received by the pool's threads, sized before the first stream opens.
  source::pool::SetDefaultThreads(static_cast<size_t>(o_.RxThreads));
  mgr_ = std::make_unique<monitor::Manager>(run_, multi_, NewSourceFactory(std::move(factory)),
                                            base_, base_.Thresholds, validate);
  WireSNMP(*mgr_, snmpSink_);
  WireAccess(*mgr_, sessions_);
  if (audioMonitor_) WireAudio(*audioMonitor_, o_, *mgr_);
  if (videoMonitor_) WireVideo(*videoMonitor_, o_, *mgr_);
  WireLiveMedia(o_, toolPath_, *mgr_, live_);
  return Ok();
}

// 22. Relay and problems switches.
Result<void> Agent::switches() {
  mgr_->SetRelaySwitch(o_.Relay);
  mgr_->SetProblemsSwitch(o_.Problems);
  return Ok();
}

// 23. The relay controller reads streams and destinations through the manager.
Result<void> Agent::relayWiring() {
  WireRelay(*relay_, *mgr_);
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

// What the limits refused, on /metrics.
void Agent::exposeRefusals() {
  if (!promSink_) return;
  std::vector<std::pair<std::string, http::Server*>> servers;
  for (const auto& l : listeners_) servers.emplace_back(l->Name(), l.get());
  promSink_->AddFigures([servers, media = media_, sink = webSvc_.Sink, cap = live_.Capturer] {
    std::string out =
        "# HELP sigwarden_http_refused_connections_total Connections refused by the connection "
        "caps.\n# TYPE sigwarden_http_refused_connections_total counter\n";
    for (const auto& [name, srv] : servers) {
      out += fmt::format("sigwarden_http_refused_connections_total{{listener=\"{}\"}} {}\n", name,
                         srv->Refused());
    }
    if (media) {
      out += fmt::format(
          "# HELP sigwarden_raw_refused_total Raw stream requests refused by -raw-max.\n"
          "# TYPE sigwarden_raw_refused_total counter\nsigwarden_raw_refused_total {}\n",
          media->RawRefused());
    }
    if (sink) {
      out += fmt::format(
          "# HELP sigwarden_events_cut_clients_total Event stream clients disconnected for not "
          "reading.\n# TYPE sigwarden_events_cut_clients_total counter\n"
          "sigwarden_events_cut_clients_total {}\n"
          "# HELP sigwarden_events_skipped_frames_total Event frames replaced by a newer one of "
          "the same stream before a slow client took them.\n"
          "# TYPE sigwarden_events_skipped_frames_total counter\n"
          "sigwarden_events_skipped_frames_total {}\n",
          sink->CutClients(), sink->DroppedFrames());
    }
    if (cap) {
      out += fmt::format(
          "# HELP sigwarden_captures_lost_total Forensic captures the disk refused (could not be "
          "created, written or stored).\n# TYPE sigwarden_captures_lost_total counter\n"
          "sigwarden_captures_lost_total {}\n"
          "# HELP sigwarden_captures_skipped_total Falls not recorded because -capture-max "
          "recordings were already under way.\n# TYPE sigwarden_captures_skipped_total counter\n"
          "sigwarden_captures_skipped_total {}\n",
          cap->Lost(), cap->Skipped());
    }
    return out;
  });
}

// 25. The command-line streams, in order; the first failure ends the start-up.
Result<void> Agent::commandLineStreams() {
  exposeRefusals();
  if (services_.Wire) services_.Wire(*mgr_);
  for (const std::string& url : o_.URLs) {
    if (Result<void> r = mgr_->Add(url, ""); !r) return r.error();
  }
  return Ok();
}

// 26. The state file.
Result<void> Agent::persistence() {
  if (!o_.State.empty()) {
    for (const std::string& w : mgr_->EnablePersistence(o_.State)) Warn(w);
  }
  // Streams from the state file count too when deciding whether lines name their stream.
  if (auto* text = dynamic_cast<ui::TextSink*>(output_.get())) {
    std::vector<std::string> ids;
    for (const monitor::StreamSpec& spec : mgr_->List()) {
      if (!spec.Paused) ids.push_back(spec.URL);
    }
    text->NoteStreams(ids);
  }
  return Ok();
}

// 27. Run until the dashboard is left or a signal arrives, wait for every runner (so the last
// snapshot has been delivered), then the exit actions.
int Agent::runUntilCancelled() {
  std::optional<Error> runErr;
  if (dash_.Run) {
    Result<void> r = dash_.Run(run_, *mgr_);
    if (!r) runErr = r.error();
    run_.Cancel();
  } else {
    run_.Wait();
  }
  mgr_->Wait();
  stopMedia();
  listeners_.clear();  // each is already shutting down with the run context; the web one uses mgr_
  mgr_.reset();
  runExitActions();
  if (runErr) return fail(*runErr);
  return 0;
}

void Agent::runExitActions() {
  while (!exitActions_.empty()) {
    std::function<void()> fn = std::move(exitActions_.back());
    exitActions_.pop_back();
    fn();
  }
}

int Agent::abort(const Error& e) {
  // Runners already started may be waiting for a dashboard loop that will never run.
  if (dash_.Close) dash_.Close();
  run_.Cancel();
  if (mgr_) {
    mgr_->Wait();
  }
  stopMedia();
  listeners_.clear();
  mgr_.reset();
  runExitActions();
  return fail(e);
}

}  // namespace

Result<std::shared_ptr<monitor::Sink>> OutputSink(const app::Options& o, const ui::Writer& w,
                                                  std::function<void()> onClosed) {
  ui::LineSink::Options lo;
  lo.OnClosed = std::move(onClosed);
  if (o.O == "text") {
    return std::shared_ptr<monitor::Sink>(
        std::make_shared<ui::TextSink>(w, o.URLs.size() != 1, lo));
  }
  if (o.O == "json") return std::shared_ptr<monitor::Sink>(std::make_shared<ui::JSONSink>(w, lo));
  if (o.O == "none") return std::shared_ptr<monitor::Sink>(std::make_shared<ui::NopSink>());
  return Errorf("salida desconocida {} (tui|text|json)", Quote(o.O));
}

monitor::Options BaseOptions(const app::Options& o, int64_t captureBytes) {
  monitor::Options b;
  b.Interval = o.Interval;
  b.RateWindow = o.RateWindow;
  b.StallAfter = o.Stall;
  b.StartupMargin = o.StartupMargin;
  b.ErrorHold = o.ErrorHold;
  b.DegradeAfter = o.DegradeAfter;
  b.Thresholds.PCRJitterMaxMs = o.PCRJitterMax;
  b.Thresholds.ESStoppedMs = o.ESStoppedMax;
  b.Thresholds.MDIDFMaxMs = o.MDIDFMax;
  b.Thresholds.GOPMax = o.GOPMax;
  b.CaptureBytes = captureBytes;
  return b;
}

monitor::RingPolicy RingOf(const app::Options& o, bool captured) {
  monitor::RingPolicy p;
  p.Hold = o.RingSeconds;
  // A capture's pre-roll reaches back lead-in before the first error, and DEGRADED comes
  // degrade-after later: the ring holds that with room to spare.
  if (captured) {
    p.Hold = std::max(
        {p.Hold, o.DegradeAfter + 5 * kSecond, o.DegradeAfter + o.CaptureLeadIn + 2 * kSecond});
  }
  p.Min = static_cast<size_t>(o.RingMin);
  p.Max = static_cast<size_t>(o.RingMax);
  p.Idle = o.RingIdle;
  return p;
}

int RunAgent(const app::Options& o, const Context& run, AgentServices services) {
  Agent agent(o, run, std::move(services));
  return agent.Run();
}

}  // namespace sw::startup
