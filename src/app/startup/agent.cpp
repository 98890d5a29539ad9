#include "app/startup/agent.h"

#include <csignal>
#include <cstdio>

#include "app/startup/history.h"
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

}  // namespace

Result<std::shared_ptr<monitor::Sink>> OutputSink(const app::Options& o, const ui::Writer& w) {
  if (o.O == "text") {
    return std::shared_ptr<monitor::Sink>(std::make_shared<ui::TextSink>(w, o.URLs.size() != 1));
  }
  if (o.O == "json") return std::shared_ptr<monitor::Sink>(std::make_shared<ui::JSONSink>(w));
  if (o.O == "none") return std::shared_ptr<monitor::Sink>(std::make_shared<ui::NopSink>());
  return Errorf("salida desconocida {} (tui|text|json)", Quote(o.O));
}

monitor::Options BaseOptions(const app::Options& o) {
  monitor::Options b;
  b.Interval = o.Interval;
  b.RateWindow = o.RateWindow;
  b.StallAfter = o.Stall;
  b.ErrorHold = o.ErrorHold;
  b.DegradeAfter = o.DegradeAfter;
  b.Thresholds.PCRJitterMaxMs = o.PCRJitterMax;
  // No consumer of the recent past (media tools, captures) exists yet in this wiring.
  b.CaptureBytes = 0;
  (void)kCaptureBytes;
  return b;
}

int RunAgent(const app::Options& o, const Context& run, AgentServices services) {
  // A reader that goes away must not kill the agent: writes then fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  ui::Writer out = services.Stdout ? services.Stdout : ui::StdoutWriter();

  Result<HistoryServices> history = StartHistory(o, run);
  if (!history) return fail(history.error());
  // Declared before the manager, so it runs after every runner has delivered its last snapshot.
  struct atExit {
    std::function<void()> f;
    ~atExit() { f(); }
  } closeHistory{history->AtExit};

  Dashboard dash;
  std::shared_ptr<monitor::Sink> output;
  if (o.O == "tui") {
    if (!services.TUI) return fail(Error("-o tui no está disponible en esta compilación"));
    dash = services.TUI(o);
    output = dash.Sink;
  } else {
    Result<std::shared_ptr<monitor::Sink>> s = OutputSink(o, out);
    if (!s) return fail(s.error());
    output = *s;
  }

  auto multi = std::make_shared<ui::MultiSink>();
  multi->Add(output);
  for (auto& s : services.Sinks) multi->Add(s);
  for (auto& s : history->Sinks()) multi->Add(s);

  monitor::Options base = BaseOptions(o);
  auto validate = [](const std::string& url) -> Result<void> {
    Result<config::StreamConfig> r = config::Parse(url);
    if (!r) return r.error();
    return Ok();
  };
  auto mgr = std::make_unique<monitor::Manager>(run, multi, NewSourceFactory(services.Factory),
                                                base, base.Thresholds, validate);
  mgr->SetRelaySwitch(o.Relay);
  mgr->SetProblemsSwitch(o.Problems);
  if (services.Wire) services.Wire(*mgr);

  for (const std::string& url : o.URLs) {
    if (Result<void> r = mgr->Add(url, ""); !r) {
      // Runners already started may be waiting for a dashboard loop that will never run.
      if (dash.Close) dash.Close();
      return fail(r.error());
    }
  }
  if (!o.State.empty()) {
    for (const std::string& w : mgr->EnablePersistence(o.State)) Warn(w);
  }

  std::optional<Error> runErr;
  if (dash.Run) {
    Result<void> r = dash.Run(run, *mgr);
    if (!r) runErr = r.error();
    run.Cancel();
  } else {
    run.Wait();
  }
  mgr->Wait();
  mgr.reset();
  if (runErr) return fail(*runErr);
  return 0;
}

}  // namespace sw::startup
