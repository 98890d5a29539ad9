#include <cstdio>

#include "base/context.h"

int main() {
  sw::Context run = sw::InstallSignalContext();
  (void)run;
  std::fprintf(stderr, "sigwarden: monitoring is not wired yet\n");
  return 0;
}
