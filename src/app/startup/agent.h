// The agent's service start-up and shutdown, in their fixed order (see agent.cpp for the list of
// steps): the services that feed on snapshots, the listeners, the output sink chosen by -o, the
// fan-out, the stream manager with the command-line streams and the state file, the run until a
// signal (or until the user leaves the dashboard), the wait for every runner and the exit actions.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/options.h"
#include "app/startup/factory.h"
#include "base/context.h"
#include "monitor/manager.h"
#include "monitor/runner.h"
#include "ui/sinks.h"

namespace sw::startup {

// The terminal dashboard: its sink and a function that runs it until the user leaves.
struct Dashboard {
  std::shared_ptr<monitor::Sink> Sink;
  std::function<Result<void>(const Context& run, monitor::Manager& mgr)> Run;
  // Ends the dashboard without running it (start-up failed), releasing waiting senders.
  std::function<void()> Close;
};

// What main (or a test) hands to the start-up.
struct AgentServices {
  // Builds the dashboard for -o tui; absent in builds without it.
  std::function<Dashboard(const app::Options&)> TUI;
  // Extra sinks appended after every built-in one (tests).
  std::vector<std::shared_ptr<monitor::Sink>> Sinks;
  // Called once the manager is wired, before the command-line streams are added (tests).
  std::function<void(monitor::Manager&)> Wire;
  FactoryOptions Factory;
  ui::Writer Stdout;  // default: standard output
};

// The sink of -o text, json or none; an error for any other mode. onClosed is called once when
// the output goes away.
Result<std::shared_ptr<monitor::Sink>> OutputSink(const app::Options& o, const ui::Writer& w,
                                                  std::function<void()> onClosed = {});

// Runner options of every stream, from the command line. captureBytes sizes each stream's TS
// ring (0: none).
monitor::Options BaseOptions(const app::Options& o, int64_t captureBytes = 0);
// The TS ring of every stream: -ring-seconds at its rate, more when captures are on.
monitor::RingPolicy RingOf(const app::Options& o, bool captured);

// Runs the agent until `run` is cancelled (or the dashboard ends) and returns the exit status;
// start-up errors are printed as "error: ..." and give 1.
int RunAgent(const app::Options& o, const Context& run, AgentServices services = {});

}  // namespace sw::startup
