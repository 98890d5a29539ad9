// The SNMP sink: one alarm flag per stream, a trap queued on every change of that flag, and one
// task that sends the queued traps to the NMS as SNMP v2c notifications.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/chan.h"
#include "base/context.h"
#include "monitor/manager.h"
#include "monitor/snapshot.h"
#include "snmp/trap.h"

namespace sw::snmp {

// The problem category of a snapshot (the event recorder's categorisation), carried by alarms.
using Categorizer = std::function<std::string(const monitor::Snapshot&)>;

// True when a stream with health h is in alarm under the rule alarmOn ("down": DOWN or STALLED;
// anything else: STALLED, DEGRADED or DOWN).
bool InAlarm(monitor::Health h, const std::string& alarmOn);
// The same for a snapshot: a stream silent since start-up beyond the grace is an outage, in
// alarm under both rules.
bool InAlarm(const monitor::Snapshot& s, const std::string& alarmOn);

class Sink : public monitor::Sink, public monitor::SinkRemover {
 public:
  static constexpr size_t kQueue = 256;

  // probe: the agent's name carried by every trap. categorize may be empty (no cause then).
  Sink(std::string probe, monitor::SNMPConfig cfg, size_t queue = kQueue,
       Categorizer categorize = nullptr);
  ~Sink() override;

  monitor::SNMPConfig Config() const;
  // Replaces the configuration; the sending task uses it from the next trap on.
  void SetConfig(const monitor::SNMPConfig& cfg);

  void Update(const monitor::Snapshot& s) override;
  void RemoveSource(const std::string& sourceID) override;

  // The sending task: sends queued traps, in order, until ctx ends.
  void Run(const Context& ctx);
  // Runs Run(ctx) on a task of its own, joined by Close or the destructor.
  void Start(const Context& ctx);
  void Close();

 private:
  void enqueue(trapJob job);

  const std::string probe_;
  const Categorizer categorize_;
  const MonoTime born_ = MonoNow();
  Chan<trapJob> ch_;

  mutable std::mutex mu_;
  monitor::SNMPConfig cfg_;
  uint64_t cfgGen_ = 0;  // bumped by SetConfig
  struct stream {
    bool alarm = false;
    std::string name;  // last known name
    uint64_t gen = 0;  // cfgGen_ of its last evaluation
  };
  monitor::SlotMap<stream> streams_;  // by stream ID

  std::mutex taskMu_;
  std::optional<Context> taskCtx_;
  std::jthread task_;
};

}  // namespace sw::snmp
