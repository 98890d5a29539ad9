// The metric sampler: a snapshot consumer that writes one metric sample per stream at most every
// sampling interval, and a task that prunes samples older than the retention.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "event/event.h"
#include "monitor/snapshot.h"

namespace sw::event {

class Sampler : public monitor::Sink, public monitor::SinkRemover {
 public:
  Sampler(std::shared_ptr<SampleStore> store, Duration interval, Duration retain)
      : w_(std::move(store)), interval_(interval), retain_(retain) {}

  void Update(const monitor::Snapshot& s) override;
  // The stream's next snapshot is sampled at once.
  void RemoveSource(const std::string& sourceID) override;
  // Prunes at once, then every hour until ctx ends; nothing when the retention is off.
  void Run(const Context& ctx);
  // One pruning pass: samples before now - retention.
  Result<void> Prune(Time now);

  static constexpr Duration kPruneEvery = kHour;

 private:
  std::shared_ptr<SampleStore> w_;
  Duration interval_;
  Duration retain_;
  std::mutex mu_;
  struct stream {
    Time last;                    // the last sample's instant (zero: none yet)
    std::optional<Health> worst;  // worst state since the last sample
  };
  monitor::SlotMap<stream> streams_;
};

inline std::shared_ptr<Sampler> NewSampler(std::shared_ptr<SampleStore> store, Duration interval,
                                           Duration retain) {
  return std::make_shared<Sampler>(std::move(store), interval, retain);
}

// The sample of a snapshot: Aux is the SRT round-trip time, or the HLS download ratio, or 0.
Sample SampleOf(const monitor::Snapshot& s);

}  // namespace sw::event
