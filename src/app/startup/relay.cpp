#include "app/startup/relay.h"

namespace sw::startup {

std::shared_ptr<relay::Controller> NewRelayController(const Context& run) {
  return std::make_shared<relay::Controller>(run);
}

void WireRelay(relay::Controller& c, monitor::Manager& mgr) {
  c.SetSource([&mgr](const std::string& id) { return mgr.Tap(id); });
  c.SetConfig([&mgr](const std::string& id) { return mgr.StreamRelay(id); });
  c.SetPassphrase([&mgr](const std::string& id) { return mgr.StreamRelayPassphrase(id); });
}

}  // namespace sw::startup
