#include "app/startup/agent.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "app/startup/access.h"
#include "app/startup/agent_steps.h"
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

}  // namespace

Agent::Agent(const app::Options& o, const Context& run, AgentServices services)
    : o_(o), run_(run), services_(std::move(services)), files_(raiseFileLimit()) {}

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

// 10. The relay controller: always present, first of the sink list.
Result<void> Agent::relayController() {
  relay_ = NewRelayController(run_);
  promRelay_ = RelayFigures(relay_);
  appendSink(relay_);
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
  base_.Ticker = std::make_shared<monitor::Ticker>();
  // A line output writes each batch of snapshots as the ticker ends it, in one wake-up.
  if (auto lines = std::dynamic_pointer_cast<ui::LineSink>(output_)) {
    base_.Ticker->OnBatchEnd([w = std::weak_ptr<ui::LineSink>(lines)] {
      if (auto l = w.lock()) l->BatchEnd();
    });
  }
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
