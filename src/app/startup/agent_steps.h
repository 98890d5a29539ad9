#pragma once

// The agent's start-up steps, shared by the files that define them (agent.cpp, listeners.cpp).
// Not for use outside src/app/startup: RunAgent is the entry point.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/startup/access.h"
#include "app/startup/agent.h"
#include "app/startup/alarms.h"
#include "app/startup/history.h"
#include "app/startup/media.h"
#include "app/startup/preview.h"
#include "app/startup/relay.h"
#include "app/startup/web.h"
#include "app/startup/webaccess.h"
#include "http/pprof.h"
#include "http/server.h"
#include "prom/prom.h"

namespace sw::startup {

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
  Agent(const app::Options& o, const Context& run, AgentServices services);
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

}  // namespace sw::startup
