#include <cstdio>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/startup/agent.h"
#include "base/context.h"
#include "ui/tui/program.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds (the test suite): libsrt leaves OpenSSL state behind when it refuses or closes
// an encrypted connection; that is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
#endif

namespace {

// The -o tui output: the terminal dashboard, run on the main thread until the user leaves.
sw::startup::Dashboard newDashboard(const sw::app::Options&) {
  auto prog = sw::ui::tui::New();
  return sw::startup::Dashboard{
      prog, [prog](const sw::Context& run, sw::monitor::Manager&) { return prog->Run(run); },
      [prog] { prog->Close(); }};
}

}  // namespace

int main(int argc, char** argv) {
  sw::Context run = sw::InstallSignalContext();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  sw::app::Outcome parsed = sw::app::ParseCommandLine(args, sw::app::Environment::FromProcess());
  std::fputs(parsed.Stderr.c_str(), stderr);
  std::fputs(parsed.Stdout.c_str(), stdout);
  std::fflush(stdout);
  if (parsed.Exit) return *parsed.Exit;

  sw::startup::AgentServices services;
  services.TUI = newDashboard;
  return sw::startup::RunAgent(parsed.Opts, run, std::move(services));
}
