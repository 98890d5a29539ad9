// The relay's part of the start-up: the controller (always created, first of the sink list) and
// its wiring to the manager, which supplies taps, destinations and passphrases.
#pragma once

#include <memory>

#include "base/context.h"
#include "monitor/manager.h"
#include "prom/prom.h"
#include "relay/controller.h"

namespace sw::startup {

std::shared_ptr<relay::Controller> NewRelayController(const Context& run);

// The controller reads streams through the manager's taps and follows its relay settings, which
// are empty while -relay is off.
void WireRelay(relay::Controller& c, monitor::Manager& mgr);

// The controller's outputs as the Prometheus page's relay figures.
std::shared_ptr<prom::RelayProvider> RelayFigures(std::shared_ptr<relay::Controller> c);

}  // namespace sw::startup
