// The shell of a monitor that runs one media tool per stream (the audio measurement, the picture
// check): the tap source and the per-stream switch, the workers started and stopped by the
// snapshots, and a stream's figures or the text that says why it has none. A Sink.
//
// The member functions are defined in toolmonitor_impl.h, which only the monitor's own source
// file includes (after its worker class) to instantiate the template once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "audio/workers.h"
#include "base/context.h"
#include "monitor/snapshot.h"

namespace sw::audio {

// W is built from (id, config, tap source, event callback, clock, context, codec) and has
// W::Stats(now) besides what WorkerSet asks of it.
template <class W, class StatsT, class ConfigT, class EventFnT>
class ToolMonitor : public monitor::Sink, public monitor::SinkRemover {
 public:
  // The reason a stream cannot be handled (empty when it can) and its codec.
  using GateFn = std::pair<std::string, std::string> (*)(const monitor::Snapshot&);

  ToolMonitor(const Context& ctx, ConfigT cfg, EventFnT onEvent, std::shared_ptr<const Clock> clock,
              GateFn gate, typename WorkerSet<W>::Texts texts);
  // Closes.
  ~ToolMonitor() override;
  ToolMonitor(const ToolMonitor&) = delete;
  ToolMonitor& operator=(const ToolMonitor&) = delete;

  // Stops every worker and waits for its process; later snapshots start nothing. The agent
  // closes the monitor before the tap source goes away. Idempotent.
  void Close();

  void SetSource(TapProvider src);
  // gen, when given, tells when the switch may have changed: a stream whose snapshot repeats
  // (an idle one) is then not asked again while it stays the same.
  void SetEnabled(EnabledFn enabled, GenerationFn gen = {});

  void Update(const monitor::Snapshot& s) override;
  void RemoveSource(const std::string& id) override;
  // The stream's figures; nullopt when it is not handled and nothing explains why.
  std::optional<StatsT> Stats(const std::string& id);
  // Brings last up to date with Stats(id), asking nothing when it still holds.
  void Answer(const std::string& id, monitor::MediaAnswer<StatsT>& last);

 protected:
  Context ctx_;
  ConfigT cfg_;

 private:
  EventFnT onEvent_;
  std::shared_ptr<const Clock> clock_;
  GateFn gate_;
  std::mutex mu_;
  TapProvider src_;
  EnabledFn enabled_;
  GenerationFn gen_;
  // Streams whose last verdict stands while their snapshot and the switches stay the same, with
  // the switches' generation of that verdict.
  monitor::SlotMap<uint64_t> settled_;
  WorkerSet<W> workers_;
};

}  // namespace sw::audio
