/*
 * Connects the relay controller to the stream manager and offers its counters to the metrics page.
 * The controller is created from the run context alone and reaches streams only through the
 * callbacks that WireRelay installs.
 */
#include "app/startup/relay.h"

#include <map>
#include <string>

namespace sw::startup {

namespace {

class relayFigures : public prom::RelayProvider {
 public:
  explicit relayFigures(std::shared_ptr<relay::Controller> c) : c_(std::move(c)) {}

  // Builds a fresh map on each call; the braces fill prom::RelayFigures by position, so the order
  // of the values matters.
  std::map<std::string, prom::RelayFigures> All() override {
    std::map<std::string, prom::RelayFigures> out;
    for (const auto& [id, st] : c_->All()) {
      out.emplace(
          id, prom::RelayFigures{st.SentBytes, st.Bps, st.Refused, st.RefusedSince, st.Dropped});
    }
    return out;
  }

 private:
  std::shared_ptr<relay::Controller> c_;
};

}  // namespace

std::shared_ptr<relay::Controller> NewRelayController(const Context& run) {
  return std::make_shared<relay::Controller>(run);
}

void WireRelay(relay::Controller& c, monitor::Manager& mgr) {
  // This and the callbacks below capture the manager by reference, so it has to live for as long
  // as the controller may call them.
  c.SetSource([&mgr](const std::string& id) { return mgr.Tap(id); });
  c.SetDirect([&mgr](const std::string& id, std::shared_ptr<monitor::DirectTap> d) {
    return mgr.Direct(id, std::move(d));
  });
  c.SetConfig([&mgr](const std::string& id) { return mgr.StreamRelay(id); });
  c.SetPassphrase([&mgr](const std::string& id) { return mgr.StreamRelayPassphrase(id); });
}

std::shared_ptr<prom::RelayProvider> RelayFigures(std::shared_ptr<relay::Controller> c) {
  return std::make_shared<relayFigures>(std::move(c));
}

}  // namespace sw::startup
