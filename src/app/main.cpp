#include <cstdio>
#include <string>
#include <vector>

#include "app/options.h"
#include "base/context.h"

int main(int argc, char** argv) {
  sw::Context run = sw::InstallSignalContext();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  sw::app::Outcome parsed = sw::app::ParseCommandLine(args, sw::app::Environment::FromProcess());
  std::fputs(parsed.Stderr.c_str(), stderr);
  std::fputs(parsed.Stdout.c_str(), stdout);
  if (parsed.Exit) return *parsed.Exit;
  (void)run;
  // The service start-up follows here once the monitoring core is wired.
  return 0;
}
