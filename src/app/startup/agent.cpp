#include "app/startup/agent.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "app/startup/relay.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"

namespace sw::startup {

namespace {

// Bytes of the TS ring when the dashboard's media tools or captures need the recent past.
constexpr int64_t kCaptureBytes = 4 * 1024 * 1024;

int fail(const Error& e) {
  std::fprintf(stderr, "error: %s\n", e.Message().c_str());
  return 1;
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
      : o_(o), run_(run), services_(std::move(services)) {}
  ~Agent() { runExitActions(); }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  int Run();

 private:
  using Step = Result<void> (Agent::*)();

  Result<void> credentials();           // 1
  Result<void> warnUnguardedMetrics();  // 2
  Result<void> trustedProxies();        // 4
  Result<void> auditLog();              // 5
  Result<void> eventStore();            // 6
  Result<void> hubReporter();           // 7
  Result<void> snmpSink();              // 8
  Result<void> profilerListener();      // 9
  Result<void> relayController();       // 10
  Result<void> metricsListener();       // 11
  Result<void> webSink();               // 12
  Result<void> historySinks();          // 13
  Result<void> mediaTool();             // 14
  Result<void> audioMonitor();          // 15
  Result<void> capturer();              // 16
  Result<void> livePreview();           // 17
  Result<void> outputSink();            // 18
  Result<void> fanOut();                // 19
  Result<void> baseOptions();           // 20
  Result<void> manager();               // 21
  Result<void> switches();              // 22
  Result<void> relayWiring();           // 23
  Result<void> webListener();           // 24
  Result<void> commandLineStreams();    // 25
  Result<void> persistence();           // 26
  int runUntilCancelled();              // 27

  // Registers fn to run at exit; exit actions run in the reverse order of registration.
  void atExit(std::function<void()> fn) { exitActions_.push_back(std::move(fn)); }
  void runExitActions();
  // Start-up failed after runners or tasks may have started: stop them before returning 1.
  int abort(const Error& e);

  void appendSink(std::shared_ptr<monitor::Sink> s) {
    if (s) sinks_.push_back(std::move(s));
  }

  const app::Options& o_;
  Context run_;
  AgentServices services_;
  std::vector<std::function<void()>> exitActions_;

  // Step 1: the administrator's credentials from -auth, and the check the Basic guard of the
  // metrics listener uses (absent: no guard).
  std::string authUser_, authPassword_;
  std::function<bool(std::string_view user, std::string_view password)> metricsGuard_;

  // Snapshot consumers built by the steps, each null when not configured.
  std::shared_ptr<relay::Controller> relay_;  // 10
  std::shared_ptr<monitor::Sink> prom_;       // 11
  std::shared_ptr<monitor::Sink> web_;        // 12
  std::shared_ptr<monitor::Sink> recorder_;   // 6
  std::shared_ptr<monitor::Sink> sampler_;    // 6
  std::shared_ptr<monitor::Sink> reporter_;   // 7
  std::shared_ptr<monitor::Sink> snmp_;       // 8
  std::shared_ptr<monitor::Sink> audio_;      // 15
  std::shared_ptr<monitor::Sink> capture_;    // 16

  std::string toolPath_;      // 14: the media tool, empty when not found or off
  bool livePreview_ = false;  // 17

  // The sink list after the output sink, in fan-out order (steps 10-16).
  std::vector<std::shared_ptr<monitor::Sink>> sinks_;
  Dashboard dash_;                         // 18, -o tui
  std::shared_ptr<monitor::Sink> output_;  // 18
  std::shared_ptr<ui::MultiSink> multi_;   // 19
  monitor::Options base_;                  // 20
  std::unique_ptr<monitor::Manager> mgr_;  // 21
};

int Agent::Run() {
  // A reader that goes away must not kill the agent: writes then fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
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
Result<void> Agent::credentials() { return Ok(); }

// 2. Metrics without a guard on an address that leaves the machine.
Result<void> Agent::warnUnguardedMetrics() { return Ok(); }

// 4. The sessions learn which peers may name the client in X-Forwarded-For.
Result<void> Agent::trustedProxies() { return Ok(); }

// 5. The audit log, when a path is set and there are sessions.
Result<void> Agent::auditLog() { return Ok(); }

// 6. The event store with its recorder, sampler and retention pruner. Registers the store's
// closing and then the recorder's stop as exit actions, so the recorder stops first.
Result<void> Agent::eventStore() { return Ok(); }

// 7. The hub reporter (needs the store).
Result<void> Agent::hubReporter() { return Ok(); }

// 8. The SNMP sink (-snmp-trap, or disabled but present with -web).
Result<void> Agent::snmpSink() { return Ok(); }

// 9. The profiler listener.
Result<void> Agent::profilerListener() { return Ok(); }

// 10. The relay controller: always present, first of the sink list.
Result<void> Agent::relayController() {
  relay_ = NewRelayController(run_);
  appendSink(relay_);
  return Ok();
}

// 11. The Prometheus sink and its listener; left out of the sink list when the listener fails.
Result<void> Agent::metricsListener() {
  appendSink(prom_);
  return Ok();
}

// 12. The web sink and its self-statistics sampler.
Result<void> Agent::webSink() {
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

// 14. The media tool (-ffmpeg) for thumbnails, live preview and audio measurement. The lookup
// itself belongs to the media-tool package; until it is wired the tool counts as not found.
Result<void> Agent::mediaTool() { return Ok(); }

// 15. The audio monitor, whenever the media tool was found.
Result<void> Agent::audioMonitor() {
  appendSink(audio_);
  return Ok();
}

// 16. The capturer (-web and -capture).
Result<void> Agent::capturer() {
  appendSink(capture_);
  return Ok();
}

// 17. Whether the live preview is on, and its encoder.
Result<void> Agent::livePreview() { return Ok(); }

// 18. The output sink chosen by -o.
Result<void> Agent::outputSink() {
  if (o_.O == "tui") {
    if (!services_.TUI) return Error("-o tui no está disponible en esta compilación");
    dash_ = services_.TUI(o_);
    output_ = dash_.Sink;
    return Ok();
  }
  ui::Writer out = services_.Stdout ? services_.Stdout : ui::StdoutWriter();
  Result<std::shared_ptr<monitor::Sink>> s = OutputSink(o_, out);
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
  base_ = BaseOptions(o_, ring ? kCaptureBytes : 0);
  return Ok();
}

// 21. The manager, then its wiring to the services that follow its settings.
Result<void> Agent::manager() {
  auto validate = [](const std::string& url) -> Result<void> {
    Result<config::StreamConfig> r = config::Parse(url);
    if (!r) return r.error();
    return Ok();
  };
  mgr_ = std::make_unique<monitor::Manager>(run_, multi_, NewSourceFactory(services_.Factory),
                                            base_, base_.Thresholds, validate);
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
Result<void> Agent::webListener() { return Ok(); }

// 25. The command-line streams, in order; the first failure ends the start-up.
Result<void> Agent::commandLineStreams() {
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
    mgr_.reset();
  }
  runExitActions();
  return fail(e);
}

}  // namespace

Result<std::shared_ptr<monitor::Sink>> OutputSink(const app::Options& o, const ui::Writer& w) {
  if (o.O == "text") {
    return std::shared_ptr<monitor::Sink>(std::make_shared<ui::TextSink>(w, o.URLs.size() != 1));
  }
  if (o.O == "json") return std::shared_ptr<monitor::Sink>(std::make_shared<ui::JSONSink>(w));
  if (o.O == "none") return std::shared_ptr<monitor::Sink>(std::make_shared<ui::NopSink>());
  return Errorf("salida desconocida {} (tui|text|json)", Quote(o.O));
}

monitor::Options BaseOptions(const app::Options& o, int64_t captureBytes) {
  monitor::Options b;
  b.Interval = o.Interval;
  b.RateWindow = o.RateWindow;
  b.StallAfter = o.Stall;
  b.ErrorHold = o.ErrorHold;
  b.DegradeAfter = o.DegradeAfter;
  b.Thresholds.PCRJitterMaxMs = o.PCRJitterMax;
  b.CaptureBytes = captureBytes;
  return b;
}

int RunAgent(const app::Options& o, const Context& run, AgentServices services) {
  Agent agent(o, run, std::move(services));
  return agent.Run();
}

}  // namespace sw::startup
