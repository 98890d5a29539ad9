// Controller: for every monitored stream whose relay is enabled, one supervisor. It is a snapshot
// sink: each snapshot compares the stream's stored relay settings with what runs and starts,
// restarts or stops the stream's supervisor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "monitor/snapshot.h"
#include "monitor/tap.h"
#include "relay/supervisor.h"

namespace sw::relay {

// A tap on a stream by ID; nullopt while it is not running.
using TapSource = std::function<std::optional<monitor::TapSubscription>(const std::string& id)>;
// Attaches a direct tap to a stream by ID and returns its removal; nullopt while it is not running.
using DirectSource = std::function<std::optional<std::function<void()>>(
    const std::string& id, std::shared_ptr<monitor::DirectTap>)>;
// A stream's relay destination and whether it is enabled.
using RelayLookup = std::function<std::pair<std::string, bool>(const std::string& id)>;
// A stream's relay passphrase.
using PassphraseLookup = std::function<std::string(const std::string& id)>;

class Controller final : public monitor::Sink, public monitor::SinkRemover {
 public:
  explicit Controller(const Context& ctx, Duration retry = kRetryEvery);
  // Stops every supervisor.
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void SetSource(TapSource src);
  // UDP relays are then sent from the streams' receive threads.
  void SetDirect(DirectSource d);
  void SetConfig(RelayLookup cfg);
  void SetPassphrase(PassphraseLookup sec);

  void Update(const monitor::Snapshot& s) override;
  void RemoveSource(const std::string& id) override;
  std::pair<relay::Status, bool> Status(const std::string& id);
  std::map<std::string, relay::Status> All();

 private:
  // Takes the stream's supervisor out; it is cancelled now and collected later, so that a
  // sender still dialling never holds up the snapshot fan-out.
  void retireLocked(const std::string& id);
  void reapLocked();

  Context ctx_;
  const Duration retry_;
  std::mutex mu_;
  TapSource src_;
  DirectSource direct_;
  RelayLookup cfg_;
  PassphraseLookup sec_;
  std::map<std::string, std::shared_ptr<Supervisor>> outs_;
  std::map<std::string, std::string> errs_;
  std::map<std::string, std::string> secs_;
  std::vector<std::shared_ptr<Supervisor>> retired_;
};

}  // namespace sw::relay
